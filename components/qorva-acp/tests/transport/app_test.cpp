// The whole application over a real loopback socket: the API key, the routes and their
// refusals, the message stream, approvals, the Host/Origin guard and the documentation routes.

#include <qorva_acp/openapi/document.hpp>
#include <qorva_acp/transport/rest.hpp>

#include <qorva_egress/client.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/channel.hpp>
#include <qorva_server/http/server.hpp>
#include <qorva_server/listener.hpp>
#include <qorva_testkit/forked.hpp>
#include <qorva_testkit/held_connections.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <unistd.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <poll.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <map>
#include <system_error>
#include <regex>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

namespace qorva_acp {
namespace {

// App builds its ApiKeyAuth from this key, and kAuth and kJsonAuth send it. One raw request head
// further down spells it out as a literal, so a new value has to be entered there too. The last
// character must not be X, because the key test puts an X there to get a wrong key.
constexpr std::string_view kKey = "k3y-0123456789";
/// A session id the scripted engine holds no session for.
constexpr std::string_view kNoSuchSession = "no-such-session";

// A stream the test feeds event by event; it records when the server dropped it.
class FedStream final : public EventStream {
public:
    // The drop flag is shared with the engine that made the stream, so a test can still read it
    // after the server has destroyed the stream.
    FedStream(qorva_runtime::Receiver<MessageEvent> rx, std::shared_ptr<std::atomic<bool>> dropped)
        : m_rx(std::move(rx)), m_dropped(std::move(dropped)) {}
    // Destruction is the only thing that sets the flag. A test that sees it true knows the server
    // has let go of this stream, not merely that the stream ran dry.
    ~FedStream() override { m_dropped->store(true); }
    // Waits at most `wait` for one event. The token never cancels, so the wait ends with an event,
    // with the timeout, or with another receive error such as the channel having closed.
    Poll next(MessageEvent& out, std::chrono::milliseconds wait) override {
        auto got = m_rx.recv_for(wait, qorva_runtime::CancelToken::never());
        if (got) {
            out = std::move(*got);
            return Poll::Event;
        }
        // Only a timeout means that more may come. Any other error is the end of the stream,
        // otherwise a closed channel would be polled for ever.
        return got.error().kind() == qorva_runtime::RecvError::Kind::TimedOut ? Poll::Idle : Poll::End;
    }

private:
    qorva_runtime::Receiver<MessageEvent> m_rx;
    std::shared_ptr<std::atomic<bool>> m_dropped;
};

// Answers each prompt with a copy of the same script and records what it was asked. One prompt
// adds one entry each to `prompts`, `models`, `senders` and `drops`, so the same index in these
// four vectors belongs to the same prompt. Tests set `script`, `pending` and `close_after_script`
// before they send requests.
class ScriptedEngine final : public TurnEngine {
public:
    // Queues the whole script before it returns the stream. The channel is unbounded, so the sends
    // need no reader yet, and what the server reads later does not depend on timing.
    std::expected<EventStreamPtr, AcpError> prompt(const std::string& id, const std::string& text,
                                                   const std::vector<ToolDefinition>& tools,
                                                   const std::optional<std::string>& model) override {
        // Prompts can arrive on several server threads at once. The lock keeps the four per-prompt
        // vectors in step.
        std::lock_guard lock(mutex);
        prompts.push_back(id + "|" + text + "|" + std::to_string(tools.size()));
        models.push_back(model);
        auto [tx, rx] = qorva_runtime::unbounded_channel<MessageEvent>();
        // The stored copy of the sender keeps the channel open after this method returns, which is
        // how a test can go on feeding the stream.
        senders.push_back(tx);
        auto dropped = std::make_shared<std::atomic<bool>>(false);
        drops.push_back(dropped);
        // Each event is copied, since the script has to serve the next prompt as well.
        for (const auto& e : script) (void)tx.send(MessageEvent(e));
        // Overwriting the stored sender with that of a new channel drops this prompt's copy. The
        // local `tx` goes at return, so no sender is left and the stream ends after the script.
        // Overwriting instead of removing keeps the indexes aligned with the other vectors.
        if (close_after_script) senders.back() = qorva_runtime::unbounded_channel<MessageEvent>().first;
        return std::make_unique<FedStream>(std::move(rx), dropped);
    }
    // Every session id except kNoSuchSession is accepted, whether or not the server knows the
    // session. Tests can therefore resolve calls under a made-up id such as "any".
    std::expected<void, AcpError> resolve_approval(const std::string& id, const std::string& call_id,
                                                   ApprovalDecision decision) override {
        std::lock_guard lock(mutex);
        // The session is checked before the call is erased, so a request under the wrong session
        // does not use up the pending approval.
        if (id == kNoSuchSession) return std::unexpected(session_not_found(id));
        // The erase is both the lookup and the consumption: it returns 0 for a call that was never
        // pending or is already resolved, so a second resolve of the same call gets this error.
        if (!pending.erase(call_id))
            return std::unexpected(AcpError::session("approval not found (unknown, already resolved, or expired): " + call_id));
        // Recorded under "session|call", and only for resolves that succeeded.
        decisions.emplace_back(id + "|" + call_id, std::move(decision));
        return {};
    }
    std::mutex mutex;
    // Sent in full for each prompt; empty means the stream starts without any event.
    std::vector<MessageEvent> script;
    // When false, the stream stays open and silent after the script until the test replaces the
    // entry in `senders`.
    bool close_after_script = true;
    // One "session|text|number of tools" string for each prompt, as in "abc|hi|1".
    std::vector<std::string> prompts;
    /// The model each prompt was given, in order.
    std::vector<std::optional<std::string>> models;
    // With `close_after_script` set, the entries here belong to unrelated empty channels, and
    // sending on them reaches no stream.
    std::vector<qorva_runtime::UnboundedSender<MessageEvent>> senders;
    // Entry i turns true once the stream of prompt i has been destroyed.
    std::vector<std::shared_ptr<std::atomic<bool>>> drops;
    // The call ids that may still be resolved. A test fills it by hand; an approval event in the
    // script adds nothing here.
    std::set<std::string> pending;
    std::vector<std::pair<std::string, ApprovalDecision>> decisions;
};

// One server on its own loopback port, running on a thread of its own for as long as the object
// lives. Tests reach it through `url` as a client would, and through `server` to set up or inspect
// sessions without a request.
class App {
public:
    explicit App(std::shared_ptr<TurnEngine> engine, AppOptions options = {},
                 qorva_server::http::ServerLimits limits = {})
        : server(std::make_shared<AcpServer>(std::move(engine))),
          m_listener(std::move(*qorva_server::Listener::bind("127.0.0.1:0"))) {
        // The head check and the handler share this one object, so both judge a request by the
        // same key.
        auto auth = std::make_shared<const ApiKeyAuth>(std::string(kKey));
        // Must come before the handler is made, because that call moves `options` away.
        auto check = make_head_check(auth, options);
        auto handler = make_app(server, auth, std::move(options));
        // serve() occupies this thread until the destructor stops the listener. The lambda uses
        // m_listener through `this`, so the App must stay at its address while the thread runs.
        m_thread = std::thread([this, handler, limits, check] {
            (void)qorva_server::http::serve(m_listener, handler, limits, check);
        });
        // The bind asked for port 0, so the port is known only from the listener. Tests get
        // different ports and can run side by side.
        url = "http://127.0.0.1:" + std::to_string(m_listener.port());
    }
    // Stops the listener first, since that is what makes serve() return. Joining first would wait
    // for ever, and leaving the thread unjoined would terminate the process.
    ~App() {
        m_listener.stop();
        m_thread.join();
    }
    std::shared_ptr<AcpServer> server;
    std::string url;
    [[nodiscard]] const qorva_server::Listener& listener() const { return m_listener; }

private:
    qorva_server::Listener m_listener;
    std::thread m_thread;
};

// A new client for each call. The total timeout of 20 seconds is what ends a request that hangs,
// because the callers pass a token that never cancels.
qorva_egress::EgressClient http() {
    return *qorva_egress::EgressClient::builder().total_timeout(std::chrono::seconds(20)).build();
}

// What the tests compare of a response. A status of 0 stands for a request that got no response at
// all; a header that was not sent reads as an empty string.
struct Answer {
    int status = 0;
    std::string body;
    std::string content_type;
    std::string allow;
};

// Takes a plain URL instead of an App so that it also reaches a server in another process, as
// ScarceServer runs one.
Answer call_at(const std::string& url, std::string method, const std::string& path,
               std::vector<std::pair<std::string, std::string>> headers, std::optional<std::string> body = {}) {
    auto builder = http().request(std::move(method), url + path);
    for (auto& [name, value] : headers) builder.header(name, value);
    // No body and an empty body are kept apart: without a value the builder is given none.
    if (body) builder.body(*body);
    auto response = builder.send(qorva_runtime::CancelToken::never());
    // An EXPECT, because gtest's ASSERT macros return void and cannot be used in a function with a
    // result. The test goes on with an empty Answer, whose status 0 then fails its own check.
    EXPECT_TRUE(response) << (response ? "" : response.error().display());
    if (!response) return {};
    return {response->status, response->body, std::string(response->header("content-type").value_or("")),
            std::string(response->header("allow").value_or(""))};
}

// The same exchange with an App in this process.
Answer call(const App& app, std::string method, const std::string& path,
            std::vector<std::pair<std::string, std::string>> headers, std::optional<std::string> body = {}) {
    return call_at(app.url, std::move(method), path, std::move(headers), std::move(body));
}

// The type of this constant also serves to make the empty header list for requests without a key.
const std::vector<std::pair<std::string, std::string>> kAuth = {{"X-API-Key", std::string(kKey)}};
const std::vector<std::pair<std::string, std::string>> kJsonAuth = {{"X-API-Key", std::string(kKey)},
                                                                     {"Content-Type", "application/json"}};

// Headers are tried in their order. An Authorization header of another scheme presents no key and
// is passed over, so a later X-API-Key can still succeed. A wrong key ends the search, even if a
// right one follows. The scheme is taken as "ApiKey" or "apikey" but not as "APIKEY".
TEST(ApiKeyAuth, TheFirstHeaderThatPresentsAKeyDecides) {
    const ApiKeyAuth auth{std::string(kKey)};
    // Same length as the key and different only in its last character, so a comparison that stops
    // early would let it through.
    std::string wrong_last(kKey);
    wrong_last.back() = 'X';
    // A true prefix of the key, which a comparison over the shorter length alone would accept.
    const std::string short_key(kKey.substr(0, kKey.size() - 1));
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string error; // "" for success
    } cases[] = {
        {{{"x-api-key", std::string(kKey)}}, ""},
        {{{"authorization", "ApiKey " + std::string(kKey)}}, ""},
        {{{"authorization", "apikey " + std::string(kKey)}}, ""},
        {{{"authorization", "APIKEY " + std::string(kKey)}}, "authentication error: missing X-API-Key header"},
        {{{"authorization", "Bearer " + std::string(kKey)}}, "authentication error: missing X-API-Key header"},
        {{{"authorization", "Bearer x"}, {"x-api-key", std::string(kKey)}}, ""},
        {{{"x-api-key", "wrong"}, {"authorization", "ApiKey " + std::string(kKey)}},
         "authentication error: api key mismatch"},
        {{{"authorization", "ApiKey " + std::string(kKey)}, {"x-api-key", "wrong"}}, ""},
        {{{"x-api-key", wrong_last}}, "authentication error: api key mismatch"},
        {{{"x-api-key", short_key}}, "authentication error: api key mismatch"},
        {{{"x-api-key", ""}}, "authentication error: api key mismatch"},
        {{}, "authentication error: missing X-API-Key header"},
    };
    for (const auto& c : cases) {
        auto result = auth.authenticate(c.headers);
        // Success is turned into the empty string so that one comparison covers both outcomes of
        // the table.
        EXPECT_EQ(result ? std::string() : result.error().display(), c.error);
    }
}

// The rows fix the order of the checks. Without a key an unknown path and a wrong method both get
// 401, so the answer does not tell which routes exist; with a key the same requests get 404 and
// 405. The two documentation routes answer without a key.
TEST(App, RoutesAnswerByKeyThenMethodThenPath) {
    App app(std::make_shared<ScriptedEngine>());
    const std::string unauthorized = R"({"code":-32002,"message":"authentication error: missing X-API-Key header"})";
    // An empty `body` is a real expectation: the 404 for an unknown route and the 405 answers
    // carry none.
    struct Case {
        std::string method;
        std::string path;
        bool key;
        int status;
        std::string body;  // checked when not "*"
        std::string allow; // checked when not empty
    } cases[] = {
        {"GET", "/openapi.json", false, 200, "*", ""},
        {"GET", "/doc", false, 200, "*", ""},
        {"GET", "/nowhere", false, 401, unauthorized, ""},
        {"GET", "/nowhere", true, 404, "", ""},
        {"PUT", "/sessions", false, 401, unauthorized, ""},
        {"PUT", "/sessions", true, 405, "", "POST,GET,HEAD"},
        {"POST", "/v1/health", true, 405, "", "GET,HEAD"},
        {"GET", "/sessions", false, 401, unauthorized, ""},
        {"GET", "/sessions", true, 200, R"({"sessions":[]})", ""},
        {"GET", "/v1/sessions", true, 200, R"({"sessions":[]})", ""},
        {"GET", "/v1/health", true, 200, R"({"status":"ok","version":"0.10.0"})", ""},
        {"GET", "/v1/tools", true, 200, R"({"tools":[]})", ""},
        {"GET", "/sessions/abc", true, 404, R"({"code":-32001,"message":"session error: session not found: abc"})", ""},
        {"GET", "/v1/sessions/a%20b", true, 404, R"({"code":-32001,"message":"session error: session not found: a b"})", ""},
        {"GET", "/v1/sessions/%ff", true, 400, "*", ""},
        {"DELETE", "/v1/sessions/abc", true, 404, "*", ""},
    };
    for (const auto& c : cases) {
        // The empty list built from kAuth's type is a request without a key.
        const auto answer = call(app, c.method, c.path, c.key ? kAuth : decltype(kAuth){});
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
        if (c.body != "*") {
            EXPECT_EQ(answer.body, c.body) << c.method << " " << c.path;
        }
        if (!c.allow.empty()) {
            EXPECT_EQ(answer.allow, c.allow) << c.method << " " << c.path;
        }
    }
    // A refusal without a key comes before the body is looked at.
    auto no_key = call(app, "POST", "/sessions", {{"Content-Type", "text/plain"}}, "{not json");
    // This request is wrong three ways: no key, a text/plain body and broken JSON. A 401 shows
    // that the key is judged before the other two.
    EXPECT_EQ(no_key.status, 401);
    // No row of the table creates a session either, so the list must still be empty.
    EXPECT_TRUE(app.server->list_sessions().empty());
}

// The body limit is lowered to 4096 bytes so that a model name of 5000 characters is enough to
// pass it. These requests go to the unversioned route, which states the fault as plain text; the
// /v1 routes wrap it in a JSON error object.
TEST(App, BodiesAreRefusedWithThePlainTextOfTheirFault) {
    App app(std::make_shared<ScriptedEngine>(), {}, qorva_server::http::ServerLimits{.max_body_bytes = 4096});
    // The columns in the expected texts count from 1. In {"modle":"m"} column 9 is the colon after
    // the unknown key. In the tools row column 47 is the brace that closes the first tool, the
    // point at which `name` is known to be missing. Broken syntax gives 400, while valid JSON of
    // the wrong shape gives 422.
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        int status;
        std::string text;
    } cases[] = {
        {kAuth, "{}", 415, "Expected request with `Content-Type: application/json`"},
        {{{"X-API-Key", std::string(kKey)}, {"Content-Type", "text/json"}}, "{}", 415,
         "Expected request with `Content-Type: application/json`"},
        {kJsonAuth, "{", 400, "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
        {kJsonAuth, R"({"modle":"m"})", 422,
         "Failed to deserialize the JSON body into the target type: unknown field `modle`, expected one of `model`, "
         "`tools`, `system_prompt` at line 1 column 9"},
        {kJsonAuth, R"({"tools":[{"description":"d","input_schema":{}}]})", 422,
         "Failed to deserialize the JSON body into the target type: tools[0]: missing field `name` at line 1 column 47"},
        {kJsonAuth, R"({"model":")" + std::string(5000, 'm') + R"("})", 413,
         "Failed to buffer the request body: length limit exceeded"},
    };
    for (const auto& c : cases) {
        auto answer = call(app, "POST", "/sessions", c.headers, c.body);
        // Cut to 40 characters so that a failure of the oversized row does not print 5000 of them.
        EXPECT_EQ(answer.status, c.status) << c.body.substr(0, 40);
        EXPECT_EQ(answer.body, c.text);
        EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    }
    EXPECT_TRUE(app.server->list_sessions().empty());
    // Two leniences in one request: a media type with a +json suffix and a parameter counts as
    // JSON, and text after the first complete JSON value is ignored.
    auto vendor_json = call(app, "POST", "/v1/sessions",
                            {{"X-API-Key", std::string(kKey)}, {"Content-Type", "application/vnd.x+json; charset=utf-8"}},
                            R"({"model":"m"} and then some)");
    EXPECT_EQ(vendor_json.status, 200);
}

// Both surfaces work on the same sessions: one is created on the unversioned route, read and
// deleted under /v1, and then found missing on the unversioned route.
TEST(App, ASessionCreatedOnOneSurfaceIsSeenOnTheOther) {
    App app(std::make_shared<ScriptedEngine>());
    auto created = call(app, "POST", "/sessions", kJsonAuth, R"({"model":"m1"})");
    ASSERT_EQ(created.status, 200);
    const auto id = nlohmann::json::parse(created.body).at("session_id").get<std::string>();
    // Compared as text and not as parsed JSON, so the order of the members is fixed too.
    EXPECT_EQ(created.body, R"({"session_id":")" + id + R"(","model":"m1"})");
    auto got = call(app, "GET", "/v1/sessions/" + id, kAuth);
    EXPECT_EQ(got.status, 200);
    const auto session = nlohmann::json::parse(got.body).at("session");
    EXPECT_EQ(session.at("model"), "m1");
    EXPECT_EQ(session.at("message_count"), 0);
    // Without a prompt there has been no later activity, so the two times are still equal.
    EXPECT_EQ(session.at("created_at"), session.at("last_activity"));
    auto deleted = call(app, "DELETE", "/v1/sessions/" + id, kAuth);
    EXPECT_EQ(deleted.status, 204);
    EXPECT_EQ(deleted.body, "");
    // Deleting is not idempotent in its status: the first DELETE gives 204, a second one 404.
    auto again = call(app, "DELETE", "/sessions/" + id, kAuth);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, R"({"code":-32001,"message":"session error: session not found: )" + id + R"("})");
}

