#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qorva_base/log.hpp>
#include <mutex>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/descriptors.hpp>
#include <qorva_testkit/http_server.hpp>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qorva_egress {
namespace {
namespace client_test {

using namespace std::chrono_literals;
using qorva_runtime::CancelToken;
namespace tk = qorva_testkit;

// The tests speak to 127.0.0.1 only: a proxy from the environment must not get in the way.
// (Cleared before any test starts a thread that could read the environment.)
const bool proxies_cleared = [] {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(name);
    }
    return true;
}();

/// Records every hop it is asked about; refuses URLs containing `refuse_marker`.
class RecordingPolicy : public EgressPolicy {
public:
    explicit RecordingPolicy(std::string refuse_marker = {}) : m_refuse(std::move(refuse_marker)) {}

    PolicyDecision check(const Request& request, const CancelToken&) override {
        const std::lock_guard lock(m_mutex);
        m_hops.push_back(request.method + " " + request.url + " body=" + request.body);
        if (!m_refuse.empty() && request.url.find(m_refuse) != std::string::npos) {
            return PolicyDecision::deny("not this one");
        }
        return PolicyDecision::allow();
    }

    std::vector<std::string> hops() const {
        const std::lock_guard lock(m_mutex);
        return m_hops;
    }

private:
    std::string m_refuse;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_hops;
};

EgressClient build(EgressClientBuilder builder) {
    auto client = builder.build();
    EXPECT_TRUE(client.has_value());
    return *std::move(client);
}

/// The header fields of a recorded request whose names are in `names`, in arrival order.
std::vector<std::pair<std::string, std::string>> fields_named(const tk::Request& request,
                                                              std::vector<std::string> names) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : request.headers.fields()) {
        for (const auto& wanted : names) {
            if (header_name_equals(name, wanted)) out.emplace_back(name, value);
        }
    }
    return out;
}

/// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() { return tk::unused_loopback_port(); }

// ---- buffered requests ----

TEST(EgressClient, GetSendsHeadersInOrderAndReadsTheResponse) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::text(200, "hello")
                       .with_header("X-Reply", "one")
                       .with_header("X-Reply", "two"));
    const auto client = build(EgressClient::builder().default_header("X-Default", "d"));
    Request request;
    request.url = server.url() + "/v1/items?page=2";
    request.headers.append("X-Zeta", "1");
    request.headers.append("X-Alpha", "2");
    request.headers.append("X-Zeta", "3");
    request.headers.append("Authorization", "Bearer k", Sensitivity::Sensitive);
    request.headers.append("X-Empty", "");

    const auto response = client.send(request, CancelToken());
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello");
    EXPECT_EQ(response->url, server.url() + "/v1/items?page=2");
    EXPECT_EQ(response->headers.get_all("x-reply"), (std::vector<std::string_view>{"one", "two"}));

    ASSERT_EQ(server.request_count(), 1u);
    const auto recorded = server.requests()[0];
    EXPECT_EQ(recorded.method, "GET");
    EXPECT_EQ(recorded.target, "/v1/items?page=2");
    EXPECT_EQ(
        fields_named(recorded, {"X-Zeta", "X-Alpha", "Authorization", "X-Empty", "X-Default"}),
        (std::vector<std::pair<std::string, std::string>>{{"X-Zeta", "1"},
                                                          {"X-Alpha", "2"},
                                                          {"X-Zeta", "3"},
                                                          {"Authorization", "Bearer k"},
                                                          {"X-Empty", ""},
                                                          {"X-Default", "d"}}));
    EXPECT_FALSE(recorded.headers.contains("Expect"));
    EXPECT_FALSE(recorded.headers.contains("Content-Type"));
}

TEST(EgressClient, PostSendsTheBodyAndOnlyTheCallersContentType) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::json(201, R"({"id":1})"));
    server.enqueue(tk::Response::text(200, "ok"));
    const auto client = build(EgressClient::builder());

    const std::string big(3 * 1024 * 1024, 'x'); // large enough for libcurl's Expect: 100-continue
    auto first = client.request("POST", server.url() + "/json")
                     .header("Accept", "application/json")
                     .json(nlohmann::json{{"b", 2}, {"a", "é"}})
                     .send(CancelToken());
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->status, 201);
    EXPECT_EQ(first->body, R"({"id":1})");
    auto second = client.request("PUT", server.url() + "/raw").body(big).send(CancelToken());
    ASSERT_TRUE(second.has_value()) << second.error().display();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, R"({"a":"é","b":2})");
    EXPECT_EQ(fields_named(requests[0], {"Accept", "Content-Type"}),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Accept", "application/json"}, {"Content-Type", "application/json"}}));
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].body, big);
    EXPECT_FALSE(requests[1].headers.contains("Content-Type"));
    EXPECT_FALSE(requests[1].headers.contains("Expect"));
}

