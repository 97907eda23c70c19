#pragma once
// The background writer of the log file: emitters enqueue finished lines and never wait for the
// disk; one thread appends them. When `capacity` lines are pending, new lines are dropped.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace qorva_base::detail {

class BackgroundLineWriter {
public:
    enum class Start { Running, Paused };

    /// Takes ownership of `fd` (closed by `stop`). `Start::Paused` holds the thread back until
    /// `resume()`, so that tests can fill the queue deterministically.
    BackgroundLineWriter(int fd, std::size_t capacity, Start start = Start::Running);
    ~BackgroundLineWriter();
    BackgroundLineWriter(const BackgroundLineWriter&) = delete;
    BackgroundLineWriter& operator=(const BackgroundLineWriter&) = delete;

    /// Queues a line; false (and the line dropped) when the queue is full or the writer stopped.
    bool push(std::string line);
    void resume();
    /// Writes everything pending, ends the thread and closes the file. Idempotent.
    void stop();

    [[nodiscard]] std::uint64_t dropped() const;

private:
    void run();

    const int m_fd;
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::string> m_queue;
    bool m_paused;
    bool m_stopping = false;
    std::uint64_t m_dropped = 0;
    std::mutex m_stop_mutex;
    std::thread m_thread;
};

} // namespace qorva_base::detail
