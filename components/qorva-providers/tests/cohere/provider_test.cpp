// Cohere: the chat body, the NDJSON event decoder and the client against a loopback server.
#include "family_test_support.hpp"

#include <qorva_providers/cohere/provider.hpp>

#include <qorva_json/writer.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/http_server.hpp>

#include <gtest/gtest.h>

#include <set>

namespace qorva_providers::cohere {
namespace {
namespace cohere_provider_test {

using namespace std::chrono_literals;
using nlohmann::json;
using provider_tests::test_client;
using qorva_runtime::CancelToken;
using qorva_types::Message;
using qorva_types::Role;
using qorva_types::TextBlock;
using qorva_types::ToolResultBlock;
using qorva_types::ToolUseBlock;

Message msg(Role role, std::vector<qorva_types::ContentBlock> blocks) {
    Message m;
    m.role = role;
    m.content = std::move(blocks);
    return m;
}

// Bodies are compared as whole compact strings. nlohmann::json keeps object keys sorted, which is
// why the expected text is alphabetical rather than in the order the fields are set.
TEST(CohereRequest, GoldenBodies) {
    ChatRequest request;
    // The leading blank reaches the body unchanged: a model name is replaced by the default when
    // it is entirely blank, as in the second request below, but it is not trimmed.
    request.model = " command-r";
    request.system = "Be kind.";
    request.max_tokens = 300;
    // Covers the less regular shapes. Two user text blocks are joined by a line break into "a\nb".
    // A tool call inside a user message is dropped, while the result beside it becomes a TOOL
    // entry paired with the Read call of id "c". The last result answers id "z", which no call
    // has, so its call is written with "z" as the name and empty parameters.
    request.messages = {msg(Role::User, {TextBlock{"a"}, TextBlock{"b"}}),
                        msg(Role::Assistant, {ToolUseBlock{"c", "Read", json::object(), std::nullopt}, TextBlock{"t"}}),
                        msg(Role::User, {ToolUseBlock{"x", "y", json::object(), std::nullopt}, ToolResultBlock{"c", "out", false}}),
                        msg(Role::Assistant, {TextBlock{"late"}}), msg(Role::Tool, {ToolResultBlock{"z", "late", false}})};
    request.tools.push_back({"Read", "", json{{"properties", {{"p", {{"type", "string"}}}}}, {"required", {"p"}}, {"type", "object"}}, false});
    // The conversation ends in a tool result: it goes on from there, with an empty message.
    EXPECT_EQ(qorva_json::to_compact(cohere_build_request(request, "default")),
              R"({"chat_history":[{"message":"a\nb","role":"USER"},{"message":"t","role":"CHATBOT","tool_calls":[{"name":"Read","parameters":{}}]},)"
              R"({"role":"TOOL","tool_results":[{"call":{"name":"Read","parameters":{}},"outputs":[{"result":"out"}]}]},{"message":"late","role":"CHATBOT"}],)"
              R"("max_tokens":300,"message":"","model":" command-r","preamble":"Be kind.","stream":true,)"
              R"("tool_results":[{"call":{"name":"z","parameters":{}},"outputs":[{"result":"late"}]}],)"
              R"("tools":[{"description":"","name":"Read","parameter_definitions":{"p":{"description":"","required":true,"type":"str"}}}]})");

    // With no system text, token limit or tools, their keys are left out of the body instead of
    // being sent empty. A message without blocks still yields an entry with an empty text.
    ChatRequest bare;
    bare.model = "   ";
    bare.messages = {msg(Role::Assistant, {TextBlock{""}, TextBlock{"x"}}), msg(Role::System, {})};
    EXPECT_EQ(qorva_json::to_compact(cohere_build_request(bare, "command-r-plus-08-2024")),
              R"({"chat_history":[{"message":"x","role":"CHATBOT"},{"message":"","role":"SYSTEM"}],"message":"","model":"command-r-plus-08-2024","stream":true})");
    // The empty block in the middle keeps its place in the join, which gives two line breaks in a
    // row.
    EXPECT_EQ(cohere_message_text({TextBlock{"a"}, TextBlock{""}, TextBlock{"b"}}, Role::User), "a\n\nb");
    // An answer's blocks are the pieces the user saw, one after the other.
    EXPECT_EQ(cohere_message_text({TextBlock{"Hel"}, TextBlock{"lo"}, TextBlock{" there"}}, Role::Assistant),
              "Hello there");
}

// The tool-use round trip of Cohere's v1 reference: the tool with its parameter definitions,
// the model's plan and call, then the call's result under `tool_results`.
TEST(CohereRequest, AToolRoundTripInV1Form) {
    ChatRequest request;
    request.model = "command-r-plus-08-2024";
    // Of this schema, the body carries each property's type and description and whether it is
    // required; additionalProperties has no counterpart in the expected definitions.
    request.tools.push_back(
        {"query_daily_sales_report",
         "Connects to a database to retrieve overall sales volumes and sales information for a given day.",
         json{{"type", "object"},
              {"properties",
               {{"day", {{"type", "string"}, {"description", "Retrieves sales data for this day, formatted as YYYY-MM-DD."}}}}},
              {"required", {"day"}},
              {"additionalProperties", false}},
         false});
    // The tool result is the last message, so it is sent in the top-level tool_results and not in
    // chat_history, which ends with the assistant's call. The result holds just an id; the name
    // and parameters sent with it are looked up from that call.
    request.messages = {
        msg(Role::User, {TextBlock{"Sales on 29 September?"}}),
        msg(Role::Assistant, {TextBlock{"I will look up the sales report for that day."},
                              ToolUseBlock{"call_cohere_query_daily_sales_report_0", "query_daily_sales_report",
                                           json{{"day", "2023-09-29"}}, std::nullopt}}),
        msg(Role::Tool, {ToolResultBlock{"call_cohere_query_daily_sales_report_0", "10000 sales", false}}),
    };
    EXPECT_EQ(qorva_json::to_compact(cohere_build_request(request, "default")),
              R"({"chat_history":[{"message":"Sales on 29 September?","role":"USER"},)"
              R"({"message":"I will look up the sales report for that day.","role":"CHATBOT","tool_calls":[{"name":"query_daily_sales_report","parameters":{"day":"2023-09-29"}}]}],)"
              R"("message":"","model":"command-r-plus-08-2024","stream":true,)"
              R"("tool_results":[{"call":{"name":"query_daily_sales_report","parameters":{"day":"2023-09-29"}},"outputs":[{"result":"10000 sales"}]}],)"
              R"("tools":[{"description":"Connects to a database to retrieve overall sales volumes and sales information for a given day.",)"
              R"("name":"query_daily_sales_report","parameter_definitions":{"day":{"description":"Retrieves sales data for this day, formatted as YYYY-MM-DD.","required":true,"type":"str"}}}]})");

    // Results of calls cut short by the user's next message go with that message.
    request.messages[2] = msg(Role::User, {ToolResultBlock{"call_cohere_query_daily_sales_report_0", "cancelled", true},
                                           TextBlock{"Never mind, the 30th?"}});
    // The text after the result becomes the top-level message, and the result travels beside it.
    // Because the block is flagged as an error, its output uses the key "error" where a success
    // uses "result".
    const json cut = cohere_build_request(request, "default");
    EXPECT_EQ(cut.at("message"), "Never mind, the 30th?");
    EXPECT_EQ(qorva_json::to_compact(cut.at("tool_results")),
              R"([{"call":{"name":"query_daily_sales_report","parameters":{"day":"2023-09-29"}},"outputs":[{"error":"cancelled"}]}])");

    // A failed call's output is an error; the next user message starts a turn of its own.
    request.messages[2] = msg(Role::Tool, {ToolResultBlock{"call_cohere_query_daily_sales_report_0", "no such day", true}});
    // The result is no longer in the last message, so it moves from the top level into
    // chat_history, at index 2 after the user and assistant entries.
    request.messages.push_back(msg(Role::User, {TextBlock{"And the 30th?"}}));
    const json body = cohere_build_request(request, "default");
    EXPECT_EQ(body.at("message"), "And the 30th?");
    EXPECT_FALSE(body.contains("tool_results"));
    EXPECT_EQ(qorva_json::to_compact(body.at("chat_history").at(2)),
              R"({"role":"TOOL","tool_results":[{"call":{"name":"query_daily_sales_report","parameters":{"day":"2023-09-29"}},"outputs":[{"error":"no such day"}]}]})");
}

// Ids repeat across turns in sessions stored before each answer tagged its ids: every result
// is still sent with the call of the turn it answers, never with the first call of that id.
TEST(CohereRequest, RepeatedIdsPairEachResultWithTheCallItAnswers) {
    // The path tells the calls apart, since their ids and names are the same or nearly so.
    auto read = [](std::string id, std::string path) {
        return ToolUseBlock{std::move(id), "Read", json{{"file_path", std::move(path)}}, std::nullopt};
    };
    ChatRequest request;
    // Two kinds of repetition are mixed here. "call_cohere_Read_0" returns in three different
    // turns, so a result has to be matched within the turn it follows. "call_cohere_Read" occurs
    // twice in one turn, so there the results pair with the calls in order: the first goes with
    // c.txt and the second with d.txt.
    request.messages = {
        msg(Role::User, {TextBlock{"Read three files"}}),
        msg(Role::Assistant, {read("call_cohere_Read_0", "a.txt")}),
        msg(Role::Tool, {ToolResultBlock{"call_cohere_Read_0", "text of a", false}}),
        msg(Role::Assistant, {read("call_cohere_Read_0", "b.pdf"), read("call_cohere_Read", "c.txt"),
                              read("call_cohere_Read", "d.txt")}),
        msg(Role::Tool, {ToolResultBlock{"call_cohere_Read_0", "text of b", false},
                         ToolResultBlock{"call_cohere_Read", "text of c", false},
                         ToolResultBlock{"call_cohere_Read", "text of d", false}}),
        msg(Role::Assistant, {read("call_cohere_Read_0", "e.txt")}),
        msg(Role::Tool, {ToolResultBlock{"call_cohere_Read_0", "text of e", false}}),
    };
    const json body = cohere_build_request(request, "m");
    // Reduces each entry to its call's file_path and its first output, which is enough to show
    // which call a result was sent with.
    auto pairs = [](const json& results) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& r : results)
            out.emplace_back(r.at("call").at("parameters").at("file_path"), r.at("outputs").at(0).at("result"));
        return out;
    };
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // History alternates after the opening user message: calls at 1, 3 and 5, results at 2 and 4.
    // The third result is the end of the conversation, so it is found at the top level.
    EXPECT_EQ(pairs(body.at("chat_history").at(2).at("tool_results")), (Pairs{{"a.txt", "text of a"}}));
    EXPECT_EQ(pairs(body.at("chat_history").at(4).at("tool_results")),
              (Pairs{{"b.pdf", "text of b"}, {"c.txt", "text of c"}, {"d.txt", "text of d"}}));
    EXPECT_EQ(pairs(body.at("tool_results")), (Pairs{{"e.txt", "text of e"}}));
}

// Each answer tags the ids it makes, so the calls of two turns never share one.
TEST(CohereStream, IdsOfIdlessCallsDoNotRepeatAcrossAnswers) {
    // Both lines are identical and carry no id, so nothing in the input itself can tell the two
    // calls apart.
    const std::string line =
        R"({"event_type":"tool-calls-generation","tool_calls":[{"name":"Read","parameters":{}}]})" "\n"
        R"({"event_type":"tool-calls-generation","tool_calls":[{"name":"Read","parameters":{}}]})" "\n";
    std::set<std::string> ids;
    for (int answer = 0; answer < 3; ++answer) {
        // A fresh decoder per pass stands for a new answer; the input stays the same, so distinct
        // ids must come from the decoder's own tag and its count of calls.
        for (const auto& event : provider_tests::decode_chunks(CohereStreamDecoder{}, {line}).events) {
            if (const auto* call = std::get_if<ToolCall>(&event)) ids.insert(call->id);
        }
    }
    // Three answers with two calls each give 6 ids, and the set would be smaller if one had
    // repeated, within an answer or between two.
    EXPECT_EQ(ids.size(), 6u);
    for (const auto& id : ids) EXPECT_TRUE(id.starts_with("call_cohere_")) << id;
}

TEST(CohereRequest, ParameterDefinitionsSpeakV1TypeNames) {
    ChatRequest request;
    // Element types are translated recursively, so an array of arrays of objects becomes
    // List[List[Dict]], while an array without items is a plain List. In a list of types "null" is
    // passed over, making ["null","number"] a float. A property with no type falls back to str.
    request.tools.push_back(
        {"t", "",
         json{{"type", "object"},
              {"properties",
               {{"s", {{"type", "string"}}},
                {"i", {{"type", "integer"}}},
                {"n", {{"type", "number"}}},
                {"b", {{"type", "boolean"}}},
                {"o", {{"type", "object"}, {"properties", json::object()}}},
                {"a", {{"type", "array"}, {"items", {{"type", "integer"}}}}},
                {"aa", {{"type", "array"}, {"items", {{"type", "array"}, {"items", {{"type", "object"}}}}}}},
                {"bare", {{"type", "array"}}},
                {"nullable", {{"type", json::array({"null", "number"})}}},
                {"untyped", {{"enum", {"x", "y"}}}}}},
              {"required", {"i", "a"}}},
         false});
    // The required flag is true just for "i" and "a", the two names in the schema's required list.
    EXPECT_EQ(qorva_json::to_compact(cohere_build_request(request, "m").at("tools").at(0).at("parameter_definitions")),
              R"({"a":{"description":"","required":true,"type":"List[int]"},"aa":{"description":"","required":false,"type":"List[List[Dict]]"},)"
              R"("b":{"description":"","required":false,"type":"bool"},"bare":{"description":"","required":false,"type":"List"},)"
              R"("i":{"description":"","required":true,"type":"int"},"n":{"description":"","required":false,"type":"float"},)"
              R"("nullable":{"description":"","required":false,"type":"float"},"o":{"description":"","required":false,"type":"Dict"},)"
              R"("s":{"description":"","required":false,"type":"str"},"untyped":{"description":"","required":false,"type":"str"}})");
}

using provider_tests::Decoded;

// Fixes the answer tag to "t1", which makes generated ids predictable: the first call without an
// id becomes "call_cohere_t1_0".
Decoded decode(const std::vector<std::string>& chunks) {
    return provider_tests::decode_chunks(CohereStreamDecoder{{}, {}, "t1"}, chunks);
}

TEST(CohereStream, DecoderTable) {
    // The two usage blocks differ on purpose of the check: 12 and 3 are expected, so reading
    // "tokens" while billed units are present would show up as 99. The string has no line break of
    // its own; rows that want it decoded append one.
    const std::string end_complete =
        R"({"event_type":"stream-end","finish_reason":"COMPLETE","response":{"meta":{"billed_units":{"input_tokens":12,"output_tokens":3},"tokens":{"input_tokens":99,"output_tokens":99}}}})";
    struct Case {
        std::string name;
        std::string body;
        // Holds the events, then the error if there is one, then a flag that is true in the rows
        // where a "data: [DONE]" line is met.
        Decoded expected;
    };
    // Input is handled line by line, and a line counts once its break arrives. That is why the row
    // ending in end_complete without "\n" yields text but no Done. Lines that are not JSON are
    // skipped without an error, an empty text produces no event, and a negative token count
    // becomes 0. For tool calls, an absent id is generated from tag and place, but an id that is
    // present is kept even when empty. Absent parameters come out as null.
    const std::vector<Case> cases = {
        {"text and billed usage",
         R"({"event_type":"stream-start"})" "\n" R"({"event_type":"text-generation","text":"Hi"})" "\n"
         R"({"event_type":"text-generation","text":""})" "\n" + end_complete + "\n",
         {{TextDelta{"Hi"}, Done{{12, 3, 0, 0}, StopReason::EndTurn, FinishReason::Stop}}, std::nullopt, false}},
        {"tokens when no billed units; CR LF; data prefix",
         "data: {\"event_type\":\"stream-end\",\"finish_reason\":\"MAX_TOKENS\",\"response\":{\"meta\":{\"tokens\":{\"input_tokens\":5,\"output_tokens\":-1}}}}\r\n",
         {{Done{{5, 0, 0, 0}, StopReason::MaxTokens, FinishReason::Length}}, std::nullopt, false}},
        {"tool calls without an id are told apart by the answer's tag and their place; the plan is text",
         R"({"event_type":"tool-calls-chunk","text":"I will"})" "\n"
         R"({"event_type":"tool-calls-generation","text":"I will read twice.","tool_calls":[{"name":"Read","parameters":{"p":1}},{"name":"Read"},{"name":"Grep","id":""},{"name":"W","id":"given"}]})" "\n"
         R"({"event_type":"stream-end","finish_reason":"TOOL_CALL"})" "\n",
         {{TextDelta{"I will read twice."}, ToolCall{"call_cohere_t1_0", "Read", json{{"p", 1}}, std::nullopt},
           ToolCall{"call_cohere_t1_1", "Read", nullptr, std::nullopt},
           ToolCall{"", "Grep", nullptr, std::nullopt}, ToolCall{"given", "W", nullptr, std::nullopt},
           Done{{}, StopReason::ToolUse, FinishReason::Stop}},
          std::nullopt,
          false}},
        {"unknown reasons end the turn as complete", R"({"event_type":"stream-end","finish_reason":"complete"})" "\n",
         {{Done{{}, StopReason::EndTurn, FinishReason::Stop}}, std::nullopt, false}},
        {"a toxic answer is stopped", R"({"event_type":"stream-end","finish_reason":"ERROR_TOXIC"})" "\n",
         {{Done{{}, StopReason::EndTurn, FinishReason::Error, "ERROR_TOXIC"}}, std::nullopt, false}},
        {"[DONE] stops after the end", end_complete + "\ndata: [DONE]\n" + R"({"event_type":"text-generation","text":"never"})" "\n",
         {{Done{{12, 3, 0, 0}, StopReason::EndTurn, FinishReason::Stop}}, std::nullopt, true}},
        {"data:[DONE] without the blank is not the end", "data:[DONE]\nnot json\n" + end_complete + "\n",
         {{Done{{12, 3, 0, 0}, StopReason::EndTurn, FinishReason::Stop}}, std::nullopt, false}},
        {"a body without stream-end ends without a Done", R"({"event_type":"text-generation","text":"Hi"})" "\n" + end_complete,
         {{TextDelta{"Hi"}}, std::nullopt, false}},
        {"[DONE] before stream-end ends without a Done", R"({"event_type":"text-generation","text":"Hi"})" "\ndata: [DONE]\n" + end_complete + "\n",
         {{TextDelta{"Hi"}}, std::nullopt, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode({c.body}), c.expected) << c.name;

    // The three characters take 2, 3 and 4 bytes in UTF-8, so pieces of 1 to 3 bytes cut through
    // characters as well as through JSON and line ends. The decoder has to collect bytes up to the
    // line break before it parses, or the results would differ from the whole body.
    const std::string body = "{\"event_type\":\"text-generation\",\"text\":\"\u00e9\u4e16\U0001F600\"}\n" + end_complete + "\n";
    const Decoded whole = decode({body});
    for (std::size_t size : {1u, 2u, 3u}) {
        std::vector<std::string> chunks;
        for (std::size_t at = 0; at < body.size(); at += size) chunks.push_back(body.substr(at, size));
        EXPECT_EQ(decode(chunks), whole) << size;
    }
    EXPECT_EQ(whole.events[0], StreamEvent(TextDelta{"\u00e9\u4e16\U0001F600"}));
    // One byte past the limit with no line break must end in an error, which keeps the buffer for
    // an unfinished line from growing without bound.
    EXPECT_EQ(decode({std::string(chat_exchange::max_stream_line_bytes + 1, 'x')}).error,
              "SSE parse error: Cohere SSE line exceeded 1048576 bytes without a newline delimiter");
}

TEST(CohereProvider, StreamsAndMapsStatuses) {
    qorva_testkit::FakeClock clock;
    provider_tests::RecordedWaits waits;
    qorva_testkit::LoopbackServer server;
    // The key string holds two keys, split at the comma with the blank removed; they are sent as
    // "Bearer c1" and "Bearer c2". The clock and the wait function are passed in so the test
    // controls them.
    CohereProvider provider("c1, c2", server.url() + "/v1", "command-r-plus-08-2024", {},
                            chat_exchange::ClientEnvironment{test_client(), &clock, waits.wait()});
    // Replies are queued in the order the calls below use them: one good stream, one 429, then
    // 500s. Three of the latter are there for a single stream() call, which leaves room for
    // repeated attempts before it reports the failure.
    server.enqueue(qorva_testkit::Response::ndjson({{R"({"event_type":"text-generation","text":"Hi"})" "\n"},
                                                    {R"({"event_type":"stream-end","finish_reason":"COMPLETE"})" "\n"}}));
    server.enqueue(qorva_testkit::Response::text(429, "").with_header("retry-after", "2"));
    for (int i = 0; i < 3; ++i) server.enqueue(qorva_testkit::Response::text(500, "oops"));

    ChatRequest request;
    request.messages.push_back(Message::text(Role::User, "Hello"));
    auto stream = provider.stream(request, CancelToken());
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    // The request named the default model, and the answer says so.
    EXPECT_EQ(stream->collect(),
              (std::vector<StreamEvent>{TextDelta{"Hi"}, Done{.usage = {}, .stop_reason = StopReason::EndTurn,
                                                              .finish_reason = FinishReason::Stop,
                                                              .model = "command-r-plus-08-2024"}}));
    const auto sent = server.requests()[0];
    EXPECT_EQ(sent.target, "/v1/chat");
    EXPECT_EQ(sent.header("Authorization"), "Bearer c1");
    // A lone user message becomes the top-level message, which leaves chat_history present but
    // empty.
    EXPECT_EQ(sent.body, R"({"chat_history":[],"message":"Hello","model":"command-r-plus-08-2024","stream":true})");

    auto limited = provider.stream(request, CancelToken());
    ASSERT_FALSE(limited.has_value());
    // The retry-after header counts seconds and the error counts milliseconds, so "2" becomes
    // 2000.
    EXPECT_EQ(limited.error(), ProviderError::rate_limited(2000));
    // A rate limit marks the key that hit it, so the next call moves on to the second one, as the
    // header of request 2 confirms.
    EXPECT_TRUE(provider.key_pool().entries()[0].marked_at.has_value());

    auto failed = provider.stream(request, CancelToken());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), ProviderError::api(500, "oops"));
    EXPECT_EQ(server.requests()[2].header("Authorization"), "Bearer c2");
    // A server error says nothing about the key, so c2 stays unmarked and can be used again.
    EXPECT_FALSE(provider.key_pool().entries()[1].marked_at.has_value());

    // A control character is not allowed in a header value, so the call fails while the
    // authorization header is being built, and the failure is reported as a connection error.
    CohereProvider bad("k\x01", server.url(), "m", {}, provider_tests::quick_env());
    auto invalid = bad.stream(request, CancelToken());
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().display(), "Connection error: Invalid authorization header: failed to parse header value");
}

