#include <qorva_agent/engine/engine.hpp>

#include <cstdio>
#include <fmt/format.h>
#include <qorva_agent/engine/text.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_config/hook_commands.hpp>

namespace qorva_agent::engine {

namespace {

constexpr std::string_view hooks_target = "qorva_agent::hooks";

} // namespace

std::vector<std::string> EngineState::run_stop_hooks(const qorva_runtime::CancelToken& cancel) {
    std::vector<std::string> lines;
    if (!hooks) return lines;
    // A hook may read the session: whatever the run saved is on disk before the first one runs.
    if (!hooks->stop.empty()) settle_pending_save(*sink);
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
    // What a stop hook prints is its report to the user, shown whatever the log level; the
    // debug log keeps a copy beside the other hooks' lines.
    for (const auto& line : lines) {
        if (is_hook_notice(line)) QLOG_DEBUG(hooks_target, line);
        qorva_base::write_standard_error(line + "\n");
    }
    return lines;
}

} // namespace qorva_agent::engine
