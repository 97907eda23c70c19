#pragma once
// The program's thread pools: a worker pool for short tasks and a blocking pool for file,
// database and process work.
//
//     qorva_runtime::Runtime runtime;                       // one worker per hardware thread
//     auto handle = runtime.spawn_blocking([](const qorva_runtime::CancelToken& cancel) {
//         return index_files(cancel);                       // may block; stops when cancelled
//     });
//     std::expected<Index, qorva_runtime::JoinError> index = handle.join();
//     // A task that throws ends as JoinError::Kind::Panicked holding the exception's message;
//     // nothing is rethrown.
//
//     auto ticker = runtime.spawn([](const qorva_runtime::CancelToken& cancel) { ... });
//     (void)ticker.abort();                                 // cancel its token, then join
//
// A task gets a `const CancelToken&` when it takes one: a child of the runtime's token, so
// `shutdown` cancels every task. Worker threads are few (one per core): a task that waits for
// long (network, processes, `join` of another task) belongs on the blocking pool, which grows
// on demand up to 512 threads and lets idle threads exit after a while.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <qorva_runtime/cancel.hpp>
#include <string>
#include <type_traits>
#include <utility>

namespace qorva_runtime {

struct ServiceOptions;

/// Why a task produced no result.
class JoinError {
public:
    enum class Kind {
        Panicked,  ///< the task threw; `message()` holds the exception's text
        Cancelled, ///< aborted, or never run because the runtime shut down
        Taken,     ///< `join` was already called once and took the result
    };

    static JoinError panicked(std::string message) {
        return JoinError(Kind::Panicked, std::move(message));
    }
    static JoinError cancelled() { return JoinError(Kind::Cancelled, {}); }
    static JoinError taken() { return JoinError(Kind::Taken, {}); }

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The panic message ("" for the other kinds).
    [[nodiscard]] const std::string& message() const { return m_message; }
    /// "task panicked: {message}", "task was cancelled", "task result already taken".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const JoinError&, const JoinError&) = default;

private:
    JoinError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}

    Kind m_kind;
    std::string m_message;
};

namespace detail {

/// A unit of work in a pool queue.
class Job {
public:
    virtual ~Job() = default;
    /// Runs the task and completes its handle.
    virtual void run() = 0;
    /// Completes the handle with `error` without running (shutdown, no thread available).
    virtual void discard(JoinError error) = 0;
};

class ThreadPool;
struct HandleAccess;

/// Queues the job, starting a thread when none is free and the pool may grow.
void submit_job(ThreadPool& pool, std::unique_ptr<Job> job);
void start_ahead(ThreadPool& pool, std::size_t count);

/// The text of the exception being handled: what() of a std::exception, the string itself
/// for a thrown string, else "unknown exception".
std::string current_exception_message();

template <class T> struct TaskState {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::expected<T, JoinError>> result;
    bool finished = false;
    bool taken = false;
    bool aborted = false;
    CancelToken token;

    void complete(std::expected<T, JoinError> value) {
        std::lock_guard lock(mutex);
        if (aborted && value) value = std::unexpected(JoinError::cancelled());
        result.emplace(std::move(value));
        finished = true;
        cv.notify_all();
    }
};

template <class F, bool TakesToken = std::is_invocable_v<F&, const CancelToken&>>
struct TaskTraits {
    static constexpr bool takes_token = true;
    using Result = std::invoke_result_t<F&, const CancelToken&>;
};
template <class F> struct TaskTraits<F, false> {
    static constexpr bool takes_token = false;
    using Result = std::invoke_result_t<F&>;
};

template <class F> using TaskResult = typename TaskTraits<std::decay_t<F>>::Result;

template <class F, class T> class TaskJob final : public Job {
public:
    TaskJob(F fn, std::shared_ptr<TaskState<T>> state)
        : m_fn(std::move(fn)), m_state(std::move(state)) {}

    void run() override {
        if (m_state->token.is_cancelled()) {
            finish(std::unexpected(JoinError::cancelled()));
            return;
        }
        try {
            if constexpr (std::is_void_v<T>) {
                invoke();
                finish({});
            } else {
                finish(invoke());
            }
        } catch (...) {
            finish(std::unexpected(JoinError::panicked(current_exception_message())));
        }
    }

    void discard(JoinError error) override { finish(std::unexpected(std::move(error))); }

private:
    decltype(auto) invoke() {
        if constexpr (TaskTraits<F>::takes_token)
            return (*m_fn)(static_cast<const CancelToken&>(m_state->token));
        else
            return (*m_fn)();
    }

    /// Destroys the task's callable (and what it captured) before the handle sees the end, so
    /// a joiner can rely on those captures being released.
    void finish(std::expected<T, JoinError> value) {
        try {
            m_fn.reset();
        } catch (...) {
        }
        m_state->complete(std::move(value));
    }

    std::optional<F> m_fn;
    std::shared_ptr<TaskState<T>> m_state;
};

} // namespace detail

