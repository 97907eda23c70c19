// The Anthropic client end to end: real curl, real sockets on 127.0.0.1, the loopback server
// speaking the Messages wire format.
#include "anthropic/sse.hpp"
#include "provider_test_support.hpp"

#include <qorva_providers/anthropic/provider.hpp>

#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

namespace qorva_providers::anthropic {
namespace {
namespace anthropic_provider_test {

using namespace std::chrono_literals;
using nlohmann::json;
using provider_tests::RecordedWaits;
using provider_tests::test_client;
using qorva_runtime::CancelToken;
using qorva_testkit::LoopbackServer;
using Response = qorva_testkit::Response;
namespace sse = anthropic_sse;

// Member order matters: the provider's initializer uses the server's URL, the clock's address and
// the recorded waits, so those come first. Destruction runs in reverse, so the provider goes
// before the objects it points to.
struct Fixture {
    explicit Fixture(std::string key_text = "sk-test", std::chrono::milliseconds read_timeout = 10s,
                     qorva_config::DebugConfig dumps = {})
        : provider(key_text, server.url(), preset(), std::move(dumps),
                   AnthropicEnvironment{test_client(read_timeout), &clock, waits.wait()}) {}

    // Compatibility switches for the fixture's provider. Tests that construct a provider with {}
    // run without them, so their request bodies may differ.
    static qorva_config::ProviderCompat preset() {
        qorva_config::ProviderCompat compat;
        compat.auto_tool_id = true;
        compat.merge_same_role = true;
        compat.cache_message_breakpoints = true;
        compat.ensure_alternation = true;
        return compat;
    }

    qorva_testkit::FakeClock clock;
    RecordedWaits waits;
    LoopbackServer server;
    AnthropicProvider provider;
};

// The smallest useful request. The byte-exact bodies expected below repeat these values, so a
// change here has to be carried into those strings.
ChatRequest hello_request() {
    ChatRequest request;
    request.model = "claude-sonnet-4-6";
    request.max_tokens = 256;
    request.system = "Be brief.";
    request.messages.push_back(qorva_types::Message::text(qorva_types::Role::User, "Hello"));
    return request;
}

// Keeps only the four headers the client sets on purpose, so headers added by curl do not disturb
// the comparison. Their order is preserved and is therefore part of what the tests check.
std::vector<std::pair<std::string, std::string>> vendor_headers(const qorva_testkit::Request& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : request.headers.fields()) {
        if (name == "x-api-key" || name == "anthropic-version" || name == "content-type" ||
            name == "anthropic-beta")
            out.emplace_back(name, value);
    }
    return out;
}

// Covers the plain success path in both directions: the events decoded from the answer, and the
// exact bytes and headers sent.
TEST(AnthropicProvider, StreamsAnAnswerFromAByteExactRequest) {
    Fixture f;
    f.server.enqueue(sse::response({sse::message_start(12, 0, 3), sse::ping(),
                                    sse::text_block(0, {"Hi", " there"}),
                                    sse::message_delta("end_turn", 4), sse::message_stop()}));
    auto stream = f.provider.stream(hello_request(), CancelToken());
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    // The input count 15 is the sum 12 + 0 + 3 from message_start, the trailing 3 is its cached
    // share repeated, and the 4 comes from message_delta.
    EXPECT_EQ(stream->collect(),
              (std::vector<StreamEvent>{TextDelta{"Hi", 0}, TextDelta{" there", 0},
                                        // No lifetime asked: the markers carry five minutes.
                                        Done{.usage = {15, 4, 0, 3}, .stop_reason = StopReason::EndTurn, .finish_reason = FinishReason::Stop, .cache_ttl = CacheTtl::FiveMinutes}}));

    const auto request = f.server.last_request();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->target, "/v1/messages");
    EXPECT_EQ(vendor_headers(*request),
              (std::vector<std::pair<std::string, std::string>>{
                  {"x-api-key", "sk-test"},
                  {"anthropic-version", "2023-06-01"},
                  {"content-type", "application/json"},
                  {"anthropic-beta", "prompt-caching-2024-07-31"}}));
    // Compared as text, not as parsed JSON, so member order counts: keys are in alphabetical
    // order. With caching on, both the system block and the last user message carry a marker.
    EXPECT_EQ(request->body,
              R"({"max_tokens":256,"messages":[{"content":[{"cache_control":{"type":"ephemeral"},"text":"Hello","type":"text"}],"role":"user"}],)"
              R"("model":"claude-sonnet-4-6","stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"Be brief.","type":"text"}]})");
    EXPECT_EQ(f.provider.key_pool().current(), 0u); // marked good
}

