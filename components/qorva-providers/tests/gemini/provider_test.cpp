// Gemini: the request body, the SSE decoder (shared with Vertex AI) and the client against a
// loopback server speaking streamGenerateContent.
#include "family_test_support.hpp"

#include <qorva_providers/gemini/provider.hpp>

#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

namespace qorva_providers::gemini {
namespace {
namespace gemini_provider_test {

using namespace std::chrono_literals;
using nlohmann::json;
using provider_tests::test_client;
using qorva_runtime::CancelToken;
using qorva_types::Message;
using qorva_types::Role;
using qorva_types::TextBlock;
using qorva_types::ThinkingBlock;
using qorva_types::ToolResultBlock;
using qorva_types::ToolUseBlock;

// Exercises the Gemini provider in three layers, with no network beyond loopback. The request
// tests send a ChatRequest through body_text and compare the whole JSON string, so a changed key,
// order or default shows up. The decoder tests wrap payloads with frame, run them through decode
// and compare the collected events and error. The client tests mostly use Fixture, which ties a
// provider to a local server, a fake clock and recorded waits; a reply has to be queued before the
// stream call that consumes it.
Message msg(Role role, std::vector<qorva_types::ContentBlock> blocks) {
    Message m;
    m.role = role;
    m.content = std::move(blocks);
    return m;
}

// Gives the body as compact text. The expected strings list their keys alphabetically because
// nlohmann::json keeps objects sorted. Mind the argument order: safety comes last here but goes
// before extra in gemini_build_request.
std::string body_text(const ChatRequest& request, const ProviderCompat& compat = {}, std::string_view extra = "",
                      const std::vector<SafetySetting>& safety = {}) {
    return qorva_json::to_compact(gemini_build_request(request, compat, safety, extra));
}

TEST(GeminiRequest, GoldenBodies) {
    // With no messages, contents still goes out as an empty array, while the system, tools and
    // safety keys are left out altogether.
    ChatRequest empty;
    empty.max_tokens = 100;
    EXPECT_EQ(body_text(empty), R"({"contents":[],"generationConfig":{"maxOutputTokens":100}})");

    ChatRequest request;
    request.max_tokens = 8;
    // The effort "medium" becomes includeThoughts true with a thinkingBudget of 8192.
    request.effort = "medium";
    // System blocks leave contents and join the system instruction. An empty thinking block still
    // yields a part marked thought. The second call's thoughtSignature is the number 5, not a
    // string, so it is dropped, and its null input goes out as null args. Tool results travel
    // under the user role, and isError appears only on the failed one.
    request.messages = {
        msg(Role::System, {TextBlock{"A"}, TextBlock{"B"}}),
        msg(Role::User, {TextBlock{"hi XX"}}),
        msg(Role::Assistant, {ThinkingBlock{"", std::nullopt},
                              ToolUseBlock{"id1", "read", json{{"p", 1}}, json{{"thoughtSignature", "sig"}}},
                              ToolUseBlock{"id2", "grep", nullptr, json{{"thoughtSignature", 5}}}}),
        msg(Role::Tool, {ToolResultBlock{"id1", "out", false}, ToolResultBlock{"id2", "bad", true}}),
    };
    // A type list shrinks to a single type: the root ["null","object"] becomes "object", and
    // ["null"] alone becomes a nullable string. The additionalProperties keyword is removed, but a
    // property that happens to have that name must survive, so the cleanup has to tell keywords
    // from property names.
    request.tools.push_back({"read", "Reads.", json{{"type", json::array({"null", "object"})}, {"additionalProperties", false},
                                                    {"properties", {{"additionalProperties", {{"type", "string"}}}, {"a", {{"type", json::array({"null"})}}}}}},
                             false});
    // The last field marks the tool as deferred. Its description is cut to the first paragraph,
    // "Greps.", and wrapped in the hint to load the schema, and its parameters gain an empty
    // properties object.
    request.tools.push_back({"grep", "Greps.\n\nMore.", json{{"type", "object"}}, true});
    ProviderCompat compat;
    // Stripping removes just the pattern and does not trim, so "hi XX" goes out as "hi " with its
    // trailing space.
    compat.strip_patterns = std::vector<std::string>{"XX"};
    // The extra text "S" comes before the system blocks, and the three pieces are joined by blank
    // lines into "S\n\nA\n\nB".
    EXPECT_EQ(body_text(request, compat, "S", {{"HARM", "BLOCK_NONE"}}),
              R"({"contents":[{"parts":[{"text":"hi "}],"role":"user"},)"
              R"({"parts":[{"text":"","thought":true},{"functionCall":{"args":{"p":1},"name":"read"},"thoughtSignature":"sig"},{"functionCall":{"args":null,"name":"grep"}}],"role":"model"},)"
              R"({"parts":[{"functionResponse":{"name":"read","response":{"content":"out"}}},{"functionResponse":{"name":"grep","response":{"content":"bad","isError":true}}}],"role":"user"}],)"
              R"("generationConfig":{"maxOutputTokens":8,"thinkingConfig":{"includeThoughts":true,"thinkingBudget":8192}},)"
              R"("safetySettings":[{"category":"HARM","threshold":"BLOCK_NONE"}],)"
              R"("systemInstruction":{"parts":[{"text":"S\n\nA\n\nB"}]},)"
              R"("tools":[{"functionDeclarations":[{"description":"Reads.","name":"read","parameters":{"properties":{"a":{"nullable":true,"type":"string"},"additionalProperties":{"type":"string"}},"type":"object"}},)"
              R"({"description":"(Deferred) Greps.… — Use ToolSearch to load full schema before calling.","name":"grep","parameters":{"properties":{},"type":"object"}}]}]})");
}

// Gemini pairs a response with its call by the function's name, and by the call's id only when
// it gave the call one; an id of our own never goes out.
TEST(GeminiRequest, AToolResultNamesTheFunctionOfItsCallAndGeminisIdGoesBack) {
    ChatRequest request;
    // Only the first call carries a functionCallId, so "fc-7" goes out on both the call and its
    // response, while the second pair is sent with names alone. The third result matches no call,
    // and its own id "orphan" is used as the function name.
    request.messages = {
        msg(Role::Assistant, {ToolUseBlock{"fc-7", "Read", json{{"p", 1}}, json{{"functionCallId", "fc-7"}}},
                              ToolUseBlock{"gemini_call_Grep_1_0", "Grep", json::object(), std::nullopt}}),
        msg(Role::Tool, {ToolResultBlock{"fc-7", "text", false}, ToolResultBlock{"gemini_call_Grep_1_0", "none", false},
                         ToolResultBlock{"orphan", "lost", false}}),
    };
    // The request never sets max_tokens, and the resulting 0 is sent as it is, not left out.
    EXPECT_EQ(body_text(request),
              R"({"contents":[{"parts":[{"functionCall":{"args":{"p":1},"id":"fc-7","name":"Read"}},{"functionCall":{"args":{},"name":"Grep"}}],"role":"model"},)"
              R"({"parts":[{"functionResponse":{"id":"fc-7","name":"Read","response":{"content":"text"}}},)"
              R"({"functionResponse":{"name":"Grep","response":{"content":"none"}}},)"
              R"({"functionResponse":{"name":"orphan","response":{"content":"lost"}}}],"role":"user"}],)"
              R"("generationConfig":{"maxOutputTokens":0}})");
}

TEST(GeminiRequest, SystemTextMergingAndThinkingTable) {
    ChatRequest request;
    // A system message whose only text is empty still produces a systemInstruction with one empty
    // part.
    request.messages = {msg(Role::System, {TextBlock{""}})};
    EXPECT_EQ(body_text(request), R"({"contents":[],"generationConfig":{"maxOutputTokens":0},"systemInstruction":{"parts":[{"text":""}]}})");

    // Five messages end as two. The second user text is only "x", which stripping empties, so it
    // leaves no part behind. The tool result counts as user and joins "a", and the two assistant
    // texts share one model entry. The result has no matching call, so its id "t" serves as the
    // name.
    request.messages = {msg(Role::User, {TextBlock{"a"}}), msg(Role::User, {TextBlock{"x"}}),
                        msg(Role::Tool, {ToolResultBlock{"t", "r", false}}), msg(Role::Assistant, {TextBlock{"b"}}),
                        msg(Role::Assistant, {TextBlock{"c"}})};
    ProviderCompat merge;
    merge.merge_same_role = true;
    merge.strip_patterns = std::vector<std::string>{"x"};
    EXPECT_EQ(body_text(request, merge),
              R"({"contents":[{"parts":[{"text":"a"},{"functionResponse":{"name":"t","response":{"content":"r"}}}],"role":"user"},)"
              R"({"parts":[{"text":"b"},{"text":"c"}],"role":"model"}],"generationConfig":{"maxOutputTokens":0}})");

    // Pairs an effort with the thinkingConfig expected for it. The match is case-sensitive: "low"
    // gives a budget of 1024 with thoughts hidden, but "LOW" and "minimal" are not in the table
    // and only ask for thoughts, with no budget.
    struct Case {
        std::string effort;
        std::string config;
    };
    for (const auto& c : std::vector<Case>{{"low", R"({"includeThoughts":false,"thinkingBudget":1024})"},
                                           {"high", R"({"includeThoughts":true,"thinkingBudget":24576})"},
                                           {"LOW", R"({"includeThoughts":true})"},
                                           {"minimal", R"({"includeThoughts":true})"}}) {
        ChatRequest r;
        r.effort = c.effort;
        EXPECT_EQ(body_text(r), R"({"contents":[],"generationConfig":{"maxOutputTokens":0,"thinkingConfig":)" + c.config + "}}")
            << c.effort;
    }
    ChatRequest no_effort;
    // An effort that is set but empty behaves like none, so no thinkingConfig is written.
    no_effort.effort = "";
    EXPECT_EQ(body_text(no_effort), R"({"contents":[],"generationConfig":{"maxOutputTokens":0}})");
}

// A narrower form of the shared provider_tests::Decoded: it has no stopped flag, because decode
// does not look at the flow value that feed returns.
struct Decoded {
    std::vector<StreamEvent> events;
    std::optional<std::string> error;
    friend bool operator==(const Decoded&, const Decoded&) = default;
};

// Lets GoogleTest print readable events when a comparison fails. It has to live in the same
// namespace as Decoded to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const Decoded& d) {
    for (const auto& e : d.events) out << describe(e) << " ";
    return out << "error=" << d.error.value_or("-");
}

// Feeds the chunks in order and calls finish only if no feed failed. Events gathered before an
// error are kept, so a truncated stream can be checked for both its text and its error. A request
// to stop does not end the loop.
Decoded decode(const std::vector<std::string>& chunks, const qorva_base::Clock& clock) {
    GeminiSseDecoder decoder({}, clock);
    Decoded out;
    for (const auto& chunk : chunks) {
        if (auto fed = decoder.feed(chunk, out.events); !fed) {
            out.error = fed.error().display();
            return out;
        }
    }
    if (auto end = decoder.finish(out.events); !end) out.error = end.error().display();
    return out;
}

// The blank line is what completes a frame; the table also has a case that leaves it out and loses
// the payload.
std::string frame(std::string_view payload) {
    return "data: " + std::string(payload) + "\n\n";
}

// Usage is merged across frames: the later candidatesTokenCount 7 replaces 5, while the prompt
// count 10 and cached count 4 from the first frame stay, giving {10, 7, 0, 4}. Thinking tokens are
// added to the output, so 5 + 30 gives 35.
TEST(GeminiSse, DecoderTable) {
    qorva_testkit::FakeClock clock;
    // The fake clock's time in nanoseconds, which forms part of the ids made for calls that arrive
    // without one. A counter follows it, running on across frames: one call in the first frame and
    // two in the second end in _0, _1 and _2.
    const std::string ns = "1767225600000000000";
    struct Case {
        std::string name;
        std::string body;
        Decoded expected;
    };
    // Missing args become an empty object, while an explicit null stays null; a functionCall that
    // is not an object still yields a call with an empty name. Any call turns STOP into ToolUse.
    // Only a boolean true marks a thought, so "thought":"yes" is plain text, and an empty thought
    // gives no event. An empty finishReason does not replace an earlier one, but "OTHER" does. A
    // blocked prompt yields one ErrorEvent and no Done, and the frame after it is not decoded.
    std::vector<Case> cases = {
        {"text, thought and usage",
         frame(R"({"candidates":[{"content":{"parts":[{"text":"Hi"},{"text":"hmm","thought":true},{"text":"","thought":true},{"text":"t","thought":"yes"}]}}],"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5,"cachedContentTokenCount":4}})") +
             frame(R"({"usageMetadata":{"candidatesTokenCount":7},"candidates":[{"finishReason":"STOP"}]})"),
         {{TextDelta{"Hi"}, ThinkingDelta{"hmm"}, TextDelta{"t"}, Done{{10, 7, 0, 4}, StopReason::EndTurn, FinishReason::Stop}}, std::nullopt}},
        {"thinking is billed as output",
         frame(R"({"candidates":[{"content":{"parts":[{"text":"Hi"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5,"thoughtsTokenCount":30}})"),
         {{TextDelta{"Hi"}, Done{{10, 35, 0, 0}, StopReason::EndTurn, FinishReason::Stop}}, std::nullopt}},
        {"function calls",
         frame(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"read"}}]}}]})") +
             frame(R"({"usageMetadata":{"candidatesTokenCount":12},"candidates":[{"content":{"parts":[{"functionCall":{"name":"grep","args":null},"thoughtSignature":"s"},{"functionCall":7}]},"finishReason":"STOP"}]})"),
         {{ToolCall{"gemini_call_" + ns + "_0", "read", json::object(), std::nullopt},
           ToolCall{"gemini_call_" + ns + "_1", "grep", nullptr, json{{"thoughtSignature", "s"}}},
           ToolCall{"gemini_call_" + ns + "_2", "", json::object(), std::nullopt},
           Done{{0, 12, 0, 0}, StopReason::ToolUse, FinishReason::Stop}},
          std::nullopt}},
        {"max tokens", frame(R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})"),
         {{Done{{}, StopReason::MaxTokens, FinishReason::Length}}, std::nullopt}},
        {"last reason wins; the other reasons stop the answer",
         frame(R"({"candidates":[{"finishReason":"STOP"}]})") + frame(R"({"candidates":[{"finishReason":""}]})") +
             frame(R"({"candidates":[{"finishReason":"OTHER"}]})"),
         {{Done{{}, StopReason::EndTurn, FinishReason::Error, "OTHER"}}, std::nullopt}},
        {"a call keeps the id Gemini gave it",
         frame(R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"fc-1","name":"read","args":{"p":2}},"thoughtSignature":"s"}]},"finishReason":"STOP"}]})"),
         {{ToolCall{"fc-1", "read", json{{"p", 2}}, json{{"functionCallId", "fc-1"}, {"thoughtSignature", "s"}}},
           Done{{}, StopReason::ToolUse, FinishReason::Stop}},
          std::nullopt}},
        {"a blocked prompt ends the answer at once as a refusal",
         frame(R"({"promptFeedback":{"blockReason":"SAFETY","safetyRatings":[]},"usageMetadata":{"promptTokenCount":7}})") +
             frame(R"({"candidates":[{"content":{"parts":[{"text":"never read"}]},"finishReason":"STOP"}]})"),
         {{ErrorEvent{"the provider blocked the prompt (SAFETY)", ErrorKind::Refusal}}, std::nullopt}},
        {"any block reason", frame(R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"}})"),
         {{ErrorEvent{"the provider blocked the prompt (PROHIBITED_CONTENT)", ErrorKind::Refusal}}, std::nullopt}},
        {"two data lines in one frame, bad payloads skipped",
         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}]}\ndata: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"b\"}]}}]}\n\n" +
             frame("[DONE]") + frame(R"({"candidates":[{"finishReason":"STOP"}]})"),
         {{TextDelta{"a"}, TextDelta{"b"}, Done{{}, StopReason::EndTurn, FinishReason::Stop}}, std::nullopt}},
        {"CR LF frames",
         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"x\"}]}}]}\r\n\r\ndata: {\"candidates\":[{\"finishReason\":\"STOP\"}]}\r\n\r\n",
         {{TextDelta{"x"}, Done{{}, StopReason::EndTurn, FinishReason::Stop}}, std::nullopt}},
        {"no finish reason", frame(R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})"),
         {{TextDelta{"x"}}, "Connection error: Gemini SSE stream closed before a finishReason \u2014 response truncated"}},
        {"a last frame without its blank line is lost", "data: {\"candidates\":[{\"finishReason\":\"STOP\"}]}\n",
         {{}, "Connection error: Gemini SSE stream closed before a finishReason \u2014 response truncated"}},
    };
    // These are finish reasons, not prompt blocks: the text already streamed stays, and the stream
    // closes with a Done holding FinishReason::Error and the reason's name instead of an
    // ErrorEvent. PROHIBITED_CONTENT can arrive either way and is tested in both forms.
    for (const std::string reason : {"SAFETY", "RECITATION", "BLOCKLIST", "PROHIBITED_CONTENT", "SPII",
                                     "MALFORMED_FUNCTION_CALL"}) {
        cases.push_back({"an answer stopped for " + reason + " keeps its text and ends as a refusal",
                         frame(R"({"candidates":[{"content":{"parts":[{"text":"Part"}]}}]})") +
                             frame(R"({"candidates":[{"content":{"parts":[{"text":" two"}]},"finishReason":")" + reason +
                                   R"("}]})"),
                         {{TextDelta{"Part"}, TextDelta{" two"},
                           Done{{}, StopReason::EndTurn, FinishReason::Error, reason}},
                          std::nullopt}});
    }
    // Each body goes in as a single chunk, so the table checks meaning only; cuts inside a frame
    // are left to the next test.
    for (const auto& c : cases) EXPECT_EQ(decode({c.body}, clock), c.expected) << c.name;
}

