// The browser's forward proxy: its dial decisions (policy, host rules, resolved addresses) and
// the proxy itself on loopback, with plain HTTP, CONNECT tunnels, refusals and admission.

#include <qorva_browser/helper/egress_proxy.hpp>

#include <qorva_runtime/process.hpp>
#include <qorva_testkit/http_server.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace qorva_browser;
namespace tk = qorva_testkit;
using qorva_egress::IpAddress;
using ::testing::HasSubstr;

IpAddress ip(std::string_view text) {
    return *IpAddress::parse(text);
}

TEST(HostRules, ReadChromiumsForm) {
    struct Case {
        std::string text;
        std::vector<HostRule> rules;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"MAP *.test 127.0.0.1", {{HostRule::Kind::Map, "*.test", "127.0.0.1", std::nullopt}}},
        {" map Shop.Test 127.0.0.1:8080 , EXCLUDE real.test,MAP v6.test [::1]:90",
         {{HostRule::Kind::Map, "shop.test", "127.0.0.1", 8080},
          {HostRule::Kind::Exclude, "real.test", "", std::nullopt},
          {HostRule::Kind::Map, "v6.test", "::1", 90}}},
        {"MAP gone.test ~NOTFOUND", {{HostRule::Kind::Map, "gone.test", "~NOTFOUND", std::nullopt}}},
    };
    for (const auto& c : cases) {
        auto rules = parse_host_rules(c.text);
        ASSERT_TRUE(rules.has_value()) << c.text << ": " << rules.error();
        EXPECT_EQ(*rules, c.rules) << c.text;
    }
    for (std::string bad : {"MAP *.test", "RESOLVE a.test 1.2.3.4", "MAP a.test 127.0.0.1:port", "EXCLUDE"}) {
        EXPECT_FALSE(parse_host_rules(bad).has_value()) << bad;
    }
}

TEST(PlanDial, PolicyAndEveryResolvedAddressDecide) {
    const BrowserPolicy policy(PolicyAction::Deny, {"*.example"}, {"blocked.example"});
    // A resolver whose answers a rebinding name would give on its second lookup.
    const qorva_egress::AddressGuard guard{[](const std::string& host) -> std::vector<IpAddress> {
        if (host == "shop.example") return {ip("93.184.216.34")};
        if (host == "rebind.example") return {ip("93.184.216.34"), ip("127.0.0.1")};
        if (host == "inner.example") return {ip("10.1.2.3")};
        if (host == "meta.example") return {ip("169.254.169.254")};
        if (host == "v6.example") return {ip("::1")};
        if (host == "doc.example") return {ip("192.0.2.7")};
        return {};
    }, {}};
    struct Case {
        std::string url;
        std::expected<DialPlan, std::string> plan;
    };
    const std::vector<Case> cases = {
        {"http://shop.example/a?b", DialPlan{"shop.example", 80, {ip("93.184.216.34")}}},
        {"https://SHOP.example/", DialPlan{"shop.example", 443, {ip("93.184.216.34")}}},
        {"ws://shop.example:8080/socket", DialPlan{"shop.example", 8080, {ip("93.184.216.34")}}},
        {"wss://shop.example/socket", DialPlan{"shop.example", 443, {ip("93.184.216.34")}}},
        {"http://rebind.example/", std::unexpected("rebind.example resolves to 127.0.0.1: loopback IP blocked: 127.0.0.1")},
        {"http://inner.example/", std::unexpected("inner.example resolves to 10.1.2.3: RFC 1918 private IP blocked: 10.1.2.3")},
        {"http://meta.example/", std::unexpected("meta.example resolves to 169.254.169.254: cloud metadata endpoint "
                                                 "blocked: 169.254.169.254 (169.254.169.254)")},
        {"http://v6.example/", std::unexpected("v6.example resolves to ::1: loopback IP blocked: [::1]")},
        {"http://doc.example/", std::unexpected("doc.example resolves to 192.0.2.7: private or reserved address blocked: 192.0.2.7")},
        {"http://none.example/", std::unexpected("none.example does not resolve")},
        {"http://127.0.0.1:9/x", std::unexpected("loopback IP blocked: 127.0.0.1")},
        {"http://169.254.169.254/latest/meta-data",
         std::unexpected("cloud metadata endpoint blocked: 169.254.169.254 (169.254.169.254)")},
        {"http://other.org/", std::unexpected("origin other.org not in allow list [\"*.example\"]")},
        {"http://blocked.example/", std::unexpected("origin blocked.example matches denied pattern blocked.example")},
        {"ftp://shop.example/", std::unexpected("scheme ftp not in allow list [\"http\", \"https\"] (refused: javascript / "
                                                "data / blob / file / ftp / ...)")},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_dial(policy, {}, guard, c.url), c.plan) << c.url;

    const BrowserPolicy ask(PolicyAction::Ask, {}, {});
    EXPECT_EQ(plan_dial(ask, {}, guard, "http://shop.example/"), std::unexpected("origin requires approval (Ask policy)"));
}

