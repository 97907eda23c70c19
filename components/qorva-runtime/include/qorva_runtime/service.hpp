#pragma once
// Jobs that live as long as a session or the process (sweepers, observers, watchdogs) without a
// thread of their own: one service thread per process runs each job's short step when its
// period comes round, when a channel it watches gets a value, and when it is cancelled.
//
//     auto wake = qorva_runtime::service_notifier();
//     receiver.attach_notifier(wake);                  // a broadcast or MPSC receiver
//     auto job = runtime.spawn_service(
//         [rx = std::move(receiver)](const qorva_runtime::CancelToken&) mutable {
//             while (auto v = rx.try_recv()) log(*v);  // never blocks
//             return qorva_runtime::ServiceStep::Again;
//         },
//         {.period = std::chrono::seconds(30), .wake = wake});
//     (void)job.abort();                               // the step and its captures are gone
//
// Rules: a step never blocks and never joins another task (it runs on the one service thread,
// which would wait for itself). The thread starts with the first job and ends when the last
// one has finished, so a process with no jobs has no service thread. A job's captures are
// destroyed on the service thread when it ends, before its handle reports the end.
//
// `TaskSet` owns tasks for an object's lifetime: destroying it cancels them all and waits a
// bounded time for each.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <qorva_runtime/detail/wait.hpp>
#include <qorva_runtime/pool.hpp>
#include <vector>

namespace qorva_runtime {

/// What a job's step asks for next.
enum class ServiceStep {
    Again, ///< keep the job: run it again at its next period or wake-up
    Done,  ///< the job has ended (its handle reports success)
};

/// When the first periodic step runs.
enum class FirstStep {
    AfterPeriod, ///< one period after the job was spawned
    AtOnce,      ///< as soon as the service thread gets to it
};

struct ServiceOptions {
    /// Run the step every period; without one, only on wake-ups.
    std::optional<std::chrono::nanoseconds> period;
    FirstStep first = FirstStep::AfterPeriod;
    /// A notifier made by `service_notifier`: each notification runs the step once more.
    std::shared_ptr<detail::Notifier> wake;
};

/// A notifier for `ServiceOptions::wake`; attach it to the receivers the step reads.
[[nodiscard]] std::shared_ptr<detail::Notifier> service_notifier();

/// True on the process's service thread.
[[nodiscard]] bool on_service_thread();

/// Service jobs that have not ended yet (all runtimes of the process).
[[nodiscard]] std::size_t service_jobs();

/// Starts the service thread now, when it is not running, and keeps it waiting for the first job
/// (after which it ends, as ever, once it has none). A start calls this before it loads native
/// libraries: a thread made while the dynamic loader works waits for the whole load, and the
/// first service job would otherwise make its thread then, holding the loop's lock meanwhile.
void start_service_thread();

namespace detail {

/// One job of the service loop; `step` returns false when the job ended.
class ServiceJob {
public:
    virtual ~ServiceJob() = default;
    /// Runs the step; the result says whether the job continues.
    virtual ServiceStep step() = 0;
    /// Completes the handle: `error` when set, else success. Destroys the step first.
    virtual void finish(std::optional<JoinError> error) = 0;
    [[nodiscard]] virtual const CancelToken& token() const = 0;
};

void submit_service(std::shared_ptr<ServiceJob> job, const ServiceOptions& options);

template <class F> class ServiceTask final : public ServiceJob {
public:
    ServiceTask(F fn, std::shared_ptr<TaskState<void>> state)
        : m_fn(std::move(fn)), m_state(std::move(state)) {}

    ServiceStep step() override {
        if constexpr (std::is_invocable_v<F&, const CancelToken&>)
            return (*m_fn)(static_cast<const CancelToken&>(m_state->token));
        else
            return (*m_fn)();
    }
    void finish(std::optional<JoinError> error) override {
        try {
            m_fn.reset();
        } catch (...) {
        }
        if (error)
            m_state->complete(std::unexpected(std::move(*error)));
        else
            m_state->complete({});
    }
    [[nodiscard]] const CancelToken& token() const override { return m_state->token; }

private:
    std::optional<F> m_fn;
    std::shared_ptr<TaskState<void>> m_state;
};

} // namespace detail

namespace detail {
struct HandleAccess {
    static JoinHandle<void> make(std::shared_ptr<TaskState<void>> state) { return JoinHandle<void>(std::move(state)); }
};
} // namespace detail

/// As `Runtime::spawn_service`, for a job that belongs to no runtime: its token is a child of
/// `parent`, so cancelling `parent` ends it.
template <class F>
[[nodiscard]] JoinHandle<void> spawn_service(F&& step, const ServiceOptions& options, const CancelToken& parent) {
    auto state = std::make_shared<detail::TaskState<void>>();
    state->token = parent.child();
    detail::submit_service(
        std::make_shared<detail::ServiceTask<std::decay_t<F>>>(std::forward<F>(step), state),
        options);
    return detail::HandleAccess::make(std::move(state));
}

template <class F>
JoinHandle<void> Runtime::spawn_service(F&& step, const ServiceOptions& options) {
    return qorva_runtime::spawn_service(std::forward<F>(step), options, m_root);
}

/// Tasks owned for an object's lifetime; destroying the set cancels every task, then waits for
/// each at most `join_wait` (on the service thread it does not wait).
class TaskSet {
public:
    TaskSet() = default;
    TaskSet(TaskSet&&) noexcept = default;
    TaskSet& operator=(TaskSet&& other) noexcept;
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet();

    void push_back(JoinHandle<void> task) { m_tasks.push_back(std::move(task)); }
    [[nodiscard]] std::size_t size() const { return m_tasks.size(); }
    [[nodiscard]] bool empty() const { return m_tasks.empty(); }
    auto begin() { return m_tasks.begin(); }
    auto end() { return m_tasks.end(); }
    /// Cancels and waits as the destructor does; the set is empty afterwards.
    void stop_all();

    static constexpr std::chrono::milliseconds join_wait{5000};

private:
    std::vector<JoinHandle<void>> m_tasks;
};

} // namespace qorva_runtime
