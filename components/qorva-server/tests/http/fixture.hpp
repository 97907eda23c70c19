#pragma once
// What the tests of both HTTP versions share: a server on a loopback port, and routes with a path
// parameter, a body and a streamed body.

#include <qorva_server/http/router.hpp>
#include <qorva_server/http/server.hpp>
#include <qorva_server/listener.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

namespace qorva_server::http {

/// Sends `bytes` on a new connection to `port` on 127.0.0.1 and reads until the server closes it
/// (or 5 s pass).
inline std::string exchange_on(std::uint16_t port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

class Served {
public:
    explicit Served(Handler handler, ServerLimits limits = {}, HeadCheck head_check = {})
        : m_listener(std::move(*Listener::bind("127.0.0.1:0"))) {
        m_thread = std::thread([this, handler = std::move(handler), limits, head_check = std::move(head_check)] {
            (void)serve(m_listener, handler, limits, head_check);
        });
        url = "http://127.0.0.1:" + std::to_string(m_listener.port());
    }
    ~Served() {
        m_listener.stop();
        m_thread.join();
    }
    /// Sends `bytes` on a new connection and reads until the server closes it (or 5 s pass).
    std::string exchange(const std::string& bytes) const { return exchange_on(m_listener.port(), bytes); }

    [[nodiscard]] std::uint16_t port() const { return m_listener.port(); }
    [[nodiscard]] const Listener& listener() const { return m_listener; }
    std::string url;

private:
    Listener m_listener;
    std::thread m_thread;
};

inline Router sample_router() {
    Router router;
    router.add("GET", "/items/:id", [](const Request&, const PathParams& p) {
        return Response::text(200, "text/plain", "item " + p.at("id"));
    });
    router.add("POST", "/items", [](const Request& r, const PathParams&) {
        return Response::text(200, "text/plain", "got " + r.body);
    });
    router.add("GET", "/stream", [](const Request&, const PathParams&) {
        Response r;
        r.headers.emplace_back("Content-Type", "text/event-stream");
        r.stream = [](ChunkWriter& out) {
            out.write("one\n");
            out.write("two\n");
        };
        return r;
    });
    return router;
}

} // namespace qorva_server::http
