// Auto-compaction in the middle of a tool loop, through the real Anthropic provider against a
// loopback server that refuses what the Messages API refuses: every request after the
// compaction must still pair each tool result with its call.

#include "engine/test_support.hpp"
#include "engine/wire_support.hpp"

#include <gtest/gtest.h>
#include <qorva_agent/compaction/auto_compact.hpp>
#include <qorva_agent/compaction/summary.hpp>
#include <qorva_testkit/http_server.hpp>

namespace {

using namespace engine_test;
using nlohmann::json;
using qorva_testkit::Chunk;
using qorva_testkit::LoopbackServer;
using qorva_testkit::Response;
namespace qc = qorva_agent::compact;

// The event name goes into the SSE event line, and callers repeat it as "type" inside the data,
// since the Messages API stream carries it in both places.
std::string frame(std::string_view name, const json& data) {
    return qorva_testkit::sse_event(name, data.dump());
}

/// One streamed answer: text, then optionally one Read call, then the stop reason.
Response streamed_answer(const std::string& text, std::optional<std::string> call_id,
                         const std::string& stop_reason, std::uint64_t input_tokens) {
    // The chunks follow the order of a real stream: message_start, then start, delta and stop for
    // each content block, then message_delta and message_stop. Moving a delta ahead of the start
    // of its block would break that protocol.
    std::vector<Chunk> chunks;
    // The input token count travels in this first event. It is how a test makes the engine believe
    // that a tiny conversation is a huge one.
    chunks.push_back({frame(
        "message_start", {{"type", "message_start"},
                          {"message",
                           {{"id", "msg_1"},
                            {"type", "message"},
                            {"role", "assistant"},
                            {"content", json::array()},
                            {"model", "test-model"},
                            {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}})});
    chunks.push_back(
        {frame("content_block_start", {{"type", "content_block_start"},
                                       {"index", 0},
                                       {"content_block", {{"type", "text"}, {"text", ""}}}})});
    chunks.push_back(
        {frame("content_block_delta", {{"type", "content_block_delta"},
                                       {"index", 0},
                                       {"delta", {{"type", "text_delta"}, {"text", text}}}})});
    chunks.push_back({frame("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}})});
    // The text block always takes index 0, so the call has to use index 1 in its three events.
    if (call_id) {
        chunks.push_back({frame("content_block_start", {{"type", "content_block_start"},
                                                        {"index", 1},
                                                        {"content_block",
                                                         {{"type", "tool_use"},
                                                          {"id", *call_id},
                                                          {"name", "Read"},
                                                          {"input", json::object()}}}})});
        // A streamed call starts with an empty input object, and its arguments arrive as pieces of
        // JSON text. Here a single piece holds the complete object.
        chunks.push_back({frame(
            "content_block_delta",
            {{"type", "content_block_delta"},
             {"index", 1},
             {"delta", {{"type", "input_json_delta"}, {"partial_json", R"({"path":"a.txt"})"}}}})});
        chunks.push_back(
            {frame("content_block_stop", {{"type", "content_block_stop"}, {"index", 1}})});
    }
    // The stop reason comes after the content blocks. For an answer with a call it should be
    // "tool_use", and the caller has to pass a value that fits the call id.
    chunks.push_back({frame("message_delta", {{"type", "message_delta"},
                                              {"delta", {{"stop_reason", stop_reason}}},
                                              {"usage", {{"output_tokens", 7}}}})});
    chunks.push_back({frame("message_stop", {{"type", "message_stop"}})});
    return Response::sse(std::move(chunks));
}

/// The pairing rules of the Messages API: each tool_use answered in the next message, each
/// tool_result answering a call of the message before, results ahead of any text in their
/// message, no message without content.
std::vector<std::string> check_pairing(const qorva_testkit::Request& request) {
    // An empty list means that the request is acceptable. Problems are collected rather than
    // returned at the first one, so a failure shows all broken pairs of a request together.
    std::vector<std::string> problems;
    const json body = request.json_body();
    // This guard has to come first, because looking up a missing key in a const nlohmann::json
    // object is undefined.
    if (body.is_discarded() || !body.contains("messages")) return {"not a messages request"};
    const json& messages = body["messages"];
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const json& content = messages[i]["content"];
        // Content may be a plain string, which holds no blocks to pair and is skipped. An empty
        // array, or a value that is neither array nor string, is reported.
        if (!content.is_array() || content.empty()) {
            if (!content.is_string()) problems.push_back(fmt::format("message {} is empty", i));
            continue;
        }
        // The flag starts anew for each message, since the order of text and results matters only
        // within one message.
        bool text_seen = false;
        for (const auto& block : content) {
            if (block["type"] == "text") text_seen = true;
            if (block["type"] == "tool_use") {
                bool answered = false;
                // Only the directly following message can answer a call, so a call in the last
                // message is reported as unanswered. The array test keeps the loop away from
                // string content, and the type is compared first because a text block has no
                // tool_use_id.
                if (i + 1 < messages.size() && messages[i + 1]["content"].is_array())
                    for (const auto& next : messages[i + 1]["content"])
                        answered = answered || (next["type"] == "tool_result" &&
                                                next["tool_use_id"] == block["id"]);
                if (!answered)
                    problems.push_back(fmt::format("call {} of message {} is unanswered",
                                                   block["id"].get<std::string>(), i));
            }
            if (block["type"] == "tool_result") {
                bool found = false;
                // This is the same search in the other direction. A result in the first message
                // has nothing before it and is reported, which is what would happen if a
                // compaction removed the call but kept its result.
                if (i > 0 && messages[i - 1]["content"].is_array())
                    for (const auto& prior : messages[i - 1]["content"])
                        found = found || (prior["type"] == "tool_use" &&
                                          prior["id"] == block["tool_use_id"]);
                if (!found)
                    problems.push_back(fmt::format("message {} answers the unknown call {}", i,
                                                   block["tool_use_id"].get<std::string>()));
                // Text after the results is allowed, and the summary request below depends on
                // that, with its prompt behind the pending result.
                if (text_seen)
                    problems.push_back(fmt::format("message {} has text before a result", i));
            }
        }
    }
    return problems;
}

TEST(CompactionOverTheWire, TheRequestAfterACompactionWithHeldBackResultsIsAccepted) {
    LoopbackServer server;
    // The check is installed before the engine sends anything, so the first request is covered
    // too. What it finds is read back through violations() at the end.
    server.add_check(check_pairing);
    auto provider = loopback_anthropic_provider(server.url());
    ASSERT_NE(provider, nullptr);

    auto sink = std::make_shared<RecordingSink>();
    auto runners = std::make_shared<RecordingRunners>();
    runners->table["Read"] = {"contents of a.txt", false, std::chrono::milliseconds(1),
                              std::nullopt};
    qe::EngineEnvironment engine_environment;
    // The engine's waits do nothing here, so a retry delay could not slow the test down.
    engine_environment.sleep = [](std::chrono::milliseconds, const qorva_runtime::CancelToken&) {};
    qe::Engine owner(provider, test_settings(), nullptr, sink, engine_environment);
    // This is a reference to the state inside owner, so the runners and the compaction set through
    // it are in force when the turn runs on owner.
    qe::EngineState& engine = qe::state_of(owner);
    engine.tool_runners = runners;
    engine.hooks = nullptr;
    engine.compaction = std::make_shared<qc::ContextCompaction>();

    // The first answer reports a request over the threshold and calls a tool; the compaction
    // before the next request summarises while the tool's result waits.
    server.enqueue(streamed_answer("Reading.", "toolu_1", "tool_use", 170000));
    // Answers are handed out in the order they were queued, so this one goes to the summary
    // request and the next one to the resumed conversation. An extra or missing request would
    // shift them.
    server.enqueue(streamed_answer("<summary>The user asked to read a.txt.</summary>", std::nullopt,
                                   "end_turn", 900));
    server.enqueue(streamed_answer("All done.", std::nullopt, "end_turn", 300));

    // One call drives the whole exchange: the request that leads to the tool call, the summary
    // request and the request that finishes the turn.
    auto result = qe::engine_turn_body(owner, "read a.txt", "m1");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->text, "All done.");
    // The count must hold before requests 1 and 2 are indexed below.
    ASSERT_EQ(server.request_count(), 3U);
    EXPECT_EQ(server.violations(), std::vector<std::string>{});
    // The two messages are the user's prompt and the assistant's call. The tool result is still
    // held back and is not counted.
    EXPECT_EQ(sink->lines_with("info: Autocompact"),
              std::vector<std::string>{
                  "info: Autocompact: summarized 2 messages (170000 tokens \xE2\x86\x92 compact)"});

    // The summary request answers the pending call ahead of the prompt.
    const json summary_request = server.requests()[1].json_body();
    // The system prompt is searched in its dumped form, so the check works whether it is sent as a
    // string or as a list of blocks.
    EXPECT_EQ(summary_request["system"].dump().find("summarizing conversations") !=
                  std::string::npos,
              true);
    const json& prompt = summary_request["messages"].back()["content"];
    // The last message needs both blocks in this order. Without the result the call would be
    // unanswered, and with the prompt first there would be text before a result.
    ASSERT_EQ(prompt.size(), 2U);
    EXPECT_EQ(prompt[0]["tool_use_id"], "toolu_1");
    EXPECT_EQ(prompt[0]["content"], "contents of a.txt");
    EXPECT_EQ(prompt[1]["text"], qc::summary_prompt());

    // The next request: the summary, the call, its result.
    const json messages = server.requests()[2].json_body()["messages"];
    // The call message is repeated after the summary although it was summarized too, because the
    // waiting result needs its call in the message directly before it.
    ASSERT_EQ(messages.size(), 3U);
    EXPECT_EQ(messages[0]["role"], "user");
    // The summary message has two text blocks: the header with the metadata, then the continuation
    // text. The token count is the 170000 that the first answer reported.
    EXPECT_EQ(messages[0]["content"][0]["text"],
              "[Conversation compacted]\n{\"trigger\":\"auto\",\"pre_compact_tokens\":170000,"
              "\"messages_summarized\":2}");
    // The summary tags of the reply have become the "Summary:" heading. The resume instruction is
    // included because the turn goes on without new input from the user.
    EXPECT_EQ(messages[0]["content"][1]["text"],
              qc::continuation_message("Summary:\nThe user asked to read a.txt.",
                                       qc::ResumeInstruction::Include));
    EXPECT_EQ(messages[1]["role"], "assistant");
    // The call is looked up as the last block, so the check does not depend on whether text stands
    // before it.
    EXPECT_EQ(messages[1]["content"].back()["id"], "toolu_1");
    EXPECT_EQ(messages[2]["content"][0]["tool_use_id"], "toolu_1");
    EXPECT_EQ(messages[2]["content"][0]["content"], "contents of a.txt");
}

} // namespace