TEST(EgressClient, ErrorStatusIsASuccessfulSend) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::text(500, "boom"));
    const auto response = build(EgressClient::builder()).get(server.url()).send(CancelToken());
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->body, "boom");
    EXPECT_FALSE(response->is_success());
}

// A server that took the request and says nothing: the thread's notice names the host once,
// and the request goes on waiting for the answer that follows.
TEST(EgressClient, AWaitingNoticeNamesTheSilentHostAndTheWaitGoesOn) {
    tk::LoopbackServer server;
    auto gate = tk::make_gate();
    server.enqueue(tk::Response::text(200, "late").with_gate(gate));
    server.enqueue(tk::Response::text(200, "prompt"));
    std::vector<std::string> hosts;
    const auto client = build(EgressClient::builder());
    {
        WaitingNotice notice(1ms, [&](std::string_view host) {
            hosts.emplace_back(host);
            gate->open();
        });
        EXPECT_EQ(WaitingNotice::current(), &notice);
        const auto response = client.get(server.url()).send(CancelToken());
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->body, "late");
    }
    EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.1"}));
    EXPECT_EQ(WaitingNotice::current(), nullptr);
    // Without a notice nothing is said.
    const auto response = client.get(server.url()).send(CancelToken());
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(hosts.size(), 1u);
}

TEST(EgressClient, HeadAndNoContentHaveEmptyBodies) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::text(200, "").with_header("X-Size", "12"));
    server.enqueue(tk::Response::text(204, ""));
    const auto client = build(EgressClient::builder());
    const auto head = client.request("HEAD", server.url()).send(CancelToken());
    ASSERT_TRUE(head.has_value()) << head.error().display();
    EXPECT_EQ(head->header("X-Size"), "12");
    const auto none = client.request("DELETE", server.url() + "/x").send(CancelToken());
    ASSERT_TRUE(none.has_value()) << none.error().display();
    EXPECT_EQ(none->status, 204);
    EXPECT_EQ(none->body, "");
    EXPECT_EQ(server.requests()[1].method, "DELETE");
}

TEST(EgressClient, ConnectionsAreKeptAliveAcrossRequests) {
    tk::LoopbackServer server;
    for (int i = 0; i < 3; ++i)
        server.enqueue(tk::Response::text(200, "r" + std::to_string(i)));
    const auto client = build(EgressClient::builder());
    const auto copy = client; // copies share the pool
    ASSERT_TRUE(client.get(server.url() + "/1").send(CancelToken()).has_value());
    ASSERT_TRUE(copy.get(server.url() + "/2").send(CancelToken()).has_value());
    ASSERT_TRUE(client.get(server.url() + "/3").send(CancelToken()).has_value());
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST(EgressClient, IdlePooledConnectionsAreNotReusedPastTheIdleTime) {
    tk::LoopbackServer server;
    for (int i = 0; i < 3; ++i) server.enqueue(tk::Response::text(200, "r" + std::to_string(i)));
    const auto client = build(EgressClient::builder().pool_idle_timeout(1s));
    ASSERT_TRUE(client.get(server.url() + "/1").send(CancelToken()).has_value());
    ASSERT_TRUE(client.get(server.url() + "/2").send(CancelToken()).has_value());
    EXPECT_EQ(server.connection_count(), 1u); // within the idle time: reused
    std::this_thread::sleep_for(2100ms);
    ASSERT_TRUE(client.get(server.url() + "/3").send(CancelToken()).has_value());
    EXPECT_EQ(server.connection_count(), 2u); // idle too long: a new connection
}

TEST(EgressClient, ConcurrentRequestsFromManyThreads) {
    tk::LoopbackServer server([](const tk::Request& request) {
        return tk::Response::text(200, "echo " + request.target);
    });
    const auto client = build(EgressClient::builder());
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
                const auto response = client.get(server.url() + target).send(CancelToken());
                if (response && response->body == "echo " + target) ++good;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good.load(), 40);
}

TEST(EgressClient, UserInfoBecomesBasicAuthorization) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::text(200, "ok"));
    auto policy = std::make_shared<RecordingPolicy>();
    const auto client = build(EgressClient::builder().policy(policy));
    const std::string url = server.url();
    const std::string with_user =
        "http://al%20ice:s3cret@" + url.substr(std::string("http://").size());
    const auto builder = client.get(with_user + "/p");
    ASSERT_TRUE(builder.request().has_value());
    EXPECT_EQ(builder.request()->url, url + "/p");
    ASSERT_TRUE(builder.send(CancelToken()).has_value());
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Basic YWwgaWNlOnMzY3JldA==");
    EXPECT_EQ(policy->hops(), (std::vector<std::string>{"GET " + url + "/p body="}));
}

