#include <qorva_term/input/reader.hpp>

#include <qorva_term/tty/tty.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <utility>
#include <unistd.h>

#include <fmt/format.h>

namespace qorva_term {

namespace {
/// How long the bytes after a held ESC may take to come. A slow or choppy line (an SSH link, a
/// serial console) spaces a key's bytes tens of milliseconds apart, and a sequence read in
/// pieces would act as Esc and typed text; so a lone Esc acts this much later.
constexpr int kEscapeWaitMs = 150;
}

InputReader::InputReader(int fd, bool watch_resize, std::shared_ptr<CursorQuestion> question)
    : m_fd(fd), m_question(std::move(question)) {
    if (watch_resize) m_resize_fd = resize_fd();
}

std::expected<std::vector<InputEvent>, qorva_base::Error>
InputReader::read_batch(std::chrono::milliseconds wait, std::size_t max_events) {
    bool first = true;
    while (m_queue.size() < max_events) {
        int timeout = first ? static_cast<int>(wait.count()) : 0;
        if (m_decoder.waiting_on_escape()) timeout = first ? std::min(timeout, kEscapeWaitMs) : kEscapeWaitMs;
        struct pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_resize_fd, POLLIN, 0}};
        const nfds_t count = m_resize_fd >= 0 ? 2 : 1;
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(qorva_base::Error(fmt::format("poll: {}", std::strerror(errno))));
        }
        if (ready == 0) {
            // Nothing more came in time: a held-back ESC is a key now, unless it may begin the
            // answer the terminal was asked for.
            m_decoder.timeout(m_queue, m_question && m_question->awaited());
            break;
        }
        first = false;
        if (count == 2 && (fds[1].revents & POLLIN) != 0 && drain_resize_fd()) {
            if (auto size = window_size(m_fd)) m_queue.emplace_back(Resize{size->columns, size->rows});
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[4096];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return std::unexpected(qorva_base::Error(fmt::format("read: {}", std::strerror(errno))));
            }
            if (n == 0) {
                if (m_queue.empty()) return std::unexpected(qorva_base::Error("end of terminal input"));
                break;
            }
            const std::size_t before = m_queue.size();
            m_decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)), m_queue);
            // Read in time is answered in time, however long the loop takes to handle it.
            if (m_question)
                for (std::size_t i = before; i < m_queue.size(); ++i)
                    if (std::holds_alternative<CursorReport>(m_queue[i]))
                        (void)m_question->answer();
        }
    }
    std::vector<InputEvent> batch;
    if (m_queue.size() <= max_events) {
        batch.swap(m_queue);
    } else {
        batch.assign(std::make_move_iterator(m_queue.begin()),
                     std::make_move_iterator(m_queue.begin() + static_cast<std::ptrdiff_t>(max_events)));
        m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(max_events));
    }
    return batch;
}

} // namespace qorva_term
