#pragma once
// The WebAssembly runner's error.
//
//     WasmError::execution(qorva_base::Error("call_execute", trap)).display()
//         == "wasm execution failed: call_execute"
//
// The carried errors are chains: the display shows their outermost text, the causes stay
// reachable through `cause()` for whoever inspects them.
#include <qorva_base/error.hpp>

#include <optional>
#include <string>

namespace qorva_plugin_wasm {

class WasmError {
public:
    enum class Kind {
        ComponentLoad,    // the component bytes do not compile, or the runner cannot start
        Instantiation,    // a call's (or the load's metadata) instantiation or export lookup failed
        Execution,        // a trap, fuel, deadline or an error string from `execute`
        Timeout,          // never produced: deadlines end as Execution
        MemoryLimit,      // never produced: refused growth ends as a trap
        FuelExhausted,    // never produced: exhausted fuel ends as Execution
        PermissionDenied, // a refused permission (carries its text)
    };

    [[nodiscard]] static WasmError component_load(qorva_base::Error cause) { return {Kind::ComponentLoad, std::move(cause)}; }
    [[nodiscard]] static WasmError instantiation(qorva_base::Error cause) { return {Kind::Instantiation, std::move(cause)}; }
    [[nodiscard]] static WasmError execution(qorva_base::Error cause) { return {Kind::Execution, std::move(cause)}; }
    [[nodiscard]] static WasmError of(Kind kind) { return {kind, std::nullopt}; }
    [[nodiscard]] static WasmError permission_denied(std::string what) {
        return {Kind::PermissionDenied, qorva_base::Error(std::move(what))};
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The carried error, for the kinds that carry one.
    [[nodiscard]] const qorva_base::Error* cause() const { return m_cause ? &*m_cause : nullptr; }
    [[nodiscard]] std::string display() const;

private:
    WasmError(Kind kind, std::optional<qorva_base::Error> cause) : m_kind(kind), m_cause(std::move(cause)) {}
    Kind m_kind;
    std::optional<qorva_base::Error> m_cause;
};

} // namespace qorva_plugin_wasm
