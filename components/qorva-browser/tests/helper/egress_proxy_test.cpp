// The browser's forward proxy: its dial decisions (policy, host rules, resolved addresses) and
// the proxy itself on loopback, with plain HTTP, CONNECT tunnels, refusals and admission.

#include <qorva_browser/helper/egress_proxy.hpp>

#include <qorva_runtime/process.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_testkit/tls_certs.hpp>
#include <qorva_testkit/tls_front.hpp>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using namespace qorva_browser;
namespace tk = qorva_testkit;
using qorva_egress::IpAddress;
using ::testing::HasSubstr;

// Dereferences the parse result unchecked, so the text must be a valid address. It is meant for
// literals in the tests.
IpAddress ip(std::string_view text) {
    return *IpAddress::parse(text);
}

TEST(HostRules, ReadChromiumsForm) {
    struct Case {
        std::string text;
        std::vector<HostRule> rules;
    };
    // The keyword is read in either case, host names are lowered, and spaces around the commas are
    // dropped. A port is optional and is split from the address: "[::1]:90" becomes "::1" with
    // port 90, without its brackets. ~NOTFOUND stays in the target field as plain text and gets
    // its meaning only when a dial is planned.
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
    // In order: a MAP without a target, an unknown keyword, a port that is not a number and an
    // EXCLUDE without a pattern. One bad rule has to fail the parse, not be skipped.
    for (std::string bad : {"MAP *.test", "RESOLVE a.test 1.2.3.4", "MAP a.test 127.0.0.1:port", "EXCLUDE"}) {
        EXPECT_FALSE(parse_host_rules(bad).has_value()) << bad;
    }
}

TEST(PlanDial, PolicyAndEveryResolvedAddressDecide) {
    // Everything outside the allow list is denied, and the denied pattern wins over it:
    // blocked.example also matches *.example and is still refused.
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
    // The port comes from the URL or else from the scheme, 80 for http and 443 for https and wss.
    // One bad address among several refuses the host: rebind.example also has a public one. A
    // refused name reports what it resolved to, a literal address just the reason. The resolver
    // knows nothing of other.org, so its allow-list message shows that the policy decides before
    // any lookup.
    const std::vector<Case> cases = {
        {"http://shop.example/a?b", DialPlan{"shop.example", 80, {ip("93.184.216.34")}, std::nullopt}},
        {"https://SHOP.example/", DialPlan{"shop.example", 443, {ip("93.184.216.34")}, std::nullopt}},
        {"ws://shop.example:8080/socket", DialPlan{"shop.example", 8080, {ip("93.184.216.34")}, std::nullopt}},
        {"wss://shop.example/socket", DialPlan{"shop.example", 443, {ip("93.184.216.34")}, std::nullopt}},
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

    // An Ask policy has nobody to ask at this point, so the plan is refused and not left pending.
    const BrowserPolicy ask(PolicyAction::Ask, {}, {});
    EXPECT_EQ(plan_dial(ask, {}, guard, "http://shop.example/"), std::unexpected("origin requires approval (Ask policy)"));
}

TEST(PlanDial, HostRulesMapNamesThatThePolicyStillJudges) {
    const BrowserPolicy policy(PolicyAction::Deny, {"*.test"}, {});
    const qorva_egress::AddressGuard guard{[](const std::string& host) -> std::vector<IpAddress> {
        if (host == "real.test") return {ip("93.184.216.34")};
        return {};
    }, {}};
    // The rules overlap on purpose: gone.test and real.test also match *.test, and the last rule
    // matches every name. The narrow rules stand before the wide ones.
    auto rules = parse_host_rules("EXCLUDE real.test, MAP gone.test ~NOTFOUND, MAP *.test 127.0.0.1, MAP * 127.0.0.1");
    ASSERT_TRUE(rules.has_value());
    struct Case {
        std::string url;
        std::expected<DialPlan, std::string> plan;
    };
    // A rule's loopback address is accepted where a looked-up one would be refused. The rule gives
    // no port, so shop.test keeps its 81. The name is still judged: a.localhost is refused as a
    // loopback name although the last rule maps it, while localhost.test passes because only the
    // ending of the name counts.
    const std::vector<Case> cases = {
        {"http://shop.test:81/", DialPlan{"shop.test", 81, {ip("127.0.0.1")}, std::nullopt}},
        {"http://real.test/", DialPlan{"real.test", 80, {ip("93.184.216.34")}, std::nullopt}},
        {"http://gone.test/", std::unexpected("gone.test does not resolve (host rule)")},
        // Mapped by the last rule, but the name is not an allowed origin.
        {"http://other.org/", std::unexpected("origin other.org not in allow list [\"*.test\"]")},
        {"http://localhost.test/", DialPlan{"localhost.test", 80, {ip("127.0.0.1")}, std::nullopt}},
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
        // Returned as if it were the answer, so the caller's comparison fails and shows this text.
        return "connect failed";
    }
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    // Reads until the peer closes or an error ends the connection. There is no time limit, so a
    // request passed in must be one after which the proxy or the site closes.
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
        // Echoes the target and whether Proxy-Connection arrived, so a test can read from the
        // answer what the proxy passed on.
        site.set_handler([](const tk::Request& request) {
            return tk::Response::text(200, "page " + request.target + " proxy-header=" +
                                               (request.header("Proxy-Connection") ? "yes" : "no"),
                                           "text/plain");
        });
        // The rule's port replaces the one in the URL: shop.test on 80 and a CONNECT to port 443
        // both end at this plain HTTP server.
        auto rules = parse_host_rules("MAP *.test 127.0.0.1:" + std::to_string(site.port()));
        ASSERT_TRUE(rules.has_value());
        // The callback admits each connection, since this test process is not a descendant of the
        // proxy's and would otherwise be turned away. The last two settings, the vet and the
        // interception authority, stay empty.
        EgressProxySettings settings{BrowserPolicy(PolicyAction::Deny, {"*.test"}, {}), *rules, {},
                                     [](int) { return true; }, {}, {}};
        auto started = EgressProxy::start(std::move(settings));
        ASSERT_TRUE(started.has_value()) << started.error();
        proxy = std::move(*started);
    }

    tk::LoopbackServer site;
    /// Must never see a connection.
    tk::LoopbackServer other;
    // Declared after the servers, so it is destroyed first and the site outlives the proxy that
    // dials it.
    std::unique_ptr<EgressProxy> proxy;
};