TEST(PlanDial, HostRulesMapNamesThatThePolicyStillJudges) {
    const BrowserPolicy policy(PolicyAction::Deny, {"*.test"}, {});
    const qorva_egress::AddressGuard guard{[](const std::string& host) -> std::vector<IpAddress> {
        if (host == "real.test") return {ip("93.184.216.34")};
        return {};
    }, {}};
    auto rules = parse_host_rules("EXCLUDE real.test, MAP gone.test ~NOTFOUND, MAP *.test 127.0.0.1, MAP * 127.0.0.1");
    ASSERT_TRUE(rules.has_value());
    struct Case {
        std::string url;
        std::expected<DialPlan, std::string> plan;
    };
    const std::vector<Case> cases = {
        {"http://shop.test:81/", DialPlan{"shop.test", 81, {ip("127.0.0.1")}}},
        {"http://real.test/", DialPlan{"real.test", 80, {ip("93.184.216.34")}}},
        {"http://gone.test/", std::unexpected("gone.test does not resolve (host rule)")},
        // Mapped by the last rule, but the name is not an allowed origin.
        {"http://other.org/", std::unexpected("origin other.org not in allow list [\"*.test\"]")},
        {"http://localhost.test/", DialPlan{"localhost.test", 80, {ip("127.0.0.1")}}},
        {"http://a.localhost/", std::unexpected("loopback hostname blocked: a.localhost")},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_dial(policy, *rules, guard, c.url), c.plan) << c.url;
}

/// One request on a fresh connection to the proxy; the whole answer until the proxy closes.
std::string exchange(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "connect failed";
    }
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
        // A tunnel stays open; the test's request through it asks the server to close.
    }
    ::close(fd);
    return answer;
}

class ProxyOnLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        site.set_handler([](const tk::Request& request) {
            return tk::Response::text(200, "page " + request.target + " proxy-header=" +
                                               (request.header("Proxy-Connection") ? "yes" : "no"),
                                           "text/plain");
        });
        auto rules = parse_host_rules("MAP *.test 127.0.0.1:" + std::to_string(site.port()));
        ASSERT_TRUE(rules.has_value());
        EgressProxySettings settings{BrowserPolicy(PolicyAction::Deny, {"*.test"}, {}), *rules, {},
                                     [](int) { return true; }, {}};
        auto started = EgressProxy::start(std::move(settings));
        ASSERT_TRUE(started.has_value()) << started.error();
        proxy = std::move(*started);
    }

    tk::LoopbackServer site;
    /// Must never see a connection.
    tk::LoopbackServer other;
    std::unique_ptr<EgressProxy> proxy;
};