// Three rewrites show up in one body: a "." user message goes in front because the conversation
// opens with the assistant, the two adjacent user messages become one with two blocks, and the
// explicit breakpoint stays on its own block.
TEST(AnthropicProvider, MergesAndAlternationOnTheWire) {
    Fixture f; // the anthropic preset's switches
    // Switching prompt caching off removes the automatic marker from the system block, but the
    // breakpoint set on the message itself is still sent.
    f.provider.set_prompt_caching(false);
    // A lone message_delta with a stop reason is enough to end an answer properly, which keeps the
    // tests that only look at the request short.
    f.server.enqueue(sse::response({sse::message_delta("end_turn", 1)}));
    ChatRequest request = hello_request();
    using qorva_types::Message;
    using qorva_types::Role;
    Message first = Message::text(Role::User, "First.");
    first.cache_breakpoint = qorva_types::CacheBreakpoint::Breakpoint;
    request.messages = {Message::text(Role::Assistant, "Earlier answer."), first,
                        Message::text(Role::User, "Second.")};
    auto stream = f.provider.stream(request, CancelToken());
    ASSERT_TRUE(stream.has_value());
    (void)stream->collect();
    EXPECT_EQ(f.server.last_request()->body,
              R"({"max_tokens":256,"messages":[{"content":[{"text":".","type":"text"}],"role":"user"},)"
              R"({"content":[{"text":"Earlier answer.","type":"text"}],"role":"assistant"},)"
              R"({"content":[{"cache_control":{"type":"ephemeral"},"text":"First.","type":"text"},{"text":"Second.","type":"text"}],"role":"user"}],)"
              R"("model":"claude-sonnet-4-6","stream":true,"system":[{"text":"Be brief.","type":"text"}]})");
}

// The caching switch governs the beta header and the markers together. The request here has no
// explicit breakpoint, so the body must not contain cache_control at all.
TEST(AnthropicProvider, WithoutPromptCachingNoBetaHeaderAndNoMarkers) {
    Fixture f;
    f.provider.set_prompt_caching(false);
    f.server.enqueue(sse::response({sse::message_delta("end_turn", 1)}));
    auto stream = f.provider.stream(hello_request(), CancelToken());
    ASSERT_TRUE(stream.has_value());
    (void)stream->collect();
    const auto request = f.server.last_request();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(vendor_headers(*request),
              (std::vector<std::pair<std::string, std::string>>{
                  {"x-api-key", "sk-test"}, {"anthropic-version", "2023-06-01"},
                  {"content-type", "application/json"}}));
    EXPECT_EQ(request->body.find("cache_control"), std::string::npos);
}

// The counterpart of the test above: a Disabled lifetime on the request removes the markers, while
// the header follows the provider's own switch and stays.
TEST(AnthropicProvider, ADisabledTtlStillSendsTheBetaHeader) {
    Fixture f;
    f.server.enqueue(sse::response({sse::message_delta("end_turn", 1)}));
    ChatRequest request = hello_request();
    request.cache_ttl = CacheTtl::Disabled;
    auto stream = f.provider.stream(request, CancelToken());
    ASSERT_TRUE(stream.has_value());
    (void)stream->collect();
    const auto sent = f.server.last_request();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->header("anthropic-beta"), "prompt-caching-2024-07-31");
    EXPECT_EQ(sent->body.find("cache_control"), std::string::npos);
}

