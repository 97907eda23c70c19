// Connections that only wait on their client once served: HTTP/2 connections that open no
// stream, requests whose body trickles in. They are counted apart from the requests being
// answered, the one idle longest is closed when more come, and they never refuse a new client.

#include "http/fixture.hpp"

#include <qorva_server/http/router.hpp>
#include <qorva_server/http/server.hpp>
#include <qorva_server/listener.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qorva_server::http {
namespace idle_test {

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

/// An HTTP/2 frame: its 9-byte head, then `payload`.
std::string frame(std::uint8_t type, std::uint8_t flags, const std::string& payload) {
    std::string out;
    out += static_cast<char>((payload.size() >> 16) & 0xff);
    out += static_cast<char>((payload.size() >> 8) & 0xff);
    out += static_cast<char>(payload.size() & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    out += std::string(4, '\0'); // stream 0
    return out + payload;
}
const std::string kEmptySettings = frame(0x4, 0x0, "");
const std::string kSettingsAck = frame(0x4, 0x1, "");
const std::string kPing = frame(0x6, 0x0, std::string(8, 'p'));

/// A plain client socket to the server.
class Client {
public:
    explicit Client(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(m_fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    [[nodiscard]] bool connected() const { return m_connected; }
    bool send(const std::string& bytes) {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    /// Reads what arrives within `limit`; true when the server closed (or reset) the connection.
    bool read_for(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        char buf[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) return true;
            received.append(buf, static_cast<std::size_t>(n));
        }
    }
    std::string received;

private:
    int m_fd;
    bool m_connected = false;
};

/// Waits (up to a minute) until `holds` is true.
bool wait_until(const std::function<bool()>& holds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

/// The settings exchange of a client that then opens no stream.
void open_idle_h2(Client& client) {
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(kPreface + kEmptySettings));
    ASSERT_FALSE(client.read_for(std::chrono::milliseconds(50)));
    ASSERT_TRUE(client.send(kSettingsAck));
}

std::string slow_body_head(std::size_t length) {
    return "POST /items HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\nab";
}

struct IdleKind {
    std::string name;
    std::function<void(Client&)> open;
    friend void PrintTo(const IdleKind& kind, std::ostream* out) { *out << kind.name; }
};

class IdleConnections : public testing::TestWithParam<IdleKind> {};

TEST_P(IdleConnections, TheOneIdleLongestIsClosedAndNoneKeepsANewClientOut) {
    Router router = sample_router();
    // Two requests may be served at once and three connections may idle: five idle ones would
    // fill every slot if they held one.
    Served served([&router](const Request& r) { return router.handle(r); },
                  ServerLimits{.max_connections = 2, .max_idle_connections = 3});
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<Client>(served.port()));
        GetParam().open(*clients.back());
        // One at a time, so that each has been idle longer than the next; past three, the one
        // idle longest is closed to make room.
        if (i < 3) {
            ASSERT_TRUE(wait_until([&] { return served.listener().idle_connections() == i + 1; }))
                << i << ": " << served.listener().idle_connections();
        } else {
            ASSERT_TRUE(clients[i - 3]->read_for(std::chrono::seconds(30))) << i;
        }
    }
    for (std::size_t i = 2; i < 5; ++i) EXPECT_FALSE(clients[i]->read_for(std::chrono::milliseconds(20))) << i;
    EXPECT_TRUE(wait_until([&] { return served.listener().idle_connections() == 3; }));
    EXPECT_TRUE(wait_until([&] { return served.listener().active_connections() == 0; }));

    // A new client is answered, on either protocol, and its connection takes no slot once idle.
    const std::string one = served.exchange("GET /items/7 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(one.starts_with("HTTP/1.1 200 OK\r\n")) << one;
    EXPECT_TRUE(one.ends_with("item 7")) << one;
    const std::string other = served.exchange("POST /items HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                                              "Connection: close\r\n\r\nok");
    EXPECT_TRUE(other.ends_with("got ok")) << other;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, IdleConnections,
    testing::Values(IdleKind{"Http2WithoutStreams", open_idle_h2},
                    IdleKind{"SlowBodies", [](Client& c) {
                                 ASSERT_TRUE(c.connected());
                                 ASSERT_TRUE(c.send(slow_body_head(1000)));
                             }}),
    [](const testing::TestParamInfo<IdleKind>& info) { return info.param.name; });

TEST(IdleHttp2Connection, PingsDoNotKeepItOpenPastTheIdleTime) {
    Router router = sample_router();
    Served served([&router](const Request& r) { return router.handle(r); },
                  ServerLimits{.idle_timeout = std::chrono::milliseconds(1500)});
    Client client(served.port());
    open_idle_h2(client);
    // A PING well within every idle time, until the server gives up on the connection.
    bool closed = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!closed && std::chrono::steady_clock::now() < until) {
        if (!client.send(kPing) || !client.send(kEmptySettings)) break;
        closed = client.read_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(closed);
    // Each PING was answered (its ACK carries the same eight bytes), and the end is a GOAWAY.
    EXPECT_NE(client.received.find(frame(0x6, 0x1, std::string(8, 'p'))), std::string::npos);
    EXPECT_NE(client.received.find(std::string("\x07\x00\x00\x00\x00\x00", 6)), std::string::npos);
}

/// Refuses every request without "x-key: k", as a server's key check does.
std::optional<Response> key_check(const Request& r) {
    if (r.header("x-key").value_or("") == "k") return std::nullopt;
    return Response::text(401, "application/json", R"({"error":"no key"})");
}

TEST(HeadCheck, RefusesFromTheHeadBeforeTheBodyComes) {
    Router router = sample_router();
    std::atomic<int> checked_with_body{0};
    Served served([&router](const Request& r) { return router.handle(r); }, ServerLimits{},
                  [&](const Request& r) {
                      if (!r.body.empty()) ++checked_with_body;
                      return key_check(r);
                  });
    // Only the head is sent; the 401 comes, and the connection closes, without the body.
    Client refused(served.port());
    ASSERT_TRUE(refused.send("POST /items HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nx"));
    EXPECT_TRUE(refused.read_for(std::chrono::seconds(30)));
    EXPECT_TRUE(refused.received.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << refused.received;
    EXPECT_NE(refused.received.find("Connection: close\r\n"), std::string::npos) << refused.received;
    EXPECT_TRUE(refused.received.ends_with(R"({"error":"no key"})")) << refused.received;

    // A client that waits for the go-ahead gets the refusal instead.
    Client expecting(served.port());
    ASSERT_TRUE(expecting.send("POST /items HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    EXPECT_TRUE(expecting.read_for(std::chrono::seconds(30)));
    EXPECT_TRUE(expecting.received.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << expecting.received;

    // With the key the request goes on as before, on a kept-alive connection too; a refused
    // request with its body whole is refused the same.
    const std::string both = served.exchange(
        "POST /items HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nContent-Length: 2\r\n\r\nhi"
        "GET /items/3 HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nConnection: close\r\n\r\n");
    EXPECT_NE(both.find("got hi"), std::string::npos) << both;
    EXPECT_TRUE(both.ends_with("item 3")) << both;
    const std::string whole = served.exchange("POST /items HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_TRUE(whole.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << whole;
    EXPECT_EQ(checked_with_body.load(), 0);
}

TEST(SlowBody, IsRefusedWhenItDoesNotComeInTime) {
    Router router = sample_router();
    Served served([&router](const Request& r) { return router.handle(r); },
                  ServerLimits{.idle_timeout = std::chrono::milliseconds(300)});
    const std::string got = served.exchange(slow_body_head(10));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
    EXPECT_TRUE(got.ends_with("request body not received in time")) << got;
    EXPECT_TRUE(wait_until([&] { return served.listener().active_connections() == 0; }));
}

} // namespace idle_test
} // namespace qorva_server::http
