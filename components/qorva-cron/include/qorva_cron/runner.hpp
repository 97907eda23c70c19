#pragma once
// The runner: every period it loads the jobs that may fire, fires each enabled job whose next
// occurrence has come (once, however many occurrences were missed), after screening its target,
// and records each attempt in the job and in the fire history.
//
//     auto handle = qorva_cron::spawn_cron_runner(runtime, store, handler,
//                                                 std::chrono::seconds(30), history_path);
//     …
//     handle.stop();          // sets the shutdown signal and waits for the task
//
// The first tick runs one full period after the start. Ticks never overlap; a tick that overruns
// is followed by one tick at once, then the grid of periods resumes (missed ticks are skipped).
// The shutdown signal is looked at only between ticks, and only the value true stops the runner.
//
// Two runners never fire one occurrence twice: before firing, a runner takes the store's claim
// on the job (held elsewhere: the job waits for the next tick), re-reads it and fires only when
// it is still due from the same reference, keeping the claim until the fire is recorded.
// Recording changes only `last_fired` and `last_result` of the job as stored at that moment.

#include <qorva_base/clock.hpp>
#include <qorva_cron/records.hpp>
#include <qorva_cron/store.hpp>
#include <qorva_runtime/channel.hpp>
#include <qorva_runtime/pool.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_runtime {
class Runtime;
} // namespace qorva_runtime

namespace qorva_cron {

/// What a handler did with a target it accepted.
enum class Dispatched {
    /// The target ran (the message went out, the skill ran): recorded as `success`.
    Performed,
    /// Nothing was sent or run, by design (the daemon has no agent): recorded as `no_sink`, and
    /// the occurrence is still used up.
    NotPerformed,
    /// As NotPerformed, where agents were running but none with the job's channel: the record
    /// says so.
    NotPerformedNoChannel,
    /// Left to a running agent that performs it at its own tick: nothing is recorded and the
    /// job stays due.
    LeftToAgent,
    /// Left by an agent that cannot perform it (a channel it does not have) to the running
    /// daemon, which records the occurrence as not sent: nothing is recorded here.
    LeftToDaemon,
};

/// Where fired targets leave the runner. Shared, and called from the runner's thread.
class CronHandler {
public:
    virtual ~CronHandler() = default;
    /// Performs `target`: what it did, or a CronError (the job stays due and is retried next
    /// tick).
    [[nodiscard]] virtual std::expected<Dispatched, CronError> dispatch(const TargetRepr& target) = 0;
};

using SharedCronHandler = std::shared_ptr<CronHandler>;

/// The daemon's handler: it performs nothing, remembers each target and answers NotPerformed,
/// so the daemon moves every clean, due job past its occurrence without an agent running and
/// its record says that nothing was sent.
class RecordingCronHandler final : public CronHandler {
public:
    [[nodiscard]] std::expected<Dispatched, CronError> dispatch(const TargetRepr& target) override;
    [[nodiscard]] std::vector<TargetRepr> targets() const;

private:
    mutable std::mutex m_mutex;
    std::vector<TargetRepr> m_targets;
};

/// The daemon's handler: it performs nothing. A job that a running agent would perform (one
/// announced in `agents_dir`, with the job's channel for a channel job) is left to that agent;
/// the others are answered NotPerformed (no agent runs) or NotPerformedNoChannel.
class DaemonCronHandler final : public CronHandler {
public:
    explicit DaemonCronHandler(std::filesystem::path agents_dir) : m_agents_dir(std::move(agents_dir)) {}
    [[nodiscard]] std::expected<Dispatched, CronError> dispatch(const TargetRepr& target) override;

private:
    std::filesystem::path m_agents_dir;
};

/// An agent's handler: it performs, through `inner`, the jobs its announcement says it can
/// (`agent_performs` with `channels`). One it cannot is left to the detached daemon while one
/// runs (`running_daemon` in `base_dir`), which records it as not sent, so that the occurrence
/// has one record; with no daemon it goes to `inner` all the same, and the agent's record of
/// what became of it is the one.
class AgentCronHandler final : public CronHandler {
public:
    AgentCronHandler(SharedCronHandler inner, std::vector<std::string> channels, std::filesystem::path base_dir)
        : m_inner(std::move(inner)), m_channels(std::move(channels)), m_base_dir(std::move(base_dir)) {}
    [[nodiscard]] std::expected<Dispatched, CronError> dispatch(const TargetRepr& target) override;

private:
    SharedCronHandler m_inner;
    std::vector<std::string> m_channels;
    std::filesystem::path m_base_dir;
};

/// How long a stop waits for the scheduled sends this process is performing: the longest a
/// channel's send may take with its retries.
inline constexpr std::chrono::seconds kFireSettleBound{60};

/// The number of fires this process has dispatched and not yet recorded.
[[nodiscard]] std::size_t fires_in_flight();
/// Waits up to `timeout` for every fire in flight to be recorded; true when none is left.
[[nodiscard]] bool wait_for_fires_in_flight(std::chrono::nanoseconds timeout);
/// Records every fire still being performed as of unknown outcome, its occurrence used up (so
/// that a restart does not send it a second time), and keeps the threads performing them from
/// recording them again. For a process that ends now.
void record_fires_in_flight_as_unknown();

/// The `reason` of a `no_sink` record made while agents ran, none with the job's channel.
inline constexpr std::string_view kNoSinkAgentWithoutChannel = "agent_without_channel";

/// The error text of a fire whose process stopped while performing it.
inline constexpr std::string_view kFireOutcomeUnknown =
    "the program stopped while this was being performed; whether it reached its target is unknown";

/// The threat scan of one text: nothing when clean, else the reason ("target contains invisible
/// unicode U+200B (possible injection)", "target matches threat pattern 'prompt_injection'").
[[nodiscard]] std::optional<std::string> scan_cron_target(std::string_view text);
/// `scan_cron_target` over the target's texts in order (slash: command; channel: name, text;
/// skill: name, compact JSON of args); the first reason.
[[nodiscard]] std::optional<std::string> scan_target_fields(const TargetRepr& target);

/// One tick at the clock's current time. Its only error is a failed load.
[[nodiscard]] std::expected<void, CronError>
cron_runner_tick(CronStore& store, CronHandler& handler,
                 const std::optional<std::filesystem::path>& history_path,
                 const qorva_base::Clock& clock = qorva_base::system_clock());

/// The running runner. Dropping it cancels the runner (quietly, at its next wait) and waits for
/// it; `stop` is the orderly end that logs "runner stopped".
class CronRunnerHandle {
public:
    CronRunnerHandle(qorva_runtime::WatchSender<bool> shutdown, qorva_runtime::JoinHandle<void> task);
    CronRunnerHandle(CronRunnerHandle&& other) noexcept;
    CronRunnerHandle& operator=(CronRunnerHandle&& other) noexcept;
    ~CronRunnerHandle();