// Sends a prompt and returns the whole event stream as one string. The body is complete only when
// the server ends the stream, so the engine has to close it; a stream left open would run into the
// client's timeout.
std::string read_stream(const App& app, const std::string& path, const std::string& body) {
    auto response = http()
                        .request("POST", app.url + path)
                        .header("X-API-Key", std::string(kKey))
                        .header("Content-Type", "application/json")
                        .body(body)
                        .send(qorva_runtime::CancelToken::never());
    EXPECT_TRUE(response);
    if (!response) return {};
    // The status is sent before any event, so a turn that fails inside the stream still shows 200
    // here.
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("content-type").value_or(""), "text/event-stream");
    EXPECT_EQ(response->header("cache-control").value_or(""), "no-cache");
    return response->body;
}

// A frame is an `event:` line with the kind, a `data:` line with the JSON, and an empty line that
// ends it.
TEST(App, APromptStreamsOneFramePerEventNamedByItsKind) {
    auto engine = std::make_shared<ScriptedEngine>();
    // The newline inside the text is deliberate. It must leave as the two characters \n within the
    // JSON, since a raw one would end the `data:` line and break the frame.
    engine->script = {event::TextDelta{.text = "he\nllo"},
                      event::ToolCallEvent{.call = {.id = "c1", .name = "Bash", .input = nlohmann::json{{"command", "ls"}}}},
                      event::Done{.stop_reason = "end_turn"}};
    App app(engine);
    // Created directly on the server object, with one tool. The prompt request names no tools, so
    // the count of 1 recorded by the engine can only come from the session.
    const auto id = app.server->create_session({.model = {}, .tools = {{.name = "t", .description = "d", .input_schema = {}}},
                                                .system_prompt = {}})
                        .session_id;
    // The body names another session, which has no effect: the recorded prompt carries the id from
    // the path.
    const std::string body = read_stream(app, "/sessions/" + id + "/messages", R"({"text":"hi","session_id":"other"})");
    EXPECT_EQ(body, "event: text_delta\ndata: {\"kind\":\"text_delta\",\"text\":\"he\\nllo\"}\n\n"
                    "event: tool_call\ndata: {\"kind\":\"tool_call\",\"call\":{\"id\":\"c1\",\"name\":\"Bash\",\"input\":"
                    "{\"command\":\"ls\"}}}\n\n"
                    "event: done\ndata: {\"kind\":\"done\",\"stop_reason\":\"end_turn\"}\n\n");
    // The second surface must give the very same bytes for the same script.
    const std::string rest = read_stream(app, "/v1/sessions/" + id + "/prompt", R"({"text":"again"})");
    EXPECT_EQ(rest, body);
    ASSERT_EQ(engine->prompts.size(), 2u);
    EXPECT_EQ(engine->prompts[0], id + "|hi|1"); // the session's stored tools
    // Each prompt adds one to the count, whichever surface it came by.
    EXPECT_EQ(app.server->get_session(id)->message_count, 2u);

    // An unknown session is refused before a stream is started, so the client gets a plain JSON
    // error and not an event stream.
    auto unknown = call(app, "POST", "/v1/sessions/nope/prompt", kJsonAuth, R"({"text":"x"})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.content_type, "application/json");
}

// The model belongs to the session, not to the prompt: no request here names one, and the engine
// must still be given the model from creation, or none.
TEST(App, ASessionsPromptsRunTheModelItWasCreatedWith) {
    auto engine = std::make_shared<ScriptedEngine>();
    engine->script = {event::Done{.stop_reason = "end_turn"}};
    App app(engine);
    const auto chosen = app.server->create_session({.model = "claude-haiku-4-5", .tools = {}, .system_prompt = {}});
    EXPECT_EQ(chosen.model, std::optional<std::string>("claude-haiku-4-5"));
    const auto plain = app.server->create_session({}).session_id;
    (void)read_stream(app, "/v1/sessions/" + chosen.session_id + "/prompt", R"({"text":"one"})");
    (void)read_stream(app, "/sessions/" + plain + "/messages", R"({"text":"two"})");
    (void)read_stream(app, "/sessions/" + chosen.session_id + "/messages", R"({"text":"three"})");
    // The streams are read to their end one after another, so the recorded order is the order of
    // the requests: chosen, plain, chosen.
    EXPECT_EQ(engine->models, (std::vector<std::optional<std::string>>{"claude-haiku-4-5", std::nullopt,
                                                                       "claude-haiku-4-5"}));
    // Running prompts leaves the session's own model as it was.
    EXPECT_EQ(app.server->get_session(chosen.session_id)->model, std::optional<std::string>("claude-haiku-4-5"));
}

TEST(App, AnEmptyOrBlankPromptIsRefusedWith422BeforeAnyTurn) {
    auto engine = std::make_shared<ScriptedEngine>();
    engine->script = {event::Done{.stop_reason = "end_turn"}};
    App app(engine);
    const auto id = app.server->create_session({}).session_id;
    for (const std::string& route : {"/sessions/" + id + "/messages", "/v1/sessions/" + id + "/prompt"}) {
        // These are raw strings, so the escapes reach the server as JSON escapes and only its
        // parser turns them into an ideographic space, a newline and a tab. On the unversioned
        // route a missing `text` gets the same answer as an empty one.
        for (const std::string body : {R"({"text":""})", R"({"text":"   "})", R"({"text":"\u3000\n\t"})", "{}"}) {
            if (body == "{}" && route.starts_with("/v1/")) continue; // `text` is required there
            auto refused = call(app, "POST", route, kJsonAuth, body);
            EXPECT_EQ(refused.status, 422) << route << " " << body;
            EXPECT_EQ(refused.content_type, "application/json") << route << " " << body;
            EXPECT_EQ(refused.body, R"({"code":-32600,"message":"`text` must not be empty or blank"})")
                << route << " " << body;
        }
    }
    // Nothing reached the engine, and so no provider; a real prompt still does.
    EXPECT_TRUE(engine->prompts.empty());
    EXPECT_EQ(read_stream(app, "/sessions/" + id + "/messages", R"({"text":" hi "})"),
              "event: done\ndata: {\"kind\":\"done\",\"stop_reason\":\"end_turn\"}\n\n");
    ASSERT_EQ(engine->prompts.size(), 1u);
    // Blankness is only tested for; the text itself is not trimmed, so the spaces around "hi"
    // reach the engine.
    EXPECT_EQ(engine->prompts[0], id + "| hi |0");
}

// The two operations fail differently without an engine. A prompt still opens its stream with 200
// and carries the error, code -32603, as its only frame. A resolve has no stream to put it in and
// answers 400 with code -32600.
TEST(App, WithoutATurnEngineAPromptGetsOneErrorFrameAndResolvingIsRefused) {
    App app(nullptr);
    const auto id = app.server->create_session({}).session_id;
    EXPECT_EQ(read_stream(app, "/sessions/" + id + "/messages", R"({"text":"hi"})"),
              "event: error\ndata: {\"kind\":\"error\",\"error\":{\"code\":-32603,\"message\":\"no turn engine "
              "installed\"}}\n\n");
    auto resolve = call(app, "POST", "/v1/sessions/" + id + "/approvals/c1/resolve", kJsonAuth, R"({"approved":true})");
    EXPECT_EQ(resolve.status, 400);
    EXPECT_EQ(resolve.body, R"({"code":-32600,"message":"protocol error: no turn engine installed"})");
}

TEST(App, ASilentStreamGetsKeepAliveFramesAndADisconnectLeavesOtherStreamsAlone) {
    auto engine = std::make_shared<ScriptedEngine>();
    // The script is empty and the senders are kept, so both streams stay open with nothing to say.
    engine->close_after_script = false;
    // Both intervals are a few milliseconds so that the first keep-alive frame and the notice of
    // the lost client come quickly.
    App app(engine, AppOptions{.transport = {.keep_alive = std::chrono::milliseconds(20),
                                             .disconnect_check = std::chrono::milliseconds(10)},
                               .guard = {}});
    const auto id = app.server->create_session({}).session_id;
    // send_streaming hands the response over while the stream is still running. read_stream would
    // not do here, as it waits for the end.
    auto open = [&] {
        return http()
            .request("POST", app.url + "/sessions/" + id + "/messages")
            .header("X-API-Key", std::string(kKey))
            .header("Content-Type", "application/json")
            .body(R"({"text":"t"})")
            .send_streaming(qorva_runtime::CancelToken::never());
    };
    // Opened one after the other so that index 0 in the engine's vectors belongs to the first
    // client and index 1 to the second.
    auto first = open();
    auto second = open();
    ASSERT_TRUE(first && second);
    // Nothing happens: keep-alive comments arrive.
    auto chunk = first->next_chunk(qorva_runtime::CancelToken::never());
    // The outer value says whether the read worked, the inner one whether there was a chunk; an
    // empty inner value is the end of the stream.
    ASSERT_TRUE(chunk && *chunk);
    // In an event stream a line that starts with a colon is a comment, which clients skip, so it
    // can keep the connection busy without being taken for an event.
    EXPECT_EQ(**chunk, ":\n\n");
    // The first client goes away; the server drops its stream, the second one goes on.
    first->abort();
    // Polls up to 500 times at 10 ms, which gives the server about 5 seconds to notice.
    for (int i = 0; i < 500 && !engine->drops[0]->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(engine->drops[0]->load());
    EXPECT_FALSE(engine->drops[1]->load());
    (void)engine->senders[1].send(event::Done{.stop_reason = "end_turn"});
    // Dropping the last sender closes the channel. Without this the loop below would not see an
    // end of the stream.
    engine->senders[1] = qorva_runtime::unbounded_channel<MessageEvent>().first;
    std::string rest;
    for (;;) {
        auto piece = second->next_chunk(qorva_runtime::CancelToken::never());
        ASSERT_TRUE(piece);
        if (!*piece) break;
        rest += **piece;
    }
    // Only the end is compared, because an unknown number of keep-alive frames comes before it.
    EXPECT_TRUE(rest.ends_with("event: done\ndata: {\"kind\":\"done\",\"stop_reason\":\"end_turn\"}\n\n")) << rest;
    // The first and the last place of the text are the same, so the event was sent exactly once.
    EXPECT_EQ(rest.find("event: done"), rest.rfind("event: done"));
}

TEST(App, AThousandUnfinishedHeadsLeaveEveryRequestItsSlot) {
    // Client and server share this process, so each of the 1000 connections costs two descriptors,
    // 2000 in all. The rest of the 4200 is room for everything else the process has open.
    if (qorva_testkit::raise_descriptor_limit(8192) < 4200) GTEST_SKIP() << "too few descriptors allowed";
    // The deadline is what makes the server close the unfinished heads by itself, which the last
    // check of the test waits for.
    App app(std::make_shared<ScriptedEngine>(), {},
            qorva_server::http::ServerLimits{.head_deadline = std::chrono::milliseconds(5000)});
    // One request is served before the threads are counted, so that threads started for a first
    // request are already in the base figure.
    ASSERT_EQ(call(app, "GET", "/v1/health", kAuth).status, 200);
    const std::size_t idle_threads = qorva_testkit::thread_count();
    // More than the server's request slots, each stopped before its head ends: HTTP/1.1 heads,
    // and HTTP/2 prefaces without their SETTINGS.
    qorva_testkit::HeldConnections held(app.listener().port(), 1000, [](std::size_t i) -> std::string {
        // Even connections stop inside a header line, without the empty line that ends a head. Odd
        // ones send the fixed HTTP/2 opening and then nothing.
        if (i % 2 == 0) return "POST /v1/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: k3y";
        return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    });
    ASSERT_EQ(held.opened(), 1000u);
    // Connecting is not the same as having been taken up by the server, so the test polls, for at
    // most a minute, until the listener itself counts them all as waiting.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (app.listener().waiting_connections() < 1000 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(app.listener().waiting_connections(), 1000u);
    // With a thread for each waiting head this would be about 1000 more. A margin of 3 allows only
    // for a few helpers.
    EXPECT_LE(qorva_testkit::thread_count(), idle_threads + 3);

    // The actual point: a complete request is served while the 1000 unfinished ones are still held
    // open.
    const auto created = call(app, "POST", "/v1/sessions", kJsonAuth, "{}");
    EXPECT_EQ(created.status, 200) << created.body;
    // Exactly the session just made; none of the cut-off POST heads has created one.
    EXPECT_EQ(app.server->list_sessions().size(), 1u);
    EXPECT_TRUE(held.wait_all_closed(std::chrono::minutes(2))) << held.closed_by_server();
}

/// A proxy for one client, as many are: it forwards the request, passes the answer on until it
/// has carried `approval_required`, then its client goes away; it finds that out only when the
/// server next sends something, and then closes its side to the server.
class LazyProxy {
public:
    // Listens on a port chosen by the kernel before the thread starts, so port() is valid and
    // clients can connect as soon as the constructor returns. The thread serves a single client
    // and then ends.
    explicit LazyProxy(std::uint16_t upstream) : m_listen(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr = loopback(0);
        socklen_t length = sizeof addr;
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_listen, 4);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &length);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this, upstream] {
            pollfd waiting{m_listen, POLLIN, 0};
            // Gives up after 30 seconds without a client; otherwise the join in the destructor
            // would wait for ever when a test fails early.
            if (::poll(&waiting, 1, 30000) <= 0) return;
            const int client = ::accept(m_listen, nullptr, nullptr);
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to = loopback(upstream);
            (void)::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to);
            char buf[8192];
            // The request, which the test sends whole at once.
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            // MSG_NOSIGNAL turns a write to a closed connection into an error return. A SIGPIPE
            // would end the whole test process.
            if (n > 0) (void)::send(server, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            // Collects all that was received, so the word is also found when it is split over two
            // reads.
            std::string seen;
            while (seen.find("approval_required") == std::string::npos) {
                pollfd p{server, POLLIN, 0};
                if (::poll(&p, 1, 30000) <= 0) break;
                const ssize_t got = ::recv(server, buf, sizeof buf, 0);
                if (got <= 0) break;
                seen.append(buf, static_cast<std::size_t>(got));
                (void)::send(client, buf, static_cast<std::size_t>(got), MSG_NOSIGNAL);
            }
            ::close(client);
            // Stored before the server's side is closed. By the time that close makes the server
            // drop its stream, the test can read the final value.
            answer_seen.store(seen.find("approval_required") != std::string::npos);
            // Longer than the test waits for the drop: only the server's own frames end this.
            pollfd p{server, POLLIN, 0};
            // The test waits 3000 times 10 ms, about 30 seconds, for the drop. With 120 seconds
            // here, a close caused by this timeout comes too late to make the test pass.
            if (::poll(&p, 1, 120000) > 0) (void)::recv(server, buf, sizeof buf, 0);
            ::close(server);
        });
    }
    ~LazyProxy() {
        // The thread accepts on m_listen, so the socket may be closed only after the join.
        m_thread.join();
        ::close(m_listen);
    }
    // The object owns a socket, and its thread holds `this`, so a copy would close the socket
    // twice and a moved object would leave the thread with a stale pointer.
    LazyProxy(const LazyProxy&) = delete;
    LazyProxy& operator=(const LazyProxy&) = delete;
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // Written by the proxy's thread and read by the test. It tells a proxy that carried the
    // question from one that gave up before.
    std::atomic<bool> answer_seen{false};

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The port has to be in network byte order here; the constructor turns it back with ntohs
        // when it reads the chosen port.
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        return addr;
    }
    int m_listen;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

