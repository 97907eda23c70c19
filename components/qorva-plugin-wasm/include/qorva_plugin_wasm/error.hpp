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
    /// This error, also saying why the call was stopped ("stopped: ran out of fuel after 2.1 s"):
    /// the bare trap text does not tell a runaway loop from a crash.
    [[nodiscard]] WasmError with_stop(std::string note) && {
        m_stop = std::move(note);
        return std::move(*this);
    }
    [[nodiscard]] static WasmError of(Kind kind) { return {kind, std::nullopt}; }
    [[nodiscard]] static WasmError permission_denied(std::string what) {
        return {Kind::PermissionDenied, qorva_base::Error(std::move(what))};
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The carried error, for the kinds that carry one.
    [[nodiscard]] const qorva_base::Error* cause() const { return m_cause ? &*m_cause : nullptr; }
    /// Why a limit stopped the call, when one did.
    [[nodiscard]] const std::optional<std::string>& stop() const { return m_stop; }
    /// The kind's text ("wasm execution failed: call_execute"), followed by "; " and the stop
    /// note when a limit stopped the call.
    [[nodiscard]] std::string display() const;
    /// `display()` followed by the carried error's causes, each after ": "
    /// ("wasm instantiation failed: instantiate_async: memory limit exceeded: initial memory of
    /// 13631488 bytes refused"): what a plugin listing and a session's load report need to name
    /// the reason.
    [[nodiscard]] std::string display_with_causes() const;

private:
    [[nodiscard]] std::string kind_text() const;
    WasmError(Kind kind, std::optional<qorva_base::Error> cause) : m_kind(kind), m_cause(std::move(cause)) {}
    Kind m_kind;
    std::optional<qorva_base::Error> m_cause;
    std::optional<std::string> m_stop;
};

} // namespace qorva_plugin_wasm
