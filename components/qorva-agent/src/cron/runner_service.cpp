/*
 * Starts the cron runner for the process, or hands out the one already running. The global weak
 * pointer lets callers share a runner without keeping it alive: it lasts as long as someone holds
 * a returned handle.
 */
#include <qorva_agent/cron/runner_service.hpp>

#include <qorva_base/log.hpp>
#include <qorva_cron/presence.hpp>
#include <qorva_cron/store.hpp>

#include <mutex>
#include <optional>

namespace qorva_agent::cron {

namespace {

std::mutex g_runner_mutex;
std::weak_ptr<qorva_cron::CronRunnerHandle> g_runner; // the process's one runner, while held

} // namespace

std::shared_ptr<qorva_cron::CronRunnerHandle> start_cron_runner(qorva_runtime::Runtime& runtime,
                                                                const CronRunnerSetup& setup) {
    const qorva_base::Environment& env =
        setup.environment != nullptr ? *setup.environment : qorva_base::process_environment();
    // Held through the whole start, so two simultaneous callers cannot both find no runner and
    // spawn one each.
    std::lock_guard lock(g_runner_mutex);
    // A live runner is returned as it is, and the new setup is ignored. One that has finished is
    // replaced even if someone still holds its handle.
    if (auto running = g_runner.lock(); running && !running->is_finished()) return running;
    auto store = qorva_cron::resolve_cron_store_dir(env);
    if (!store) {
        QLOG_WARN("qorva_agent::bootstrap", "cron runner not started — store path could not be resolved",
                  {{"error", store.error().display()}});
        return nullptr;
    }
    // The announcement lives as long as the runner: the handle's holder keeps both.
    struct Running {
        qorva_cron::CronRunnerHandle runner;
        // Members are destroyed in reverse order, so the announcement goes before the runner.
        std::optional<qorva_cron::AgentAnnouncement> announced;
    };
    std::optional<qorva_cron::AgentAnnouncement> announced;
    qorva_cron::SharedCronHandler handler = setup.handler;
    // Without a base directory the runner still starts, with the plain handler and no
    // announcement.
    if (auto base = qorva_cron::cron_base_dir(env)) {
        announced = qorva_cron::AgentAnnouncement::make(qorva_cron::agents_dir(*base), setup.channels);
        // What the announcement says this agent cannot send is the daemon's to record.
        handler = std::make_shared<qorva_cron::AgentCronHandler>(std::move(handler), setup.channels, *base);
    }
    auto running = std::make_shared<Running>(Running{
        qorva_cron::spawn_cron_runner(runtime, std::make_shared<qorva_cron::FileCronStore>(std::move(*store)),
                                      std::move(handler), setup.period, qorva_cron::default_cron_history_path(env)),
        std::move(announced)});
    // The aliasing constructor makes the handle point at the runner while owning the whole Running
    // object, announcement included.
    std::shared_ptr<qorva_cron::CronRunnerHandle> handle(running, &running->runner);
    g_runner = handle;
    return handle;
}

} // namespace qorva_agent::cron