TEST_F(ProxyOnLoopback, ForwardsAllowedRequestsToThePinnedAddress) {
    // The proxy has to turn the absolute URL into the path /hello?x=1 and drop the
    // Proxy-Connection header. It also answers with Connection: close despite the keep-alive asked
    // for, which is what lets exchange return.
    const std::string plain = exchange(proxy->port(), "GET http://shop.test/hello?x=1 HTTP/1.1\r\nHost: shop.test\r\n"
                                                      "Proxy-Connection: keep-alive\r\n\r\n");
    EXPECT_THAT(plain, HasSubstr("HTTP/1.1 200"));
    EXPECT_THAT(plain, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(plain, HasSubstr("page /hello?x=1 proxy-header=no"));

    // Through a tunnel, the bytes are the client's own.
    const std::string tunnelled = exchange(proxy->port(), "CONNECT shop.test:443 HTTP/1.1\r\nHost: shop.test:443\r\n\r\n"
                                                          "GET /inside HTTP/1.1\r\nHost: shop.test\r\nConnection: close\r\n\r\n");
    // The inner request was sent in one piece with the CONNECT, so the proxy may have read it
    // along with the header and must still forward it. The site's answer follows the 200 line
    // directly, with nothing in between.
    EXPECT_THAT(tunnelled, HasSubstr("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.1 200"));
    EXPECT_THAT(tunnelled, HasSubstr("page /inside"));
    EXPECT_EQ(site.request_count(), 2u);
    EXPECT_TRUE(proxy->refusals().empty());
}

TEST_F(ProxyOnLoopback, RefusedTargetsAreNeverDialled) {
    // This server really listens, so a dial by mistake would succeed and be counted instead of
    // failing unnoticed.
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
    // Counts connections and not requests, so even a dial that was dropped before sending anything
    // would show.
    EXPECT_EQ(other.connection_count(), 0u);
    const auto refusals = proxy->refusals();
    ASSERT_EQ(refusals.size(), requests.size());
    // Each exchange ends before the next starts, so the refusals line up with the requests. A
    // plain request is recorded by its whole URL, a tunnel by host and port, since a CONNECT names
    // nothing more.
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
    // Binds with port 0, so the system picks a free port, and reads it back with getsockname. The
    // thread starts last, when the socket is already listening; a client can connect from then on
    // even if accept has not been reached.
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
            // A single read of at most 256 bytes is kept, so what a test sends has to be short and
            // come in one piece.
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n > 0) m_received.assign(buffer, static_cast<std::size_t>(n));
            ::close(client);
        });
    }
    // The shutdown wakes a thread still blocked in accept when no connection ever came. Only after
    // the join is the descriptor closed, so the thread cannot use a number that has been given out
    // again.
    ~RawListener() {
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        ::close(m_fd);
    }
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    /// What the connection brought; waits for it to end.
    std::string received() {
        // The join puts the thread's write to m_received before the read below. A second call
        // finds the thread already joined and returns the same bytes; if nobody ever connects,
        // this waits on.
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
    // Returns a reason to refuse and nothing to allow. The lock is needed because the proxy calls
    // this while serving its connections, outside the test's own thread. Each target is noted
    // before it is judged, so refused ones are in the list too.
    const auto vet = [&](const ProxyTarget& target) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        asked.push_back(target);
        if (target.url.find("key=") != std::string::npos) return "leak";
        if (target.encrypted && target.url.find("sealed.test") == std::string::npos) return "not opened by a request";
        return std::nullopt;
    };
    // sealed.test also matches *.test, so its own rule has to stand first to lead to the raw
    // listener.
    auto rules = parse_host_rules("MAP sealed.test 127.0.0.1:" + std::to_string(sealed_site.port()) +
                                  ", MAP *.test 127.0.0.1:" + std::to_string(site.port()));
    ASSERT_TRUE(rules.has_value());
    auto proxy = EgressProxy::start({BrowserPolicy(PolicyAction::Deny, {"*.test"}, {}), *rules, {}, [](int) { return true; }, vet, {}});
    ASSERT_TRUE(proxy.has_value()) << proxy.error();
    const auto through = [&](const std::string& request) { return exchange((*proxy)->port(), request); };

    EXPECT_THAT(through("GET http://shop.test/ok HTTP/1.1\r\nHost: shop.test\r\n\r\n"), HasSubstr("page /ok"));
    EXPECT_THAT(through("GET http://shop.test/c?key=sk HTTP/1.1\r\nHost: shop.test\r\n\r\n"),
                HasSubstr("HTTP/1.1 403 Forbidden"));
    const std::string handshake = "GET /socket?key=sk HTTP/1.1\r\nHost: shop.test\r\nUpgrade: websocket\r\n"
                                  "Connection: Upgrade\r\n\r\n";
    // The handshake can be judged only once its bytes are there, and the client sends them after
    // the tunnel is confirmed. Hence two status lines: 200 for the CONNECT, then 403 inside the
    // tunnel in place of the site's answer.
    EXPECT_THAT(through("CONNECT shop.test:80 HTTP/1.1\r\n\r\n" + handshake),
                ::testing::StartsWith("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.1 403 Forbidden\r\n"));
    // The start of a TLS record. The length 10 is given explicitly because the fourth byte is
    // zero; without it the string would end after three bytes.
    const std::string hello = std::string("\x16\x03\x01\x00\x05hello", 10);
    // Compared in full: a refused encrypted tunnel is closed without a 403, as a client in the
    // middle of a TLS handshake could not read plain text.
    EXPECT_EQ(through("CONNECT other.test:443 HTTP/1.1\r\n\r\n" + hello),
              "HTTP/1.1 200 Connection Established\r\n\r\n");
    // Only /ok reached the site. The count of connections shows that the refused targets were not
    // even dialled.
    EXPECT_EQ(site.request_count(), 1u);
    EXPECT_EQ(site.connection_count(), 1u);

    // An encrypted tunnel the vet lets through carries the client's bytes as they are.
    EXPECT_EQ(through("CONNECT sealed.test:443 HTTP/1.1\r\n\r\n" + hello), "HTTP/1.1 200 Connection Established\r\n\r\n");
    EXPECT_EQ(sealed_site.received(), hello);

    {
        std::lock_guard lock(mutex);
        // The URL depends on how the target came: a plain request keeps its own, a handshake in a
        // tunnel takes the port from the CONNECT, and an encrypted tunnel has only host and port,
        // shown as an https URL with the path /. The last field says whether the content was
        // unreadable.
        EXPECT_EQ(asked, (std::vector<ProxyTarget>{{"GET", "http://shop.test/ok", false},
                                                   {"GET", "http://shop.test/c?key=sk", false},
                                                   {"GET", "http://shop.test:80/socket?key=sk", false},
                                                   {"CONNECT", "https://other.test:443/", true},
                                                   {"CONNECT", "https://sealed.test:443/", true}}));
    }
    // The handshake was put to the vet as http but is recorded as ws. The last field is true here
    // because the vet refused, not the policy or the address guard.
    EXPECT_EQ((*proxy)->refusals(), (std::vector<ProxyRefusal>{{"http://shop.test/c?key=sk", "leak", true},
                                                               {"ws://shop.test:80/socket?key=sk", "leak", true},
                                                               {"other.test:443", "not opened by a request", true}}));
}