// Pins down a difference between the two calls: streaming appends its path to the base URL as
// given, which yields a double slash, while the model list drops the trailing slash first.
TEST(AnthropicProvider, ABaseUrlWithATrailingSlashKeepsIt) {
    qorva_testkit::FakeClock clock;
    LoopbackServer server;
    AnthropicProvider provider("k", server.url() + "/", {}, {},
                               AnthropicEnvironment{test_client(), &clock, RecordedWaits{}.wait()});
    server.enqueue(sse::response({sse::message_delta("end_turn", 1)}));
    server.enqueue(Response::json(200, R"({"data":[{"id":"m1"}]})"));
    auto stream = provider.stream(hello_request(), CancelToken());
    ASSERT_TRUE(stream.has_value());
    (void)stream->collect();
    EXPECT_EQ(provider.list_models(CancelToken()), (std::vector<ModelInfo>{{"m1", "m1"}}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "//v1/messages");
    EXPECT_EQ(requests[1].target, "/v1/models");
}

// The key text is a comma-separated list. The call that meets the 429 fails without trying K2
// itself; it only puts K1 to rest, and the next call picks K2.
TEST(AnthropicProvider, RateLimitedKeysRestAndTheNextKeyIsUsed) {
    Fixture f("K1,K2");
    f.server.enqueue(Response::json(429, R"({"error":{"type":"rate_limit_error"}})")
                         .with_header("Retry-After", "7"));
    f.server.enqueue(sse::response({sse::message_delta("end_turn", 1)}));
    auto first = f.provider.stream(hello_request(), CancelToken());
    ASSERT_FALSE(first.has_value());
    // The header gives seconds and the error carries milliseconds, so 7 becomes 7000.
    EXPECT_EQ(first.error(), ProviderError::rate_limited(7000));
    EXPECT_TRUE(f.waits.waits->empty()); // a 429 is not retried

    auto second = f.provider.stream(hello_request(), CancelToken());
    ASSERT_TRUE(second.has_value());
    (void)second->collect();
    const auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("x-api-key"), "K1");
    EXPECT_EQ(requests[1].header("x-api-key"), "K2");
}

// With a single key at rest there is nothing to fall back on, so the second call must fail
// locally. The request count staying at 1 proves that nothing was sent.
TEST(AnthropicProvider, EveryKeyRestingFailsWithoutSendingUntilTheCooldownEnds) {
    Fixture f("K1");
    f.server.enqueue(Response::json(429, "{}"));
    f.server.enqueue(sse::response({sse::message_delta("end_turn", 1)}));
    ASSERT_FALSE(f.provider.stream(hello_request(), CancelToken()).has_value());
    auto resting = f.provider.stream(hello_request(), CancelToken());
    ASSERT_FALSE(resting.has_value());
    // No Retry-After: the default wait of a rate limit.
    EXPECT_EQ(resting.error(), ProviderError::key_rate_limited(5000));
    EXPECT_EQ(f.server.request_count(), 1u);
    // Moves the fake clock, so no real time passes. The step is generous: it shows that the rest
    // is over after 60 seconds, not exactly when it ends.
    f.clock.advance(60s);
    auto again = f.provider.stream(hello_request(), CancelToken());
    ASSERT_TRUE(again.has_value());
    (void)again->collect();
    EXPECT_EQ(f.server.request_count(), 2u);
}

