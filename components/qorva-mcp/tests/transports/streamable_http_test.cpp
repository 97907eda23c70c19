// The streamable HTTP transport against a scripted loopback server (reply forms, session ids,
// statuses, caps, limits) and the reference "everything" server in its streamableHttp mode
// (skipped without Node or the npm package).

#include "transports/http_servers.hpp"

#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <qorva_mcp/proxy/tool_proxy.hpp>
#include <qorva_mcp/transports/streamable_http.hpp>
#include <qorva_testkit/foreign_listener.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <thread>

namespace qorva_mcp {
namespace {

using namespace std::chrono_literals;
using testing::loopback_options;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace tk = qorva_testkit;

// ASSERT macros contain a plain return and cannot be used in a function that returns a value,
// hence EXPECT. The default limit is long, so that only tests that pass a short one run into it.
std::unique_ptr<StreamableHttpTransport> make(const tk::LoopbackServer& server,
                                              std::chrono::milliseconds limit = 120s,
                                              std::optional<std::map<std::string, std::string>> headers = std::nullopt) {
    auto transport = StreamableHttpTransport::create(server.url() + "/mcp", headers, loopback_options(limit));
    EXPECT_TRUE(transport) << transport.error().display();
    return std::move(*transport);
}

// Without params the member is left out of the body altogether, which the session test relies on
// when it compares bodies as text.
JsonRpcRequest request(std::uint64_t id, std::string method = "tools/list") {
    return {"2.0", id, std::move(method), std::nullopt};
}

JsonRpcRequest notification() { return {"2.0", std::nullopt, "notifications/initialized", std::nullopt}; }

// The result is pasted in as raw JSON, so it must be valid JSON text itself: reply(5, "1") gives
// {"jsonrpc":"2.0","id":5,"result":1}, with a number and not a string.
std::string reply(std::uint64_t id, const std::string& result = R"({"ok":true})") {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + result + "}";
}

TEST(StreamableHttp, ReplyForms) {
    struct Case {
        std::string name;
        tk::Response response;
        std::optional<nlohmann::json> result; // nullopt: a reply without result
    };
    const std::string sse_type = "text/event-stream; charset=utf-8";
    std::vector<Case> cases;
    cases.push_back({"json", tk::Response::json(200, reply(5)), nlohmann::json{{"ok", true}}});
    // A reply without a content type is read as JSON, not refused.
    cases.push_back({"no content type", tk::Response::text(200, reply(5), ""), nlohmann::json{{"ok", true}}});
    // The notification has no id and no result, so it is passed over, and reading goes on until
    // the frame with the reply.
    cases.push_back({"event stream after a notification",
                     tk::Response::stream(200, sse_type,
                                          {{tk::sse_event("message", R"({"jsonrpc":"2.0","method":"notifications/progress"})")},
                                           {tk::sse_data(reply(5, "1"))}}),
                     nlohmann::json(1)});
    // The server's own request holds "method": it is answered, never taken for the reply, even
    // with the reply's id.
    cases.push_back({"a request of the server comes first",
                     tk::Response::stream(200, sse_type,
                                          {{tk::sse_data(R"({"jsonrpc":"2.0","id":5,"method":"sampling/createMessage"})")},
                                           {tk::sse_data(reply(5, "2"))}}),
                     nlohmann::json(2)});
    // Event streams join the data lines of one event with a line feed, which is plain whitespace
    // between JSON tokens. The event name and the trailing spaces have no influence on whether the
    // reply is accepted.
    cases.push_back({"two data lines of one JSON text",
                     tk::Response::stream(200, sse_type,
                                          {{"event: anything\ndata: {\"jsonrpc\":\"2.0\",\ndata:   \"id\":5,\"result\":3}  \n\n"}}),
                     nlohmann::json(3)});
    // The accented letter is the two bytes C3 A9, and the first chunk ends between them. Decoding
    // each chunk by itself would break the character, so bytes have to be collected before they
    // are read as text. The blank line that ends the event is CR LF CR LF.
    cases.push_back({"CR LF lines and a character split across chunks",
                     tk::Response::stream(200, "text/event-stream",
                                          {{"data: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":\"caf\xC3"},
                                           {"\xA9\"}\r\n\r\n"}}),
                     nlohmann::json("caf\xC3\xA9")});
    // The reference is not const because the response is moved out of the case into the server's
    // queue.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        tk::LoopbackServer server;
        // The queued response serves the first POST and the handler serves whatever comes after
        // it. Only the case in which the server asks something itself causes a second POST.
        server.enqueue(std::move(c.response));
        server.set_handler([](const tk::Request&) { return tk::Response::status_only(202); }); // answers
        auto transport = make(server);
        auto got = transport->send_request(request(5));
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(got->result, c.result);
        if (c.name == "a request of the server comes first") {
            const auto requests = server.requests();
            // One POST is the call and the other carries the answer to the server's own request.
            // That answer repeats id 5, although the client's pending call has the same id: the
            // two directions number their requests independently.
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(requests[1].body,
                      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found: sampling/createMessage"}})");
        }
    }
}

TEST(StreamableHttp, FailureTexts) {
    struct Case {
        std::string name;
        tk::Response response;
        std::string expected;
        bool whole = true;
    };
    std::vector<Case> cases;
    // No session was handed out here, so the 404 is reported as it is. Under a session the same
    // status leads to a renewal, as the session test shows. The response body "nope" is not part
    // of the text.
    cases.push_back({"404", tk::Response::text(404, "nope"), "HTTP request returned status: 404 Not Found"});
    // An internal address; were it followed anyway, the request would stay on this machine.
    cases.push_back({"redirect to an internal address",
                     tk::Response::status_only(307).with_header("Location", "http://0.0.0.0:9/mcp"),
                     "HTTP request failed: error following redirect: redirect blocked — target URL is a private or "
                     "internal network address: http://0.0.0.0:9/mcp",
                     false});
    // For a request, a success status is not enough: the empty body is still parsed as the reply
    // and fails there.
    cases.push_back({"202 without body", tk::Response::status_only(202), "Parse JSON response failed: ", false});
    cases.push_back({"not JSON-RPC", tk::Response::json(200, "[1,2"), "Parse JSON response failed: ", false});
    // The stream closes properly but held only a notification. Its end without a reply is an
    // error, since nothing more can arrive for this request.
    cases.push_back({"stream without reply",
                     tk::Response::stream(200, "text/event-stream", {{tk::sse_data(R"({"jsonrpc":"2.0","method":"n"})")}}),
                     "SSE stream ended without JSON-RPC response"});
    // The data is one byte longer than the cap even without its "data: " prefix, and no line end
    // follows. No frame can ever be completed, so the cap has to stop the reading.
    cases.push_back({"stream over the cap",
                     tk::Response::stream(200, "text/event-stream", {{"data: " + std::string(sse_buffer_cap + 1, 'x')}}),
                     "SSE response buffer exceeded 4194304 bytes without a complete JSON-RPC frame — server is "
                     "misbehaving"});
    // The body is all spaces, which JSON permits as whitespace. The error must come from the size
    // check while reading, not from the parser.
    cases.push_back({"JSON over the cap", tk::Response::json(200, std::string(streamable_json_cap + 1, ' ')),
                     "Read response body failed: body exceeds 8 MiB cap"});
    // The HTTP status is 200, yet the call fails because the reply holds a JSON-RPC error. text()
    // is the server's bare message, while display() adds the code.
    cases.push_back({"error reply",
                     tk::Response::json(200, R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"bad"}})"),
                     "bad"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        tk::LoopbackServer server;
        server.enqueue(std::move(c.response));
        auto got = make(server)->send_request(request(5));
        ASSERT_FALSE(got);
        if (c.whole) {
            EXPECT_EQ(got.error().text(), c.expected);
        } else {
            EXPECT_THAT(got.error().text(), StartsWith(c.expected));
        }
        if (c.name == "202 without body") {
            // The prefix check leaves the parser's own wording open. This one adds that the raw
            // body is quoted at the end, which here is nothing at all.
            EXPECT_THAT(got.error().text(), ::testing::EndsWith(" — raw: "));
        }
        if (c.name == "error reply") {
            EXPECT_EQ(got.error().display(), "JSON-RPC error -32602: bad");
        }
    }

