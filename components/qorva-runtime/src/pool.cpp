#include <deque>
#include <pthread.h>
#include <qorva_runtime/pool.hpp>
#include <qorva_base/thread.hpp>
#include <string_view>
#include <system_error>
#include <thread>

namespace qorva_runtime {

std::string JoinError::display() const {
    switch (m_kind) {
    case Kind::Panicked:
        return "task panicked: " + m_message;
    case Kind::Cancelled:
        return "task was cancelled";
    case Kind::Taken:
        return "task result already taken";
    }
    return "task was cancelled";
}

namespace detail {

std::string current_exception_message() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? std::string(s) : std::string("unknown exception");
    } catch (...) {
        return "unknown exception";
    }
}

void set_current_thread_name(std::string_view name) {
    // The kernel keeps 15 bytes and a terminator.
    const std::string truncated(name.substr(0, 15));
    pthread_setname_np(pthread_self(), truncated.c_str());
}

/// A pool of detached threads that start on demand up to `max_threads`. With a keep-alive,
/// a thread that found no work for that long exits; without one, threads live until shutdown.
/// Each thread holds the pool alive, so the pool outlives a Runtime whose shutdown timed out.
class ThreadPool : public std::enable_shared_from_this<ThreadPool> {
public:
    ThreadPool(std::string name, std::size_t max_threads,
               std::optional<std::chrono::milliseconds> keep_alive)
        : m_name(std::move(name)), m_max_threads(max_threads == 0 ? 1 : max_threads),
          m_keep_alive(keep_alive) {}

    void submit(std::unique_ptr<Job> job) {
        std::unique_lock lock(m_mutex);
        if (m_stopping) {
            lock.unlock();
            job->discard(JoinError::cancelled());
            return;
        }
        m_queue.push_back(std::move(job));
        // Idle threads each take one queued job (a thread started ahead counts as idle before it
        // first waits); start a thread only for jobs beyond them.
        if (m_idle + m_starting >= m_queue.size()) {
            // Woken after the lock is let go: woken under it, the thread would only wait for the
            // lock, and take the submitting thread's CPU twice.
            lock.unlock();
            m_work.notify_one();
            return;
        }
        if (m_live >= m_max_threads) return; // every thread is busy: the job waits its turn
        auto started = qorva_base::start_thread([self = shared_from_this()] { self->thread_main(false); });
        if (started) {
            started->detach();
            ++m_live;
            return;
        }
        if (m_live != 0) return; // a running thread will get to it
        // Nobody can run the queued jobs: fail them rather than leave joiners hanging.
        std::deque<std::unique_ptr<Job>> failed;
        failed.swap(m_queue);
        lock.unlock();
        for (auto& j : failed) j->discard(JoinError::panicked(started.error().display()));
    }

    /// Starts threads until `count` are alive (within the pool's bound), to wait idle for jobs.
    void start_ahead(std::size_t count) {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        while (m_live < std::min(count, m_max_threads)) {
            auto started = qorva_base::start_thread([self = shared_from_this()] { self->thread_main(true); });
            if (!started) return; // the pool makes them on demand, as ever
            started->detach();
            ++m_live;
            ++m_starting;
        }
    }

    void shutdown() {
        std::deque<std::unique_ptr<Job>> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            dropped.swap(m_queue);
            m_work.notify_all();
        }
        for (auto& job : dropped)
            job->discard(JoinError::cancelled());
    }

    /// Waits until no job runs (after `shutdown` none starts any more) or the deadline; returns
    /// the jobs still running.
    std::size_t wait_for_jobs_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(m_mutex);
        m_exited.wait_until(lock, deadline, [&] { return m_running == 0; });
        return m_running;
    }

    /// Waits until every thread has exited or the deadline; returns the threads still alive.
    std::size_t wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(m_mutex);
        m_exited.wait_until(lock, deadline, [&] { return m_live == 0; });
        return m_live;
    }

    std::size_t live_threads() const {
        std::lock_guard lock(m_mutex);
        return m_live;
    }

private:
    void thread_main(bool started_ahead) {
        set_current_thread_name(m_name);
        std::unique_lock lock(m_mutex);
        if (started_ahead) --m_starting;
        for (;;) {
            while (!m_queue.empty()) {
                std::unique_ptr<Job> job = std::move(m_queue.front());
                m_queue.pop_front();
                ++m_running;
                lock.unlock();
                job->run();
                job.reset();
                lock.lock();
                if (--m_running == 0 && m_stopping) m_exited.notify_all();
            }
            if (m_stopping) break;
            ++m_idle;
            const auto has_work = [&] { return !m_queue.empty() || m_stopping; };
            bool woken = true;
            if (m_keep_alive)
                woken = m_work.wait_for(lock, *m_keep_alive, has_work);
            else
                m_work.wait(lock, has_work);
            --m_idle;
            if (!woken) break; // idle for the whole keep-alive
        }
        --m_live;
        m_exited.notify_all();
    }

    const std::string m_name;
    const std::size_t m_max_threads;
    const std::optional<std::chrono::milliseconds> m_keep_alive;

    mutable std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_exited;
    std::deque<std::unique_ptr<Job>> m_queue;
    std::size_t m_live = 0;
    std::size_t m_idle = 0;
    /// Threads of `start_ahead` that have not reached the pool's lock yet.
    std::size_t m_starting = 0;
    std::size_t m_running = 0; ///< jobs taken from the queue and not yet done
    bool m_stopping = false;
};

void submit_job(ThreadPool& pool, std::unique_ptr<Job> job) {
    pool.submit(std::move(job));
}

void start_ahead(ThreadPool& pool, std::size_t count) { pool.start_ahead(count); }

} // namespace detail

namespace {

std::size_t hardware_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

} // namespace

Runtime::Runtime(RuntimeOptions options)
    : m_options(std::move(options)),
      m_worker_count(m_options.worker_threads == 0 ? hardware_threads() : m_options.worker_threads),
      m_workers(std::make_shared<detail::ThreadPool>(m_options.worker_thread_name, m_worker_count,
                                                     std::nullopt)),
      m_blocking(std::make_shared<detail::ThreadPool>(m_options.blocking_thread_name,
                                                      m_options.max_blocking_threads,
                                                      m_options.blocking_keep_alive)) {}

Runtime::~Runtime() {
    if (!m_shut_down.load()) (void)shutdown(m_options.shutdown_timeout);
}

ShutdownReport Runtime::stop(std::chrono::milliseconds timeout, bool wait_for_threads) {
    m_shut_down.store(true);
    m_root.cancel();
    m_workers->shutdown();
    m_blocking->shutdown();
    const auto deadline = detail::deadline_after(timeout);
    auto left_in = [&](detail::ThreadPool& pool) {
        return wait_for_threads ? pool.wait_until(deadline) : pool.wait_for_jobs_until(deadline);
    };
    const std::size_t left = left_in(*m_workers) + left_in(*m_blocking);
    return ShutdownReport{left == 0, left};
}

void Runtime::start_blocking_threads(std::size_t count) { detail::start_ahead(*m_blocking, count); }

ShutdownReport Runtime::shutdown(std::chrono::milliseconds timeout) {
    return stop(timeout, true);
}

ShutdownReport Runtime::shutdown_before_exit(std::chrono::milliseconds timeout) {
    return stop(timeout, false);
}

std::size_t Runtime::blocking_threads() const {
    return m_blocking->live_threads();
}

} // namespace qorva_runtime
