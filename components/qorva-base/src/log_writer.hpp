#pragma once
// The background writer of the log file: emitters enqueue finished lines and never wait for the
// disk; one thread appends them. When `capacity` lines are pending, new lines are dropped. With
// a size bound, a file that would grow past it is renamed to "<file>.1" (replacing the one
// before) and a new file is started, so the log never holds more than twice the bound.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace qorva_base::detail {

/// The file a writer's descriptor writes to and its size bound; no rotation when `max_bytes` is 0.
struct LogRotation {
    std::filesystem::path file;
    std::uint64_t max_bytes = 0;
};

class BackgroundLineWriter {
public:
    enum class Start { Running, Paused };
    using Rotation = LogRotation;

    /// Takes ownership of `fd` (closed by `stop`). `Start::Paused` holds the thread back until
    /// `resume()`, so that tests can fill the queue deterministically.
    BackgroundLineWriter(int fd, std::size_t capacity, Start start = Start::Running,
                         Rotation rotation = {});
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
    void write_all(std::string_view bytes);
    /// Writes and empties the queue on the calling thread (with no writer thread); under m_mutex.
    void write_queued();
    /// Moves the full file aside and opens a new one; keeps writing to the old one on failure.
    void rotate();

    int m_fd;
    const Rotation m_rotation;
    std::uint64_t m_file_bytes = 0;
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::string> m_queue;
    bool m_paused;
    bool m_stopping = false;
    std::uint64_t m_dropped = 0;
    std::mutex m_stop_mutex;
    std::thread m_thread;
    /// Set when the writer thread could not start: lines are written as they are pushed.
    bool m_inline = false;
};

} // namespace qorva_base::detail
