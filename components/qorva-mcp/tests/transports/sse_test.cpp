// The legacy SSE transport against the python fixture (framings, noise, refusals, failures) and
// the reference "everything" server in its sse mode (skipped without Node or the npm package).

#include <qorva_mcp/proxy/tool_proxy.hpp>
#include <qorva_mcp/transports/sse.hpp>

#include "transports/http_servers.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_tools/framework/registry.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

namespace qorva_mcp {
namespace {

using namespace std::chrono_literals;
using testing::loopback_options;
using testing::ServedProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The left operand has to be a std::string, because two string literals cannot be joined with +.
// Each test passes a mode word along with this path, and the mode decides how the script behaves.
const std::string kFixture = std::string(QORVA_FIXTURES_DIR) + "/mcp_sse_server.py";

// Leaving out the headers keeps the optional empty, which means an entry without configured
// headers, as opposed to an entry with an empty map.
qorva_config::McpServerConfig sse_entry(const std::string& url,
                                        std::optional<std::map<std::string, std::string>> headers = std::nullopt) {
    qorva_config::McpServerConfig config;
    config.transport = qorva_config::McpTransportKind::Sse;
    config.url = url;
    config.headers = std::move(headers);
    return config;
}

// The caller picks the id, so a test can tell the reply to this call from other messages on the
// same stream.
JsonRpcRequest echo_call(std::uint64_t id, const std::string& message) {
    return {"2.0", id, "tools/call",
            Value{{"name", "echo"}, {"arguments", Value{{"message", message}}}}};
}

// Call this only after asserting that the request succeeded: it dereferences the result without a
// check. A missing "content" or an empty list makes at() throw, which gtest reports as a failure
// of the running test.
std::string first_text(const JsonRpcResponse& response) {
    return response.result->at("content").at(0).at("text").get<std::string>();
}

TEST(SseEndpoint, ResolutionAndOrigins) {
    // Lets every address through, so the cases below depend on URL resolution and the origin
    // comparison alone.
    const auto any = [](std::string_view) { return true; };
    struct Case {
        std::string configured, endpoint, expected;
    };
    // An absolute path replaces the whole path, and an empty endpoint yields the configured url
    // itself. Port 443 written out is the same origin as https without a port. The relative "b"
    // replaces only the last segment, so /a/sse becomes /a/b.
    const std::vector<Case> cases{
        {"http://mcp.example:8080/sse", "/messages?session=1", "http://mcp.example:8080/messages?session=1"},
        {"http://mcp.example:8080/sse", "", "http://mcp.example:8080/sse"},
        {"https://mcp.example/sse", "https://mcp.example:443/post", "https://mcp.example:443/post"},
        {"http://mcp.example/a/sse", "b", "http://mcp.example/a/b"},
    };
    for (const auto& c : cases) {
        auto resolved = resolve_sse_endpoint(c.configured, c.endpoint, any);
        ASSERT_TRUE(resolved) << c.endpoint << ": " << resolved.error().display();
        EXPECT_EQ(*resolved, c.expected);
    }
    for (const std::string endpoint : {"http://mcp.example:8081/post", "https://mcp.example:8080/post",
                                       "http://other.example:8080/post"}) {
        auto refused = resolve_sse_endpoint("http://mcp.example:8080/sse", endpoint, any);
        ASSERT_FALSE(refused) << endpoint;
        // The origin inside the first parentheses changes with the case, so the fixed text before
        // it and after it is matched separately.
        EXPECT_THAT(refused.error().text(), StartsWith("SSE endpoint rejected — cross-origin POST target ("));
        EXPECT_THAT(refused.error().text(), HasSubstr(") differs from the configured origin (http://mcp.example:8080); "
                                                      "refusing to forward auth headers off-origin"));
    }
    // The configured url is parsed for its origin first; without one there is nothing to compare
    // with, even though "/post" would be a valid path.
    auto no_origin = resolve_sse_endpoint("not a url", "/post", any);
    ASSERT_FALSE(no_origin);
    EXPECT_EQ(no_origin.error().text(), "SSE: configured url has no parseable origin");
    // This endpoint has the right origin, so only the predicate can refuse it. The error names the
    // resolved url, not the "/post" that the server sent.
    auto internal = resolve_sse_endpoint("http://mcp.example/sse", "/post", [](std::string_view) { return false; });
    ASSERT_FALSE(internal);
    EXPECT_EQ(internal.error().text(),
              "SSE endpoint rejected — resolves to a private or internal network address (SSRF guard): "
              "http://mcp.example/post");
}

TEST(SseHeaders, ConversionAndItsRefusals) {
    auto map = build_header_map(std::map<std::string, std::string>{{"X-Api-Key", "secret"}, {"Accept", "a/b"}});
    ASSERT_TRUE(map);
    EXPECT_EQ(map->get("x-api-key").value_or(""), "secret");
    // std::map iterates in key order, so "Accept" comes first and "X-Api-Key" is at index 1. Its
    // value must be marked sensitive.
    EXPECT_EQ(map->fields().at(1).sensitivity, qorva_egress::Sensitivity::Sensitive);
    // No configured headers is a valid input and gives an empty map, not an error.
    EXPECT_TRUE(build_header_map(std::nullopt)->empty());
    // Bytes above 0x7F (here the UTF-8 form of an accented letter) and a tab are allowed in a
    // value. The line feed tried further down is not: it would end the header line early.
    EXPECT_TRUE(build_header_map(std::map<std::string, std::string>{{"X-Bytes", "caf\xC3\xA9\tok"}}));

    auto bad_name = build_header_map(std::map<std::string, std::string>{{"Bad Name", "v"}});
    ASSERT_FALSE(bad_name);
    EXPECT_THAT(bad_name.error().text(), StartsWith("Invalid header name 'Bad Name': "));
    auto bad_value = build_header_map(std::map<std::string, std::string>{{"X-Key", "top\nsecret"}});
    ASSERT_FALSE(bad_value);
    EXPECT_THAT(bad_value.error().text(), StartsWith("Invalid header value 'X-Key': "));
    // The value may hold a credential, so the error names the header but must not repeat any of
    // its value.
    EXPECT_THAT(bad_value.error().text(), ::testing::Not(HasSubstr("secret")));
}

TEST(McpHttpClient, PublicAddressesOnlyAndAtMostNineRedirects) {
    // The path counts down: /r/2 redirects to /r/1, that one to /r/0, and /r/0 answers 200. The
    // number in the first path is therefore the number of redirects a client has to follow.
    qorva_testkit::LoopbackServer server([](const qorva_testkit::Request& request) {
        const int left = std::stoi(request.path().substr(3)); // "/r/<n>"
        if (left == 0) return qorva_testkit::Response::text(200, "here");
        return qorva_testkit::Response::status_only(302).with_header("Location", "/r/" + std::to_string(left - 1));
    });
    const auto cancel = qorva_runtime::CancelToken::never();

    // Built without an address guard argument, the client applies its default, which refuses the
    // loopback server. The request count of zero shows that the refusal comes before any request
    // arrives.
    auto production = build_mcp_http_client(std::nullopt);
    ASSERT_TRUE(production);
    auto refused = production->get(server.url("/r/0")).send(cancel);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().display(), HasSubstr(qorva_egress::no_safe_address_message));
    EXPECT_EQ(server.request_count(), 0u);

