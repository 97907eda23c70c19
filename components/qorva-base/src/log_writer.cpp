#include "log_writer.hpp"

#include <cerrno>
#include <pthread.h>
#include <string_view>
#include <unistd.h>

namespace qorva_base::detail {

BackgroundLineWriter::BackgroundLineWriter(int fd, std::size_t capacity, Start start)
    : m_fd(fd), m_capacity(capacity), m_paused(start == Start::Paused) {
    m_thread = std::thread([this] { run(); });
}

BackgroundLineWriter::~BackgroundLineWriter() {
    stop();
}

bool BackgroundLineWriter::push(std::string line) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || m_queue.size() >= m_capacity) {
            ++m_dropped;
            return false;
        }
        m_queue.push_back(std::move(line));
    }
    m_wake.notify_one();
    return true;
}

void BackgroundLineWriter::resume() {
    {
        std::lock_guard lock(m_mutex);
        m_paused = false;
    }
    m_wake.notify_one();
}

void BackgroundLineWriter::stop() {
    std::lock_guard stop_lock(m_stop_mutex);
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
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
            m_wake.wait(lock, [&] { return m_stopping || (!m_paused && !m_queue.empty()); });
            if (m_queue.empty()) return; // stopping, nothing left
            batch.swap(m_queue);
        }
        buffer.clear();
        for (const std::string& line : batch)
            buffer += line;
        batch.clear();
        std::string_view rest = buffer;
        while (!rest.empty()) {
            const ssize_t n = ::write(m_fd, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                break; // a failing log file loses lines; nothing to report them to
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
}

} // namespace qorva_base::detail
