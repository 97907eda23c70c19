#pragma once
// A blocking HTTP client over a plain POSIX socket, so that the server tests see the exact bytes
// on the wire. Every read gives up after a generous safety limit and reports a test failure
// instead of hanging the suite.

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace qorva_testkit::testing {

inline constexpr std::chrono::milliseconds safety_limit{10000};

class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (m_fd < 0 ||
            ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "connect to 127.0.0.1:" << port << ": " << std::strerror(errno);
        }
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    void send(std::string_view data) {
        while (!data.empty()) {
            auto sent = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                ADD_FAILURE() << "send: " << std::strerror(errno);
                return;
            }
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    /// Everything up to and including `marker`.
    std::string read_until(std::string_view marker) {
        while (m_input.find(marker) == std::string::npos) {
            if (!fill()) {
                ADD_FAILURE() << "input ended before \"" << marker << "\"; got: " << m_input;
                return take(m_input.size());
            }
        }
        return take(m_input.find(marker) + marker.size());
    }

    std::string read_exact(std::size_t count) {
        while (m_input.size() < count) {
            if (!fill()) {
                ADD_FAILURE() << "input ended after " << m_input.size() << " of " << count
                              << " bytes";
                return take(m_input.size());
            }
        }
        return take(count);
    }

    /// Everything until the server closes the connection.
    std::string read_to_end() {
        while (fill()) {
        }
        EXPECT_TRUE(m_closed) << "the server did not close the connection";
        return take(m_input.size());
    }

    /// One whole response, as raw bytes: the head and a body framed by Content-Length, chunked
    /// coding, or the end of the connection.
    std::string read_response() {
        std::string head = read_until("\r\n\r\n");
        std::string lower;
        for (char c : head) {
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        int status = std::atoi(head.c_str() + 9);
        if (status == 204 || status == 304 || status < 200) {
            return head;
        }
        if (lower.find("transfer-encoding: chunked") != std::string::npos) {
            std::string body;
            while (true) {
                std::string size_line = read_until("\r\n");
                body += size_line;
                auto size = std::stoul(size_line, nullptr, 16);
                if (size == 0) {
                    body += read_until("\r\n");
                    return head + body;
                }
                body += read_exact(size + 2);
            }
        }
        auto length_at = lower.find("content-length: ");
        if (length_at != std::string::npos) {
            auto length = std::stoul(head.substr(length_at + 16));
            return head + read_exact(length);
        }
        return head + read_to_end();
    }

    /// True when bytes are waiting to be read right now (no wait).
    bool has_pending_input() {
        if (!m_input.empty()) {
            return true;
        }
        pollfd entry{m_fd, POLLIN, 0};
        return ::poll(&entry, 1, 0) > 0;
    }

    /// True when the server closed the connection and sent nothing more.
    bool closed_without_data() {
        while (fill()) {
        }
        return m_closed && m_input.empty();
    }

private:
    bool fill() {
        if (m_closed || m_fd < 0) {
            return false;
        }
        pollfd entry{m_fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(safety_limit.count())) <= 0) {
            ADD_FAILURE() << "no input within the safety limit";
            return false;
        }
        char buffer[16384];
        auto got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            m_closed = true;
            return false;
        }
        m_input.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    std::string take(std::size_t count) {
        std::string out = m_input.substr(0, count);
        m_input.erase(0, count);
        return out;
    }

    int m_fd = -1;
    bool m_closed = false;
    std::string m_input;
};

} // namespace qorva_testkit::testing
