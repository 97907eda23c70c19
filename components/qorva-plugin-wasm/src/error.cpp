#include <qorva_plugin_wasm/error.hpp>

namespace qorva_plugin_wasm {

std::string WasmError::display() const {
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
