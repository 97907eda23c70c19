#pragma once
// Which backend runs the next command, decided afresh for every command from two environment
// variables and whether bubblewrap works on this machine.
//
//     auto backend = qorva_sandbox::select_sandbox_backend();   // never fails; may log
//     auto out = backend->execute(policy, command, bounds);
//
// The rule is to fail closed: without a working sandbox, commands are refused (by
// `FailClosedBackend`) unless the user opted in with QUORVEL_ALLOW_NO_SANDBOX=1.
//
// | QUORVEL_SANDBOX        | result                                                           |
// |------------------------|------------------------------------------------------------------|
// | "docker"               | no Docker backend exists: the fallback (no sandbox or refusal)   |
// | "none"                 | `NoSandboxBackend` with the opt-in, else `FailClosedBackend`     |
// | anything else or unset | bubblewrap when it works, else the fallback                      |

#include <qorva_base/clock.hpp>
#include <qorva_base/env.hpp>
#include <qorva_sandbox/sandbox.hpp>

#include <memory>
#include <mutex>
#include <optional>

namespace qorva_sandbox {

/// True when QUORVEL_ALLOW_NO_SANDBOX is "1" or "true" in any letter case.
[[nodiscard]] bool allow_no_sandbox(const qorva_base::Environment& env);
[[nodiscard]] bool allow_no_sandbox();

/// Makes the choice and holds the state that makes some of its log events rare: the one-time
/// Docker and "sandbox DISABLED" messages, and the instant of the last "sandbox UNAVAILABLE"
/// warning (logged at most once a minute). The program uses one selector for its whole life
/// (`process_sandbox_selector`); tests make their own.
class SandboxSelector {
public:
    /// `real_backend` is offered when its `is_available` answers true.
    explicit SandboxSelector(std::shared_ptr<const SandboxBackend> real_backend,
                             const qorva_base::Clock& clock = qorva_base::system_clock());

    SandboxSelector(const SandboxSelector&) = delete;
    SandboxSelector& operator=(const SandboxSelector&) = delete;

    /// The backend for one command, reading `env` now. Never fails.
    [[nodiscard]] std::shared_ptr<const SandboxBackend> select(const qorva_base::Environment& env);

    /// The choice when no real backend is usable: `NoSandboxBackend` with the opt-in (warning at
    /// most once every 60 s), else `FailClosedBackend` (an error event every time).
    [[nodiscard]] std::shared_ptr<const SandboxBackend>
    no_sandbox_fallback(const qorva_base::Environment& env);
    /// The same, where the refusal names why the real backend cannot run (when known).
    [[nodiscard]] std::shared_ptr<const SandboxBackend>
    no_sandbox_fallback(const qorva_base::Environment& env, const std::optional<SandboxUnavailable>& why);

private:
    std::shared_ptr<const SandboxBackend> m_real;
    const qorva_base::Clock& m_clock;
    std::once_flag m_docker_once;
    std::once_flag m_disabled_once;
    std::mutex m_warning_mutex;
    std::optional<qorva_base::SteadyTime> m_last_warning;
};

/// The program's selector: bubblewrap as the real backend, the system clock.
[[nodiscard]] SandboxSelector& process_sandbox_selector();

/// `process_sandbox_selector().select(process_environment())`.
[[nodiscard]] std::shared_ptr<const SandboxBackend> select_sandbox_backend();
/// `process_sandbox_selector().no_sandbox_fallback(process_environment())`.
[[nodiscard]] std::shared_ptr<const SandboxBackend> no_sandbox_fallback();

} // namespace qorva_sandbox