TEST(EgressClient, ResolvePinDialsTheGivenAddress) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::text(200, "pinned"));
    const auto client = build(EgressClient::builder().resolve_to_addrs(
        "api.example.invalid", {"127.0.0.1:9"})); // the port of a pinned address is ignored
    const std::string url = "http://api.example.invalid:" + std::to_string(server.port()) + "/x";
    const auto response = client.get(url).send(CancelToken());
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->body, "pinned");
    EXPECT_EQ(server.requests()[0].header("Host"),
              "api.example.invalid:" + std::to_string(server.port()));
}

TEST(EgressClient, UserAgentOfTheChatChannels) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::text(200, "ok"));
    const auto client =
        build(EgressClient::builder().default_header("User-Agent", "x").user_agent());
    ASSERT_TRUE(client.get(server.url()).send(CancelToken()).has_value());
    EXPECT_EQ(server.requests()[0].headers.get_all("User-Agent"),
              (std::vector<std::string>{"quorvel-core/0.10.0"}));
}

// ---- builder errors ----

TEST(EgressRequestBuilder, ErrorsSurfaceAtSendBeforeThePolicyIsAsked) {
    struct Case {
        const char* name;
        std::function<EgressRequestBuilder(const EgressClient&, const std::string&)> make;
        std::string display;
    };
    const std::vector<Case> cases = {
        {"newline in value",
         [](const EgressClient& c, const std::string& url) {
             return c.get(url).header("X-Ok", "1").header("X-Bad", "a\nb").header("X-Late", "2");
         },
         "builder error: invalid HTTP header value (`X-Bad`)"},
        {"bad name",
         [](const EgressClient& c, const std::string& url) {
             return c.get(url).header("X Bad", "1");
         },
         "builder error: invalid HTTP header name"},
        {"bearer with a control",
         [](const EgressClient& c, const std::string& url) {
             return c.get(url).bearer_auth("tok\x01");
         },
         "builder error: invalid HTTP header value (`Authorization`)"},
        {"no host", [](const EgressClient& c, const std::string&) { return c.get("http://"); },
         "builder error: invalid URL: No host part in the URL"},
        {"relative",
         [](const EgressClient& c, const std::string&) { return c.get("/just/a/path"); },
         "builder error: invalid URL: Bad scheme"},
    };
    tk::LoopbackServer server;
    auto policy = std::make_shared<RecordingPolicy>();
    const auto client = build(EgressClient::builder().policy(policy));
    for (const auto& c : cases) {
        const auto result = c.make(client, server.url()).send(CancelToken());
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().kind(), EgressError::Kind::InvalidRequest) << c.name;
        EXPECT_EQ(result.error().display(), c.display) << c.name;
    }
    EXPECT_TRUE(policy->hops().empty());
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST(EgressRequestBuilder, SchemeOtherThanHttpIsRefused) {
    const auto result = build(EgressClient::builder()).get("ftp://127.0.0.1/x").send(CancelToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "builder error: URL scheme is not allowed for url (ftp://127.0.0.1/x)");
}

TEST(EgressRequestBuilder, JsonKeepsAnExistingContentTypeAndReplacesTheBody) {
    const auto client = build(EgressClient::builder());
    const auto builder = client.request("POST", "http://127.0.0.1/x")
                             .header("content-type", "application/vnd.api+json")
                             .body("old")
                             .json(nlohmann::json{{"k", 1}});
    ASSERT_TRUE(builder.request().has_value());
    EXPECT_EQ(builder.request()->body, R"({"k":1})");
    EXPECT_EQ(builder.request()->headers, (Headers{{"content-type", "application/vnd.api+json"}}));
}

TEST(EgressRequestBuilder, HeadersReplacesOnlyTheNamesItHolds) {
    const auto client = build(EgressClient::builder());
    const auto builder = client.get("http://127.0.0.1/x")
                             .header("A", "1")
                             .header("B", "2")
                             .header("a", "3")
                             .headers(Headers{{"A", "x"}, {"C", "y"}, {"A", "z"}});
    ASSERT_TRUE(builder.request().has_value());
    EXPECT_EQ(builder.request()->headers,
              (Headers{{"B", "2"}, {"A", "x"}, {"C", "y"}, {"A", "z"}}));
}

// ---- policy ----

TEST(EgressPolicy, RefusalSendsNothing) {
    tk::LoopbackServer server;
    auto policy = std::make_shared<RecordingPolicy>("/secret");
    const auto client = build(EgressClient::builder().policy(policy));
    const auto result =
        client.request("POST", server.url() + "/secret").body("data").send(CancelToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EgressError::Kind::Denied);
    EXPECT_EQ(result.error().display(), "egress denied: not this one");
    EXPECT_EQ(result.error().text_without_url(), "not this one");
    EXPECT_EQ(server.connection_count(), 0u);
    EXPECT_EQ(policy->hops(),
              (std::vector<std::string>{"POST " + server.url() + "/secret body=data"}));
}

