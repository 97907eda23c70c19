/*
 * Builds an error's text in layers: a prefix chosen by kind with the outermost carried text, then
 * the stop note if there is one, then, in the longer form only, the deeper causes.
 */
#include <qorva_plugin_wasm/error.hpp>

namespace qorva_plugin_wasm {

std::string WasmError::display() const {
    std::string text = kind_text();
    if (m_stop) text += "; " + *m_stop;
    return text;
}

std::string WasmError::display_with_causes() const {
    std::string text = display();
    if (m_cause) {
        // Starts one level below the carried error, whose own text `display()` has already put in,
        // so the outermost message is not repeated.
        for (const qorva_base::Error* e = m_cause->cause(); e != nullptr; e = e->cause()) text += ": " + e->display();
    }
    return text;
}

std::string WasmError::kind_text() const {
    const std::string carried = m_cause ? m_cause->display() : std::string();
    switch (m_kind) {
    case Kind::ComponentLoad: return "wasm component load failed: " + carried;
    case Kind::Instantiation: return "wasm instantiation failed: " + carried;
    case Kind::Execution: return "wasm execution failed: " + carried;
    case Kind::Timeout: return "wasm plugin timeout (deadline exceeded)";
    case Kind::MemoryLimit: return "wasm plugin exceeded memory limit";
    case Kind::FuelExhausted: return "wasm plugin exhausted fuel";
    case Kind::PermissionDenied: return "wasm plugin permission denied: " + carried;
    }
    return carried;
}

} // namespace qorva_plugin_wasm