    // A notification's status and body do not matter.
    tk::LoopbackServer server;
    server.enqueue(tk::Response::status_only(202));
    server.enqueue(tk::Response::text(500, "down"));
    auto transport = make(server);
    EXPECT_TRUE(transport->send_notification(notification()));
    EXPECT_TRUE(transport->send_notification(notification()));

    // Loopback is no public address; the production guard refuses it before anything is sent.
    auto refused = StreamableHttpTransport::create("http://127.0.0.1:9/mcp", std::nullopt, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Streamable-HTTP MCP url rejected — resolves to a private or internal network "
                                      "address (SSRF guard): http://127.0.0.1:9/mcp");
}

TEST(StreamableHttp, AnEntrysHeadersGoToNoOtherUsersListener) {
    // Opening a listener under another user id needs privileges, so the test is skipped where that
    // is not possible.
    if (!tk::ForeignListener::possible(4243))
        GTEST_SKIP() << "a listener of another user needs root to make";
    tk::ForeignListener other(4243);
    ASSERT_NE(other.port(), 0);
    auto transport = StreamableHttpTransport::create(
        "http://127.0.0.1:" + std::to_string(other.port()) + "/",
        std::map<std::string, std::string>{{"Authorization", "Bearer t"}}, loopback_options(120s));
    // Creating the transport succeeds even though the port belongs to someone else; the owner is
    // checked when something is sent.
    ASSERT_TRUE(transport) << transport.error().display();
    const auto initialized = (*transport)->send_notification(notification());
    // The status of a notification is ignored, but a notification that could not be sent is still
    // an error. The byte count of zero shows that not even the request line, let alone the
    // Authorization header, reached the other listener.
    ASSERT_FALSE(initialized);
    EXPECT_THAT(initialized.error().text(),
                HasSubstr("is held by user uid 4243, not by you: nothing was sent"));
    EXPECT_EQ(other.bytes_received(), 0u);
}