// A key refused with 401 rests for 60 seconds. The clock moves 17 of them forward, which is why
// the message says 43 seconds remain, and the second call ends without a request.
TEST(AnthropicProvider, ARefusedKeyRestsAndTheErrorSaysSo) {
    Fixture f("K1");
    f.server.enqueue(Response::json(401, R"({"type":"error"})"));
    ASSERT_FALSE(f.provider.stream(hello_request(), CancelToken()).has_value());
    f.clock.advance(17s);
    auto resting = f.provider.stream(hello_request(), CancelToken());
    ASSERT_FALSE(resting.has_value());
    // The kind is the same as for a missing key, but the text differs and tells the user that a
    // key was given and turned down.
    EXPECT_EQ(resting.error().kind(), ProviderError::Kind::NoApiKey);
    EXPECT_EQ(resting.error().display(),
              "The provider refused the API key (HTTP 401); it rests for another 43s before it is "
              "tried again. Check the key given by --api-key, the config file or its environment "
              "variable.");
    EXPECT_EQ(f.server.request_count(), 1u);
}

// The body is passed through unchanged for each status. Only 401 and 403 say something about the
// key and mark it; 400 and 404 concern the request, so the key stays usable.
TEST(AnthropicProvider, ErrorStatusesBecomeApiErrorsWithTheBody) {
    struct Case {
        int status;
        bool marks_key;
    };
    for (const Case c : {Case{401, true}, Case{403, true}, Case{400, false}, Case{404, false}}) {
        // A fresh fixture for each status, since a key marked by one case would otherwise make the
        // next fail before it is sent.
        Fixture f;
        const std::string body = R"({"type":"error","error":{"type":"x","message":"nope"}})";
        f.server.enqueue(Response::json(c.status, body));
        auto result = f.provider.stream(hello_request(), CancelToken());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), ProviderError::api(static_cast<std::uint16_t>(c.status), body));
        EXPECT_EQ(f.provider.key_pool().entries().front().marked_at.has_value(), c.marks_key)
            << c.status;
    }
}

// Server errors are retried, unlike the 429 above, and the last answer becomes the error. The key
// stays unmarked because the failure is not its fault.
TEST(AnthropicProvider, AServerErrorThatStaysIsReportedAfterTheRetries) {
    Fixture f;
    // Three answers cover the first attempt and two retries, matching the two waits expected
    // below.
    for (int i = 0; i < 3; ++i) f.server.enqueue(Response::json(500, R"({"error":"internal"})"));
    auto result = f.provider.stream(hello_request(), CancelToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ProviderError::api(500, R"({"error":"internal"})"));
    // The waits are recorded, so the test can check the growing delays of 250 and 1000
    // milliseconds.
    EXPECT_EQ(*f.waits.waits, (std::vector<std::chrono::milliseconds>{250ms, 1000ms}));
    EXPECT_FALSE(f.provider.key_pool().entries().front().marked_at.has_value());
}

TEST(AnthropicProvider, NoKeyOrABadKeyFailsBeforeAnythingIsSent) {
    {
        // Only separators and blanks: the pool ends up empty, which is reported as a missing key
        // rather than sent as a blank one.
        Fixture f(" , ");
        auto result = f.provider.stream(hello_request(), CancelToken());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), ProviderError::no_api_key());
        EXPECT_EQ(f.server.request_count(), 0u);
    }
    {
        // A control character cannot go into a header. The escape stops at the k because that is
        // not a hex digit; a letter from a to f there would be read as part of it.
        Fixture f("sk\x01key");
        auto result = f.provider.stream(hello_request(), CancelToken());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(),
                  "Connection error: Invalid x-api-key header: failed to parse header value");
        EXPECT_EQ(f.server.request_count(), 0u);
    }
    // The check is not limited to printable ASCII: a tab and bytes above 0x7F, here a two-byte
    // UTF-8 letter, are accepted.
    EXPECT_TRUE(anthropic_headers(true, "tab\tand\xC3\xA9").has_value());
}

// Separates the fixed events from the last one, whose text depends on the transport and is checked
// loosely. An empty list comes back empty.
std::vector<StreamEvent> all_but_last(std::vector<StreamEvent> events) {
    if (!events.empty()) events.pop_back();
    return events;
}

