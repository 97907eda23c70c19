/*
 * Checks the rules that decide whether a request is let in, by calling them directly without a
 * listening socket: accepted Host and Origin values, bearer tokens, the form of random tokens, and
 * how address texts are split and resolved. The Host and Origin tests run tables through one
 * guard, and a failing row prints its input. What a guard accepts depends on the bind host it was
 * built with, added to the loopback names.
 */
#include <qorva_server/guard.hpp>
#include <qorva_server/listener.hpp>

#include <gtest/gtest.h>

#include <string>

namespace qorva_server {
namespace {

TEST(HostGuard, HostHeaders) {
    const HostGuard guard = HostGuard::loopback_and("10.1.2.3");
    struct Case {
        std::string host;
        bool allowed;
    };
    // Hosts match as a whole and in any letter case, so "localhost.evil" fails. A port may be left
    // out, but a colon needs a valid number after it: 123456 is above 65535.
    const Case cases[] = {
        {"localhost", true},        {"LOCALHOST:9876", true}, {"127.0.0.1:9876", true},
        {"[::1]", true},            {"[::1]:80", true},       {"10.1.2.3:9876", true},
        {" 127.0.0.1 ", true},      {"evil.example", false},  {"evil.example:9876", false},
        {"localhost.evil", false},  {"127.0.0.1:", false},    {"127.0.0.1:x", false},
        {"[::1", false},            {"::1", false},           {"", false},
        {"user@localhost", false},  {"localhost/x", false},   {"127.0.0.2", false},
        {"[::1]x", false},          {"127.0.0.1:123456", false},
    };
    for (const auto& c : cases) EXPECT_EQ(guard.host_allowed(c.host), c.allowed) << c.host;
}

TEST(HostGuard, OriginHeaders) {
    const HostGuard guard = HostGuard::loopback_and("");
    struct Case {
        std::string origin;
        bool allowed;
    };
    // Both http and https pass for a loopback host, with or without a port; a path after it is
    // refused.
    const Case cases[] = {
        {"http://localhost:5173", true}, {"https://127.0.0.1", true}, {"HTTP://[::1]:8080", true},
        {"http://evil.example", false},  {"null", false},             {"file://localhost", false},
        {"http://", false},              {"http://localhost/path", false},
        {"ws://localhost", false},
    };
    for (const auto& c : cases) EXPECT_EQ(guard.origin_allowed(c.origin), c.allowed) << c.origin;
}

TEST(HostGuard, BareIpv6BindHostIsBracketed) {
    const HostGuard guard = HostGuard::loopback_and("::");
    EXPECT_TRUE(guard.host_allowed("[::]:9000"));
    EXPECT_EQ(guard.hosts().size(), 4u);
    EXPECT_EQ(HostGuard::loopback_and("127.0.0.1").hosts().size(), 3u);
}

TEST(BearerToken, Matching) {
    EXPECT_TRUE(bearer_matches("Bearer abc", "abc"));
    EXPECT_TRUE(bearer_matches("bearer   abc  ", "abc"));
    EXPECT_FALSE(bearer_matches("Bearer abcd", "abc"));
    EXPECT_FALSE(bearer_matches("Bearer ab", "abc"));
    EXPECT_FALSE(bearer_matches("Basic abc", "abc"));
    EXPECT_FALSE(bearer_matches("Bearer", "abc"));
    EXPECT_FALSE(bearer_matches(std::nullopt, "abc"));
    EXPECT_FALSE(bearer_matches("Bearer ", ""));
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_FALSE(constant_time_equal("a", "b"));
}

TEST(RandomToken, Form) {
    const std::string a = random_token(32);
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, as 42 hold only 252.
    EXPECT_EQ(a.size(), 43u);
    EXPECT_EQ(a.find_first_of("+/="), std::string::npos);
    EXPECT_NE(a, random_token(32));
}

TEST(Resolve, HostPortTexts) {
    EXPECT_EQ(host_of("127.0.0.1:9876"), "127.0.0.1");
    EXPECT_EQ(host_of("[::1]:9000"), "[::1]");
    EXPECT_EQ(host_of("localhost"), "localhost");
    auto v4 = resolve("127.0.0.1:9876");
    ASSERT_TRUE(v4.has_value());
    ASSERT_EQ(v4->size(), 1u);
    EXPECT_EQ((*v4)[0].to_string(), "127.0.0.1:9876");
    EXPECT_TRUE((*v4)[0].loopback);
    auto v6 = resolve("[::1]:80");
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ((*v6)[0].to_string(), "[::1]:80");
    auto any = resolve("0.0.0.0:1");
    ASSERT_TRUE(any.has_value());
    EXPECT_FALSE((*any)[0].loopback);
    // A missing port makes the whole address invalid, while an empty or too large one is reported
    // as a port error.
    EXPECT_EQ(resolve("127.0.0.1").error().display(), "invalid socket address");
    EXPECT_EQ(resolve("127.0.0.1:99999").error().display(), "invalid port value");
    EXPECT_EQ(resolve("127.0.0.1:").error().display(), "invalid port value");
}

} // namespace
} // namespace qorva_server