TEST(StreamableHttp, SessionIdsAreKeptReplacedAndMalformedOnesIgnored) {
    tk::LoopbackServer server;
    // Responses are used up in this order, so the queue has to match the calls below one for one,
    // including the extra requests that the renewal makes.
    server.enqueue(tk::Response::json(200, reply(1)).with_header("Mcp-Session-Id", "s-1"));
    server.enqueue(tk::Response::status_only(202).with_header("Mcp-Session-Id", "ignored-on-notifications"));
    server.enqueue(tk::Response::json(200, reply(2)));                                          // keeps s-1
    server.enqueue(tk::Response::json(200, reply(3)).with_header("mcp-session-id", "s-2"));     // replaces
    server.enqueue(tk::Response::json(200, reply(4)).with_header("Mcp-Session-Id", "bad\x01id")); // ignored
    server.enqueue(tk::Response::text(404, "gone").with_header("Mcp-Session-Id", "s-404"));      // not looked at
    // The 404 ended s-2: a new session, then the request once more.
    server.enqueue(tk::Response::json(200, reply(1)).with_header("Mcp-Session-Id", "s-3"));
    server.enqueue(tk::Response::status_only(202));
    // This answers the repeated request 5. A second 404 is final, so one call can cause at most
    // one renewal and cannot loop against a server that keeps refusing.
    server.enqueue(tk::Response::text(404, "gone again"));
    server.enqueue(tk::Response::json(200, reply(6)));
    auto transport = make(server, 120s, std::map<std::string, std::string>{{"Authorization", "Bearer t"}});
    ASSERT_TRUE(transport->send_request(request(1, "initialize")));
    ASSERT_TRUE(transport->send_notification(notification()));
    ASSERT_TRUE(transport->send_request(request(2)));
    ASSERT_TRUE(transport->send_request(request(3)));
    ASSERT_TRUE(transport->send_request(request(4)));
    // This one call takes four exchanges: the request under s-2, a new initialize, the initialized
    // notification, and the request again under s-3.
    const auto renewed_and_failed = transport->send_request(request(5)); // renewed once, not twice
    ASSERT_FALSE(renewed_and_failed);
    EXPECT_EQ(renewed_and_failed.error().text(), "HTTP request returned status: 404 Not Found");
    ASSERT_TRUE(transport->close());
    ASSERT_TRUE(transport->send_request(request(6))); // close ends nothing on the server

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 10u);
    // Entry i is the session id sent with request i. The id from a response applies from the next
    // request on: the reply to request 3 brings s-2, first sent at index 4. Both initialize
    // requests, at 0 and 6, go out without an id, because a session cannot exist before its own
    // initialize.
    const std::vector<std::optional<std::string>> sent{std::nullopt, "s-1", "s-1", "s-1", "s-2",
                                                       "s-2",        std::nullopt, "s-3", "s-3", "s-3"};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].header("Mcp-Session-Id"), sent[i]);
        // Ten requests, all of them POST, also show that close() sent no DELETE.
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].path(), "/mcp");
        EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
        EXPECT_EQ(requests[i].header("Accept"), "application/json, text/event-stream");
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer t");
    }
    EXPECT_EQ(requests[0].body, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // The renewal repeats the first handshake byte for byte, id 1 included, and then sends request
    // 5 with its original id.
    EXPECT_EQ(requests[6].body, requests[0].body);
    EXPECT_EQ(requests[7].body, requests[1].body);
    EXPECT_EQ(requests[8].body, R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})");
    EXPECT_EQ(transport->session_id(), "s-3");
}