/// A client of the proxy that opens a CONNECT tunnel and speaks TLS inside it, trusting only the
/// given CA (PEM) and checking the host's name, as the browser does.
class TunnelClient {
public:
    // Any early return leaves m_open false and the TLS pointers null, so a test must check open()
    // before it sends or receives.
    TunnelClient(std::uint16_t proxy_port, const std::string& host, const std::string& ca_pem,
                 const std::vector<std::string>& alpn = {"h2", "http/1.1"}) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(proxy_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Reads give up after 30 seconds, so a proxy that stalls fails the test and does not hang
        // it.
        timeval limit{30, 0};
        (void)::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        const std::string connect = "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n";
        (void)::send(m_fd, connect.data(), connect.size(), MSG_NOSIGNAL);
        const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
        std::string answer(established.size(), '\0');
        // Waits for exactly as many bytes as the expected answer has. Reading more could swallow
        // TLS bytes that OpenSSL must see.
        if (::recv(m_fd, answer.data(), answer.size(), MSG_WAITALL) != static_cast<ssize_t>(answer.size()) ||
            answer != established) {
            return;
        }
        m_context = SSL_CTX_new(TLS_client_method());
        BIO* pem = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
        X509* ca = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
        BIO_free(pem);
        // The store holds this one certificate, so a leaf from any other issuer fails the
        // handshake. The store takes its own reference, which is why ours is freed next.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(m_context), ca);
        X509_free(ca);
        SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, nullptr);
        std::string protocols;
        // ALPN wants each name behind one byte with its length: "h2" becomes the byte 2 and the
        // two letters, "http/1.1" the byte 8 and its eight characters. The order is the client's
        // preference.
        for (const auto& name : alpn) protocols += static_cast<char>(name.size()) + name;
        SSL_CTX_set_alpn_protos(m_context, reinterpret_cast<const unsigned char*>(protocols.data()),
                                static_cast<unsigned>(protocols.size()));
        m_ssl = SSL_new(m_context);
        SSL_set_fd(m_ssl, m_fd);
        // This sends the name to the proxy, which needs it to choose a leaf; the next call makes
        // OpenSSL check the name in the certificate received. Neither does the other's work.
        SSL_set_tlsext_host_name(m_ssl, host.c_str());
        SSL_set1_host(m_ssl, host.c_str());
        m_open = SSL_connect(m_ssl) == 1;
    }
    // Also runs after an early return, and both free functions accept null. SSL_set_fd does not
    // hand over the socket, so it is closed separately and last.
    ~TunnelClient() {
        SSL_free(m_ssl);
        SSL_CTX_free(m_context);
        ::close(m_fd);
    }
    /// Whether the TLS handshake with the proxy succeeded, the host's name and chain verified.
    [[nodiscard]] bool open() const { return m_open; }
    [[nodiscard]] std::string protocol() const {
        const unsigned char* name = nullptr;
        unsigned length = 0;
        SSL_get0_alpn_selected(m_ssl, &name, &length);
        return std::string(reinterpret_cast<const char*>(name), length);
    }
    void send(const std::string& data) { (void)SSL_write(m_ssl, data.data(), static_cast<int>(data.size())); }
    /// What comes until `done(answer)` holds or the proxy closes.
    std::string receive(const std::function<bool(const std::string&)>& done) {
        std::string answer;
        char buffer[4096];
        // The condition is tried before the first read, so it must be false for an empty string,
        // or nothing is read at all.
        while (!done(answer)) {
            const int n = SSL_read(m_ssl, buffer, sizeof buffer);
            // A clean close, an error and the time limit all end up here, so m_closed means that
            // nothing more could be read, not that the peer ended in good order.
            if (n <= 0) {
                m_closed = true;
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        return answer;
    }
    /// One whole answer with a Content-Length body.
    std::string receive_answer() {
        return receive([](const std::string& data) {
            const auto end = data.find("\r\n\r\n");
            const auto field = data.find("Content-Length: ");
            // Not done until the header is complete and holds the length; a match behind the blank
            // line belongs to the body and does not count.
            if (end == std::string::npos || field == std::string::npos || field > end) return false;
            // The 4 is the blank line's "\r\n\r\n" and the 16 the length of "Content-Length: ".
            // With the header ending at offset 80 and a length of 5, the answer is whole at 89
            // bytes.
            return data.size() >= end + 4 + std::stoul(data.substr(field + 16));
        });
    }
    std::string receive_all() { return receive([](const std::string&) { return false; }); }
    [[nodiscard]] bool closed() const { return m_closed; }

private:
    int m_fd = -1;
    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
    bool m_open = false;
    bool m_closed = false;
};

// With an interception authority the proxy opens an encrypted tunnel: the browser's side is
// answered with a leaf the authority signs for the host (and only in HTTP/1.1), each request
// inside is put to the vet by its whole URL, a refused one is answered 403 and ends the
// connection before anything reaches the host, and the host's end is verified against the
// system's trust and the host's name.
TEST(ProxyVet, OpensEncryptedTunnelsAndJudgesEachRequestInside) {
    const auto& certs = tk::test_certificates();
    tk::TempDir no_certs;
    // Replaces the system's trust for this test: the CA file holds the test CA, and the empty
    // directory keeps installed certificates from being added. It must be in place before the
    // proxy verifies a host.
    tk::EnvScope trust{{"SSL_CERT_FILE", certs.ca_file.string()}, {"SSL_CERT_DIR", no_certs.path().string()}};
    tk::LoopbackServer site([](const tk::Request& request) {
        return tk::Response::text(200, "page " + request.target + " via " + request.header("Host").value_or("?"), "text/plain");
    });
    // Both fronts end TLS and pass on to the same plain site. They differ in the certificate: the
    // second one does not name the host that the rules below send to it.
    tk::LoopbackTlsFront front(site.port(), certs.cert_file, certs.key_file);
    tk::LoopbackTlsFront mismatched(site.port(), certs.wrong_host_cert_file, certs.wrong_host_key_file);
    auto authority = InterceptionAuthority::create();
    ASSERT_TRUE(authority.has_value()) << authority.error();
    std::mutex mutex;
    std::vector<ProxyTarget> asked;
    const auto vet = [&](const ProxyTarget& target) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        asked.push_back(target);
        if (target.url.find("key=") != std::string::npos) return "leak";
        return std::nullopt;
    };
    auto rules = parse_host_rules(fmt::format("MAP tls.test 127.0.0.1:{}, MAP mismatch.test 127.0.0.1:{}", front.port(),
                                              mismatched.port()));
    ASSERT_TRUE(rules.has_value());
    auto proxy = EgressProxy::start(
        {BrowserPolicy(PolicyAction::Deny, {"*.test"}, {}), *rules, {}, [](int) { return true; }, vet, *authority});
    ASSERT_TRUE(proxy.has_value()) << proxy.error();
    const std::string& ca = (*authority)->certificate_pem();

    {
        // A kept-alive connection: each request is judged on its own, the second one refused.
        TunnelClient client((*proxy)->port(), "tls.test", ca);
        ASSERT_TRUE(client.open());
        // The client offers h2 first, but the proxy reads the requests inside and picks the one
        // protocol it handles.
        EXPECT_EQ(client.protocol(), "http/1.1");
        client.send("POST /one HTTP/1.1\r\nHost: tls.test\r\nContent-Length: 5\r\n\r\nhello");
        const std::string first = client.receive_answer();
        EXPECT_THAT(first, ::testing::StartsWith("HTTP/1.1 200"));
        EXPECT_THAT(first, HasSubstr("Connection: keep-alive\r\n"));
        EXPECT_THAT(first, HasSubstr("page /one via tls.test"));
        // The first body was bounded by its length, this one by chunks: "abc" and then the zero
        // chunk. The proxy must find the exact end in both forms, or leftover bytes would be read
        // as the next request.
        client.send("GET /two?q=1 HTTP/1.1\r\nHost: tls.test\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
        EXPECT_THAT(client.receive_answer(), HasSubstr("page /two?q=1 via tls.test"));
        // A client that waits to be told to send its body is told so by the proxy.
        client.send("PUT /three HTTP/1.1\r\nHost: tls.test\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
        // Compared in full, so this is the interim answer alone. The site's answer can come only
        // after the two body bytes are sent.
        EXPECT_EQ(client.receive([](const std::string& data) { return data.ends_with("\r\n\r\n"); }),
                  "HTTP/1.1 100 Continue\r\n\r\n");
        client.send("ok");
        EXPECT_THAT(client.receive_answer(), HasSubstr("page /three via tls.test"));
        client.send("GET /c?key=sk HTTP/1.1\r\nHost: tls.test\r\n\r\n");
        const std::string refused = client.receive_all();
        EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
        EXPECT_THAT(refused, HasSubstr("refused by the egress guard: leak"));
        EXPECT_TRUE(client.closed());
    }
    // One, two and three arrived; the fourth request was refused although it came on a connection
    // that had already been allowed three times.
    EXPECT_EQ(site.request_count(), 3u);
    const auto handshakes = front.handshakes();

    {
        // A WebSocket handshake whose query holds a key: refused, and the host never sees it.
        TunnelClient client((*proxy)->port(), "tls.test", ca);
        ASSERT_TRUE(client.open());
        client.send("GET /socket?key=sk HTTP/1.1\r\nHost: tls.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        EXPECT_THAT(client.receive_all(), ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    }
    // Not even a TLS handshake took place with the host, so the refusal came before the proxy
    // connected to it.
    EXPECT_EQ(front.handshakes(), handshakes);

    // Each of these gets a new connection, since the proxy ends it after the error. They are
    // malformed for this tunnel, so the answer is 400 and not 403, and they appear neither among
    // the vet's targets nor among the refusals below.
    for (const auto& bad : std::vector<std::string>{
             // Another host than the tunnel was opened to and judged for.
             "GET /x HTTP/1.1\r\nHost: other.test\r\n\r\n",
             // Two lengths: the end of the body, and so the next request, would be ambiguous.
             "POST /x HTTP/1.1\r\nHost: tls.test\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
             "GET https://tls.test/x HTTP/1.1\r\nHost: tls.test\r\n\r\n",
             "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"}) {
        TunnelClient client((*proxy)->port(), "tls.test", ca);
        ASSERT_TRUE(client.open());
        client.send(bad);
        EXPECT_THAT(client.receive_all(), ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n")) << bad;
    }
    {
        // A browser that would speak only HTTP/2 inside gets no tunnel.
        TunnelClient client((*proxy)->port(), "tls.test", ca, {"h2"});
        EXPECT_FALSE(client.open());
    }
    {
        // The host's certificate does not name it: the browser's side is told why.
        TunnelClient client((*proxy)->port(), "mismatch.test", ca);
        // The client's handshake succeeds because its leaf comes from the authority. The host's
        // own certificate fails on the proxy's side, and the request's answer is the place to say
        // so.
        ASSERT_TRUE(client.open());
        client.send("GET / HTTP/1.1\r\nHost: mismatch.test\r\n\r\n");
        const std::string answer = client.receive_all();
        EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
        EXPECT_THAT(answer, HasSubstr("the certificate of mismatch.test:443 is not trusted: hostname mismatch"));
    }
    EXPECT_EQ(site.request_count(), 3u);
    // The proxy had to connect once to see the certificate, but the request count above did not
    // move: nothing was sent over that connection.
    EXPECT_EQ(mismatched.connections(), 1u);
    {
        std::lock_guard lock(mutex);
        // Requests from an opened tunnel are put to the vet as unencrypted, with path and query
        // and without the default port. The mismatch request is here too: the vet let it through,
        // and the certificate check refused it afterwards.
        EXPECT_EQ(asked, (std::vector<ProxyTarget>{{"POST", "https://tls.test/one", false},
                                                   {"GET", "https://tls.test/two?q=1", false},
                                                   {"PUT", "https://tls.test/three", false},
                                                   {"GET", "https://tls.test/c?key=sk", false},
                                                   {"GET", "https://tls.test/socket?key=sk", false},
                                                   {"GET", "https://mismatch.test/", false}}));
    }
    // The last two fields tell the causes apart: the first is set when the vet refused, the second
    // when the host's certificate could not be verified.
    EXPECT_EQ((*proxy)->refusals(),
              (std::vector<ProxyRefusal>{{"https://tls.test/c?key=sk", "leak", true, false},
                                         {"wss://tls.test/socket?key=sk", "leak", true, false},
                                         {"https://mismatch.test/",
                                          "the certificate of mismatch.test:443 is not trusted: hostname mismatch", false, true}}));
}

// A host whose chain the system does not trust is not reached with the browser's request.
TEST(ProxyVet, AHostTheSystemDoesNotTrustIsRefusedWithTheReason) {
    const auto& certs = tk::test_certificates();
    tk::TempDir no_certs;
    // The host presents the same certificate as in the test above, but the only CA accepted here
    // is a different one, so the chain leads to no known issuer.
    tk::EnvScope trust{{"SSL_CERT_FILE", certs.other_ca_file.string()}, {"SSL_CERT_DIR", no_certs.path().string()}};
    tk::LoopbackServer site;
    tk::LoopbackTlsFront front(site.port(), certs.cert_file, certs.key_file);
    auto authority = InterceptionAuthority::create();
    ASSERT_TRUE(authority.has_value()) << authority.error();
    auto rules = parse_host_rules(fmt::format("MAP tls.test 127.0.0.1:{}", front.port()));
    ASSERT_TRUE(rules.has_value());
    auto proxy = EgressProxy::start({BrowserPolicy(PolicyAction::Deny, {"*.test"}, {}), *rules, {}, [](int) { return true; },
                                     [](const ProxyTarget&) { return std::nullopt; }, *authority});
    ASSERT_TRUE(proxy.has_value()) << proxy.error();
    TunnelClient client((*proxy)->port(), "tls.test", (*authority)->certificate_pem());
    // The browser's side opens all the same, as it checks only the authority's leaf. The failure
    // has to come back as an HTTP answer.
    ASSERT_TRUE(client.open());
    client.send("GET /secret HTTP/1.1\r\nHost: tls.test\r\n\r\n");
    const std::string answer = client.receive_all();
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
    EXPECT_THAT(answer, HasSubstr("the certificate of tls.test:443 is not trusted: unable to get local issuer certificate"));
    // The path /secret never got to the site: verification comes before the request is written to
    // the host.
    EXPECT_EQ(site.request_count(), 0u);
    ASSERT_EQ((*proxy)->refusals().size(), 1u);
    EXPECT_TRUE((*proxy)->refusals()[0].unverified);
}

// What the proxy would refuse it says before anything is requested, also where the origin
// policy allows everything: the unspecified address, an IPv4-compatible loopback address and
// loopback's name in capitals with a trailing dot.
// A host label can carry data to whoever answers for the name: the proxy judges a target by
// name, puts it to the vet (the egress guard, the user's question) and only then looks it up.
TEST(ProxyVet, NothingIsLookedUpBeforeTheVetLetsTheRequestThrough) {
    tk::LoopbackServer site([](const tk::Request&) { return tk::Response::text(200, "page", "text/plain"); });
    std::mutex mutex;
    std::vector<std::string> lookups;
    // The resolver writes to the same list as the vet below, so the list shows which came first.
    // The guard's own leave for loopback does not extend to a name that resolves there, as the
    // second request shows.
    const auto guard = qorva_egress::AddressGuard::allowing_loopback([&](const std::string& host) {
        std::lock_guard lock(mutex);
        lookups.push_back(host);
        return std::vector<IpAddress>{ip("127.0.0.1")};
    });
    const auto vet = [&](const ProxyTarget& target) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        lookups.push_back("vet " + target.url);
        if (target.url.find("s3cr3t") != std::string::npos) return "declined";
        return std::nullopt;
    };
    auto proxy = EgressProxy::start({BrowserPolicy(PolicyAction::Allow, {}, {}), {}, guard, [](int) { return true; }, vet, {}});
    ASSERT_TRUE(proxy.has_value()) << proxy.error();
    const std::string port = std::to_string(site.port());
    EXPECT_THAT(exchange((*proxy)->port(), "GET http://s3cr3t.evil.test:" + port + "/ HTTP/1.1\r\nHost: s3cr3t.evil.test\r\n\r\n"),
                HasSubstr("HTTP/1.1 403 Forbidden"));
    // Let through, the name is looked up, and its loopback answer is refused then.
    EXPECT_THAT(exchange((*proxy)->port(), "GET http://fine.test:" + port + "/ HTTP/1.1\r\nHost: fine.test\r\n\r\n"),
                HasSubstr("fine.test resolves to 127.0.0.1: loopback IP blocked"));
    EXPECT_EQ(site.connection_count(), 0u);
    // Asking in advance must neither look the name up nor bother the vet. The vet would have
    // declined this name, yet no refusal is reported and no entry is added to the list.
    EXPECT_EQ((*proxy)->refusal_for("http://other.s3cr3t.test/"), std::nullopt);
    std::lock_guard lock(mutex);
    // Three entries for two requests: the declined name was put to the vet and never looked up,
    // while fine.test was looked up only after the vet had passed it.
    EXPECT_EQ(lookups, (std::vector<std::string>{"vet http://s3cr3t.evil.test:" + port + "/",
                                                 "vet http://fine.test:" + port + "/", "fine.test"}));
}

TEST(ProxyRefusalFor, AddressesTheGuardRefusesWhateverThePolicyAllows) {
    tk::LoopbackServer site;
    auto rules = parse_host_rules("MAP *.test 127.0.0.1:" + std::to_string(site.port()));
    ASSERT_TRUE(rules.has_value());
    auto proxy = EgressProxy::start({BrowserPolicy(PolicyAction::Allow, {}, {}), *rules, {}, [](int) { return true; }, {}, {}});
    ASSERT_TRUE(proxy.has_value()) << proxy.error();
    const std::string port = std::to_string(site.port());
    for (const std::string& url : {"http://[::]:" + port + "/", "http://[::127.0.0.1]:" + port + "/",
                                   "http://LOCALHOST.:" + port + "/"}) {
        const auto refused = (*proxy)->refusal_for(url);
        ASSERT_TRUE(refused.has_value()) << url;
        // Compared with plan_dial and not with a fixed text, so the early answer must have the
        // same words a real request would be refused with.
        EXPECT_EQ(*refused, plan_dial(BrowserPolicy(PolicyAction::Allow, {}, {}), *rules, {}, url).error()) << url;
    }
    // A name the rule maps has nothing against it. The question alone opens no connection, as the
    // count after it shows.
    EXPECT_EQ((*proxy)->refusal_for("http://shop.test/"), std::nullopt);
    EXPECT_EQ(site.connection_count(), 0u);
}

// A load the proxy refused when it looked the name up (to loopback, or to a public and a loopback
// address) is found again by the page's host, whether it came as a plain request or a tunnel; a
// refusal before the load began, one of another host and a refusal of the vet are not the load's.
TEST(ProxyRefusedSince, TheLoadsOwnRefusalsAtResolution) {
    tk::LoopbackServer site;
    // loop.example has only a loopback address; mixed.example has a public one in front of it,
    // which must not hide the bad one.
    const qorva_egress::AddressGuard guard{[](const std::string& host) -> std::vector<IpAddress> {
                                               if (host == "loop.example") return {ip("127.0.0.1")};
                                               if (host == "mixed.example")
                                                   return {ip("93.184.216.34"), ip("127.0.0.1")};
                                               return {};
                                           },
                                           {}};
    const auto vet = [](const ProxyTarget& target) -> std::optional<std::string> {
        if (target.url.find("vetoed") != std::string::npos) return "declined";
        return std::nullopt;
    };
    auto proxy = EgressProxy::start(
        {BrowserPolicy(PolicyAction::Allow, {}, {}), {}, guard, [](int) { return true; }, vet, {}});
    ASSERT_TRUE(proxy.has_value()) << proxy.error();
    const std::string port = std::to_string(site.port());
    (void)exchange((*proxy)->port(), "GET http://loop.example:" + port +
                                         "/old HTTP/1.1\r\nHost: loop.example\r\n\r\n");
    // A mark in the running count, taken after the /old refusal. Only refusals after it belong to
    // the load that follows, so the same host is not found on the next line.
    const std::uint64_t before = (*proxy)->refusal_count();
    EXPECT_EQ((*proxy)->refused_since(before, "http://loop.example:" + port + "/"), std::nullopt);

    (void)exchange((*proxy)->port(),
                   "GET http://loop.example:" + port + "/ HTTP/1.1\r\nHost: loop.example\r\n\r\n");
    // A tunnel is judged once its first bytes (a TLS record here) have come.
    (void)exchange((*proxy)->port(),
                   "CONNECT mixed.example:443 HTTP/1.1\r\nHost: mixed.example:443\r\n\r\n" +
                       std::string("\x16\x03\x01", 3));
    (void)exchange((*proxy)->port(),
                   "GET http://vetoed.example/ HTTP/1.1\r\nHost: vetoed.example\r\n\r\n");
    // The match is by host, whatever the case of its letters, and the path may differ: the refused
    // request was for / and the question is about /page.
    EXPECT_EQ((*proxy)->refused_since(before, "http://LOOP.example:" + port + "/page"),
              "loop.example resolves to 127.0.0.1: loopback IP blocked: 127.0.0.1");
    // The tunnel was opened with a CONNECT, which gives only host and port, and must still be
    // found by the page's https URL.
    EXPECT_EQ((*proxy)->refused_since(before, "https://mixed.example/"),
              "mixed.example resolves to 127.0.0.1: loopback IP blocked: 127.0.0.1");
    // This one was refused after the mark, but by the vet before any lookup, so it is not a
    // refusal at resolution.
    EXPECT_EQ((*proxy)->refused_since(before, "http://vetoed.example/"), std::nullopt);
    EXPECT_EQ((*proxy)->refused_since(before, "http://other.example/"), std::nullopt);
    // With the mark moved to the present count, the refusals found above are all older and no
    // longer reported.
    EXPECT_EQ(
        (*proxy)->refused_since((*proxy)->refusal_count(), "http://loop.example:" + port + "/"),
        std::nullopt);
    EXPECT_EQ(site.connection_count(), 0u);
}

// Only processes below the proxy's own may use it: this test process is refused, a child of it
// is served.
TEST(ProxyAdmission, OnlyDescendantsAreServed) {
    tk::LoopbackServer site([](const tk::Request&) { return tk::Response::text(200, "from the site", "text/plain"); });
    auto rules = parse_host_rules("MAP *.test 127.0.0.1:" + std::to_string(site.port()));
    ASSERT_TRUE(rules.has_value());
    // The admission callback is left empty here, unlike in the other tests, so the proxy's own
    // check of the connecting process applies.
    auto proxy = EgressProxy::start({BrowserPolicy(PolicyAction::Deny, {"*.test"}, {}), *rules, {}, {}, {}, {}});
    ASSERT_TRUE(proxy.has_value()) << proxy.error();
    const std::string request = "GET http://shop.test/ HTTP/1.1\r\nHost: shop.test\r\n\r\n";
    // The target is allowed by the policy and mapped to the site, so the 403 can come only from
    // who is asking.
    EXPECT_THAT(exchange((*proxy)->port(), request), HasSubstr("403 Forbidden\r\n"));
    EXPECT_EQ(site.request_count(), 0u);

    // Bash opens the connection itself through /dev/tcp as descriptor 3, so the socket belongs to
    // a child of this process. The doubled backslashes leave the escapes for printf to turn into
    // line ends, and cat reads until the proxy closes.
    const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string((*proxy)->port()) +
                               " && printf 'GET http://shop.test/ HTTP/1.1\\r\\nHost: shop.test\\r\\n\\r\\n' >&3 && cat <&3";
    // Bash is named outright because /dev/tcp is its own feature and a plain sh may lack it.
    auto child = qorva_runtime::run(qorva_runtime::ProcessBuilder("/bin/bash").args({"-c", script}).stdout_capture(),
                                    qorva_runtime::CancelToken::never());
    ASSERT_TRUE(child.has_value()) << child.error().display();
    EXPECT_THAT(child->out.bytes, HasSubstr("from the site"));
    // The one request is the child's; the same request from this process added nothing.
    EXPECT_EQ(site.request_count(), 1u);
}

} // namespace