TEST(App, AStreamWaitingForAnApprovalIsDroppedWhenAProxyInBetweenLosesItsClient) {
    auto engine = std::make_shared<ScriptedEngine>();
    // Keeps the stream open after the question, as a turn does while it waits for the answer.
    engine->close_after_script = false;
    engine->script = {event::ToolCallEvent{.call = {.id = "c1", .name = "Bash", .input = nlohmann::json{{"command", "ls"}}}},
                      event::ApprovalRequired{.call = {.id = "c1", .name = "Bash", .input = nullptr}, .reason = "exec"}};
    // Keep-alive frames far apart: only the frames after the question reach the proxy in time.
    App app(engine, AppOptions{.transport = {.keep_alive = std::chrono::hours(1)}, .guard = {}});
    const auto id = app.server->create_session({}).session_id;
    // Declared after the App and so destroyed before it: the proxy's thread has ended before the
    // server stops.
    LazyProxy proxy(app.listener().port());
    // The head and body go out as one string, which the proxy relies on when it forwards the
    // request after a single read.
    qorva_testkit::HeldConnections client(proxy.port(), 1, [&](std::size_t) {
        const std::string body = R"({"text":"run it"})";
        return "POST /v1/sessions/" + id + "/prompt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + std::string(kKey) +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    });
    ASSERT_EQ(client.opened(), 1u);
    // The proxy closes the client's connection once it has passed the question on, so this read
    // ends although the server's stream is still open.
    const std::string got = client.read_until_closed(0, std::chrono::seconds(30));
    EXPECT_NE(got.find("event: approval_required"), std::string::npos) << got;
    // The server learns that nobody is left to answer, and drops the stream (which denies the
    // approval in the engine).
    for (int i = 0; i < 3000 && !(engine->drops.size() == 1 && engine->drops[0]->load()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Asserted before the index below is used. It also shows that the request reached the engine
    // once.
    ASSERT_EQ(engine->drops.size(), 1u);
    EXPECT_TRUE(engine->drops[0]->load());
    EXPECT_TRUE(proxy.answer_seen.load());
}

/// Sends `head` and one byte of the body it announces, and reads until the server closes (at
/// most 30 s): what a client sees whose body comes slowly.
std::string slow_body_exchange(std::uint16_t port, const std::string& head) {
    // The heads announce 1000 bytes of body and this sends one, so an answer can only come from a
    // server that did not wait for the rest.
    qorva_testkit::HeldConnections conn(port, 1, [&](std::size_t) { return head + "{"; });
    // A text that matches no status line, so the caller's comparison fails with a visible cause.
    if (conn.opened() != 1) return "<not sent>";
    return conn.read_until_closed(0, std::chrono::seconds(30));
}

// Each refusal has to arrive while most of the body is still missing. The last row has no key and
// expects 403, which shows that Host and Origin are judged before the key.
TEST(App, KeyHostAndOriginAreCheckedBeforeTheBodyIsWaitedFor) {
    App app(std::make_shared<ScriptedEngine>(), AppOptions{.transport = {}, .guard = qorva_server::HostGuard::loopback_and("")});
    struct Case {
        std::string head;
        std::string status_line;
        std::string body;
    } cases[] = {
        {"POST /v1/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n",
         "HTTP/1.1 401 Unauthorized", R"({"code":-32002,"message":"authentication error: missing X-API-Key header"})"},
        {"POST /sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: wrong\r\nContent-Length: 1000\r\n\r\n",
         "HTTP/1.1 401 Unauthorized", "*"},
        {"POST /v1/sessions HTTP/1.1\r\nHost: evil.example\r\nX-API-Key: k3y-0123456789\r\nContent-Length: 1000\r\n\r\n",
         "HTTP/1.1 403 Forbidden", R"({"code":-32600,"message":"forbidden: Host or Origin not allowed"})"},
        {"POST /v1/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nContent-Length: 1000\r\n\r\n",
         "HTTP/1.1 403 Forbidden", "*"},
    };
    for (const auto& c : cases) {
        const std::string got = slow_body_exchange(app.listener().port(), c.head);
        EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status_line) << c.head;
        // The announced body was not read. On a connection kept open its bytes would be taken for
        // the start of the next request, so the server has to close.
        EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
        if (c.body != "*") {
            EXPECT_TRUE(got.ends_with(c.body)) << got;
        }
    }
    // The documentation needs no key, and a request with one goes on to its body.
    EXPECT_EQ(call(app, "GET", "/openapi.json", {}).status, 200);
    EXPECT_EQ(call(app, "POST", "/v1/sessions", kJsonAuth, "{}").status, 200);
    // Only the complete request with a key created a session, none of the four refused heads.
    EXPECT_EQ(app.server->list_sessions().size(), 1u);
}

// The first three rows resolve one pending call each, and the fourth repeats c1 and finds it gone.
// The c9 rows fail on their body: c9 was never pending, so reaching the engine would give 404 and
// not 400 or 422. An always_prefix without a prefix arrives as an empty one.
TEST(App, ApprovalsAreResolvedWithTheirScopeAndOnlyOnce) {
    auto engine = std::make_shared<ScriptedEngine>();
    engine->pending = {"c1", "c2", "c3"};
    App app(engine);
    struct Case {
        std::string call_id;
        std::string body;
        int status;
        std::string answer;
        ApprovalScope scope;
    } cases[] = {
        {"c1", R"({"approved":true})", 200, R"({"resolved":true,"call_id":"c1","decision":"approved"})", {}},
        {"c2", R"({"approved":false,"scope":"always"})", 200, R"({"resolved":true,"call_id":"c2","decision":"denied"})",
         {.kind = ApprovalScope::Kind::Always, .prefix = {}}},
        {"c3", R"({"approved":true,"scope":"always_prefix"})", 200,
         R"({"resolved":true,"call_id":"c3","decision":"approved"})", {.kind = ApprovalScope::Kind::AlwaysPrefix, .prefix = ""}},
        {"c1", R"({"approved":true})", 404,
         R"({"code":-32001,"message":"session error: approval not found (unknown, already resolved, or expired): c1"})", {}},
        {"c9", R"({"approved":true,"scope":null})", 400, "*", {}},
        {"c9", R"({"approved":true,"scope":"sometimes"})", 422, "*", {}},
    };
    for (const auto& c : cases) {
        // The scripted engine accepts "any" as a session, so the test needs none on the server.
        auto answer = call(app, "POST", "/v1/sessions/any/approvals/" + c.call_id + "/resolve", kJsonAuth, c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
        if (c.answer != "*") {
            EXPECT_EQ(answer.body, c.answer);
        }
    }
    // One for each accepted row and none for the refused ones. The accepted rows come first in the
    // table, so decision i belongs to case i below.
    ASSERT_EQ(engine->decisions.size(), 3u);
    EXPECT_EQ(engine->decisions[1].first, "any|c2");
    EXPECT_FALSE(engine->decisions[1].second.approved);
    EXPECT_EQ(engine->decisions[1].second.scope, cases[1].scope);
    EXPECT_EQ(engine->decisions[2].second.scope, cases[2].scope);
}

// All requests carry the right key, so a 403 can only come from the guard. The Host and the Origin
// header are each enough to be refused.
TEST(App, OnALoopbackBindForeignHostsAndOriginsAreRefused) {
    App app(std::make_shared<ScriptedEngine>(), AppOptions{.transport = {}, .guard = qorva_server::HostGuard::loopback_and("")});
    const std::string forbidden = R"({"code":-32600,"message":"forbidden: Host or Origin not allowed"})";
    auto rebound = call(app, "GET", "/v1/health", {{"Host", "evil.example:80"}, {"X-API-Key", std::string(kKey)}});
    EXPECT_EQ(rebound.status, 403);
    EXPECT_EQ(rebound.body, forbidden);
    auto page = call(app, "GET", "/v1/health", {{"Origin", "http://evil.example"}, {"X-API-Key", std::string(kKey)}});
    EXPECT_EQ(page.status, 403);
    // The server's own origin passes although it names no port while the server listens on a
    // random one.
    auto own = call(app, "GET", "/v1/health", {{"Origin", "http://127.0.0.1"}, {"X-API-Key", std::string(kKey)}});
    EXPECT_EQ(own.status, 200);
}

// Stands for the real engine in what it costs: a session it starts keeps descriptors until it
// ends. The prompt text says how many: "take N", or "take all" for every one the process has
// left. A start that cannot have its descriptors fails as the real engine's does.
class HoardingEngine final : public TurnEngine {
public:
    // Gives back what sessions that were never ended still hold.
    ~HoardingEngine() override {
        for (auto& [id, fds] : m_held)
            for (const int fd : fds) ::close(fd);
    }
    // Only the first prompt of a session takes descriptors. Later prompts of that session do not
    // parse their text, so they may say anything, while a first prompt must have the "take" form.
    std::expected<EventStreamPtr, AcpError> prompt(const std::string& id, const std::string& text,
                                                   const std::vector<ToolDefinition>&,
                                                   const std::optional<std::string>&) override {
        std::lock_guard lock(m_mutex);
        if (!m_held.contains(id)) {
            const bool all = text == "take all";
            // In "take 15" the number starts at index 5. With "take all" the wanted count cannot
            // be reached, so the loop below runs until open() fails.
            const std::size_t want = all ? SIZE_MAX : std::stoul(text.substr(5));
            std::vector<int> fds;
            while (fds.size() < want) {
                // /dev/null costs nothing but the descriptor itself.
                const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (fd < 0) break;
                fds.push_back(fd);
            }
            // "take N" is all or nothing: a start that fell short closes what it opened and
            // records nothing, so the session can try again later. "take all" keeps whatever it
            // got.
            if (!all && fds.size() < want) {
                for (const int fd : fds) ::close(fd);
                // The system's text for EMFILE ends up in the message, and the test looks for it
                // in the server's 503.
                return std::unexpected(AcpError::protocol("engine bootstrap failed: open session memory: " +
                                                          std::error_code(EMFILE, std::generic_category()).message()));
            }
            // From here the descriptors belong to the session and stay open between prompts, until
            // end_session or the destructor.
            m_held.emplace(id, std::move(fds));
        }
        auto [tx, rx] = qorva_runtime::unbounded_channel<MessageEvent>();
        (void)tx.send(event::TextDelta{.text = "ok"});
        (void)tx.send(event::Done{.stop_reason = "end_turn"});
        // The only sender goes at return, so the stream ends after the two queued events. Nobody
        // reads the drop flag here.
        return std::make_unique<FedStream>(std::move(rx), std::make_shared<std::atomic<bool>>(false));
    }
    std::expected<void, AcpError> resolve_approval(const std::string& id, const std::string&,
                                                   ApprovalDecision) override {
        return std::unexpected(session_not_found(id));
    }
    // What makes a DELETE free descriptors. A session whose prompts never got a start has no entry
    // and is left alone.
    void end_session(const std::string& id) override {
        std::lock_guard lock(m_mutex);
        auto it = m_held.find(id);
        if (it == m_held.end()) return;
        for (const int fd : it->second) ::close(fd);
        m_held.erase(it);
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::vector<int>> m_held;
};

// The server in a child process of its own, its open-file limit lowered to what it has open now
// plus `room`; killed when this goes.
class ScarceServer {
public:
    // The child sends its port back through the pipe and then waits. It runs in its own process
    // because the limit applies to a whole process, and the test's own client must not run short
    // with it.
    explicit ScarceServer(std::size_t room)
        : m_child([room](qorva_testkit::ForkedChild::Pipes pipes) {
              rlimit limit{};
              ::getrlimit(RLIMIT_NOFILE, &limit);
              // Limit minus free is what is open now. With a limit of 1024 and 1000 free, 24 are
              // in use, and a room of 100 sets the limit to 124.
              limit.rlim_cur = limit.rlim_cur - qorva_server::free_descriptors().value_or(0) + room;
              // Leaves without writing a port, so the parent reads an empty line and `url` stays
              // empty.
              if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
              // Built after the limit is lowered, so the server's own sockets also come out of
              // `room`.
              App app(std::make_shared<HoardingEngine>());
              const std::string port = std::to_string(app.listener().port()) + "\n";
              if (::write(pipes.to_parent, port.data(), port.size()) < 0) return 3;
              // Keeps the App alive until the parent's end of the pipe closes; returning earlier
              // would stop the server under the test.
              qorva_testkit::wait_for_close(pipes.from_parent);
              return 0;
          }) {
        // Waits for the child's line, so the server is already bound when the constructor returns.
        const std::string port = m_child.read_line();
        if (!port.empty()) url = "http://127.0.0.1:" + port;
    }
    std::string url; ///< empty when the child did not start

private:
    qorva_testkit::ForkedChild m_child;
};

std::string new_session(const std::string& url) {
    const auto created = call_at(url, "POST", "/v1/sessions", kJsonAuth, "{}");
    return nlohmann::json::parse(created.body, nullptr, false).value("session_id", "");
}

Answer prompt_at(const std::string& url, const std::string& id, const std::string& text) {
    return call_at(url, "POST", "/v1/sessions/" + id + "/prompt", kJsonAuth, nlohmann::json{{"text", text}}.dump());
}

// The status alone is not enough, since a stream that starts with 200 can still carry an error
// frame. Only a `done` event shows that the turn ran.
bool served(const Answer& answer) {
    return answer.status == 200 && answer.body.find(R"("kind":"done")") != std::string::npos;
}

/// A 503 whose JSON error names the shortage.
bool refused_for_want_of(const Answer& answer, std::string_view what) {
    // The media type is checked as well, so that an event stream or a plain text with status 503
    // does not count as this refusal.
    if (answer.status != 503 || answer.content_type != "application/json") return false;
    const auto error = nlohmann::json::parse(answer.body, nullptr, false);
    return !error.is_discarded() && error.value("code", 0) == kInternalError &&
           error.value("message", "").starts_with("server is short of ") &&
           error.value("message", "").find(what) != std::string::npos;
}

TEST(App, WhenDescriptorsRunShortAPromptGets503AndHealthListingAndDeleteKeepAnswering) {
    // At 15 descriptors a session, a room of 100 holds at most six sessions (90), less what the
    // server itself needs. The 20 rounds below are therefore more than enough to run short.
    ScarceServer server(100);
    ASSERT_FALSE(server.url.empty()) << "the server did not start";
    const std::string& url = server.url;

    // Sessions that keep their descriptors, one after another, until the server says it is short.
    std::vector<std::string> kept;
    std::string refused;
    for (int i = 0; i < 20 && refused.empty(); ++i) {
        const std::string id = new_session(url);
        ASSERT_FALSE(id.empty());
        const auto answer = prompt_at(url, id, "take 15");
        if (served(answer)) {
            kept.push_back(id);
        } else {
            EXPECT_TRUE(refused_for_want_of(answer, "file descriptors")) << answer.status << " " << answer.body;
            refused = id;
        }
    }
    ASSERT_FALSE(refused.empty()) << "the server never ran short";
    // At least one session must have been served first, or the server was short from the start and
    // the refusal would prove nothing.
    EXPECT_FALSE(kept.empty());
    EXPECT_EQ(call_at(url, "GET", "/v1/health", kAuth).status, 200);
    const auto listed = nlohmann::json::parse(call_at(url, "GET", "/v1/sessions", kAuth).body, nullptr, false);
    // The one more is the refused session: only its prompt was refused, and the session itself
    // stays listed.
    EXPECT_EQ(listed.value("sessions", nlohmann::json::array()).size(), kept.size() + 1);
    // The refused prompt started nothing: once sessions are deleted it is served.
    for (const auto& id : kept) EXPECT_EQ(call_at(url, "DELETE", "/v1/sessions/" + id, kAuth).status, 204);
    // Deleting the kept sessions has to end them in the engine too, as that is where their
    // descriptors are closed.
    EXPECT_TRUE(served(prompt_at(url, refused, "take 15")));

    // A session that takes every descriptor left: the server still answers health, listing and
    // DELETE, and a prompt meanwhile is refused with the cause.
    const std::string greedy = new_session(url);
    EXPECT_TRUE(served(prompt_at(url, greedy, "take all")));
    EXPECT_EQ(call_at(url, "GET", "/v1/health", kAuth).status, 200);
    EXPECT_EQ(call_at(url, "GET", "/v1/sessions", kAuth).status, 200);
    // This session has held its 15 descriptors since the prompt above, so the engine would answer
    // without opening one. The refusal therefore comes from the server's own check, before the
    // engine is asked.
    EXPECT_TRUE(refused_for_want_of(prompt_at(url, refused, "again"), "file descriptors"));
    EXPECT_EQ(call_at(url, "DELETE", "/v1/sessions/" + greedy, kAuth).status, 204);
    EXPECT_TRUE(served(prompt_at(url, refused, "again")));

    // An engine that cannot start for the process's limits is the server's shortage, not a bad
    // request.
    const auto start_failed = prompt_at(url, new_session(url), "take 100000");
    EXPECT_TRUE(refused_for_want_of(start_failed, "Too many open files")) << start_failed.status << " " << start_failed.body;
    // The failed start has closed what it had opened, so the server can go on.
    EXPECT_EQ(call_at(url, "GET", "/v1/health", kAuth).status, 200);
}

// Read as binary so that the comparison is byte for byte. A missing file gives an empty string,
// which fails the comparison instead of passing unnoticed.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QORVA_ACP_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Documentation, TheDocumentAndThePageAreServedAsTheGoldenFilesHoldThem) {
    App app(std::make_shared<ScriptedEngine>());
    auto document = call(app, "GET", "/openapi.json", {});
    EXPECT_EQ(document.content_type, "application/json");
    EXPECT_EQ(document.body, fixture("openapi.json"));
    // A second request must give the same bytes as the first.
    EXPECT_EQ(call(app, "GET", "/openapi.json", {}).body, document.body);
    auto page = call(app, "GET", "/doc", {});
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(page.body, fixture("doc.html"));
    // Nothing may follow the closing tag, not even a newline.
    EXPECT_TRUE(page.body.ends_with("</html>"));
}

// Parsed as ordered_json because the plain json type sorts its keys and would hide a changed
// order.
TEST(Documentation, TheDocumentKeepsItsOrdersAndOmissions) {
    const auto doc = nlohmann::ordered_json::parse(openapi_json());
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"openapi", "info", "paths", "components", "security", "tags"}));
    std::vector<std::string> paths;
    for (const auto& [key, value] : doc.at("paths").items()) paths.push_back(key);
    // Only the /v1 routes are listed; the unversioned ones work but are not in the document.
    EXPECT_EQ(paths, (std::vector<std::string>{"/v1/health", "/v1/sessions", "/v1/sessions/{id}",
                                               "/v1/sessions/{id}/approvals/{call_id}/resolve",
                                               "/v1/sessions/{id}/prompt", "/v1/tools"}));
    EXPECT_EQ(doc.at("paths").at("/v1/sessions").begin().key(), "get");
    EXPECT_EQ(doc.at("paths").at("/v1/sessions/{id}").begin().key(), "get");
    const auto& schemas = doc.at("components").at("schemas");
    // A new or removed schema has to be counted here as well as entered in the golden file.
    EXPECT_EQ(schemas.size(), 17u);
    // No member is required, in line with "{}" being accepted as a body for creating a session.
    EXPECT_FALSE(schemas.at("SessionCreateRequest").contains("required"));
    EXPECT_EQ(schemas.at("ToolDefinition").at("required"),
              (nlohmann::ordered_json{"name", "description", "input_schema"}));
    // `required` starts with `name` but the properties start with `description`: the two lists
    // keep different orders.
    EXPECT_EQ(schemas.at("ToolDefinition").at("properties").begin().key(), "description");
    EXPECT_FALSE(schemas.at("JsonRpcError").at("properties").at("data").contains("nullable"));
    EXPECT_FALSE(schemas.at("PromptBody").contains("additionalProperties"));
    const std::string text = openapi_json();
    // These checks look at the raw text, because parsing would lose the spacing and the way
    // characters are written. The dash must stand there as its UTF-8 bytes and not as an escape.
    EXPECT_NE(text.find(R"("minimum":0})"), std::string::npos);
    EXPECT_NE(text.find("body \xe2\x80\x94 the tools"), std::string::npos);
    EXPECT_EQ(text.find("\\u2014"), std::string::npos);
}

TEST(Documentation, TheDocumentDescribesWhatTheServerSendsAndRequires) {
    const auto doc = nlohmann::ordered_json::parse(openapi_json());
    // Every tool_result event carries its output as text.
    EXPECT_EQ(doc.at("components").at("schemas").at("ToolResult").at("properties").at("output").at("type"), "string");
    const auto& prompt = doc.at("paths").at("/v1/sessions/{id}/prompt").at("post").at("responses");
    // The bars come from a table row in the description, so the event must be a cell of its own
    // there and not just a word in the prose.
    EXPECT_NE(prompt.at("200").at("description").get<std::string>().find("|approval_required|"), std::string::npos);
    // The key: one scheme, required by the whole document.
    const auto& scheme = doc.at("components").at("securitySchemes").at("ApiKeyAuth");
    EXPECT_EQ(scheme.at("type"), "apiKey");
    EXPECT_EQ(scheme.at("name"), "X-API-Key");
    EXPECT_EQ(scheme.at("in"), "header");
    EXPECT_EQ(doc.at("security"), nlohmann::ordered_json::parse(R"([{"ApiKeyAuth":[]}])"));
    // The refusals each operation may answer with, in the body each one has on the wire.
    struct Case {
        std::string path, method;
        std::vector<std::string> statuses;
    } cases[] = {
        {"/v1/health", "get", {"200", "401", "403"}},
        {"/v1/sessions", "get", {"200", "401", "403"}},
        {"/v1/sessions", "post", {"200", "400", "401", "403", "413", "415", "422"}},
        {"/v1/sessions/{id}", "get", {"200", "400", "401", "403", "404"}},
        {"/v1/sessions/{id}", "delete", {"204", "400", "401", "403", "404"}},
        {"/v1/sessions/{id}/approvals/{call_id}/resolve", "post", {"200", "400", "401", "403", "404", "413", "415", "422"}},
        {"/v1/sessions/{id}/prompt", "post", {"200", "400", "401", "403", "404", "413", "415", "422", "503"}},
        {"/v1/tools", "get", {"200", "401", "403"}},
    };
    // The lists are compared whole and in order, so an added status fails as well as a lost one.
    // 401 and 403 stand with each operation, 413, 415 and 422 only with those that take a body,
    // and 503 only with the prompt.
    for (const auto& c : cases) {
        const auto& responses = doc.at("paths").at(c.path).at(c.method).at("responses");
        std::vector<std::string> statuses;
        for (const auto& [status, response] : responses.items()) statuses.push_back(status);
        EXPECT_EQ(statuses, c.statuses) << c.method << " " << c.path;
        EXPECT_EQ(responses.at("401").at("content").begin().key(), "application/json");
        if (responses.contains("415")) {
            EXPECT_EQ(responses.at("415").at("content").begin().key(), "application/json");
        }
    }
    // What the server really answers matches: a body without a JSON type is refused with the
    // JSON error object.
    App app(std::make_shared<ScriptedEngine>());
    // No Content-Type is sent. The same fault on the unversioned route is answered as plain text.
    auto refused = call(app, "POST", "/v1/sessions", {{"X-API-Key", std::string(kKey)}}, "{}");
    EXPECT_EQ(refused.status, 415);
    EXPECT_EQ(refused.content_type, "application/json");
    EXPECT_EQ(refused.body, R"({"code":-32600,"message":"Expected request with `Content-Type: application/json`"})");
    auto no_key = call(app, "GET", "/v1/health", {});
    EXPECT_EQ(no_key.status, 401);
    EXPECT_EQ(no_key.content_type, "application/json");
}

/// Whether `value` fits `schema` of `doc` (the document's own subset: references, the five
/// types, required and closed properties, nullable, enumerations, array items); what does not
/// fit is said in `why`.
bool fits(const nlohmann::json& value, const nlohmann::json& schema, const nlohmann::json& doc, std::string& why) {
    // A reference is replaced by its target: "#/components/schemas/ToolResult" becomes the lookup
    // of ToolResult. Members beside the reference are not looked at.
    if (schema.contains("$ref")) {
        const std::string name = schema.at("$ref").get<std::string>().substr(std::string("#/components/schemas/").size());
        return fits(value, doc.at("components").at("schemas").at(name), doc, why);
    }
    // Null is accepted early only when the schema allows it. Otherwise it goes on to the type
    // check, where it fits none of the five types.
    if (value.is_null() && schema.value("nullable", false)) return true;
    const std::string type = schema.value("type", "");
    // A schema without a type takes any value here. A type name outside these five fits nothing,
    // so a document that starts to use one fails the walk until it is added.
    const bool typed = type.empty() || (type == "object" && value.is_object()) || (type == "string" && value.is_string()) ||
                       (type == "integer" && value.is_number_integer()) || (type == "boolean" && value.is_boolean()) ||
                       (type == "array" && value.is_array());
    // The comma makes this return false after it has set `why`; the assignment alone would not be
    // a valid result.
    if (!typed) return why = value.dump() + " is not of type " + type, false;
    if (schema.contains("enum") && std::find(schema["enum"].begin(), schema["enum"].end(), value) == schema["enum"].end())
        return why = value.dump() + " is not one of " + schema["enum"].dump(), false;
    if (type == "array" && schema.contains("items"))
        for (const auto& item : value)
            if (!fits(item, schema["items"], doc, why)) return false;
    if (type != "object") return true;
    for (const auto& name : schema.value("required", nlohmann::json::array()))
        if (!value.contains(name.get<std::string>())) return why = "missing " + name.get<std::string>(), false;
    const auto properties = schema.value("properties", nlohmann::json::object());
    // Declared members are checked recursively. An undeclared one passes unless the schema closes
    // itself with additionalProperties false.
    for (const auto& [name, member] : value.items()) {
        if (properties.contains(name)) {
            if (!fits(member, properties.at(name), doc, why)) return false;
        } else if (schema.contains("additionalProperties") && schema["additionalProperties"] == false) {
            return why = "undeclared member " + name, false;
        }
    }
    return true;
}

// Sends each route a good request and the faulty variants that apply to it, then looks the answer
// up in the served document: the status must be listed, the media type must match and the body
// must fit the schema.
TEST(Documentation, EveryAnswerOfEveryRouteIsOneTheDocumentListsWithItsMediaTypeAndSchema) {
    auto engine = std::make_shared<ScriptedEngine>();
    engine->pending = {"c1"};
    App app(engine, AppOptions{.transport = {}, .guard = qorva_server::HostGuard::loopback_and("")},
            qorva_server::http::ServerLimits{.max_body_bytes = 4096});
    // Fetched from the running server, so the walk judges the document that clients really get.
    const auto doc = nlohmann::json::parse(call(app, "GET", "/openapi.json", {}).body);
    const std::string id = app.server->create_session({}).session_id;

    enum class Refusal { None, NoKey, ForeignHost, BrokenJson, WrongMediaType, OverLarge, WrongShape, Unknown, BadSegment };
    // `documented` is the path template under which the document lists the route. An empty unknown
    // or bad path means that this fault does not apply.
    struct Route {
        std::string method, path, documented;
        std::string body;             // a good body, empty for a route without one
        std::string unknown_path;     // the path with an unknown session (or call)
        std::string bad_segment_path; // a session id that is not UTF-8
    };
    const std::string resolve = "/v1/sessions/" + id + "/approvals/c1/resolve";
    // DELETE stands last because it ends the session the rows above use. The resolve rows name
    // kNoSuchSession since there the scripted engine decides which session is unknown; the second
    // one is there for the unknown call c9.
    const Route routes[] = {
        {"POST", "/v1/sessions", "/v1/sessions", "{}", "", ""},
        {"GET", "/v1/sessions", "/v1/sessions", "", "", ""},
        {"GET", "/v1/sessions/" + id, "/v1/sessions/{id}", "", "/v1/sessions/nope", "/v1/sessions/%ff"},
        {"POST", "/v1/sessions/" + id + "/prompt", "/v1/sessions/{id}/prompt", R"({"text":"hi"})",
         "/v1/sessions/nope/prompt", "/v1/sessions/%ff/prompt"},
        {"POST", resolve, "/v1/sessions/{id}/approvals/{call_id}/resolve", R"({"approved":true})",
         "/v1/sessions/" + std::string(kNoSuchSession) + "/approvals/c1/resolve", "/v1/sessions/%ff/approvals/c1/resolve"},
        {"POST", resolve, "/v1/sessions/{id}/approvals/{call_id}/resolve", R"({"approved":true})",
         "/v1/sessions/" + id + "/approvals/c9/resolve", ""},
        {"GET", "/v1/tools", "/v1/tools", "", "", ""},
        {"GET", "/v1/health", "/v1/health", "", "", ""},
        {"DELETE", "/v1/sessions/" + id, "/v1/sessions/{id}", "", "/v1/sessions/nope", "/v1/sessions/%ff"},
    };
    // None comes last in each row: a good resolve uses up c1 and a good DELETE ends the session,
    // so the faulty requests are sent while both are still there.
    const Refusal refusals[] = {Refusal::NoKey,     Refusal::ForeignHost,    Refusal::BrokenJson,
                                Refusal::WrongMediaType, Refusal::OverLarge, Refusal::WrongShape,
                                Refusal::Unknown,   Refusal::BadSegment,     Refusal::None};
    // Both broken JSON and a badly encoded path segment give 400. The 0 for None is not compared;
    // for a good request only the listing in the document counts.
    const auto status_of = [](Refusal r) {
        switch (r) {
        case Refusal::NoKey: return 401;
        case Refusal::ForeignHost: return 403;
        case Refusal::BrokenJson: return 400;
        case Refusal::WrongMediaType: return 415;
        case Refusal::OverLarge: return 413;
        case Refusal::WrongShape: return 422;
        case Refusal::Unknown: return 404;
        case Refusal::BadSegment: return 400;
        case Refusal::None: return 0;
        }
        return 0;
    };
    // Counts only answers whose body was checked against a schema; those without documented
    // content are left out.
    std::size_t walked = 0;
    for (const auto& route : routes) {
        for (const Refusal refusal : refusals) {
            const bool takes_body = !route.body.empty();
            const bool body_refusal = refusal == Refusal::BrokenJson || refusal == Refusal::WrongMediaType ||
                                      refusal == Refusal::OverLarge || refusal == Refusal::WrongShape;
            if (body_refusal && !takes_body) continue;
            if (refusal == Refusal::Unknown && route.unknown_path.empty()) continue;
            if (refusal == Refusal::BadSegment && route.bad_segment_path.empty()) continue;
            std::vector<std::pair<std::string, std::string>> headers;
            if (refusal != Refusal::NoKey) headers.emplace_back("X-API-Key", std::string(kKey));
            // Sent together with the right key, so the 403 comes from the guard.
            if (refusal == Refusal::ForeignHost) headers.emplace_back("Host", "evil.example");
            if (takes_body) headers.emplace_back("Content-Type", refusal == Refusal::WrongMediaType ? "text/plain" : "application/json");
            std::string body = route.body;
            // Broken before any member, so that no route reads as far as a member it does not know.
            if (refusal == Refusal::BrokenJson) body = "{,}";
            if (refusal == Refusal::OverLarge) body = R"({"text":")" + std::string(5000, 'x') + R"("})";
            // One body that is wrong for all three routes: `approved` is no boolean for the
            // resolve, `text` is no string for the prompt, and creating a session knows neither
            // member.
            if (refusal == Refusal::WrongShape) body = R"({"approved":"yes","text":7})";
            std::string path = route.path;
            if (refusal == Refusal::Unknown) path = route.unknown_path;
            if (refusal == Refusal::BadSegment) path = route.bad_segment_path;
            // A good prompt answers with an event stream, which cannot be parsed as one JSON
            // value.
            if (refusal == Refusal::None && route.method == "POST" && route.documented.ends_with("/prompt")) continue;
            if (refusal == Refusal::None && route.method == "POST" && route.documented.ends_with("/resolve") &&
                route.unknown_path.find("c9") != std::string::npos)
                continue; // c1 is resolved once, by the first of the two resolve rows
            const auto answer = call(app, route.method, path, headers, takes_body ? std::optional(body) : std::nullopt);
            const std::string what = route.method + " " + path + " (refusal " + std::to_string(static_cast<int>(refusal)) + ")";
            if (refusal != Refusal::None) {
                EXPECT_EQ(answer.status, status_of(refusal)) << what << ": " << answer.body;
            }
            // The document writes its methods in lower case, so "GET" is looked up as "get".
            const auto& responses = doc.at("paths").at(route.documented).at(qorva_base::to_ascii_lowercase(route.method)).at("responses");
            const std::string status = std::to_string(answer.status);
            // An ASSERT, because the lookup below would throw on a status that is not listed.
            ASSERT_TRUE(responses.contains(status)) << what << " answered " << status << ", which the document does not list";
            const auto& documented = responses.at(status);
            // A status without content, such as the 204 of DELETE, must come with neither a body
            // nor a media type.
            if (!documented.contains("content")) {
                EXPECT_TRUE(answer.body.empty()) << what;
                EXPECT_TRUE(answer.content_type.empty()) << what;
                continue;
            }
            // With exactly one media type, begin() in the lines below is that one and not just the
            // first of several.
            ASSERT_EQ(documented.at("content").size(), 1u) << what;
            EXPECT_EQ(answer.content_type, documented.at("content").begin().key()) << what;
            const auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
            ASSERT_FALSE(parsed.is_discarded()) << what << ": " << answer.body;
            std::string why;
            EXPECT_TRUE(fits(parsed, documented.at("content").begin().value().at("schema"), doc, why))
                << what << ": " << answer.body << ": " << why;
            ++walked;
        }
    }
    // The tables lead to 50 requests, and the successful DELETE has no body, which leaves 49
    // answers to check. The bound catches a skip rule that has come to swallow much of the walk.
    EXPECT_GE(walked, 40u);
    // A checker that accepts anything would pass the walk: it refuses what does not fit.
    std::string why;
    // The three values cover a wrong type, an undeclared member in a closed schema, and required
    // members missing inside an array item.
    EXPECT_FALSE(fits(nlohmann::json::parse(R"({"code":"x","message":"m"})"), doc["components"]["schemas"]["JsonRpcError"], doc, why));
    EXPECT_FALSE(fits(nlohmann::json::parse(R"({"code":1,"message":"m","extra":1})"), doc["components"]["schemas"]["JsonRpcError"], doc, why));
    EXPECT_FALSE(fits(nlohmann::json::parse(R"({"sessions":[{"session_id":"s"}]})"), doc["components"]["schemas"]["SessionListResponse"], doc, why));
}

// Holds three views of a blank text together: the pattern in the document, trim() from the base
// library and the answer of the route. A change to one of them fails here until the others follow.
TEST(Documentation, APromptTextFitsTheDocumentExactlyWhenTheServerTakesIt) {
    const auto doc = nlohmann::json::parse(openapi_json());
    const auto& text = doc.at("components").at("schemas").at("PromptBody").at("properties").at("text");
    EXPECT_EQ(text.at("minLength"), 1);
    // The pattern is an ECMAScript one, searched for anywhere in the text.
    const std::string pattern = text.at("pattern").get<std::string>();
    // Each byte becomes one wide character, which is right as long as the pattern is written in
    // ASCII.
    const std::wregex refuses_blank(std::wstring(pattern.begin(), pattern.end()), std::regex::ECMAScript);
    const auto fits_pattern = [&](char32_t c) {
        return std::regex_search(std::wstring(1, static_cast<wchar_t>(c)), refuses_blank);
    };
    // A character counts as blank when trim() leaves nothing of a string made of it alone.
    const auto blank = [](char32_t c) {
        std::string utf8;
        qorva_base::append_utf8(utf8, c);
        return qorva_base::trim(utf8).empty();
    };
    // Visits each code point up to U+FFFF and after that only one in 0x3ff, which keeps the run
    // short. It starts at 1, so U+0000 is not covered.
    for (char32_t c = 1; c < 0x110000; c += c < 0x10000 ? 1 : 0x3ff) {
        // Surrogates are not characters and have no valid UTF-8 form, so trim() could not be asked
        // about them.
        if (c >= 0xd800 && c < 0xe000) continue;
        ASSERT_EQ(fits_pattern(c), !blank(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
    // And through the route itself: refused exactly when the document says the body does not fit.
    auto engine = std::make_shared<ScriptedEngine>();
    engine->script = {event::Done{.stop_reason = "end_turn"}};
    App app(engine);
    const auto id = app.server->create_session({}).session_id;
    // The table holds no expected result: the document decides it for each text, and the server
    // has to agree. Among the texts are invisible characters such as U+200B, where it is easy to
    // be wrong about what counts as blank.
    for (const std::string said : {"", " ", "\u0085\u00a0\u2028", "\u3000\n\t", "\ufeff", "\u200b", " a ", "\u180e"}) {
        const std::string body = nlohmann::json{{"text", said}}.dump();
        const std::string decoded = nlohmann::json::parse(body).at("text");
        std::wstring wide;
        // Decodes UTF-8 into one wide character per code point, moving on by the length of each.
        // Searching the bytes would show the pattern the parts of a character. This needs a
        // wchar_t of 32 bits, as on Linux.
        for (std::size_t at = 0; at < decoded.size();) {
            const auto next = qorva_base::decode_utf8_char(decoded, at);
            wide.push_back(static_cast<wchar_t>(next.code_point));
            at += next.length;
        }
        // Both rules of the schema have to hold: the minimum length of 1 and a match of the
        // pattern somewhere in the text.
        const bool documented = !wide.empty() && std::regex_search(wide, refuses_blank);
        const auto answer = call(app, "POST", "/v1/sessions/" + id + "/prompt", kJsonAuth, body);
        EXPECT_EQ(answer.status, documented ? 200 : 422) << body;
    }
}

} // namespace
} // namespace qorva_acp