/// Installed once into the process-wide hook; passes everything unless a test sets `refuse`.
class SwitchablePolicy : public EgressPolicy {
public:
    PolicyDecision check(const Request& request, const CancelToken&) override {
        if (refuse.load()) return PolicyDecision::deny("hook refused " + request.method);
        return PolicyDecision::allow();
    }
    std::atomic<bool> refuse{false};
};

TEST(EgressHook, GatesClientsBuiltBeforeItWasFilled) {
    // The hook is filled once per process: a repeated run finds this test's own policy there.
    static const auto hook = std::make_shared<SwitchablePolicy>();
    tk::LoopbackServer server;
    server.enqueue(tk::Response::text(200, "before"));
    server.enqueue(tk::Response::text(200, "after"));
    const auto client = build(EgressClient::builder()); // DefaultEgressPolicy
    if (egress_hook() == nullptr) {
        ASSERT_TRUE(client.get(server.url()).send(CancelToken()).has_value());
        EXPECT_TRUE(install_egress_hook(hook));
    } else {
        ASSERT_EQ(egress_hook(), hook) << "only this test fills the hook";
        ASSERT_TRUE(client.get(server.url()).send(CancelToken()).has_value());
    }
    EXPECT_FALSE(install_egress_hook(std::make_shared<SwitchablePolicy>()));
    EXPECT_EQ(egress_hook(), hook);

    hook->refuse = true;
    const auto refused = client.get(server.url()).send(CancelToken());
    hook->refuse = false; // the rest of this process runs with a pass-through hook
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "egress denied: hook refused GET");
    const auto passed = client.get(server.url()).send(CancelToken());
    ASSERT_TRUE(passed.has_value());
    EXPECT_EQ(passed->body, "after");
    EXPECT_EQ(server.request_count(), 2u);
}

// ---- streaming ----

TEST(ResponseStream, ChunksArriveBeforeTheBodyEnds) {
    tk::LoopbackServer server;
    // Two chunks, then the server holds the connection silent: the body never ends, so the
    // chunks can only be seen if they are delivered as they come.
    server.enqueue(tk::Response::sse({{tk::sse_data("one")}, {tk::sse_data("two")}, {"never"}})
                       .stall_after(2));
    const auto client = build(EgressClient::builder());
    CancelToken cancel;
    auto stream = client.get(server.url() + "/events").send_streaming(cancel);
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(stream->headers().get("Content-Type"), "text/event-stream");
    std::string received;
    while (received.size() < std::string("data: one\n\ndata: two\n\n").size()) {
        auto chunk = stream->next_chunk(cancel);
        ASSERT_TRUE(chunk.has_value()) << chunk.error().display();
        ASSERT_TRUE(chunk->has_value());
        received += **chunk;
    }
    EXPECT_EQ(received, "data: one\n\ndata: two\n\n");
}

TEST(ResponseStream, ReadsAChunkedBodyToItsEnd) {
    tk::LoopbackServer server;
    std::vector<tk::Chunk> chunks;
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        // Enough data to fill the queue many times over while the reader lags.
        std::string piece(10000 + i, static_cast<char>('a' + i % 26));
        expected += piece;
        chunks.push_back({std::move(piece)});
    }
    server.enqueue(tk::Response::stream(200, "application/octet-stream", std::move(chunks)));
    const auto client = build(EgressClient::builder());
    CancelToken cancel;
    auto stream = client.get(server.url()).send_streaming(cancel);
    ASSERT_TRUE(stream.has_value());
    std::string body;
    for (;;) {
        auto chunk = stream->next_chunk(cancel);
        ASSERT_TRUE(chunk.has_value()) << chunk.error().display();
        if (!*chunk) break;
        body += **chunk;
    }
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected);
    // The end repeats.
    auto again = stream->next_chunk(cancel);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
}

TEST(ResponseStream, OutlivesItsClient) {
    tk::LoopbackServer server;
    server.enqueue(
        tk::Response::stream(200, "text/plain", {{"abc"}, {"def", 20ms}, {"ghi", 20ms}}));
    std::optional<ResponseStream> stream;
    {
        const auto client = build(EgressClient::builder());
        auto opened = client.get(server.url()).send_streaming(CancelToken());
        ASSERT_TRUE(opened.has_value());
        stream.emplace(std::move(*opened));
    } // the last copy of the client goes; the stream keeps the connection pool alive
    const auto body = stream->read_to_end(100, CancelToken());
    ASSERT_TRUE(body.has_value()) << body.error().display();
    EXPECT_EQ(*body, "abcdefghi");
}

