#include <qorva_runtime/service.hpp>

#include <qorva_base/thread.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <queue>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace qorva_runtime {

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
    std::shared_ptr<ServiceJob> job;
    std::optional<std::chrono::nanoseconds> period;
    Clock::time_point due = Clock::time_point::max();
    bool queued = false; // in the ready queue
    bool ended = false;
    CancelRegistration on_cancel;
    std::list<std::shared_ptr<Entry>>::iterator position;
};

struct Timer {
    Clock::time_point due;
    std::weak_ptr<Entry> entry;
    bool operator>(const Timer& other) const { return due > other.due; }
};

/// The process's one service loop. Leaked on purpose: jobs may end during static destruction.
/// Everything below is guarded by `m_mutex`; steps run without it.
class Loop {
public:
    static Loop& get() {
        static Loop* loop = new Loop();
        return *loop;
    }

    void add(std::shared_ptr<ServiceJob> job, const ServiceOptions& options) {
        auto entry = std::make_shared<Entry>();
        entry->job = std::move(job);
        entry->period = options.period;
        std::weak_ptr<Entry> weak = entry;
        if (options.wake) {
            std::lock_guard lock(options.wake->mutex);
            options.wake->on_notify = [this, weak] { wake(weak); };
        }
        bool wake_loop = false;
        {
            std::lock_guard lock(m_mutex);
            entry->position = m_entries.insert(m_entries.end(), entry);
            m_jobs.fetch_add(1);
            m_kept_idle = false;
            if (options.period) {
                if (options.first == FirstStep::AtOnce) {
                    enqueue_locked(entry);
                    wake_loop = m_sleeping_until != kAwake;
                } else {
                    const auto due = deadline(*options.period);
                    schedule_locked(entry, due);
                    wake_loop = due < m_sleeping_until;
                }
            }
            if (!m_running) start_thread_locked();
        }
        // Only a loop asleep past the job's first step is woken, and after the lock is let go:
        // woken under it, the loop would only wait for the lock, and take the CPU of the
        // submitting thread twice.
        if (wake_loop) m_cv.notify_one();
        // Registered after the entry is listed, so a token cancelled already wakes it at once.
        auto registration = entry->job->token().on_cancel([this, weak] { wake(weak); });
        std::lock_guard lock(m_mutex);
        if (!entry->ended) entry->on_cancel = std::move(registration);
    }

    void start_idle() {
        std::lock_guard lock(m_mutex);
        if (m_running) return;
        m_kept_idle = true;
        start_thread_locked();
        if (!m_running) m_kept_idle = false;
    }

