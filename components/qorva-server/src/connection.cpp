/*
 * Buffers reads and writes whole replies on one connected socket, which the object owns until it
 * is closed. The read methods serve bytes from m_buffer starting at m_start and call fill, the one
 * place that receives, when they need more. Bytes before m_start are consumed, so each method must
 * move m_start past what it hands out. The idle hook and the evicted flag let an outside owner
 * count waiting connections and cut one off.
 */
#include <qorva_server/connection.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qorva_server {

namespace {

constexpr std::size_t kReadChunk = 8192;

std::string peer_of(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        std::string out(text);
        out.append(":");
        out.append(std::to_string(ntohs(v4->sin_port)));
        return out;
    }
    if (addr.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        std::string out = "[";
        out.append(text);
        out.append("]:");
        out.append(std::to_string(ntohs(v6->sin6_port)));
        return out;
    }
    return {};
}

/// Milliseconds left until `deadline` for poll(), at least 0; -1 without a deadline.
int poll_timeout(std::chrono::steady_clock::time_point deadline) {
    if (deadline == std::chrono::steady_clock::time_point::max()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    // The cap of 1 << 30 keeps the count of milliseconds within the int that poll() takes.
    return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

} // namespace

// Takes over `fd`. The peer's address is read now, while the socket is open, and kept as text.
Connection::Connection(int fd) : m_fd(fd), m_peer(peer_of(fd)) {
    // Replies are written whole; waiting to coalesce them only adds latency.
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Connection::~Connection() {
    set_idle(false);
    if (m_fd >= 0) ::close(m_fd);
}

// The hook runs on changes only, so a count kept by it sees each true matched by one false.
void Connection::set_idle(bool idle) {
    // A connection shut down to make room does not come back to take another's.
    if (idle == m_idle || (idle && m_evicted.load())) return;
    m_idle = idle;
    if (m_idle_hook) m_idle_hook(*this, idle);
}

// Shuts the socket down but leaves the descriptor open, since closing is left to finish or the
// destructor. A thread blocked in fill wakes and sees the end of the stream. The flag is set
// first, so that finish does not linger on a socket already shut down.
void Connection::evict() {
    m_evicted.store(true);
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

// Waits for input and appends a single recv, up to kReadChunk bytes, so callers loop until they
// have enough. The buffer is reset only when everything in it has been consumed; unread bytes stay
// in place.
ReadStatus Connection::fill(std::chrono::steady_clock::time_point deadline) {
    if (m_start > 0 && m_start == m_buffer.size()) {
        m_buffer.clear();
        m_start = 0;
    }
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, poll_timeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return ReadStatus::Failed;
        }
        if (ready == 0) return ReadStatus::TimedOut;
        char chunk[kReadChunk];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            // A socket reported readable may still have nothing to give; polling again uses only
            // the time left until the deadline.
            if (errno == EINTR || errno == EAGAIN) continue;
            return ReadStatus::Failed;
        }
        if (n == 0) return ReadStatus::Closed;
        m_buffer.append(chunk, static_cast<std::size_t>(n));
        return ReadStatus::Ok;
    }
}

// Hands out one line with its "\n". The limit leaves the "\n" out: with max_bytes 10, ten bytes
// and a newline pass, eleven do not. TooLong and a failed or timed-out fill consume nothing.
ReadStatus Connection::read_line(std::string& out, std::size_t max_bytes) {
    out.clear();
    std::size_t scanned = 0; // bytes after m_start known to hold no "\n"
    for (;;) {
        const auto nl = m_buffer.find('\n', m_start + scanned);
        if (nl != std::string::npos) {
            if (nl - m_start > max_bytes) return ReadStatus::TooLong;
            out.assign(m_buffer, m_start, nl + 1 - m_start);
            m_start = nl + 1;
            return ReadStatus::Ok;
        }
        // Counted from m_start, not from the buffer's front, so it stays right when fill resets an
        // emptied buffer. Later searches skip these bytes.
        scanned = m_buffer.size() - m_start;
        if (scanned > max_bytes) return ReadStatus::TooLong;
        const auto status = fill(m_deadline);
        if (status == ReadStatus::Closed) {
            // A last line without "\n" is still delivered as Ok; Closed is reported only when no
            // byte is left.
            if (m_buffer.size() == m_start) return ReadStatus::Closed;
            out.assign(m_buffer, m_start);
            m_start = m_buffer.size();
            return ReadStatus::Ok;
        }
        if (status != ReadStatus::Ok) return status;
    }
}