TEST(GeminiSse, ChunkSplitsAndCap) {
    qorva_testkit::FakeClock clock;
    // The text holds characters of two, three and four UTF-8 bytes, and the frames end in CR LF
    // pairs, so small chunks cut through both characters and delimiters.
    const std::string body =
        "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"\u00e9\u4e16\U0001F600\"}]}}]}\r\n\r\n"
        "data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"w\",\"args\":{\"t\":\"\u00e9\"}}}]},\"finishReason\":\"STOP\"}]}\r\n\r\n";
    // The unsplit run is the reference. Its three events are the text, the tool call and Done; the
    // size is asserted first because events[0] is read next.
    const Decoded whole = decode({body}, clock);
    ASSERT_EQ(whole.events.size(), 3u) << whole;
    EXPECT_EQ(whole.events[0], StreamEvent(TextDelta{"\u00e9\u4e16\U0001F600"}));
    // Comparing with the whole run also proves that a cut does not split the text into several
    // deltas. The ids of the tool calls match because the fake clock stands still.
    for (std::size_t size : {1u, 2u, 3u, 5u}) {
        std::vector<std::string> chunks;
        for (std::size_t at = 0; at < body.size(); at += size) chunks.push_back(body.substr(at, size));
        EXPECT_EQ(decode(chunks, clock), whole) << "chunks of " << size;
    }
    // The six bytes of "data: " push the input past the cap, and no delimiter follows, so feeding
    // must fail instead of buffering without limit.
    EXPECT_EQ(decode({"data: " + std::string(chat_exchange::max_stream_line_bytes, 'x')}, clock).error,
              "SSE parse error: SSE frame exceeded 1048576 bytes without a \\n\\n delimiter");
}