TEST_F(ProxyOnLoopback, ForwardsAllowedRequestsToThePinnedAddress) {
    const std::string plain = exchange(proxy->port(), "GET http://shop.test/hello?x=1 HTTP/1.1\r\nHost: shop.test\r\n"
                                                      "Proxy-Connection: keep-alive\r\n\r\n");
    EXPECT_THAT(plain, HasSubstr("HTTP/1.1 200"));
    EXPECT_THAT(plain, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(plain, HasSubstr("page /hello?x=1 proxy-header=no"));

    // Through a tunnel, the bytes are the client's own.
    const std::string tunnelled = exchange(proxy->port(), "CONNECT shop.test:443 HTTP/1.1\r\nHost: shop.test:443\r\n\r\n"
                                                          "GET /inside HTTP/1.1\r\nHost: shop.test\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(tunnelled, HasSubstr("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.1 200"));
    EXPECT_THAT(tunnelled, HasSubstr("page /inside"));
    EXPECT_EQ(site.request_count(), 2u);
    EXPECT_TRUE(proxy->refusals().empty());
}

TEST_F(ProxyOnLoopback, RefusedTargetsAreNeverDialled) {
    const std::string port = std::to_string(other.port());
    const std::vector<std::string> requests = {
        "GET http://127.0.0.1:" + port + "/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "POST http://127.0.0.1:" + port + "/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nbody",
        "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "CONNECT 169.254.169.254:80 HTTP/1.1\r\n\r\n",
        "GET http://2130706433:" + port + "/ HTTP/1.1\r\n\r\n",
        "GET http://localhost:" + port + "/ HTTP/1.1\r\n\r\n",
        "GET http://evil.org/ HTTP/1.1\r\n\r\n",
    };
    for (const auto& request : requests) EXPECT_THAT(exchange(proxy->port(), request), HasSubstr("HTTP/1.1 403 Forbidden")) << request;
    EXPECT_EQ(other.connection_count(), 0u);
    const auto refusals = proxy->refusals();
    ASSERT_EQ(refusals.size(), requests.size());
    EXPECT_EQ(refusals[0], (ProxyRefusal{"http://127.0.0.1:" + port + "/x", "loopback IP blocked: 127.0.0.1"}));
    EXPECT_EQ(refusals[2], (ProxyRefusal{"127.0.0.1:" + port, "loopback IP blocked: 127.0.0.1"}));
    EXPECT_EQ(refusals[3], (ProxyRefusal{"169.254.169.254:80", "cloud metadata endpoint blocked: 169.254.169.254 (169.254.169.254)"}));
    EXPECT_EQ(refusals[6], (ProxyRefusal{"http://evil.org/", "origin evil.org not in allow list [\"*.test\"]"}));
    // Not a proxy request at all.
    EXPECT_THAT(exchange(proxy->port(), "GET /x HTTP/1.1\r\n\r\n"), HasSubstr("HTTP/1.1 400"));
}

/// A listener on 127.0.0.1 that takes one connection and keeps the first bytes it sends.
class RawListener {
public:
    RawListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        (void)::listen(m_fd, 4);
        socklen_t length = sizeof address;
        (void)::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0) return;
            char buffer[256];
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n > 0) m_received.assign(buffer, static_cast<std::size_t>(n));
            ::close(client);
        });
    }
    ~RawListener() {
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        ::close(m_fd);
    }
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    /// What the connection brought; waits for it to end.
    std::string received() {
        if (m_thread.joinable()) m_thread.join();
        return m_received;
    }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::string m_received;
};

// What the policy and the address guard let through is put to the vet as what it carries: a plain
// request with its URL, a plain tunnel by the handshake inside it, an encrypted tunnel by its host
// and port. What the vet refuses is never dialled and is recorded as its refusal.
TEST(ProxyVet, JudgesWhatEachConnectionCarries) {
    tk::LoopbackServer site([](const tk::Request& request) { return tk::Response::text(200, "page " + request.target, "text/plain"); });
    RawListener sealed_site;
    std::mutex mutex;
    std::vector<ProxyTarget> asked;
    const auto vet = [&](const ProxyTarget& target) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        asked.push_back(target);
        if (target.url.find("key=") != std::string::npos) return "leak";
        if (target.encrypted && target.url.find("sealed.test") == std::string::npos) return "not opened by a request";
        return std::nullopt;
    };
    auto rules = parse_host_rules("MAP sealed.test 127.0.0.1:" + std::to_string(sealed_site.port()) +
                                  ", MAP *.test 127.0.0.1:" + std::to_string(site.port()));
    ASSERT_TRUE(rules.has_value());
    auto proxy = EgressProxy::start({BrowserPolicy(PolicyAction::Deny, {"*.test"}, {}), *rules, {}, [](int) { return true; }, vet});
    ASSERT_TRUE(proxy.has_value()) << proxy.error();
    const auto through = [&](const std::string& request) { return exchange((*proxy)->port(), request); };

    EXPECT_THAT(through("GET http://shop.test/ok HTTP/1.1\r\nHost: shop.test\r\n\r\n"), HasSubstr("page /ok"));
    EXPECT_THAT(through("GET http://shop.test/c?key=sk HTTP/1.1\r\nHost: shop.test\r\n\r\n"),
                HasSubstr("HTTP/1.1 403 Forbidden"));
    const std::string handshake = "GET /socket?key=sk HTTP/1.1\r\nHost: shop.test\r\nUpgrade: websocket\r\n"
                                  "Connection: Upgrade\r\n\r\n";
    EXPECT_THAT(through("CONNECT shop.test:80 HTTP/1.1\r\n\r\n" + handshake),
                ::testing::StartsWith("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.1 403 Forbidden\r\n"));
    const std::string hello = std::string("\x16\x03\x01\x00\x05hello", 10);
    EXPECT_EQ(through("CONNECT other.test:443 HTTP/1.1\r\n\r\n" + hello),
              "HTTP/1.1 200 Connection Established\r\n\r\n");
    EXPECT_EQ(site.request_count(), 1u);
    EXPECT_EQ(site.connection_count(), 1u);

    // An encrypted tunnel the vet lets through carries the client's bytes as they are.
    EXPECT_EQ(through("CONNECT sealed.test:443 HTTP/1.1\r\n\r\n" + hello), "HTTP/1.1 200 Connection Established\r\n\r\n");
    EXPECT_EQ(sealed_site.received(), hello);

    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(asked, (std::vector<ProxyTarget>{{"GET", "http://shop.test/ok", false},
                                                   {"GET", "http://shop.test/c?key=sk", false},
                                                   {"GET", "http://shop.test:80/socket?key=sk", false},
                                                   {"CONNECT", "https://other.test:443/", true},
                                                   {"CONNECT", "https://sealed.test:443/", true}}));
    }
    EXPECT_EQ((*proxy)->refusals(), (std::vector<ProxyRefusal>{{"http://shop.test/c?key=sk", "leak", true},
                                                               {"ws://shop.test:80/socket?key=sk", "leak", true},
                                                               {"other.test:443", "not opened by a request", true}}));
}