// Bytes a reader looked at and put back come first again, to the next read and to a whole read.
TEST(ResponseStream, BytesPutBackAreReadFirst) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::stream(200, "text/plain", {{"abc"}, {"def", 20ms}}));
    server.enqueue(tk::Response::stream(200, "text/plain", {{"abc"}, {"def", 20ms}}));
    const auto client = build(EgressClient::builder());
    auto first = client.get(server.url()).send_streaming(CancelToken());
    ASSERT_TRUE(first.has_value());
    auto chunk = first->next_chunk(CancelToken());
    ASSERT_TRUE(chunk.has_value() && chunk->has_value());
    first->put_back(**chunk);
    const auto body = first->read_to_end(100, CancelToken());
    ASSERT_TRUE(body.has_value()) << body.error().display();
    EXPECT_EQ(*body, "abcdef");

    auto second = client.get(server.url()).send_streaming(CancelToken());
    ASSERT_TRUE(second.has_value());
    second->put_back("b");
    second->put_back("a");
    std::string read;
    for (;;) {
        auto piece = second->next_chunk(CancelToken());
        ASSERT_TRUE(piece.has_value());
        if (!*piece) break;
        read += **piece;
    }
    EXPECT_EQ(read, "ababcdef");
}

/// A one-connection HTTP server that answers with an endless chunked body and reports when the
/// client closes the connection.
class DisconnectObserver {
public:
    DisconnectObserver() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~DisconnectObserver() {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }
    std::future<void> disconnected() { return m_disconnected.get_future(); }

private:
    void serve() {
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0) return;
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const auto got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "6\r\nfirst!\r\n";
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        // The body never ends: only the client can end this connection.
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(fd);
        m_disconnected.set_value();
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::promise<void> m_disconnected;
};

TEST(ResponseStream, DroppingTheStreamEarlyClosesTheConnection) {
    DisconnectObserver server;
    auto disconnected = server.disconnected();
    const auto client = build(EgressClient::builder());
    CancelToken cancel;
    {
        auto stream = client.get(server.url()).send_streaming(cancel);
        ASSERT_TRUE(stream.has_value()) << stream.error().display();
        auto chunk = stream->next_chunk(cancel);
        ASSERT_TRUE(chunk.has_value() && chunk->has_value());
        EXPECT_EQ(**chunk, "first!");
    } // the consumer stops early
    EXPECT_EQ(disconnected.wait_for(10s), std::future_status::ready)
        << "the server never saw the connection close";
}

TEST(ResponseStream, CancelFromAnotherThreadEndsAWaitingRead) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::sse({{tk::sse_data("one")}, {"never"}}).stall_after(1));
    const auto client = build(EgressClient::builder());
    CancelToken cancel;
    auto stream = client.get(server.url()).send_streaming(cancel);
    ASSERT_TRUE(stream.has_value());
    std::promise<bool> reading;
    auto reader = std::async(std::launch::async, [&] {
        for (;;) {
            auto chunk = stream->next_chunk(cancel);
            if (!chunk) return chunk.error();
            reading.set_value(true); // the first chunk came; the next read waits for ever
        }
    });
    reading.get_future().wait();
    cancel.cancel();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    const EgressError error = reader.get();
    EXPECT_EQ(error.kind(), EgressError::Kind::Cancelled);
    EXPECT_EQ(error.display(), "request cancelled for url (" + server.url() + "/)");
}

TEST(ResponseStream, ReadTokenCancelsToo) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::sse({{tk::sse_data("one")}, {"never"}}).stall_after(1));
    const auto client = build(EgressClient::builder());
    auto stream = client.get(server.url()).send_streaming(CancelToken());
    ASSERT_TRUE(stream.has_value());
    CancelToken read_token;
    read_token.cancel();
    auto chunk = stream->next_chunk(read_token);
    ASSERT_FALSE(chunk.has_value());
    EXPECT_EQ(chunk.error().kind(), EgressError::Kind::Cancelled);
    // The transfer is gone: every later read says so.
    auto later = stream->next_chunk(CancelToken());
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().kind(), EgressError::Kind::Cancelled);
}

TEST(EgressClient, CancelWhileWaitingForTheHead) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::no_answer());
    const auto client = build(EgressClient::builder());
    CancelToken cancel;
    auto sender =
        std::async(std::launch::async, [&] { return client.get(server.url()).send(cancel); });
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    cancel.cancel();
    ASSERT_EQ(sender.wait_for(10s), std::future_status::ready);
    const auto result = sender.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EgressError::Kind::Cancelled);
}

