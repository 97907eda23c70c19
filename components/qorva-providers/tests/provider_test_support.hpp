#pragma once
// Shared pieces of the provider tests: readable events in failure output, clients with short
// time-outs, retry waits that record instead of sleeping, a port nobody listens on, and a raw
// one-connection server that notices when the client hangs up.

#include <qorva_providers/provider.hpp>
#include <qorva_providers/retry.hpp>

#include <qorva_egress/client.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace qorva_providers {
inline void PrintTo(const StreamEvent& event, std::ostream* out) {
    *out << describe(event);
}
inline void PrintTo(const ProviderError& error, std::ostream* out) {
    *out << to_string(error.kind()) << ": " << error.display();
}
} // namespace qorva_providers

namespace provider_tests {

using namespace std::chrono_literals;

/// A client like the providers' own, with time-outs short enough for tests.
inline qorva_egress::EgressClient test_client(std::chrono::milliseconds read_timeout = 10s) {
    auto client = qorva_egress::EgressClient::builder()
                      .connect_timeout(5s)
                      .read_timeout(read_timeout)
                      .redirect(qorva_egress::RedirectPolicy::none())
                      .build();
    EXPECT_TRUE(client.has_value());
    return *client;
}

/// Retry waits that return at once and remember what was asked.
struct RecordedWaits {
    std::shared_ptr<std::vector<std::chrono::milliseconds>> waits =
        std::make_shared<std::vector<std::chrono::milliseconds>>();

    [[nodiscard]] qorva_providers::retry::RetryWait wait() const {
        return [waits = waits](std::chrono::milliseconds delay, const qorva_runtime::CancelToken&) {
            waits->push_back(delay);
            return qorva_runtime::WaitStatus::Elapsed;
        };
    }
};

/// A loopback port that was free a moment ago and has no listener.
inline std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

/// Accepts one connection on 127.0.0.1, reads the request head and body, answers with a
/// chunked event stream of `first_body` and then waits, without sending more, until the client
/// hangs up (or 10 s pass). `client_closed()` waits for that hang-up.
class HangUpWatcher {
public:
    explicit HangUpWatcher(std::string first_body) : m_body(std::move(first_body)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(m_listener, 4), 0);
        socklen_t length = sizeof(address);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~HangUpWatcher() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        ::close(m_listener);
    }
    HangUpWatcher(const HangUpWatcher&) = delete;
    HangUpWatcher& operator=(const HangUpWatcher&) = delete;

    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    /// True once the client closed the connection; false when `limit` passed first.
    [[nodiscard]] bool client_closed(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_closed; });
    }

private:
    bool wait_readable(int fd, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!m_stop && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    void serve() {
        if (!wait_readable(m_listener, 10s)) return;
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0) return;
        std::string request;
        char buffer[65536];
        // The head, then as much body as Content-Length announces.
        while (request.find("\r\n\r\n") == std::string::npos && wait_readable(fd, 10s)) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const auto head_end = request.find("\r\n\r\n");
        std::size_t content_length = 0;
        if (const auto at = request.find("Content-Length: "); at != std::string::npos) {
            content_length = std::stoul(request.substr(at + 16));
        }
        while (head_end != std::string::npos && request.size() < head_end + 4 + content_length &&
               wait_readable(fd, 10s)) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        char size[32];
        std::snprintf(size, sizeof(size), "%zx\r\n", m_body.size());
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                  "Transfer-Encoding: chunked\r\n\r\n" +
                                  std::string(size) + m_body + "\r\n";
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        // Silent from now on: only the client's hang-up ends this.
        while (wait_readable(fd, 10s)) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                std::lock_guard lock(m_mutex);
                m_closed = true;
                m_cv.notify_all();
                break;
            }
        }
        ::close(fd);
    }

    std::string m_body;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_closed = false;
    std::thread m_thread;
};

} // namespace provider_tests
