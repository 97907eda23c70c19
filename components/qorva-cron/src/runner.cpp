/*
 * Runs due cron jobs on a periodic tick and records what became of each. cron_run_loop waits for
 * the next due time or a shutdown and calls cron_runner_tick, which claims each due job, re-reads
 * it and passes it to fire_job. That scans the target, dispatches it through a CronHandler and
 * writes the outcome to the store and the history. Fires under way sit in a process-wide registry,
 * so a stopping process can wait for them or record them itself, with just one side recording
 * each. CronRunnerHandle owns the background task that spawn_cron_runner starts.
 */
#include <qorva_cron/runner.hpp>

#include <qorva_base/log.hpp>
#include <qorva_cron/expression.hpp>
#include <qorva_cron/history.hpp>
#include <qorva_cron/presence.hpp>
#include <qorva_cron/threats.hpp>
#include <qorva_json/record.hpp>
#include <qorva_runtime/pool.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <stdexcept>

namespace qorva_cron {

namespace {

constexpr std::string_view kRunnerTarget = "qorva_cron::runner";

std::uint64_t elapsed_millis(qorva_base::SteadyTime start, qorva_base::SteadyTime end) {
    // Without this, a negative difference cast to unsigned would become a huge duration. Fractions
    // are cut off, so 1999 microseconds count as 1 ms.
    if (end <= start) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

/// The job as stored now, when it is still enabled and due from `reference`.
std::optional<CronJob> still_due(CronStore& store, std::string_view id, Timestamp reference,
                                 Timestamp now) {
    auto jobs = store.verify_jobs_integrity();
    if (!jobs) return std::nullopt;
    auto it = std::find_if(jobs->begin(), jobs->end(), [&](const CronJob& j) { return j.id == id; });
    // A reference time other than the one the tick saw means the job has changed since, for
    // instance because another runner fired it; firing now could repeat the same occurrence.
    if (it == jobs->end() || !it->enabled || it->reference_time() != reference) return std::nullopt;
    auto next = next_cron_occurrence(it->expression, reference);
    // Three separate cases: the expression is invalid, it has no further occurrence, or the
    // occurrence is still ahead. The expression may have been edited since the tick's first read,
    // so it is evaluated again.
    if (!next || !*next || **next > now) return std::nullopt;
    return std::move(*it);
}

void record(CronStore& store, const CronJob& job, FireUpdate update, Timestamp now,
            const std::optional<std::filesystem::path>& history_path, std::string_view persist_failure) {
    // Uses the tick's time, not the time the dispatch ended. The history line is written even when
    // the store refuses the update, so the fire still leaves a trace.
    CronFireRecord fire{job.id, now, update.last_result};
    if (auto stored = store.record_fire(job.id, update); !stored) {
        QLOG_WARN(kRunnerTarget, persist_failure, {{"id", job.id}, {"error", stored.error().display()}});
    }
    append_fire_record(history_path, fire);
}

/// The fires being performed, so that a stop of the process can let them finish and be
/// recorded, or record them itself.
class FiresInFlight {
public:
    struct Fire {
        // Not owned: the store must outlive the fire, since a stop writes through this pointer
        // from another thread.
        CronStore* store;
        CronJob job;
        Timestamp now;
        std::optional<std::filesystem::path> history_path;
        bool recording = false;     ///< its own thread records it now
        bool settled_by_stop = false; ///< recorded by the stop: its thread records nothing
    };

    // Copies the job, because a stop may need it while the firing thread is still busy in
    // dispatch.
    std::uint64_t begin(CronStore& store, const CronJob& job, Timestamp now,
                        const std::optional<std::filesystem::path>& history_path) {
        std::lock_guard lock(m_mutex);
        const std::uint64_t id = ++m_next;
        m_fires.emplace(id, Fire{&store, job, now, history_path});
        return id;
    }

    /// The dispatch ended: true when its thread is to record it (the stop has not).
    bool take_over(std::uint64_t id) {
        std::lock_guard lock(m_mutex);
        auto it = m_fires.find(id);
        if (it == m_fires.end()) return false;
        if (it->second.settled_by_stop) {
            m_fires.erase(it);
            m_changed.notify_all();
            return false;
        }
        it->second.recording = true;
        return true;
    }

    void finish(std::uint64_t id) {
        std::lock_guard lock(m_mutex);
        m_fires.erase(id);
        m_changed.notify_all();
    }

    std::size_t count() const {
        std::lock_guard lock(m_mutex);
        return m_fires.size();
    }

    bool wait(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(m_mutex);
        // The predicate covers spurious wakeups and returns at once when nothing is in flight.
        // False means that fires were still left when the time ran out.
        return m_changed.wait_for(lock, timeout, [this] { return m_fires.empty(); });
    }

    /// The fires nobody records yet, now marked as the stop's.
    std::vector<Fire> claim_unrecorded() {
        std::lock_guard lock(m_mutex);
        std::vector<Fire> out;
        for (auto& [id, fire] : m_fires) {
            if (fire.recording || fire.settled_by_stop) continue;
            // Marked but kept in the map: the firing thread must still find the entry in take_over
            // to learn that it has nothing to record.
            fire.settled_by_stop = true;
            // Handed out as copies, so the caller can write to the store and the history without
            // holding the lock.
            out.push_back(fire);
        }
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::uint64_t, Fire> m_fires;
    std::uint64_t m_next = 0;
};

// One registry for the whole process, so waiting and counting cover the fires of all its runners.
FiresInFlight& fires() {
    static FiresInFlight instance;
    return instance;
}

/// One due job, claimed and re-read; fires it (or records why not).
void fire_job(CronStore& store, CronHandler& handler, const CronJob& job, Timestamp now,
              const std::optional<std::filesystem::path>& history_path, const qorva_base::Clock& clock) {
    // Scanned before the fire is registered or dispatched, so a blocked target never reaches the
    // handler and only its reason is recorded.
    if (auto reason = scan_target_fields(job.target)) {
        QLOG_WARN(kRunnerTarget, "blocked cron target: failed injection/exfil scan; not dispatching",
                  {{"id", job.id}, {"reason", *reason}});
        record(store, job, FireUpdate{std::nullopt, CronFireError{"blocked: " + *reason}}, now,
               history_path, "failed to persist last_result after blocking target");
        return;
    }
    const auto started = clock.now_steady();
    const std::uint64_t in_flight = fires().begin(store, job, now, history_path);
    auto dispatched = handler.dispatch(job.target);
    // A stop that could not wait any longer has recorded this fire already.
    if (!fires().take_over(in_flight)) return;
    // Its destructor calls finish on every return below, after the recording, so a stop that waits
    // is not released before the record is written.
    struct Finished {
        std::uint64_t id;
        ~Finished() { fires().finish(id); }
    } finished{in_flight};
    if (!dispatched) {
        // The empty first value, where a used-up occurrence passes the time, goes with the retry
        // announced in the log message below: the occurrence is not marked as fired.
        record(store, job, FireUpdate{std::nullopt, CronFireError{dispatched.error().display()}}, now,
               history_path, "failed to persist last_result after dispatch error");
        QLOG_WARN(kRunnerTarget, "handler dispatch failed; will retry on next tick",
                  {{"id", job.id}, {"error", dispatched.error().display()}});
        return;
    }
    // Neither this case nor the next records anything, so the job stays due and the process it is
    // left to can still claim and fire it.
    if (*dispatched == Dispatched::LeftToAgent) {
        QLOG_DEBUG(kRunnerTarget, "left to a running agent", {{"id", job.id}});
        return;
    }
    if (*dispatched == Dispatched::LeftToDaemon) {
        QLOG_DEBUG(kRunnerTarget, "not performed by this agent; left to the daemon", {{"id", job.id}});
        return;
    }
    if (*dispatched == Dispatched::NotPerformed || *dispatched == Dispatched::NotPerformedNoChannel) {
        // The occurrence is used up all the same: the schedule moves on, one record each.
        CronFireNoSink outcome;
        if (*dispatched == Dispatched::NotPerformedNoChannel) outcome.reason = std::string(kNoSinkAgentWithoutChannel);
        record(store, job, FireUpdate{now, std::move(outcome)}, now, history_path, "failed to persist last_fired");
        QLOG_DEBUG(kRunnerTarget, "fired without a sink; nothing sent", {{"id", job.id}});
        return;
    }
    const std::uint64_t duration_ms = elapsed_millis(started, clock.now_steady());
    record(store, job, FireUpdate{now, CronFireSuccess{duration_ms}}, now, history_path,
           "failed to persist last_fired");
    QLOG_DEBUG(kRunnerTarget, "fired", {{"id", job.id}, {"duration_ms", duration_ms}});
}

} // namespace

std::size_t fires_in_flight() { return fires().count(); }

// Meant to come before record_fires_in_flight_as_unknown in a stop: fires that end within the
// timeout record their real outcome, and only the remainder is recorded as unknown.
bool wait_for_fires_in_flight(std::chrono::nanoseconds timeout) { return fires().wait(timeout); }

void record_fires_in_flight_as_unknown() {
    for (const auto& fire : fires().claim_unrecorded()) {
        // Passing the fire time uses the occurrence up: whether the job took effect is unknown,
        // and firing it again could perform it twice.
        record(*fire.store, fire.job, FireUpdate{fire.now, CronFireError{std::string(kFireOutcomeUnknown)}}, fire.now,
               fire.history_path, "failed to persist the fire a stop cut short");
        QLOG_WARN(kRunnerTarget, "stopped while a scheduled job was being performed; recorded as of unknown outcome",
                  {{"id", fire.job.id}});
    }
}

std::expected<Dispatched, CronError> DaemonCronHandler::dispatch(const TargetRepr& target) {
    // Reads the agents' records anew on each dispatch, so agents that came or went since the last
    // one are taken into account. The daemon performs nothing itself; it only tells who should, or
    // that nobody can.
    switch (daemon_choice(target, running_agents(m_agents_dir))) {
    case DaemonChoice::LeaveToAgent: return Dispatched::LeftToAgent;
    case DaemonChoice::NoAgentWithChannel: return Dispatched::NotPerformedNoChannel;
    case DaemonChoice::NoAgent: break;
    }
    return Dispatched::NotPerformed;
}

std::expected<Dispatched, CronError> AgentCronHandler::dispatch(const TargetRepr& target) {
    // Hands over only when this agent lacks the channel and a daemon runs. The daemon then leaves
    // the job to an agent that has the channel, or records that none does. Without a daemon the
    // inner handler still gets the target, since nobody else would settle the occurrence.
    if (!agent_performs(target, m_channels) && running_daemon(m_base_dir)) return Dispatched::LeftToDaemon;
    return m_inner->dispatch(target);
}

std::expected<Dispatched, CronError> RecordingCronHandler::dispatch(const TargetRepr& target) {
    std::lock_guard lock(m_mutex);
    m_targets.push_back(target);
    // Reports NotPerformed, so a recorded target still uses up its occurrence as one without a
    // sink.
    return Dispatched::NotPerformed;
}

std::vector<TargetRepr> RecordingCronHandler::targets() const {
    std::lock_guard lock(m_mutex);
    return m_targets;
}

std::optional<std::string> scan_cron_target(std::string_view text) {
    auto found = find_cron_threat(text);
    if (!found) return std::nullopt;
    if (found->invisible) {
        // Pads to at least four hex digits, so 0xAD reads as U+00AD and 0x200B as U+200B.
        return fmt::format("target contains invisible unicode U+{:04X} (possible injection)",
                           static_cast<std::uint32_t>(*found->invisible));
    }
    return fmt::format("target matches threat pattern '{}'", found->pattern);
}

std::optional<std::string> scan_target_fields(const TargetRepr& target) {
    if (const auto* slash = std::get_if<SlashTarget>(&target)) return scan_cron_target(slash->command);
    if (const auto* channel = std::get_if<ChannelTarget>(&target)) {
        if (auto reason = scan_cron_target(channel->channel_name)) return reason;
        return scan_cron_target(channel->text);
    }
    const auto& skill = std::get<SkillTarget>(target);
    if (auto reason = scan_cron_target(skill.name)) return reason;
    std::string args;
    args.reserve(128);
    // The arguments are a JSON value of any shape, so their whole serialized text is scanned,
    // nested strings and keys included.
    qorva_json::append_compact(args, skill.args);
    return scan_cron_target(args);
}

std::expected<void, CronError> cron_runner_tick(CronStore& store, CronHandler& handler,
                                                const std::optional<std::filesystem::path>& history_path,
                                                const qorva_base::Clock& clock) {
    // Taken once, so every job in this tick is judged against and recorded with the same moment,
    // however long earlier dispatches took.
    const Timestamp now = qorva_base::to_utc_timestamp(clock.now_system());
    auto jobs = store.verify_jobs_integrity();
    // A store that fails verification stops the tick before anything fires; trouble with a single
    // job below only skips that job.
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    for (const CronJob& job : *jobs) {
        if (!job.enabled) continue;
        const Timestamp reference = job.reference_time();
        auto next = next_cron_occurrence(job.expression, reference);
        if (!next) {
            QLOG_WARN(kRunnerTarget, "invalid expression on persisted job; skipping",
                      {{"id", job.id}, {"expression", job.expression}, {"error", next.error().display()}});
            continue;
        }
        if (!*next) {
            QLOG_DEBUG(kRunnerTarget, "schedule has no future occurrence; skipping",
                       {{"id", job.id}, {"expression", job.expression}});
            continue;
        }
        if (**next > now) continue;
        // Another runner (another agent, the daemon) may be at the same job: whoever holds the
        // claim fires it, and the other finds it fired (or still claimed) and leaves it.
        auto claim = store.try_claim(job.id);
        if (!claim) {
            QLOG_DEBUG(kRunnerTarget, "job claimed by another runner; skipping this tick", {{"id", job.id}});
            continue;
        }
        auto current = still_due(store, job.id, reference, now);
        if (!current) continue;
        fire_job(store, handler, *current, now, history_path, clock);
    }
    return {};
}

// --- the task --------------------------------------------------------------------------------

CronRunnerHandle::CronRunnerHandle(qorva_runtime::WatchSender<bool> shutdown,
                                   qorva_runtime::JoinHandle<void> task)
    : m_shutdown(std::move(shutdown)), m_task(std::move(task)) {}

// Moving an optional leaves the source engaged, so exchange empties it explicitly; the moved-from
// handle then neither signals nor aborts the task.
CronRunnerHandle::CronRunnerHandle(CronRunnerHandle&& other) noexcept
    : m_shutdown(std::exchange(other.m_shutdown, std::nullopt)), m_task(std::exchange(other.m_task, std::nullopt)) {}

CronRunnerHandle& CronRunnerHandle::operator=(CronRunnerHandle&& other) noexcept {
    if (this != &other) {
        // The task held until now is aborted without waiting for it, as in the destructor.
        if (m_task && m_task->valid()) (void)m_task->abort();
        m_shutdown = std::exchange(other.m_shutdown, std::nullopt);
        m_task = std::exchange(other.m_task, std::nullopt);
    }
    return *this;
}

CronRunnerHandle::~CronRunnerHandle() {
    // Dropped (the session or the process ending): the task is cancelled at its wait and ends
    // quietly, as a task of a runtime going away does.
    if (m_task && m_task->valid()) (void)m_task->abort();
}

void CronRunnerHandle::signal_shutdown() {
    if (m_shutdown) m_shutdown->send_replace(true);
}

// Unlike the destructor, this waits for the task, including a tick already under way. Afterwards
// the handle holds no task, so a second stop or the destructor has nothing to join or abort.
void CronRunnerHandle::stop() {
    signal_shutdown();
    if (m_task && m_task->valid()) (void)m_task->join();
    m_task.reset();
}

bool CronRunnerHandle::is_finished() const { return !m_task || !m_task->valid() || m_task->is_finished(); }

// Keeps ticks on a grid counted from the anchor and skips those missed. With an anchor of 0 s, a
// period of 60 s and a tick due at 60 s: taken at 60.003 s, the next is at 120 s; taken at 190 s,
// three whole periods have passed and the next is at 240 s, without catching up on 120 s and 180
// s. The period must not be zero, as it is the divisor.
qorva_base::SteadyTime next_tick_after(qorva_base::SteadyTime anchor, std::chrono::nanoseconds period,
                                       qorva_base::SteadyTime due, qorva_base::SteadyTime taken) {
    constexpr auto tolerance = std::chrono::milliseconds(5);
    if (taken <= due + tolerance) return due + period;
    const auto periods = (taken - anchor) / period;
    return anchor + period * (periods + 1);
}

void cron_run_loop(CronStore& store, CronHandler& handler, std::chrono::nanoseconds period,
                   const std::optional<std::filesystem::path>& history_path,
                   qorva_runtime::WatchReceiver<bool> shutdown, const qorva_runtime::CancelToken& token,
                   const qorva_base::Clock& clock) {
    const auto anchor = clock.now_steady();
    // The first tick is due at once and consumed without a tick body.
    auto due = next_tick_after(anchor, period, anchor, anchor);
    for (;;) {
        // Checked before each tick, so a shutdown sent while a tick was running takes effect
        // before another one starts, even when that one is already due.
        if (shutdown.has_changed() && *shutdown.borrow_and_update()) {
            QLOG_DEBUG(kRunnerTarget, "shutdown signaled");
            break;
        }
        const auto now = clock.now_steady();
        if (now >= due) {
            if (auto ticked = cron_runner_tick(store, handler, history_path, clock); !ticked) {
                QLOG_WARN(kRunnerTarget, "tick failed; continuing", {{"error", ticked.error().display()}});
            }
            // Uses the time the tick began. If a tick due at 60 s with a 60 s period runs until
            // 150 s, the one due at 120 s runs late at once, and the next falls at 180 s.
            due = next_tick_after(anchor, period, due, now);
            continue;
        }
        // Waits out the remaining time but wakes early for a new signal value or a cancellation. A
        // value of false only leads to a fresh wait for what remains.
        auto woke = shutdown.changed_for(due - now, token);
        if (woke) {
            if (shutdown.get()) {
                QLOG_DEBUG(kRunnerTarget, "shutdown signaled");
                break;
            }
            continue;
        }
        // Cancellation, as when the handle is dropped, returns directly and skips the closing log
        // line.
        if (woke.error().kind() == qorva_runtime::RecvError::Kind::Cancelled) return;
        // A dropped signal ends the runner rather than leaving it to spin.
        if (woke.error().kind() != qorva_runtime::RecvError::Kind::TimedOut) break;
    }
    QLOG_INFO(kRunnerTarget, "runner stopped");
}

CronRunnerHandle spawn_cron_runner(qorva_runtime::Runtime& runtime, SharedCronStore store,
                                   SharedCronHandler handler, std::chrono::nanoseconds period,
                                   std::optional<std::filesystem::path> history_path,
                                   const qorva_base::Clock& clock) {
    // Refused here because a zero period would divide by zero in next_tick_after, and a negative
    // one would put the next tick in the past.
    if (period <= std::chrono::nanoseconds::zero()) throw std::invalid_argument("`period` must be non-zero.");
    auto [sender, receiver] = qorva_runtime::watch_channel(false);
    auto task = runtime.spawn_blocking(
        [store = std::move(store), handler = std::move(handler), period,
         history_path = std::move(history_path), receiver = std::move(receiver),
         &clock](const qorva_runtime::CancelToken& token) mutable {
            cron_run_loop(*store, *handler, period, history_path, std::move(receiver), token, clock);
        });
    return CronRunnerHandle(std::move(sender), std::move(task));
}

} // namespace qorva_cron