// Construction succeeds with such a base; the refusal comes from stream(). The suffixes cover a
// trailing slash and a v2 segment that follows another path segment.
TEST(CohereProvider, AV2BaseIsRefusedBeforeAnythingIsSent) {
    qorva_testkit::LoopbackServer server;
    for (const std::string suffix : {"/v2", "/v2/", "/compatibility/v2"}) {
        CohereProvider provider("k", server.url() + suffix, "m", {}, provider_tests::quick_env());
        ChatRequest request;
        request.messages.push_back(Message::text(Role::User, "Hello"));
        auto stream = provider.stream(request, CancelToken());
        ASSERT_FALSE(stream.has_value()) << suffix;
        EXPECT_EQ(stream.error().kind(), ProviderError::Kind::Unsupported) << suffix;
        // The message repeats the base as configured, including a trailing slash, so users can
        // recognise their own setting.
        EXPECT_EQ(stream.error().display(),
                  "Cohere base URL " + server.url() + suffix +
                      " is the v2 API; only Cohere's v1 chat API is spoken here: use a v1 base such as "
                      "https://api.cohere.com/v1")
            << suffix;
    }
    // No reply was queued either; a count of zero shows that the check runs ahead of any network
    // traffic.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(CohereProvider, ClosingTheStreamClosesTheConnection) {
    provider_tests::HangUpWatcher server(R"({"event_type":"text-generation","text":"Hi"})" "\n");
    CohereProvider provider("k", server.url(), "m", {}, provider_tests::quick_env());
    ChatRequest request;
    auto stream = provider.stream(request, CancelToken());
    ASSERT_TRUE(stream.has_value());
    // Taking one event first proves the answer is under way. The body has no stream-end, so the
    // close below happens in the middle of an answer, not after a finished one.
    EXPECT_EQ(stream->next(), std::optional<StreamEvent>(TextDelta{"Hi"}));
    stream->close();
    // The server's view is what counts: close() has to hang up the connection itself, not merely
    // stop handing out events.
    EXPECT_TRUE(server.client_closed());
}

} // namespace cohere_provider_test
} // namespace
} // namespace qorva_providers::cohere