    /// Asks the runner to stop (a tick in progress finishes first).
    void signal_shutdown();
    /// `signal_shutdown`, then waits for the task.
    void stop();
    /// The watched shutdown value; setting false is a notification the runner ignores.
    [[nodiscard]] qorva_runtime::WatchSender<bool>& shutdown() { return *m_shutdown; }
    [[nodiscard]] bool is_finished() const;

private:
    std::optional<qorva_runtime::WatchSender<bool>> m_shutdown;
    std::optional<qorva_runtime::JoinHandle<void>> m_task;
};

/// Starts the runner on `runtime`'s blocking pool. `period` must be positive. The runtime must
/// outlive the handle; its shutdown stops the runner too.
[[nodiscard]] CronRunnerHandle
spawn_cron_runner(qorva_runtime::Runtime& runtime, SharedCronStore store, SharedCronHandler handler,
                  std::chrono::nanoseconds period, std::optional<std::filesystem::path> history_path,
                  const qorva_base::Clock& clock = qorva_base::system_clock());

/// The task body: consumes the immediate first tick, then ticks every period until the
/// shutdown value is true or its sender is gone (then "runner stopped"), or until `token` is
/// cancelled (then it returns without a word).
void cron_run_loop(CronStore& store, CronHandler& handler, std::chrono::nanoseconds period,
                   const std::optional<std::filesystem::path>& history_path,
                   qorva_runtime::WatchReceiver<bool> shutdown, const qorva_runtime::CancelToken& token,
                   const qorva_base::Clock& clock = qorva_base::system_clock());

/// The next tick time on the grid `anchor + k * period` for a tick due at `due` and taken at
/// `taken`: `due + period` when taken on time, else the first grid point after `taken`.
[[nodiscard]] qorva_base::SteadyTime next_tick_after(qorva_base::SteadyTime anchor,
                                                    std::chrono::nanoseconds period,
                                                    qorva_base::SteadyTime due,
                                                    qorva_base::SteadyTime taken);

} // namespace qorva_cron