    [[nodiscard]] std::size_t jobs() const { return m_jobs.load(); }
    [[nodiscard]] static bool is_loop_thread() { return t_on_loop; }

private:
    static Clock::time_point deadline(std::chrono::nanoseconds period) {
        const auto now = Clock::now();
        if (period >= std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now))
            return Clock::time_point::max();
        return now + std::chrono::duration_cast<Clock::duration>(period);
    }

    void wake(const std::weak_ptr<Entry>& weak) {
        auto entry = weak.lock();
        if (!entry) return;
        bool asleep = false;
        {
            std::lock_guard lock(m_mutex);
            enqueue_locked(entry);
            asleep = m_sleeping_until != kAwake;
        }
        if (asleep) m_cv.notify_one();
    }

    void enqueue_locked(const std::shared_ptr<Entry>& entry) {
        if (entry->queued || entry->ended) return;
        entry->queued = true;
        m_ready.push_back(entry);
    }

    void schedule_locked(const std::shared_ptr<Entry>& entry, Clock::time_point due) {
        entry->due = due;
        if (due != Clock::time_point::max()) m_timers.push(Timer{due, entry});
    }

    void start_thread_locked() {
        auto started = qorva_base::start_thread([this] { run(); });
        if (!started) return; // left to the next add; jobs wait meanwhile
        started->detach();
        m_running = true;
    }

    /// Moves the entries whose time has come to the ready queue; the earliest later time.
    Clock::time_point collect_due_locked() {
        const auto now = Clock::now();
        while (!m_timers.empty() && m_timers.top().due <= now) {
            Timer timer = m_timers.top();
            m_timers.pop();
            auto entry = timer.entry.lock();
            // A timer of an entry rescheduled since then is stale.
            if (entry && entry->due == timer.due) enqueue_locked(entry);
        }
        return m_timers.empty() ? Clock::time_point::max() : m_timers.top().due;
    }

    void run() {
        t_on_loop = true;
        pthread_setname_np(pthread_self(), "qorva-service");
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_entries.empty()) {
                if (m_kept_idle) {
                    sleep_locked(lock, Clock::time_point::max());
                    continue;
                }
                m_running = false;
                return;
            }
            const auto next = collect_due_locked();
            if (m_ready.empty()) {
                sleep_locked(lock, next);
                continue;
            }
            auto entry = std::move(m_ready.front());
            m_ready.pop_front();
            entry->queued = false;
            // Woken while its last step ran (a step that cancels its own token, say): gone.
            if (entry->ended) continue;
            lock.unlock();
            const bool ended = step(*entry);
            lock.lock();
            if (!ended) {
                if (entry->period) schedule_locked(entry, deadline(*entry->period));
                continue;
            }
            entry->ended = true;
            m_entries.erase(entry->position);
            // The registration goes outside the lock: its destructor may wait for a cancel
            // callback that itself wants the lock.
            auto registration = std::move(entry->on_cancel);
            lock.unlock();
            registration.reset();
            entry.reset();
            m_jobs.fetch_sub(1);
            lock.lock();
        }
    }

    /// Waits until `until` (for ever at its maximum) or a notification; the lock is held.
    void sleep_locked(std::unique_lock<std::mutex>& lock, Clock::time_point until) {
        m_sleeping_until = until;
        if (until == Clock::time_point::max())
            m_cv.wait(lock);
        else
            m_cv.wait_until(lock, until);
        m_sleeping_until = kAwake;
    }

    /// Runs one step; true when the job has ended (and its handle was completed).
    static bool step(Entry& entry) {
        ServiceJob& job = *entry.job;
        if (job.token().is_cancelled()) {
            job.finish(JoinError::cancelled());
            return true;
        }
        try {
            if (job.step() == ServiceStep::Done) {
                job.finish(std::nullopt);
                return true;
            }
        } catch (...) {
            job.finish(JoinError::panicked(current_exception_message()));
            return true;
        }
        return false;
    }

    static thread_local bool t_on_loop;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::list<std::shared_ptr<Entry>> m_entries;
    std::deque<std::shared_ptr<Entry>> m_ready;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> m_timers;
    std::atomic<std::size_t> m_jobs{0};
    bool m_running = false;
    /// While the loop sleeps, the time it wakes at by itself; `kAwake` while it works (it looks
    /// at the ready queue and the timers again before it sleeps, so nothing need wake it).
    static constexpr Clock::time_point kAwake = Clock::time_point::min();
    Clock::time_point m_sleeping_until = kAwake;
    /// Started ahead of its first job (`start_service_thread`): it waits for one instead of ending.
    bool m_kept_idle = false;
};

thread_local bool Loop::t_on_loop = false;

} // namespace

void submit_service(std::shared_ptr<ServiceJob> job, const ServiceOptions& options) {
    Loop::get().add(std::move(job), options);
}

} // namespace detail

std::shared_ptr<detail::Notifier> service_notifier() { return std::make_shared<detail::Notifier>(); }

bool on_service_thread() { return detail::Loop::get().is_loop_thread(); }

std::size_t service_jobs() { return detail::Loop::get().jobs(); }

void start_service_thread() { detail::Loop::get().start_idle(); }

TaskSet& TaskSet::operator=(TaskSet&& other) noexcept {
    if (this != &other) {
        stop_all();
        m_tasks = std::move(other.m_tasks);
    }
    return *this;
}

TaskSet::~TaskSet() { stop_all(); }

void TaskSet::stop_all() {
    auto tasks = std::move(m_tasks);
    m_tasks.clear();
    for (auto& task : tasks) task.request_abort();
    if (on_service_thread()) return;
    for (auto& task : tasks) (void)task.wait_for(join_wait);
}

} // namespace qorva_runtime
