#pragma once
// The cron runner of the running agent: one per process, over the default store and history.
//
//     auto runner = qorva_agent::cron::start_cron_runner(runtime, {.handler = handler});
//     // null when no store directory could be resolved (the warning says so)
//
// A second start while a runner lives (another bootstrap in the same process, e.g. a session of
// the agent-protocol server) returns the running one, so one process never ticks twice. The
// runner stops when the last holder drops its handle. While it runs, the process is announced
// as an agent (`qorva_cron::AgentAnnouncement`), so that a detached daemon leaves it the jobs it
// performs.

#include <qorva_base/env.hpp>
#include <qorva_cron/runner.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qorva_runtime {
class Runtime;
} // namespace qorva_runtime

namespace qorva_agent::cron {

inline constexpr std::chrono::seconds kCronTickPeriod{30};

struct CronRunnerSetup {
    std::shared_ptr<qorva_cron::CronHandler> handler;
    std::chrono::nanoseconds period = kCronTickPeriod;
    /// Where QUORVEL_HOME and HOME are read; the process environment when null.
    const qorva_base::Environment* environment = nullptr;
    /// The chat channels this process sends on: announced to the detached daemon, which leaves
    /// their jobs to this runner while it runs.
    std::vector<std::string> channels{};
};

/// The process's runner (started now, or the one already running), or null with the warning
/// "cron runner not started — store path could not be resolved" (target
/// "qorva_agent::bootstrap", field `error`).
[[nodiscard]] std::shared_ptr<qorva_cron::CronRunnerHandle>
start_cron_runner(qorva_runtime::Runtime& runtime, const CronRunnerSetup& setup);

} // namespace qorva_agent::cron