/// Handle of a spawned task. Dropping it leaves the task running (detached).
template <class T> class JoinHandle {
public:
    /// An empty handle (no task): `join` reports Cancelled, `is_finished` is true.
    JoinHandle() = default;
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;

    /// Waits for the task and returns its result: its value, Panicked when it threw, Cancelled
    /// when it was aborted or never ran. The result is moved out: a second call returns Taken.
    [[nodiscard]] std::expected<T, JoinError> join() {
        if (!m_state) return std::unexpected(JoinError::cancelled());
        std::unique_lock lock(m_state->mutex);
        m_state->cv.wait(lock, [&] { return m_state->finished; });
        if (m_state->taken) return std::unexpected(JoinError::taken());
        m_state->taken = true;
        return std::move(*m_state->result);
    }

    /// Cancels the task's token and joins. A task that had not finished yet ends Cancelled,
    /// whatever it returns after noticing; one that already finished keeps its result.
    [[nodiscard]] std::expected<T, JoinError> abort() {
        if (!m_state) return std::unexpected(JoinError::cancelled());
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->finished) m_state->aborted = true;
        }
        m_state->token.cancel();
        return join();
    }

    /// Cancels the task's token without waiting; `join` later reports Cancelled unless the
    /// task had already finished.
    void request_abort() {
        if (!m_state) return;
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->finished) m_state->aborted = true;
        }
        m_state->token.cancel();
    }

    [[nodiscard]] bool is_finished() const {
        if (!m_state) return true;
        std::lock_guard lock(m_state->mutex);
        return m_state->finished;
    }

    /// Waits until the task has finished (true) or `timeout` passed or `cancel` was cancelled
    /// (false). Does not take the result.
    template <class Rep, class Period>
    [[nodiscard]] bool wait_for(std::chrono::duration<Rep, Period> timeout,
                                const CancelToken& cancel = CancelToken::never()) const {
        if (!m_state) return true;
        const auto deadline = detail::deadline_after(timeout);
        CancelRegistration registration = cancel.on_cancel([state = m_state] {
            std::lock_guard lock(state->mutex);
            state->cv.notify_all();
        });
        std::unique_lock lock(m_state->mutex);
        return m_state->cv.wait_until(lock, deadline, [&] {
            return m_state->finished || cancel.is_cancelled();
        }) && m_state->finished;
    }

    /// The task's token (cancelled by `abort` and at runtime shutdown).
    [[nodiscard]] CancelToken token() const {
        return m_state ? m_state->token : CancelToken::never();
    }
    /// False for an empty handle.
    [[nodiscard]] bool valid() const { return m_state != nullptr; }

private:
    friend class Runtime;
    friend struct detail::HandleAccess;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : m_state(std::move(state)) {}

    std::shared_ptr<detail::TaskState<T>> m_state;
};