TEST(EgressClient, AlreadyCancelledSendsNothing) {
    tk::LoopbackServer server;
    CancelToken cancel;
    cancel.cancel();
    const auto result = build(EgressClient::builder()).get(server.url()).send(cancel);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EgressError::Kind::Cancelled);
    EXPECT_EQ(server.connection_count(), 0u);
}

// ---- transport failures ----

TEST(EgressClient, ClosedPortIsAConnectError) {
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x?key=secret";
    const auto result = build(EgressClient::builder()).get(url).send(CancelToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EgressError::Kind::Connect);
    const std::string display = result.error().display();
    EXPECT_THAT(display, ::testing::StartsWith("error trying to connect: "));
    EXPECT_THAT(display, ::testing::EndsWith(" for url (" + url + ")"));
    // Only the marker part names the URL.
    EXPECT_EQ(result.error().text_without_url().find("secret"), std::string::npos);
    EXPECT_EQ(result.error().text_without_url() + " for url (" + url + ")", display);
}

TEST(EgressClient, AProcessOutOfDescriptorsIsNamedAsTheCause) {
    tk::LoopbackServer warm;
    tk::LoopbackServer server;
    const auto client = build(EgressClient::builder());
    // The client is up and has spoken once; the next request needs a connection of its own.
    ASSERT_TRUE(client.get(warm.url()).send(CancelToken()).has_value());
    const auto result = [&] {
        tk::TakenDescriptors taken;
        EXPECT_TRUE(taken.all_taken());
        return client.get(server.url()).send(CancelToken());
    }();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EgressError::Kind::Connect);
    EXPECT_THAT(result.error().display(),
                ::testing::StartsWith("error trying to connect: could not open a socket: Too many open files (os error 24)"));
    EXPECT_EQ(server.connection_count(), 0u);
    // With descriptors free again the same client connects.
    EXPECT_TRUE(client.get(server.url()).send(CancelToken()).has_value());
}

TEST(EgressClient, SilentServerHitsTheReadTimeout) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::no_answer());
    const auto client = build(EgressClient::builder().read_timeout(150ms));
    const auto result = client.get(server.url()).send(CancelToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EgressError::Kind::Timeout);
    EXPECT_EQ(result.error().display(),
              "operation timed out: no data received for 150 ms for url (" + server.url() + "/)");
}

TEST(EgressClient, StalledBodyHitsTheTotalTimeout) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::sse({{tk::sse_data("one")}, {"never"}}).stall_after(1));
    const auto client = build(EgressClient::builder());
    Request request;
    request.url = server.url();
    request.total_timeout = 200ms;
    const auto result = client.send(request, CancelToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EgressError::Kind::Timeout);
    EXPECT_EQ(result.error().display(), "operation timed out: the request took longer than 200 ms "
                                        "for url (" +
                                            server.url() + "/)");
}

TEST(EgressClient, CutBodyIsAnIoError) {
    tk::LoopbackServer server;
    server.enqueue(
        tk::Response::stream(200, "text/plain", {{"abc"}, {"def"}, {"ghi"}}).cut_after(1));
    const auto result = build(EgressClient::builder()).get(server.url()).send(CancelToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EgressError::Kind::Io);
    EXPECT_THAT(result.error().display(), ::testing::StartsWith("error reading response body: "));
}

TEST(EgressClient, BodyOverTheCapIsTooLarge) {
    struct Case {
        const char* name;
        tk::Response response;
    };
    const std::vector<Case> cases = {
        {"content-length", tk::Response::text(200, std::string(100, 'x'))},
        {"chunked",
         tk::Response::stream(200, "text/plain", {{std::string(6, 'x')}, {std::string(6, 'y')}})},
    };
    for (const auto& c : cases) {
        tk::LoopbackServer server;
        server.enqueue(c.response);
        const auto client = build(EgressClient::builder().max_body_bytes(10));
        const auto result = client.get(server.url()).send(CancelToken());
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().kind(), EgressError::Kind::TooLarge) << c.name;
        EXPECT_EQ(result.error().display(),
                  "response body exceeds the limit of 10 bytes for url (" + server.url() + "/)")
            << c.name;
    }
    // Exactly at the cap is fine.
    tk::LoopbackServer server;
    server.enqueue(tk::Response::text(200, std::string(10, 'x')));
    Request request;
    request.url = server.url();
    request.max_body_bytes = 10;
    EXPECT_TRUE(build(EgressClient::builder()).send(request, CancelToken()).has_value());
}

// ---- redirects ----