// The server breaks off after two of the three chunks, so "par" arrives and "tial" does not. Text
// already received must still reach the consumer, followed by one error as the final event.
TEST(AnthropicProvider, ABrokenBodyEndsWithOneErrorEvent) {
    Fixture f;
    f.server.enqueue(sse::response({sse::message_start(1), sse::text_block(0, {"par"}), sse::text_delta(0, "tial")})
                         .cut_after(2));
    auto stream = f.provider.stream(hello_request(), CancelToken());
    ASSERT_TRUE(stream.has_value());
    const auto events = stream->collect();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(all_but_last(events), (std::vector<StreamEvent>{TextDelta{"par", 0}}));
    const auto* error = std::get_if<ErrorEvent>(&events.back());
    ASSERT_NE(error, nullptr) << describe(events.back());
    EXPECT_TRUE(error->message.starts_with("Connection error: ")) << error->message;
    // The message may end up in front of a user, so it must not reveal the request URL.
    EXPECT_EQ(error->message.find("http://"), std::string::npos);
}

// Here the connection closes in an orderly way, and with this framing that is a valid end of the
// body. Only the missing terminal event shows that the answer is incomplete, so the error must
// come from the event reader, not the transport.
TEST(AnthropicProvider, ABodyThatEndsEarlyIsReportedTruncated) {
    Fixture f;
    f.server.enqueue(Response::sse({{sse::message_start(1) + sse::text_block(0, {"a"})}},
                                   qorva_testkit::Framing::UntilClose));
    auto stream = f.provider.stream(hello_request(), CancelToken());
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(stream->collect(),
              (std::vector<StreamEvent>{
                  TextDelta{"a", 0},
                  ErrorEvent{"Connection error: Anthropic SSE stream closed before a terminal event "
                             "(message_delta / error) \u2014 response truncated"}}));
}

// The connection stays open but goes silent before message_stop. The 300 ms limit belongs to the
// HTTP client and runs in real time, so the fake clock does not affect it.
TEST(AnthropicProvider, AStalledBodyTimesOut) {
    Fixture f("sk", 300ms);
    f.server.enqueue(sse::response({sse::message_start(1), sse::text_delta(0, "x"), sse::message_stop()})
                         .stall_after(2));
    auto stream = f.provider.stream(hello_request(), CancelToken());
    ASSERT_TRUE(stream.has_value());
    const auto events = stream->collect();
    // Exactly two events: the text that arrived before the stall, then the error. A timeout must
    // not turn into a normal end of the answer.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], StreamEvent(TextDelta{"x"}));
    const auto* error = std::get_if<ErrorEvent>(&events[1]);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->message.starts_with("Connection error: ")) << error->message;
}

// Dropping the stream is the consumer's only signal here, so its destruction has to end the
// transfer and close the socket.
TEST(AnthropicProvider, AConsumerThatStopsEarlyClosesTheConnection) {
    provider_tests::HangUpWatcher watcher(sse::message_start(1) + sse::text_delta(0, "first"));
    qorva_testkit::FakeClock clock;
    AnthropicProvider provider("k", watcher.url(), {}, {},
                               AnthropicEnvironment{test_client(), &clock, RecordedWaits{}.wait()});
    {
        auto stream = provider.stream(hello_request(), CancelToken());
        ASSERT_TRUE(stream.has_value()) << stream.error().display();
        EXPECT_EQ(stream->next(), StreamEvent(TextDelta{"first"}));
    } // the consumer is gone
    EXPECT_TRUE(watcher.client_closed());
}

// The token is cancelled after stream() has returned, so this checks that the running stream still
// follows it and not only the start of the request.
TEST(AnthropicProvider, CancellingTheTurnEndsTheStreamAndTheConnection) {
    provider_tests::HangUpWatcher watcher(sse::text_delta(0, "first"));
    qorva_testkit::FakeClock clock;
    AnthropicProvider provider("k", watcher.url(), {}, {},
                               AnthropicEnvironment{test_client(), &clock, RecordedWaits{}.wait()});
    CancelToken turn;
    auto stream = provider.stream(hello_request(), turn);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(stream->next(), StreamEvent(TextDelta{"first"}));
    // Cancelling is the caller's own wish, so the stream ends with nullopt, and the connection
    // must be closed while the stream object still exists.
    turn.cancel();
    EXPECT_EQ(stream->next(), std::nullopt); // ends quietly, without an error event
    EXPECT_TRUE(watcher.client_closed());
}