// On any status but Ok, `out` keeps the bytes that did arrive, and they are already consumed from
// the buffer.
ReadStatus Connection::read_exact(std::string& out, std::size_t count) {
    out.clear();
    out.reserve(count);
    for (;;) {
        const std::size_t take = std::min(count - out.size(), m_buffer.size() - m_start);
        out.append(m_buffer, m_start, take);
        m_start += take;
        if (out.size() == count) return ReadStatus::Ok;
        const auto status = fill(m_deadline);
        if (status != ReadStatus::Ok) return status;
    }
}

// Appends to `out` without clearing it, unlike read_line and read_exact, and waits only when
// nothing is buffered.
ReadStatus Connection::read_some(std::string& out) {
    if (m_start == m_buffer.size()) {
        const auto status = fill(m_deadline);
        if (status != ReadStatus::Ok) return status;
    }
    out.append(m_buffer, m_start);
    m_start = m_buffer.size();
    return ReadStatus::Ok;
}

// Puts bytes back ahead of the unread ones, so the next read returns them first. The consumed
// prefix is dropped before inserting to keep the order right.
void Connection::unread(std::string_view bytes) {
    if (bytes.empty()) return;
    m_buffer.erase(0, m_start);
    m_buffer.insert(0, bytes);
    m_start = 0;
}

// A peer that has only shut down its sending side counts as gone too. A poll that fails or finds
// nothing answers false.
bool Connection::peer_gone() const {
    pollfd p{m_fd, static_cast<short>(POLLRDHUP), 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool Connection::write_all(std::string_view head, std::string_view body) {
    // One gather write for both parts: a reply leaves in one segment where it fits.
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    int first = 0;
    while (first < 2) {
        msghdr msg{};
        msg.msg_iov = parts + first;
        msg.msg_iovlen = static_cast<std::size_t>(2 - first);
        const ssize_t n = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0 && parts[first].iov_len + (first == 0 ? parts[1].iov_len : 0) > 0) return false;
        auto left = static_cast<std::size_t>(n);
        // Steps over finished and empty parts. With a head of 100 and a body of 50, a send of 120
        // leaves `first` at 1 and 20 bytes of the body done.
        while (first < 2 && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (first < 2) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return true;
}

// Ends the sending side, then discards input until the peer closes, linger_bytes have come or the
// time is up. Closing with unread input can make TCP reset the connection and cost the peer the
// end of the reply.
void Connection::finish(std::size_t linger_bytes, std::chrono::milliseconds linger_time) {
    if (m_fd < 0) return;
    // Lingering only waits for the peer: it holds no place of a connection being served.
    set_idle(true);
    if (!m_evicted.load() && ::shutdown(m_fd, SHUT_WR) == 0) {
        const auto until = std::chrono::steady_clock::now() + linger_time;
        std::size_t drained = m_buffer.size() - m_start;
        m_buffer.clear();
        m_start = 0;
        while (drained < linger_bytes) {
            if (fill(until) != ReadStatus::Ok) break;
            drained += m_buffer.size();
            m_buffer.clear();
            m_start = 0;
        }
    }
    set_idle(false);
    ::close(m_fd);
    // Keeps the destructor and a second finish from closing a descriptor number that may by then
    // belong to something else.
    m_fd = -1;
}

} // namespace qorva_server