TEST(Redirects, FollowedHopByHopWithThePolicyAskedEachTime) {
    tk::LoopbackServer far;
    far.enqueue(tk::Response::text(200, "landed"));
    tk::LoopbackServer near;
    near.enqueue(tk::Response::text(302, "moved").with_header("Location", "/second?x=1"));
    near.enqueue(tk::Response::text(301, "").with_header("Location", far.url() + "/final"));
    auto policy = std::make_shared<RecordingPolicy>();
    const auto client = build(EgressClient::builder().policy(policy));
    const auto response = client.request("GET", near.url() + "/first")
                              .header("Authorization", "Bearer near-only")
                              .header("X-Keep", "k")
                              .send(CancelToken());
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "landed");
    EXPECT_EQ(response->url, far.url() + "/final");
    EXPECT_EQ(policy->hops(), (std::vector<std::string>{"GET " + near.url() + "/first body=",
                                                        "GET " + near.url() + "/second?x=1 body=",
                                                        "GET " + far.url() + "/final body="}));
    const auto near_requests = near.requests();
    ASSERT_EQ(near_requests.size(), 2u);
    EXPECT_EQ(near_requests[1].target, "/second?x=1");
    EXPECT_EQ(near_requests[1].header("Authorization"), "Bearer near-only");
    const auto far_request = far.requests().at(0);
    EXPECT_FALSE(far_request.headers.contains("Authorization")); // credentials stay with their host
    EXPECT_EQ(far_request.header("X-Keep"), "k");
}

TEST(Redirects, EverySensitiveHeaderStaysWithItsOrigin) {
    tk::LoopbackServer far;
    far.enqueue(tk::Response::text(200, "landed"));
    tk::LoopbackServer near;
    near.enqueue(tk::Response::text(302, "").with_header("Location", "/again"));
    near.enqueue(tk::Response::text(302, "").with_header("Location", far.url() + "/final"));
    const auto client = build(EgressClient::builder());
    const auto response = client.request("GET", near.url() + "/first")
                              .header("PRIVATE-TOKEN", "glpat-secret", Sensitivity::Sensitive)
                              .header("xi-api-key", "el-secret", Sensitivity::Sensitive)
                              .header("X-Plain", "p")
                              .send(CancelToken());
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->body, "landed");
    // The same origin keeps them; another origin never sees them.
    EXPECT_EQ(near.requests().at(1).header("PRIVATE-TOKEN"), "glpat-secret");
    EXPECT_EQ(near.requests().at(1).header("xi-api-key"), "el-secret");
    const auto landed = far.requests().at(0);
    EXPECT_FALSE(landed.headers.contains("PRIVATE-TOKEN"));
    EXPECT_FALSE(landed.headers.contains("xi-api-key"));
    EXPECT_EQ(landed.header("X-Plain"), "p");
}

TEST(EgressClient, LogsShowASensitiveHeaderOnlyAsItsLength) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::text(200, "ok"));
    const auto client = build(EgressClient::builder());
    qorva_base::LogCapture capture;
    const auto response = client.request("GET", server.url() + "/x")
                              .header("Accept", "application/json")
                              .header("PRIVATE-TOKEN", "glpat-0123456789", Sensitivity::Sensitive)
                              .bearer_auth("tok")
                              .send(CancelToken());
    ASSERT_TRUE(response.has_value()) << response.error().display();
    std::vector<std::string> shown;
    for (const auto& record : capture.records_for("qorva_egress::client")) {
        for (const auto& [name, value] : record.fields) {
            const auto text = value.to_text();
            EXPECT_EQ(text.find("glpat-0123456789"), std::string::npos) << record.message;
            EXPECT_EQ(text.find("Bearer tok"), std::string::npos) << record.message;
            if (name == "headers") shown.push_back(text);
        }
    }
    EXPECT_EQ(shown, std::vector<std::string>{
                         R"("Accept: application/json; PRIVATE-TOKEN: <16 bytes>; Authorization: <10 bytes>")"});
}

TEST(EgressClient, DotSegmentsAreResolvedUnlessTheRequestKeepsThem) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::text(200, "a"));
    server.enqueue(tk::Response::text(200, "b"));
    const auto client = build(EgressClient::builder());
    Request resolved;
    resolved.url = server.url() + "/api/repos/o/r/contents/../../../user/keys";
    ASSERT_TRUE(client.send(resolved, CancelToken()).has_value());
    Request kept = resolved;
    kept.keep_dot_segments = true;
    const auto response = client.send(kept, CancelToken());
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->url, kept.url);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0].target, "/api/repos/user/keys");
    EXPECT_EQ(server.requests()[1].target, "/api/repos/o/r/contents/../../../user/keys");
}