// Two calls write to the same pair of dump files. The second must replace the first, otherwise the
// ping and end_turn payloads of the first answer would still be in resp.txt.
TEST(AnthropicProvider, DumpsTheMarkedRequestAndOnlyThisAnswersPayloads) {
    qorva_testkit::TempDir dir;
    const qorva_config::DebugConfig dumps{dir.file("req.json").string(), dir.file("resp.txt").string()};
    Fixture f("sk", 10s, dumps);
    f.server.enqueue(sse::response({sse::ping(), sse::message_delta("end_turn", 1)}));
    f.server.enqueue(sse::response({sse::message_delta("max_tokens", 2)}));
    for (int i = 0; i < 2; ++i) {
        auto stream = f.provider.stream(hello_request(), CancelToken());
        ASSERT_TRUE(stream.has_value());
        (void)stream->collect();
    }
    // The dump holds the data payload of each event, one per line, without the event framing.
    EXPECT_EQ(dir.read("resp.txt"),
              R"({"delta":{"stop_reason":"max_tokens","stop_sequence":null},"type":"message_delta","usage":{"output_tokens":2}})"
              "\n");
    const auto dumped = json::parse(dir.read("req.json"));
    // The file is indented and the wire body is compact, so they are compared as parsed JSON.
    // Equality also shows that the dump already contains the cache markers.
    EXPECT_EQ(dumped, f.server.last_request()->json_body());
    EXPECT_TRUE(dir.read("req.json").starts_with("{\n  \"max_tokens\": 256,\n"));
}

// Three situations: a usable list, replies that cannot be used, and no key. The last two have to
// yield the built-in aliases instead of an error.
TEST(AnthropicProvider, ListsModelsOrFallsBackToTheAliases) {
    const auto aliases = model_aliases("anthropic");
    {
        Fixture f;
        f.server.enqueue(Response::json(
            200, R"({"data":[{"id":"m1"},{"id":""},{"id":"m2","display_name":"Model 2"}],"has_more":false})"));
        // The entry with an empty id is dropped, and m1, which has no display name, uses its id as
        // the name.
        EXPECT_EQ(f.provider.list_models(CancelToken()),
                  (std::vector<ModelInfo>{{"m1", "m1"}, {"m2", "Model 2"}}));
        const auto request = f.server.last_request();
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->method, "GET");
        EXPECT_EQ(request->target, "/v1/models");
        EXPECT_EQ(request->header("x-api-key"), "sk-test");
        EXPECT_EQ(request->header("anthropic-version"), "2023-06-01");
    }
    // Covers a missing data member, entries without an id, a body that is not JSON, a missing
    // route and a server error. The 500 is retried for a chat request but not for this list.
    for (const auto& reply : {Response::json(200, R"({"models":[]})"), Response::json(200, R"({"data":[{"x":1}]})"),
                              Response::json(200, "not json"), Response::text(404, "no such route"),
                              Response::json(500, "{}")}) {
        Fixture f;
        f.server.enqueue(reply);
        EXPECT_EQ(f.provider.list_models(CancelToken()), aliases);
        EXPECT_EQ(f.waits.waits->size(), 0u); // no retry for the model list
    }
    {
        // Without a key there is nothing to authenticate with, so the aliases are returned and no
        // request is made.
        Fixture f("");
        EXPECT_EQ(f.provider.list_models(CancelToken()), aliases);
        EXPECT_EQ(f.server.request_count(), 0u);
    }
}

TEST(AnthropicProvider, NameIsAnthropic) {
    Fixture f;
    EXPECT_EQ(f.provider.name(), "anthropic");
}

} // namespace anthropic_provider_test
} // namespace
} // namespace qorva_providers::anthropic