namespace streamable_http_test {

/// A small MCP server with sessions that ends each session after one tool call, as a server
/// that restarts or times sessions out does; it records the DELETEs it gets.
class ExpiringSessions {
public:
    // The order of the checks matters. DELETE is handled before the body is parsed, and initialize
    // before the session check, because it carries no session yet. Everything else needs a live
    // session or gets the 404 that makes the client renew.
    tk::Response answer(const tk::Request& request) {
        // The server calls this from its own side while the test thread reads the counters, so the
        // lock covers the whole answer.
        std::lock_guard lock(m_mutex);
        const auto session = request.header("Mcp-Session-Id");
        if (request.method == "DELETE") {
            m_deleted.push_back(session.value_or(""));
            return tk::Response::status_only(200);
        }
        const auto body = request.json_body();
        const std::string method = body.value("method", "");
        if (method == "initialize") {
            // Ids are numbered by initialize, so the first session is s-1 and the second s-2. The
            // echoed text can then show which session served a call.
            ++m_initializes;
            const std::string id = "s-" + std::to_string(m_initializes);
            // A session is live as long as its key is in the map; the later branches test for the
            // key only.
            m_calls_left[id] = 1;
            return tk::Response::json(200, reply(body["id"].get<std::uint64_t>(),
                                                 R"({"protocolVersion":"2025-03-26","capabilities":{"tools":{}}})"))
                .with_header("Mcp-Session-Id", id);
        }
        if (!session || !m_calls_left.contains(*session)) return tk::Response::text(404, "no such session");
        // Notifications have no id and are done here, so the branches below can read body["id"]
        // without checking.
        if (!body.contains("id")) return tk::Response::status_only(202);
        if (method == "tools/list") {
            return tk::Response::json(
                200, reply(body["id"].get<std::uint64_t>(),
                           R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}}]})"));
        }
        // One call per session: the session ends after it.
        m_calls_left.erase(*session);
        // Any other request with an id counts as a tool call and gets the name of its session as
        // text.
        return tk::Response::json(
            200, reply(body["id"].get<std::uint64_t>(),
                       R"({"content":[{"type":"text","text":"echoed in )" + *session + R"("}]})"));
    }
    int initializes() const {
        std::lock_guard lock(m_mutex);
        return m_initializes;
    }
    std::vector<std::string> deleted() const {
        std::lock_guard lock(m_mutex);
        return m_deleted;
    }

private:
    // Mutable, so that the const accessors can lock it too. It guards the three members below.
    mutable std::mutex m_mutex;
    int m_initializes = 0;
    std::map<std::string, int> m_calls_left;
    std::vector<std::string> m_deleted;
};

} // namespace streamable_http_test