// What the proxy would refuse it says before anything is requested, also where the origin
// policy allows everything: the unspecified address, an IPv4-compatible loopback address and
// loopback's name in capitals with a trailing dot.
TEST(ProxyRefusalFor, AddressesTheGuardRefusesWhateverThePolicyAllows) {
    tk::LoopbackServer site;
    auto rules = parse_host_rules("MAP *.test 127.0.0.1:" + std::to_string(site.port()));
    ASSERT_TRUE(rules.has_value());
    auto proxy = EgressProxy::start({BrowserPolicy(PolicyAction::Allow, {}, {}), *rules, {}, [](int) { return true; }, {}});
    ASSERT_TRUE(proxy.has_value()) << proxy.error();
    const std::string port = std::to_string(site.port());
    for (const std::string& url : {"http://[::]:" + port + "/", "http://[::127.0.0.1]:" + port + "/",
                                   "http://LOCALHOST.:" + port + "/"}) {
        const auto refused = (*proxy)->refusal_for(url);
        ASSERT_TRUE(refused.has_value()) << url;
        EXPECT_EQ(*refused, plan_dial(BrowserPolicy(PolicyAction::Allow, {}, {}), *rules, {}, url).error()) << url;
    }
    EXPECT_EQ((*proxy)->refusal_for("http://shop.test/"), std::nullopt);
    EXPECT_EQ(site.connection_count(), 0u);
}

// Only processes below the proxy's own may use it: this test process is refused, a child of it
// is served.
TEST(ProxyAdmission, OnlyDescendantsAreServed) {
    tk::LoopbackServer site([](const tk::Request&) { return tk::Response::text(200, "from the site", "text/plain"); });
    auto rules = parse_host_rules("MAP *.test 127.0.0.1:" + std::to_string(site.port()));
    ASSERT_TRUE(rules.has_value());
    auto proxy = EgressProxy::start({BrowserPolicy(PolicyAction::Deny, {"*.test"}, {}), *rules, {}, {}, {}});
    ASSERT_TRUE(proxy.has_value()) << proxy.error();
    const std::string request = "GET http://shop.test/ HTTP/1.1\r\nHost: shop.test\r\n\r\n";
    EXPECT_THAT(exchange((*proxy)->port(), request), HasSubstr("403 Forbidden\r\n"));
    EXPECT_EQ(site.request_count(), 0u);

    const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string((*proxy)->port()) +
                               " && printf 'GET http://shop.test/ HTTP/1.1\\r\\nHost: shop.test\\r\\n\\r\\n' >&3 && cat <&3";
    auto child = qorva_runtime::run(qorva_runtime::ProcessBuilder("/bin/bash").args({"-c", script}).stdout_capture(),
                                    qorva_runtime::CancelToken::never());
    ASSERT_TRUE(child.has_value()) << child.error().display();
    EXPECT_THAT(child->out.bytes, HasSubstr("from the site"));
    EXPECT_EQ(site.request_count(), 1u);
}

} // namespace
