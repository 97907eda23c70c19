/*
 * Decides which backend runs a command, from two environment settings and from whether the real
 * backend is available. When no real sandbox can be used, control passes to the fallback, which
 * returns the unsandboxed backend only if the opt-in is set and otherwise one that fails closed.
 * The selector keeps state between calls only to limit repeated messages; availability and
 * settings are read anew at each selection. The free functions at the end apply one shared
 * selector to the process environment.
 */
#include <qorva_sandbox/select.hpp>

#include <qorva_base/log.hpp>
#include <qorva_sandbox/backends.hpp>

#include <fmt/format.h>

namespace qorva_sandbox {

namespace {

constexpr std::string_view log_target = "qorva_sandbox";

constexpr std::chrono::seconds warning_interval{60};

// One instance serves all callers, created on first use; initialization of a local static is
// thread-safe.
std::shared_ptr<const SandboxBackend> no_sandbox_backend() {
    static const auto backend = std::make_shared<const NoSandboxBackend>();
    return backend;
}

std::shared_ptr<const SandboxBackend> fail_closed_backend() {
    static const auto backend = std::make_shared<const FailClosedBackend>();
    return backend;
}

} // namespace

bool allow_no_sandbox(const qorva_base::Environment& env) {
    return env_switch_on(env.get("QUORVEL_ALLOW_NO_SANDBOX"));
}

bool allow_no_sandbox() {
    return allow_no_sandbox(qorva_base::process_environment());
}

SandboxSelector::SandboxSelector(std::shared_ptr<const SandboxBackend> real_backend,
                                 const qorva_base::Clock& clock)
    : m_real(std::move(real_backend)), m_clock(clock) {}

// Only the exact values "docker" and "none" are special. Unset or anything else, such as "Docker",
// goes on to the real backend.
std::shared_ptr<const SandboxBackend> SandboxSelector::select(const qorva_base::Environment& env) {
    const std::optional<std::string> requested = env.get("QUORVEL_SANDBOX");
    // This branch ends in the fallback without asking `m_real`, so a docker request is not quietly
    // served by another sandbox. The build message appears once per selector, the second one at
    // each call.
    if (requested == "docker") {
        std::call_once(m_docker_once, [] {
            QLOG_ERROR(log_target,
                       "Docker backend requested but this build was compiled WITHOUT the "
                       "`live-docker` feature — the Docker sandbox is unavailable. Rebuild with "
                       "`--features live-docker`, choose a different sandbox, or set "
                       "QUORVEL_ALLOW_NO_SANDBOX=1 to run unsandboxed.");
        });
        QLOG_ERROR(log_target,
                   "QUORVEL_SANDBOX=docker but Docker socket not reachable; failing closed (set "
                   "QUORVEL_ALLOW_NO_SANDBOX=1 to run unsandboxed instead)");
        return no_sandbox_fallback(env);
    }
    // Turning the sandbox off takes both settings. With "none" alone the command is refused, even
    // if the real backend would have been available.
    if (requested == "none") {
        if (allow_no_sandbox(env)) {
            std::call_once(m_disabled_once, [] {
                QLOG_WARN(log_target,
                          "sandbox DISABLED — child processes run with host permissions. Install "
                          "bubblewrap (Linux), or set QUORVEL_SANDBOX=docker for opt-in Docker.");
            });
            return no_sandbox_backend();
        }
        QLOG_ERROR(log_target,
                   "QUORVEL_SANDBOX=none requested but QUORVEL_ALLOW_NO_SANDBOX is not set — "
                   "refusing to disable the sandbox. Set QUORVEL_ALLOW_NO_SANDBOX=1 to run with "
                   "NO isolation.");
        return fail_closed_backend();
    }
    // Without a real backend there is no reason to pass on, and the fallback then logs its general
    // advice.
    if (m_real && m_real->is_available()) return m_real;
    return no_sandbox_fallback(env, m_real ? m_real->unavailable_reason() : std::nullopt);
}

std::shared_ptr<const SandboxBackend>
SandboxSelector::no_sandbox_fallback(const qorva_base::Environment& env) {
    return no_sandbox_fallback(env, std::nullopt);
}

std::shared_ptr<const SandboxBackend>
SandboxSelector::no_sandbox_fallback(const qorva_base::Environment& env,
                                     const std::optional<SandboxUnavailable>& why) {
    if (allow_no_sandbox(env)) {
        bool warn = false;
        {
            // The lock covers the clock reading and the update together, so of several threads
            // arriving at once only one warns. Logging happens after it is released.
            std::lock_guard lock(m_warning_mutex);
            const qorva_base::SteadyTime now = m_clock.now_steady();
            // The first call warns, then at most one call per interval: after a warning at 0 s, a
            // call at 59 s is silent and one at 60 s warns. Silent calls don't move
            // `m_last_warning`, so steady use can't postpone the next warning.
            if (!m_last_warning ||
                (now >= *m_last_warning && now - *m_last_warning >= warning_interval)) {
                m_last_warning = now;
                warn = true;
            }
        }
        if (warn) {
            QLOG_WARN(log_target,
                      "sandbox UNAVAILABLE — running model-driven command with NO isolation "
                      "(QUORVEL_ALLOW_NO_SANDBOX opt-in is set). Filesystem and network are "
                      "unconfined. Install bubblewrap (Linux) or set QUORVEL_SANDBOX=docker.");
        }
        return no_sandbox_backend();
    }
    if (why) {
        // Name the real cause: "install bubblewrap" is no help when it is installed and only the
        // host's namespaces are refused.
        QLOG_ERROR(log_target,
                   fmt::format("no real sandbox backend available ({}) and QUORVEL_ALLOW_NO_SANDBOX "
                               "is not set — sandbox FAILS CLOSED; model-driven commands will be "
                               "refused. {}",
                               why->cause(), why->remedy()));
        // Built anew rather than shared, because it carries the reason found for this call, which
        // may differ next time.
        return std::make_shared<const FailClosedBackend>(*why);
    }
    QLOG_ERROR(log_target,
               "no real sandbox backend available and QUORVEL_ALLOW_NO_SANDBOX is not set — "
               "sandbox FAILS CLOSED; model-driven commands will be refused. Install bubblewrap "
               "(Linux), set QUORVEL_SANDBOX=docker, or set QUORVEL_ALLOW_NO_SANDBOX=1 to run "
               "with NO isolation.");
    return fail_closed_backend();
}

// Everyone in the process shares this selector, and with it the once-only messages and the time of
// the last warning. A selector per call would repeat them each time.
SandboxSelector& process_sandbox_selector() {
    static SandboxSelector selector(std::make_shared<const BubblewrapBackend>());
    return selector;
}

std::shared_ptr<const SandboxBackend> select_sandbox_backend() {
    return process_sandbox_selector().select(qorva_base::process_environment());
}

// Goes straight to the fallback: neither QUORVEL_SANDBOX nor the real backend's availability is
// looked at, only the opt-in.
std::shared_ptr<const SandboxBackend> no_sandbox_fallback() {
    return process_sandbox_selector().no_sandbox_fallback(qorva_base::process_environment());
}

} // namespace qorva_sandbox