struct RuntimeOptions {
    /// Worker threads; 0 means one per hardware thread.
    std::size_t worker_threads = 0;
    /// Upper bound of the blocking pool.
    std::size_t max_blocking_threads = 512;
    /// How long an idle blocking thread waits for work before it exits.
    std::chrono::milliseconds blocking_keep_alive{10'000};
    /// Thread names (at most 15 bytes are kept, the kernel's limit).
    std::string worker_thread_name = "qorva-worker";
    std::string blocking_thread_name = "qorva-blocking";
    /// The bounded wait of the destructor's shutdown.
    std::chrono::milliseconds shutdown_timeout{10'000};
};

/// How a shutdown ended.
struct ShutdownReport {
    /// True when every pool thread had ended within the timeout.
    bool complete = true;
    /// Threads still running a task that ignored its token; they are left to finish alone.
    std::size_t threads_still_running = 0;

    friend bool operator==(const ShutdownReport&, const ShutdownReport&) = default;
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    /// Shuts down with `options.shutdown_timeout` unless `shutdown` was called.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    /// Runs `task` on the worker pool. `task` is callable as `task(const CancelToken&)` or
    /// `task()`. After shutdown the handle reports Cancelled at once.
    template <class F> [[nodiscard]] JoinHandle<detail::TaskResult<F>> spawn(F&& task) {
        return spawn_on(*m_workers, std::forward<F>(task));
    }
    /// Runs `task` on the blocking pool, starting a new thread when none is idle.
    template <class F> [[nodiscard]] JoinHandle<detail::TaskResult<F>> spawn_blocking(F&& task) {
        return spawn_on(*m_blocking, std::forward<F>(task));
    }
    /// Runs `step` on the process's service thread (see <qorva_runtime/service.hpp>, which
    /// defines it): for jobs that live long and wait most of the time.
    template <class F> [[nodiscard]] JoinHandle<void> spawn_service(F&& step, const ServiceOptions& options);

    /// Cancels every task's token, drops the tasks that have not started (their handles report
    /// Cancelled) and waits at most `timeout` for the running ones to return. Tasks still
    /// running after that keep their threads, which exit when they return. Later calls only
    /// wait again.
    ShutdownReport shutdown(std::chrono::milliseconds timeout);
    /// `shutdown` for a process that ends right after: waits at most `timeout` for the running
    /// tasks to return, but not for the idle threads to exit, which they then do on their own
    /// (the process's end takes them otherwise). `threads_still_running` counts the tasks still
    /// running. The destructor waits no more.
    ShutdownReport shutdown_before_exit(std::chrono::milliseconds timeout);

    /// The runtime's token; every task's token is a child of it.
    [[nodiscard]] const CancelToken& token() const { return m_root; }
    [[nodiscard]] std::size_t worker_threads() const { return m_worker_count; }
    /// Blocking-pool threads alive now (busy or idle).
    [[nodiscard]] std::size_t blocking_threads() const;
    /// Starts blocking-pool threads until `count` are alive, idle until jobs come (or their
    /// keep-alive ends). A start makes the threads its first tasks need before it loads native
    /// libraries: a thread made while the dynamic loader works waits for the whole load.
    void start_blocking_threads(std::size_t count);

private:
    /// Both shutdowns: waiting for the pools' threads to exit, or only for their running tasks.
    ShutdownReport stop(std::chrono::milliseconds timeout, bool wait_for_threads);

    template <class F>
    JoinHandle<detail::TaskResult<F>> spawn_on(detail::ThreadPool& pool, F&& task) {
        using T = detail::TaskResult<F>;
        auto state = std::make_shared<detail::TaskState<T>>();
        state->token = m_root.child();
        detail::submit_job(pool, std::make_unique<detail::TaskJob<std::decay_t<F>, T>>(
                                     std::forward<F>(task), state));
        return JoinHandle<T>(std::move(state));
    }

    RuntimeOptions m_options;
    std::size_t m_worker_count;
    CancelToken m_root;
    std::shared_ptr<detail::ThreadPool> m_workers;
    std::shared_ptr<detail::ThreadPool> m_blocking;
    std::atomic<bool> m_shut_down{false};
};

} // namespace qorva_runtime