TEST(StreamableHttp, AnExpiredSessionIsRenewedOnceAndEndedAtShutdown) {
    // Shared between the server's handler and the test, which reads the counters after the calls.
    auto sessions = std::make_shared<streamable_http_test::ExpiringSessions>();
    tk::LoopbackServer server([sessions](const tk::Request& request) { return sessions->answer(request); });
    qorva_config::McpServerConfig config;
    config.transport = qorva_config::McpTransportKind::StreamableHttp;
    config.url = server.url() + "/mcp";
    auto manager = std::make_shared<McpManager>();
    auto conn = mcp_connect_server("web", config, testing::loopback_connect_options());
    ASSERT_TRUE(conn) << conn.error().display();
    manager->insert(std::move(*conn));
    EXPECT_EQ(sessions->initializes(), 1);

    // Each call after the first finds its session ended, starts one new one and goes through.
    for (const char* expected : {"echoed in s-1", "echoed in s-2", "echoed in s-3"}) {
        // The first call uses s-1 from the connect. The second still sends s-1, gets a 404, and is
        // repeated under s-2; the third moves on to s-3 in the same way. The caller sees only
        // successes.
        auto called = mcp_call_tool(*manager, "web", "echo", nlohmann::json::object());
        ASSERT_TRUE(called) << called.error().display();
        EXPECT_EQ(*called, expected);
    }
    // One initialize at the connect and one for each of the two renewals, 1 + 2 = 3.
    EXPECT_EQ(sessions->initializes(), 3);
    manager->shutdown();
    // The last call used up s-3 on the server, but the transport has not heard of that and still
    // ends it with a DELETE. The ids s-1 and s-2 were replaced earlier and are not deleted.
    EXPECT_EQ(sessions->deleted(), std::vector<std::string>{"s-3"});
}

TEST(StreamableHttp, LimitsAndCloseEndWhatIsInFlight) {
    {
        // An event stream that never delivers its reply runs into the exchange's limit.
        tk::LoopbackServer server;
        // A line starting with a colon is a comment in an event stream, so the client receives
        // bytes but no event. The response then stalls after its first chunk, and only the 400 ms
        // limit can end the exchange.
        server.enqueue(tk::Response::stream(200, "text/event-stream", {{": hello\n\n"}}).stall_after(1));
        auto got = make(server, 400ms)->send_request(request(1));
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().text(), StartsWith("SSE read error: "));
    }
    {
        // A cancelled tool call closes its server: the exchange in flight ends at once, and the
        // transport still sends afterwards.
        tk::LoopbackServer server;
        server.enqueue(tk::Response::stream(200, "text/event-stream", {{": hello\n\n"}}).stall_after(1));
        server.enqueue(tk::Response::json(200, reply(2)));
        // With the default limit of 120 s, an early end of the pending request can only come from
        // close().
        auto transport = make(server);
        // launch::async forces a separate thread. A deferred task would not start before get(),
        // and the wait for the request below would run out.
        auto pending = std::async(std::launch::async, [&] { return transport->send_request(request(1)); });
        ASSERT_TRUE(server.wait_for_requests(1, 10s));
        // The request has arrived by now. The short pause lets the client take in the headers and
        // begin reading the stream, so that close() interrupts a read, as the expected text says.
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(transport->close());
        auto got = pending.get();
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().text(), StartsWith("SSE read error: "));
        // close() ends the exchange in flight but does not retire the transport: request 2 gets
        // the second queued response.
        EXPECT_TRUE(transport->send_request(request(2)));
    }
}

TEST(ReferenceServer, EverythingOverStreamableHttp) {
    if (auto missing = testing::everything_missing(); !missing.empty()) GTEST_SKIP() << missing;
    auto server = testing::ServedProcess::everything("streamableHttp");
    qorva_config::McpServerConfig entry;
    entry.transport = qorva_config::McpTransportKind::StreamableHttp;
    entry.url = server.url("/mcp");
    std::map<std::string, qorva_config::McpServerConfig> servers{{"everything", entry}};
    auto manager = testing::connect_reference(servers);
    ASSERT_NE(manager, nullptr);
    // The manager keeps ownership of the connection; this pointer is only for looking at it while
    // the manager lives.
    const auto* conn = manager->find("everything");
    ASSERT_NE(conn, nullptr);
    // The reference server hands out a session on initialize.
    EXPECT_TRUE(dynamic_cast<const StreamableHttpTransport&>(*conn->transport).session_id().has_value());
    // These are the same checks as for the SSE mode, so both transports must offer the reference
    // tools alike.
    testing::expect_reference_tools(manager, servers);
}

} // namespace
} // namespace qorva_mcp