// Member order matters: provider is built from the server's URL, the clock's address and the
// waits, so it must be declared after them. It is then also destroyed before them.
struct Fixture {
    // The key may hold several keys separated by commas, and suffix is appended to the server's
    // URL to try different spellings of the base.
    explicit Fixture(std::string key = "g-key", qorva_config::DebugConfig dumps = {}, std::string suffix = "")
        : provider(GeminiArgs{key, server.url() + suffix, {}, std::move(dumps)},
                   chat_exchange::ClientEnvironment{test_client(), &clock, waits.wait()}) {}
    qorva_testkit::FakeClock clock;
    provider_tests::RecordedWaits waits;
    qorva_testkit::LoopbackServer server;
    GeminiProvider provider;
};

TEST(GeminiProvider, StreamsFromTheEncodedModelPath) {
    // Both trailing slashes of the base are removed before the path is added.
    EXPECT_EQ(gemini_stream_url("https://h//", "gemini-2.5-flash"),
              "https://h/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse");
    // The model is encoded as one path segment: the slash becomes %2F and the space %20, so a name
    // cannot add path levels, while the colon stays.
    EXPECT_EQ(gemini_stream_url("https://h", "tuned/my model:v1"),
              "https://h/v1beta/models/tuned%2Fmy%20model:v1:streamGenerateContent?alt=sse");
    // An empty base means the default one.
    EXPECT_EQ(GeminiProvider(GeminiArgs{"k", "", {}, {}}, provider_tests::quick_env()).base_url(), gemini_default_base_url);

    Fixture f("g-key", {}, "/");
    f.server.enqueue(qorva_testkit::Response::sse({{frame(R"({"candidates":[{"content":{"parts":[{"text":"Hi"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":1}})")}}));
    ChatRequest request;
    request.model = "gemini/x";
    request.system = "Sys";
    request.max_tokens = 9;
    request.messages.push_back(Message::text(Role::User, "Hello"));
    auto stream = f.provider.stream(request, CancelToken());
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    // Draining the stream checks the events end to end; the counts 3 and 1 come from the
    // usageMetadata queued above.
    EXPECT_EQ(stream->collect(), (std::vector<StreamEvent>{TextDelta{"Hi"}, Done{{3, 1, 0, 0}, StopReason::EndTurn, FinishReason::Stop}}));
    const auto sent = f.server.last_request();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->target, "/v1beta/models/gemini%2Fx:streamGenerateContent?alt=sse");
    EXPECT_EQ(sent->header("x-goog-api-key"), "g-key");
    EXPECT_EQ(sent->header("content-type"), "application/json");
    // The model appears only in the path, not in the body, and request.system takes the same route
    // into systemInstruction as a system message.
    EXPECT_EQ(sent->body,
              R"({"contents":[{"parts":[{"text":"Hello"}],"role":"user"}],"generationConfig":{"maxOutputTokens":9},"systemInstruction":{"parts":[{"text":"Sys"}]}})");
    // A successful call leaves the pool on its first key.
    EXPECT_EQ(f.provider.key_pool().current(), 0u);
}

TEST(GeminiProvider, ABaseEndingInAVersionStreamsFromTheV1betaPath) {
    // A version at the end of the base is replaced, not repeated: "/v1" must not lead to
    // "/v1/v1beta", nor "/v1beta" to a doubled segment. The third spelling adds a trailing slash.
    for (const char* suffix : {"/v1", "/v1beta", "/v1/"}) {
        Fixture f("g-key", {}, suffix);
        f.server.enqueue(qorva_testkit::Response::sse({{frame(R"({"candidates":[{"content":{"parts":[{"text":"Hi"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":1}})")}}));
        ChatRequest request;
        request.model = "gemini-2.5-flash";
        request.max_tokens = 9;
        request.messages.push_back(Message::text(Role::User, "Hello"));
        auto stream = f.provider.stream(request, CancelToken());
        ASSERT_TRUE(stream.has_value()) << stream.error().display();
        (void)stream->collect();
        EXPECT_EQ(f.server.last_request()->target,
                  "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse")
            << suffix;
    }
}

TEST(GeminiProvider, StatusesAndKeys) {
    qorva_testkit::TempDir dir;
    // The first path receives the request body, the second the response.
    qorva_config::DebugConfig dumps{dir.file("req.json").string(), dir.file("resp.txt").string()};
    // The body is dumped even though the call fails for want of a key. The dump is indented by two
    // spaces, unlike the compact text that is sent, and the response file exists but is empty.
    Fixture none("", dumps);
    ChatRequest request;
    request.model = "gemini-2.5-pro";
    auto missing = none.provider.stream(request, CancelToken());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), ProviderError::no_api_key());
    EXPECT_EQ(dir.read("req.json"), "{\n  \"contents\": [],\n  \"generationConfig\": {\n    \"maxOutputTokens\": 0\n  }\n}");
    EXPECT_EQ(dir.read("resp.txt"), "");

    // A tab is allowed inside a header value, so this key reaches the server and the 404 comes
    // back with its body as the message.
    Fixture tab("a\tb");
    tab.server.enqueue(qorva_testkit::Response::text(404, "no model"));
    auto not_found = tab.provider.stream(request, CancelToken());
    ASSERT_FALSE(not_found.has_value());
    EXPECT_EQ(not_found.error(), ProviderError::api(404, "no model"));

    // The control character cannot go into a header, so the call fails while the request is being
    // built; no reply is queued for it.
    Fixture bad("a\x01");
    auto invalid = bad.provider.stream(request, CancelToken());
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().display(), "Connection error: invalid Gemini API key header value: failed to parse header value");

    // Two keys and two queued replies: the first call uses k1 and gets the 429, the second uses k2
    // and gets the 401. Each failure is returned to the caller at once, without trying the other
    // key in the same call.
    Fixture f("k1,k2");
    f.server.enqueue(qorva_testkit::Response::json(429, R"({"retry_after_ms":1500})"));
    f.server.enqueue(qorva_testkit::Response::text(401, "denied"));
    auto limited = f.provider.stream(request, CancelToken());
    ASSERT_FALSE(limited.has_value());
    // The wait of 1500 ms is read from the JSON body of the 429.
    EXPECT_EQ(limited.error(), ProviderError::rate_limited(1500));
    auto refused = f.provider.stream(request, CancelToken());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ProviderError::api(401, "denied"));
    // Index 1 is the second request, which shows that the limited key was passed over.
    EXPECT_EQ(f.server.requests()[1].header("x-goog-api-key"), "k2");
    // Both keys rest; the rate-limited one is back first, once its wait is over.
    EXPECT_EQ(f.provider.stream(request, CancelToken()).error(), ProviderError::key_rate_limited(1500));
}

TEST(GeminiProvider, ClosingTheStreamClosesTheConnection) {
    // The frame has no finishReason, so the answer is still open when the client hangs up.
    provider_tests::HangUpWatcher server(frame(R"({"candidates":[{"content":{"parts":[{"text":"Hi"}]}}]})"));
    GeminiProvider provider(GeminiArgs{"k", server.url(), {}, {}}, provider_tests::quick_env());
    ChatRequest request;
    request.model = "gemini-2.5-pro";
    auto stream = provider.stream(request, CancelToken());
    ASSERT_TRUE(stream.has_value());
    // Reads just one event; collecting the stream would wait for an end that has not come.
    EXPECT_EQ(stream->next(), std::optional<StreamEvent>(TextDelta{"Hi"}));
    // Closing midway must drop the connection itself, which the watcher then confirms from the
    // server's side.
    stream->close();
    EXPECT_TRUE(server.client_closed());
}

} // namespace gemini_provider_test
} // namespace
} // namespace qorva_providers::gemini