    // The redirect limit can only be tested on a client that may reach loopback, hence the
    // explicit guard.
    auto client = build_mcp_http_client(std::chrono::seconds(30), qorva_egress::AddressGuard::allowing_loopback());
    ASSERT_TRUE(client);
    // Starting at 9 takes nine redirects and ten requests in all, which is still allowed. Starting
    // at 10 needs a tenth redirect and fails, so the two calls pin the limit from both sides.
    auto nine = client->get(server.url("/r/9")).send(cancel);
    ASSERT_TRUE(nine) << nine.error().display();
    EXPECT_EQ(nine->body, "here");
    auto ten = client->get(server.url("/r/10")).send(cancel);
    ASSERT_FALSE(ten);
    EXPECT_THAT(ten.error().display(), HasSubstr("too many redirects"));
}

TEST(SseTransport, HandshakeAndCallsOverEveryFraming) {
    struct Case {
        std::string mode;
        std::string echoed;
    };
    // The "split" mode does not echo "hi" but returns text with multi-byte characters, so a
    // character damaged while the stream is put together would show up in the comparison.
    for (const Case& c : std::vector<Case>{{"normal", "Echo: hi"},
                                           {"crlf", "Echo: hi"},
                                           {"split", "Grüße ✓"},
                                           {"noise", "Echo: hi"}}) {
        SCOPED_TRACE(c.mode);
        auto server = ServedProcess::fixture(kFixture, c.mode);
        // The fixture listens on loopback, which the default connect options refuse; the test
        // options let it through. A successful connect already includes the tool listing checked
        // next.
        auto conn = mcp_connect_server("fixture", sse_entry(server.url("/sse")), testing::loopback_connect_options());
        ASSERT_TRUE(conn) << conn.error().display();
        ASSERT_EQ(conn->tools.size(), 1u);
        EXPECT_EQ(conn->tools[0].name, "echo");
        EXPECT_FALSE(conn->supports_resources);
        auto called = conn->transport->send_request(echo_call(10, "hi"));
        ASSERT_TRUE(called) << called.error().display();
        EXPECT_EQ(called->id, 10u);
        EXPECT_EQ(first_text(*called), c.echoed);
        EXPECT_TRUE(conn->transport->is_alive());
    }
}

TEST(SseTransport, TheServersOwnRequestsAreAnsweredAndNeverTakenForTheReply) {
    auto server = ServedProcess::fixture(kFixture, "asks");
    auto conn = mcp_connect_server("fixture", sse_entry(server.url("/sse")), testing::loopback_connect_options());
    ASSERT_TRUE(conn) << conn.error().display();
    auto called = conn->transport->send_request(echo_call(10, "hi"));
    ASSERT_TRUE(called) << called.error().display();
    // The server's ping took the call's own id: the call's result is the fixture's, holding
    // the answers it got.
    EXPECT_EQ(nlohmann::json::parse(first_text(*called)), nlohmann::json::parse(R"([
        {"id": 10, "jsonrpc": "2.0", "result": {}},
        {"error": {"code": -32601, "message": "Method not found: roots/list"}, "id": "r", "jsonrpc": "2.0"}
    ])"));
}

TEST(SseTransport, ConnectFailures) {
    struct Case {
        std::string mode;
        std::string expected; // the display, up to the port where one is shown
        bool whole = true;
    };
    // The flood limit of 4194304 bytes is 4 MiB (4 * 1024 * 1024). It bounds what is buffered
    // while waiting for the endpoint, so a server that keeps sending other data cannot make the
    // client's memory grow without end.
    const std::vector<Case> cases{
        {"status-404", "Transport error: SSE connection returned status: 404 Not Found"},
        {"no-endpoint", "Transport error: No endpoint event received from SSE"},
        {"flood", "Transport error: SSE handshake buffer exceeded 4194304 bytes without an endpoint event — server "
                  "is misbehaving"},
        {"cross-origin", "Transport error: SSE endpoint rejected — cross-origin POST target (http://localhost:", false},
        {"internal", "Transport error: SSE endpoint rejected — resolves to a private or internal network address "
                     "(SSRF guard): http://127.0.0.1:", false},
        {"redirect", "Transport error: SSE connection failed: error following redirect: redirect blocked — target "
                     "URL is a private or internal network address: http://0.0.0.0:", false},
    };
    auto options = testing::loopback_connect_options();
    // The original predicate is copied before it is replaced. A lambda that called
    // options.url_allowed itself would end up calling itself.
    const auto loopback = options.url_allowed;
    // Still accepts the loopback stream url but refuses any url containing "/internal/". The
    // "internal" case can thus pass the check of the configured url and fail only at the endpoint.
    options.url_allowed = [loopback](std::string_view url) {
        return url.find("/internal/") == std::string_view::npos && loopback(url);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto server = ServedProcess::fixture(kFixture, c.mode);
        auto conn = mcp_connect_server("fixture", sse_entry(server.url("/sse")), options);
        ASSERT_FALSE(conn);
        if (c.whole) {
            EXPECT_EQ(conn.error().display(), c.expected);
        } else {
            EXPECT_THAT(conn.error().display(), StartsWith(c.expected));
        }
    }
    // Production settings: loopback is no public address, and nothing is contacted.
    auto refused = mcp_connect_server("local", sse_entry("http://127.0.0.1:9/sse"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Transport error: SSE MCP url rejected — resolves to a private or internal "
                                         "network address (SSRF guard): http://127.0.0.1:9/sse");
    // These options accept the loopback url, so the header is what fails. The outermost braces
    // build the optional, the next pair the map, and the innermost its single entry.
    auto bad_header = mcp_connect_server("h", sse_entry("http://127.0.0.1:9/sse", {{{"Bad Name", "v"}}}), options);
    ASSERT_FALSE(bad_header);
    EXPECT_THAT(bad_header.error().text(), StartsWith("Invalid header name 'Bad Name': "));
}

TEST(SseTransport, ConfiguredHeadersGoWithTheStreamAndEveryPost) {
    auto server = ServedProcess::fixture(kFixture, "headers");
    // Connecting the transport directly skips the MCP handshake, so the only traffic is the stream
    // request and the one notification below.
    auto transport =
        SseTransport::connect(server.url("/sse"), std::map<std::string, std::string>{{"X-Api-Key", "k-1"}}, loopback_options());
    ASSERT_TRUE(transport) << transport.error().display();
    EXPECT_EQ((*transport)->endpoint_url(), server.url("/messages?session=s1"));
    ASSERT_TRUE((*transport)->send_notification({"2.0", std::nullopt, "notifications/initialized", std::nullopt}));
    std::vector<nlohmann::json> seen;
    // The fixture's output arrives asynchronously, so it is polled for up to 100 rounds of 20 ms,
    // about two seconds. The list is rebuilt in each round, because lines() is read from its start
    // again and entries would otherwise be counted twice.
    for (int i = 0; i < 100 && seen.size() < 2; ++i) {
        seen.clear();
        for (const auto& line : server.lines())
            if (line.starts_with("HEADERS ")) seen.push_back(nlohmann::json::parse(line.substr(8)));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(seen.size(), 2u);
    // Index 0 is the request that opened the stream and index 1 the POST. Their accept and
    // content-type headers confirm that order, and both must carry the configured key.
    EXPECT_EQ(seen[0]["x-api-key"], "k-1");
    EXPECT_EQ(seen[0]["accept"], "text/event-stream");
    EXPECT_EQ(seen[1]["x-api-key"], "k-1");
    EXPECT_EQ(seen[1]["content-type"], "application/json");
}

TEST(SseTransport, PostStatusesAndUnansweredRequests) {
    {
        auto server = ServedProcess::fixture(kFixture, "post-500");
        auto transport = SseTransport::connect(server.url("/sse"), std::nullopt, loopback_options());
        ASSERT_TRUE(transport) << transport.error().display();
        auto& t = **transport;
        // The handshake has to succeed in this mode, so the 500 checked below belongs to a later
        // request and not to the connect.
        ASSERT_TRUE(t.send_request({"2.0", 1, "initialize", Value::object()}));
        ASSERT_TRUE(t.send_notification({"2.0", std::nullopt, "notifications/initialized", std::nullopt}));
        auto failed = t.send_request({"2.0", 2, "tools/list", std::nullopt});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(), "Transport error: POST returned status: 500 Internal Server Error");
        // A notification's status does not matter.
        EXPECT_TRUE(t.send_notification({"2.0", std::nullopt, "notifications/cancelled", std::nullopt}));
        // A reply is matched to its request by id, so a request without one is refused with an
        // error of its own instead of waiting for an answer that could not be recognised.
        auto no_id = t.send_request({"2.0", std::nullopt, "tools/list", std::nullopt});
        ASSERT_FALSE(no_id);
        EXPECT_EQ(no_id.error().text(), "Request must have an id");
    }
    {
        auto server = ServedProcess::fixture(kFixture, "silent-after");
        // The 300 ms limit applies to each request, and the timeout text repeats it.
        auto transport = SseTransport::connect(server.url("/sse"), std::nullopt, loopback_options(300ms));
        ASSERT_TRUE(transport) << transport.error().display();
        ASSERT_TRUE((*transport)->send_request({"2.0", 1, "initialize", Value::object()}));
        auto silent = (*transport)->send_request(echo_call(11, "x"));
        ASSERT_FALSE(silent);
        EXPECT_EQ(silent.error().text(), "MCP SSE request timed out after 300ms");
        // The transport is unchanged: the next request is answered.
        auto listed = (*transport)->send_request({"2.0", 12, "tools/list", std::nullopt});
        ASSERT_TRUE(listed) << listed.error().display();
        EXPECT_TRUE((*transport)->is_alive());
    }
}

TEST(SseTransport, AConnectWaitingForItsEndpointEndsWhenCancelled) {
    auto server = ServedProcess::fixture(kFixture, "hold");
    auto options = loopback_options();
    // Copies of a token share their state: the thread cancels its own copy, and the connect sees
    // that through the one in options.
    options.cancel = qorva_runtime::CancelToken();
    // The thread must be running before connect is called, since connect blocks. The 200 ms give
    // it time to reach the wait for the endpoint; the jthread joins when the test ends.
    std::jthread canceller([token = options.cancel] {
        std::this_thread::sleep_for(200ms);
        token.cancel();
    });
    auto transport = SseTransport::connect(server.url("/sse"), std::nullopt, options);
    ASSERT_FALSE(transport);
    EXPECT_THAT(transport.error().text(), StartsWith("SSE read error: "));

    // The manager's limit gives the connect up the same way.
    auto timed = mcp_connect_with_timeout("held", sse_entry(server.url("/sse")), 300ms,
                                          testing::loopback_connect_options());
    ASSERT_FALSE(timed.second);
    EXPECT_EQ(timed.second.error().text(), "connect to 'held' timed out after 300ms");
}

TEST(ReferenceServer, EverythingOverSse) {
    // The helper returns the reason for skipping, or an empty string when the reference server can
    // be run.
    if (auto missing = testing::everything_missing(); !missing.empty()) GTEST_SKIP() << missing;
    auto server = ServedProcess::everything("sse");
    // The same map is used to connect and to check the tools, so the key "everything" is the
    // server's name in both steps.
    std::map<std::string, qorva_config::McpServerConfig> servers{{"everything", sse_entry(server.url("/sse"))}};
    auto manager = testing::connect_reference(servers);
    ASSERT_NE(manager, nullptr);
    testing::expect_reference_tools(manager, servers);
}

} // namespace
} // namespace qorva_mcp