TEST(Redirects, PolicyRefusalOfALaterHopSendsNothingThere) {
    tk::LoopbackServer far;
    tk::LoopbackServer near;
    near.enqueue(tk::Response::text(302, "").with_header("Location", far.url() + "/exfil"));
    auto policy = std::make_shared<RecordingPolicy>("/exfil");
    const auto result =
        build(EgressClient::builder().policy(policy)).get(near.url()).send(CancelToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "egress denied: not this one");
    EXPECT_EQ(far.connection_count(), 0u);
}

TEST(Redirects, BodyIsNeverResentToAnotherHost) {
    tk::LoopbackServer far;
    far.enqueue(tk::Response::text(200, "far"));
    tk::LoopbackServer near;
    near.enqueue(tk::Response::text(307, "").with_header("Location", far.url() + "/take"));
    near.enqueue(tk::Response::text(308, "").with_header("Location", "/again"));
    near.enqueue(tk::Response::text(200, "same host"));
    near.enqueue(tk::Response::text(303, "").with_header("Location", far.url() + "/see"));
    auto policy = std::make_shared<RecordingPolicy>();
    const auto client = build(EgressClient::builder().policy(policy));

    const auto refused =
        client.request("POST", near.url() + "/upload").body("secret").send(CancelToken());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), EgressError::Kind::Redirect);
    EXPECT_EQ(
        refused.error().display(),
        "error following redirect: the request body is not re-sent to another host for url (" +
            near.url() + "/upload)");
    EXPECT_EQ(far.connection_count(), 0u);

    // 308 to the same origin repeats the request, body included.
    const auto same =
        client.request("POST", near.url() + "/upload").body("again").send(CancelToken());
    ASSERT_TRUE(same.has_value()) << same.error().display();
    EXPECT_EQ(same->body, "same host");
    EXPECT_EQ(near.requests().at(2).body, "again");
    EXPECT_EQ(near.requests().at(2).method, "POST");

    // 303 continues as a GET without the body.
    const auto seen = client.request("POST", near.url() + "/form")
                          .header("Content-Type", "text/plain")
                          .body("payload")
                          .send(CancelToken());
    ASSERT_TRUE(seen.has_value()) << seen.error().display();
    const auto far_request = far.requests().at(0);
    EXPECT_EQ(far_request.method, "GET");
    EXPECT_EQ(far_request.body, "");
    EXPECT_FALSE(far_request.headers.contains("Content-Type"));
    EXPECT_EQ(policy->hops().back(), "GET " + far.url() + "/see body=");
}

TEST(Redirects, ProfilesWithoutFollowingReturnTheRedirect) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::text(302, "see elsewhere").with_header("Location", "/next"));
    const auto client = EgressClient::with_timeout(30s);
    const auto response = client.get(server.url()).send(CancelToken());
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->header("Location"), "/next");
    EXPECT_EQ(response->body, "see elsewhere");
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(Redirects, DefaultProfileFollowsAtMostTen) {
    tk::LoopbackServer server([](const tk::Request& request) {
        const int n = std::stoi(request.path().substr(1));
        return tk::Response::text(302, "").with_header("Location", "/" + std::to_string(n + 1));
    });
    const auto client = EgressClient::make_default();
    const auto result = client.get(server.url() + "/0").send(CancelToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "error following redirect: too many redirects for url (" + server.url() + "/10)");
    EXPECT_EQ(server.request_count(), 11u); // the request and ten redirects

    tk::LoopbackServer short_chain;
    for (int i = 1; i <= 10; ++i) {
        short_chain.enqueue(
            tk::Response::text(302, "").with_header("Location", "/" + std::to_string(i)));
    }
    short_chain.enqueue(tk::Response::text(200, "tenth"));
    const auto followed = client.get(short_chain.url() + "/0").send(CancelToken());
    ASSERT_TRUE(followed.has_value()) << followed.error().display();
    EXPECT_EQ(followed->body, "tenth");
}

TEST(Redirects, CallbackSeesEachAttempt) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::text(302, "").with_header("Location", "/b"));
    server.enqueue(tk::Response::text(307, "").with_header("Location", "/c"));
    std::vector<std::string> seen;
    const auto policy = RedirectPolicy::custom([&](const RedirectAttempt& attempt) {
        seen.push_back(std::to_string(attempt.status) + " " + attempt.next_url + " after " +
                       std::to_string(attempt.previous.size()));
        if (attempt.next_url.ends_with("/c")) return RedirectDecision::fail("blocked by callback");
        return RedirectDecision::follow();
    });
    const auto client = build(EgressClient::builder().redirect(policy));
    const auto result = client.get(server.url() + "/a").send(CancelToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text_without_url(), "error following redirect: blocked by callback");
    EXPECT_EQ(seen, (std::vector<std::string>{"302 " + server.url() + "/b after 1",
                                              "307 " + server.url() + "/c after 2"}));
}

} // namespace client_test
} // namespace
} // namespace qorva_egress
