#include <qorva_agent/engine/engine.hpp>

#include <fmt/format.h>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_config/hook_commands.hpp>

namespace qorva_agent::engine {

namespace {

constexpr std::string_view hooks_target = "qorva_agent::hooks";

} // namespace

std::vector<std::string> run_stop_hooks(const HookSet* hooks, SessionRecords& records,
                                        const qorva_protocol::OutputSink& sink,
                                        const qorva_runtime::CancelToken& cancel) {
    std::vector<std::string> lines;
    if (hooks == nullptr) return lines;
    // A hook may read the session: whatever the run saved is on disk before the first one runs.
    if (!hooks->stop.empty()) records.settle_pending_save(sink);
    for (const auto& hook : hooks->stop) {
        // The line runs as written: stop hooks get no variables of their own, neither
        // substituted into the text nor added to the environment.
        auto run = qorva_config::run_hook_command(hook.command, {}, hook.timeout_ms, cancel);
        if (!run) {
            lines.push_back(fmt::format("[hook:{}] error: {}", hook.name, run.error().display()));
            continue;
        }
        // The exit status does not matter here: whatever the hook printed is its report.
        auto output = qorva_base::trim(run->output);
        if (!output.empty()) lines.push_back(fmt::format("[hook:{}] {}", hook.name, output));
    }
    // The turn is over when they run: what they print goes to the log, where it cannot break
    // into a screen a front end draws (QUORVEL_LOG=debug shows it).
    for (const auto& line : lines) QLOG_DEBUG(hooks_target, line);
    return lines;
}

std::vector<std::string> EngineState::run_stop_hooks(const qorva_runtime::CancelToken& cancel) {
    return engine::run_stop_hooks(hooks.get(), *this, *sink, cancel);
}

} // namespace qorva_agent::engine
