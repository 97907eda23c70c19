/*
 * Carries finished lines from emitting threads to a file through a bounded queue. push adds a line
 * under m_mutex and wakes run, which swaps out the whole queue and writes it as a batch outside
 * the lock, rotating the file at its size bound. When no thread could be started, push, resume and
 * stop write on the caller's thread instead. stop drains the queue and closes the descriptor in
 * both modes.
 */
#include "log_writer.hpp"

#include <qorva_base/thread.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace qorva_base::detail {

BackgroundLineWriter::BackgroundLineWriter(int fd, std::size_t capacity, Start start,
                                           Rotation rotation)
    : m_fd(fd), m_rotation(std::move(rotation)), m_capacity(capacity),
      m_paused(start == Start::Paused) {
    struct stat info {};
    // The file may already hold earlier lines, and the size bound has to count those too.
    if (m_fd >= 0 && ::fstat(m_fd, &info) == 0) m_file_bytes = static_cast<std::uint64_t>(info.st_size);
    // Without a thread of its own (the process is short of them) the writer writes each line
    // itself, on the thread that logs it: no line is lost for it.
    if (auto started = start_thread([this] { run(); })) m_thread = std::move(*started);
    else m_inline = true;
}

BackgroundLineWriter::~BackgroundLineWriter() {
    stop();
}

bool BackgroundLineWriter::push(std::string line) {
    {
        std::lock_guard lock(m_mutex);
        // Tested under the lock that stop uses to set the flag, so no line can enter the queue
        // after the final drain.
        if (m_stopping || m_queue.size() >= m_capacity) {
            ++m_dropped;
            return false;
        }
        m_queue.push_back(std::move(line));
        if (m_inline && !m_paused) write_queued();
    }
    m_wake.notify_one();
    return true;
}

void BackgroundLineWriter::write_queued() {
    std::deque<std::string> batch;
    batch.swap(m_queue);
    for (const std::string& line : batch) write_all(line);
}

void BackgroundLineWriter::resume() {
    {
        std::lock_guard lock(m_mutex);
        m_paused = false;
        if (m_inline) write_queued();
    }
    m_wake.notify_one();
}

void BackgroundLineWriter::stop() {
    // Held through the join, so a second caller returns only when the file is closed, and then
    // finds the thread no longer joinable.
    std::lock_guard stop_lock(m_stop_mutex);
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        if (m_inline) {
            write_queued();
            if (m_fd >= 0) ::close(m_fd);
            m_fd = -1;
            return;
        }
    }
    // m_mutex is released by now; run needs it to take the last lines, and joining while holding
    // it would deadlock.
    m_wake.notify_one();
    if (m_thread.joinable()) {
        m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
}

std::uint64_t BackgroundLineWriter::dropped() const {
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

void BackgroundLineWriter::run() {
    pthread_setname_np(pthread_self(), "qorva-log");
    std::deque<std::string> batch;
    std::string buffer;
    while (true) {
        {
            std::unique_lock lock(m_mutex);
            // Stopping overrides the pause, so lines queued while paused are still written.
            m_wake.wait(lock, [&] { return m_stopping || (!m_paused && !m_queue.empty()); });
            if (m_queue.empty()) return; // stopping, nothing left
            batch.swap(m_queue);
        }
        buffer.clear();
        for (const std::string& line : batch) {
            // A line that would carry the file past its bound starts the next file.
            const std::uint64_t after = m_file_bytes + buffer.size() + line.size();
            // With a bound of 100, 60 bytes in the file, 30 buffered and a line of 20, the sum is
            // 110: the 30 are written, the file is rotated and the line starts the new one. The
            // last condition keeps an oversized line from rotating an empty file.
            if (m_rotation.max_bytes != 0 && after > m_rotation.max_bytes &&
                m_file_bytes + buffer.size() != 0) {
                write_all(buffer);
                buffer.clear();
                rotate();
            }
            buffer += line;
        }
        batch.clear();
        write_all(buffer);
    }
}

void BackgroundLineWriter::write_all(std::string_view rest) {
    while (!rest.empty()) {
        const ssize_t n = ::write(m_fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return; // a failing log file loses lines; nothing to report them to
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
        m_file_bytes += static_cast<std::uint64_t>(n);
    }
}

// Runs on the writer thread, the only user of m_fd and m_file_bytes until stop has joined it, so
// no lock is needed.
void BackgroundLineWriter::rotate() {
    const std::filesystem::path& file = m_rotation.file;
    std::filesystem::path aside = file;
    aside += ".1";
    if (std::rename(file.c_str(), aside.c_str()) != 0) return;
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return; // the old descriptor goes on writing to the renamed file
    ::close(m_fd);
    m_fd = fd;
    m_file_bytes = 0;
}

} // namespace qorva_base::detail
