/*
 * Talks to a server over a plain socket, so tests can send malformed or partial requests and see
 * the reply exactly as it came. RawConnection connects in its constructor, then sends and reads
 * until the server closes. The free functions wrap that for a single request and cut the reply
 * into status line and body. Callers should check connected() before using a connection.
 */
#pragma once
// A bare TCP client on 127.0.0.1 for the HTTP transport tests: exact bytes out, every byte back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace qorva_mcp::testing {

// Owns the descriptor and cannot be copied, as two owners would close the same number twice.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(m_fd);
            // Marks the failure for connected() and keeps the destructor from closing the
            // descriptor again.
            m_fd = -1;
        }
    }
    ~RawConnection() {
        if (m_fd >= 0) ::close(m_fd);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    [[nodiscard]] bool connected() const { return m_fd >= 0; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed connection into an error return, where SIGPIPE would end the test program.
            const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Closes only the sending side: the server sees the end of the request while its reply can
    // still be read.
    void shutdown_write() { ::shutdown(m_fd, SHUT_WR); }

    /// Everything until the server closes (at most `limit` of waiting).
    std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The limit covers the whole read. Each poll gets only the time left, so a server that
            // sends a few bytes at a time cannot extend it.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[8192];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) {
                // Zero is an orderly close, while a negative result is a failed read and is kept
                // for was_reset().
                m_reset = n < 0;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    [[nodiscard]] bool was_reset() const { return m_reset; }

private:
    int m_fd = -1;
    bool m_reset = false;
};

/// Sends `request` and returns the whole reply.
inline std::string exchange(std::uint16_t port, std::string_view request) {
    RawConnection conn(port);
    if (!conn.connected()) return "<connect failed>";
    conn.send(request);
    // Reading ends when the server closes, so a request that leaves the connection open costs the
    // full 20 seconds.
    return conn.read_all();
}

/// The body of a reply ("" when there is no blank line).
inline std::string body_of(const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    // The 4 skips the blank line's "\r\n\r\n" itself.
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

/// "HTTP/1.1 405 Method Not Allowed" of a reply.
inline std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

} // namespace qorva_mcp::testing
