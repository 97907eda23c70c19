#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qorva_egress/client.hpp>
#include <qorva_egress/listener_owner.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/foreign_listener.hpp>
#include <qorva_testkit/temp.hpp>

namespace qorva_egress {
namespace {
namespace listener_owner_test {

namespace tk = qorva_testkit;
using qorva_runtime::CancelToken;

// Only 127.0.0.1 is spoken to: a proxy from the environment must not get in the way.
const bool proxies_cleared = [] {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    return true;
}();

constexpr uid_t kOther = 4243;

constexpr const char* kTcpHeader = "  sl  local_address rem_address   st tx_queue rx_queue tr "
                                   "tm->when retrnsmt   uid  timeout inode\n";

std::string tcp_line(const char* local, const char* state, unsigned uid) {
    return fmt::format("   0: {} 00000000:0000 {} 00000000:00000000 00:00000000 00000000  {}       "
                       " 0 1 1 0 100 0 0 10 0\n",
                       local, state, uid);
}

IpAddress ip(const char* text) {
    return *IpAddress::parse(text);
}

TEST(ListenerOwnersAt, MatchesTheConnectedAddressOrTheWildcardOfThisMachine) {
    tk::TempDir proc;
    // 9377 is 24A1; addresses as the kernel prints them on a little-endian machine.
    std::ofstream(proc.path() / "tcp")
        << kTcpHeader << tcp_line("0100007F:24A1", "0A", 4301) // 127.0.0.1
        << tcp_line("0101007F:24A1", "0A", 4302)               // 127.0.1.1
        << tcp_line("00000000:24A1", "0A", 4303)               // 0.0.0.0
        << tcp_line("0100007F:24A1", "01", 4304)               // established, not listening
        << tcp_line("0100007F:24A2", "0A", 4305);              // another port
    std::ofstream(proc.path() / "tcp6")
        << kTcpHeader << tcp_line("00000000000000000000000000000000:24A1", "0A", 4306) // ::
        << tcp_line("00000000000000000000000001000000:24A1", "0A", 4307)               // ::1
        << tcp_line("0000000000000000FFFF00000100007F:24A1", "0A", 4308); // ::ffff:127.0.0.1
    struct Case {
        const char* connected;
        std::vector<uid_t> owners;
    };
    const Case cases[] = {
        {"127.0.0.1", {4301, 4303, 4306, 4308}},
        {"::ffff:127.0.0.1", {4301, 4303, 4306, 4308}},
        {"127.0.1.1", {4302, 4303, 4306}},
        {"127.0.0.9", {4303, 4306}},
        {"0.0.0.0", {4303, 4306}},
        {"::1", {4306, 4307}},
        {"192.0.2.1", {}}, // another machine: the wildcard listeners here are not reached
        {"2001:db8::1", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listener_owners_at(ip(c.connected), 9377, proc.path()), c.owners) << c.connected;
    EXPECT_EQ(listener_owners_at(ip("127.0.0.1"), 9378, proc.path()), std::vector<uid_t>{4305});
    EXPECT_TRUE(listener_owners_at(ip("127.0.0.1"), 9377, proc.path() / "missing").empty());
}

TEST(CheckPeerListener, SendsOnlyToTheUsersOrRootsListener) {
    tk::TempDir proc;
    std::ofstream(proc.path() / "tcp") << kTcpHeader << tcp_line("0100007F:24A1", "0A", 0) // root's
                                       << tcp_line("0100007F:24A2", "0A", 4301) // the user's
                                       << tcp_line("0100007F:24A3", "0A", 4301)
                                       << tcp_line("00000000:24A3", "0A", 4399); // and another's
    std::ofstream(proc.path() / "tcp6")
        << kTcpHeader << tcp_line("00000000000000000000000001000000:24A4", "0A", 4399); // ::1
    EXPECT_TRUE(check_peer_listener(ip("127.0.0.1"), 9377, 4301, proc.path()));
    EXPECT_TRUE(check_peer_listener(ip("127.0.0.1"), 9378, 4301, proc.path()));
    EXPECT_TRUE(check_peer_listener(ip("127.0.0.1"), 9380, 4301, proc.path())); // nothing listens
    const auto shared = check_peer_listener(ip("127.0.0.1"), 9379, 4301, proc.path());
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error(),
              "127.0.0.1:9379 is held by user uid 4399, not by you: nothing was sent");
    const auto v6 = check_peer_listener(ip("::1"), 9380, 4301, proc.path());
    ASSERT_FALSE(v6);
    EXPECT_EQ(v6.error(), "[::1]:9380 is held by user uid 4399, not by you: nothing was sent");
}

/// Sends a GET carrying a secret to `url`, buffered or streamed.
std::expected<int, EgressError> get_with_secret(const std::string& url, bool streamed) {
    auto client = EgressClient::builder().build();
    if (!client) return std::unexpected(client.error());
    auto builder =
        client->request("GET", url).header("X-API-Key", "k-secret", Sensitivity::Sensitive);
    if (streamed) {
        auto stream = builder.send_streaming(CancelToken());
        if (!stream) return std::unexpected(stream.error());
        return stream->status();
    }
    auto response = builder.send(CancelToken());
    if (!response) return std::unexpected(response.error());
    return response->status;
}

TEST(SecretsToLocalListeners, AnotherUsersListenerIsSentNothingWhateverNameLedThere) {
    if (!tk::ForeignListener::possible(kOther))
        GTEST_SKIP() << "a listener of another user needs root to make";
    tk::ForeignListener other(kOther, /*every_address=*/true);
    ASSERT_NE(other.port(), 0);
    const std::uint16_t port = other.port();
    for (const char* host :
         {"127.0.0.1", "localhost", "127.1", "[::ffff:127.0.0.1]", "[::1]", "0.0.0.0"}) {
        for (const bool streamed : {false, true}) {
            const auto sent =
                get_with_secret(fmt::format("http://{}:{}/v1/messages", host, port), streamed);
            ASSERT_FALSE(sent) << host;
            EXPECT_TRUE(sent.error().is_denied()) << sent.error().display();
            EXPECT_THAT(
                sent.error().display(),
                ::testing::HasSubstr(fmt::format(
                    ":{} is held by user uid {}, not by you: nothing was sent", port, kOther)));
        }
    }
    // A secret in the URL's user information is a secret too.
    auto client = EgressClient::builder().build();
    ASSERT_TRUE(client);
    const auto basic =
        client->request("GET", fmt::format("http://me:pw@127.0.0.1:{}/", port)).send(CancelToken());
    ASSERT_FALSE(basic);
    EXPECT_TRUE(basic.error().is_denied()) << basic.error().display();
    EXPECT_EQ(other.bytes_received(), 0u);

    // A request without a secret is not held back.
    const auto plain =
        client->request("GET", fmt::format("http://127.0.0.1:{}/", port)).send(CancelToken());
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(plain->status, 200);
    EXPECT_GT(other.bytes_received(), 0u);
}

TEST(SecretsToLocalListeners, TheUsersOwnListenerGetsTheRequest) {
    // (Root's listener for another user is in the table case above: a test cannot be both.)
    tk::ForeignListener own(::geteuid(), /*every_address=*/true);
    ASSERT_NE(own.port(), 0);
    for (const char* host : {"127.0.0.1", "[::1]"}) {
        for (const bool streamed : {false, true}) {
            const auto sent =
                get_with_secret(fmt::format("http://{}:{}/", host, own.port()), streamed);
            ASSERT_TRUE(sent) << sent.error().display();
            EXPECT_EQ(*sent, 200);
        }
    }
    EXPECT_GT(own.bytes_received(), 0u);
}

} // namespace listener_owner_test
} // namespace
} // namespace qorva_egress
