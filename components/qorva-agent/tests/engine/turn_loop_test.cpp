/*
 * Drives the engine's turn loop against scripted fakes and compares what comes out: the run's
 * result, the conversation, the lines the sink received and the requests the provider saw.
 * Provider answers are queued first and used up in order, one a request, so a queued answer that
 * must stay unused proves that the loop stopped. The fakes are reached through "t." and the
 * engine's own fields through "t->", where hooks, compaction, memory, budget and the like are
 * installed before the run. One engine keeps its conversation, usage and costs between runs, and
 * several tests depend on that.
 */
#include "engine/session_memory_fake.hpp"
#include "engine/test_support.hpp"

#include <array>
#include <gtest/gtest.h>
#include <set>
#include <pthread.h>
#include <qorva_agent/engine/conversation.hpp>
#include <qorva_base/log.hpp>
#include <qorva_runtime/pool.hpp>
#include <thread>

namespace {

using namespace engine_test;

// The whole trace line of a turn without calls, compared byte for byte, so its keys must stand in
// the sorted order the engine writes. Doubled braces are how fmt prints a single one. The turn
// number starts at 0 here, while the result of a run counts its turns from 1.
std::string final_trace(std::uint64_t turn, std::uint64_t input = 10, std::uint64_t output = 5) {
    return fmt::format(
        "trace[m1]: {{\"cache_hit_rate\":0.0,\"cache_read\":0,\"cache_write\":0,"
        "\"cost_usd\":0.0,\"hook_actions\":[],\"input_tokens\":{},\"model\":\"test-model\","
        "\"output_tokens\":{},\"provider\":\"unknown\",\"source_product\":\"quorvel-core\","
        "\"tool_calls\":[],\"turn\":{}}}",
        input, output, turn);
}

// Scripts an answer that consists of calls alone. Each such answer bills 5 output tokens, so with
// the default input it weighs 15 tokens; the budget tests calculate with that.
std::vector<qp::StreamEvent> calls(std::vector<qp::ToolCall> tool_calls, std::uint64_t input = 10) {
    std::vector<qp::StreamEvent> events;
    for (auto& call : tool_calls)
        events.emplace_back(std::move(call));
    // The closing event has to come last, and its tool-use reason tells the loop to run the calls
    // and ask again.
    events.emplace_back(done(input, 5, qp::StopReason::ToolUse));
    return events;
}

/// Every tool_use of an assistant message is answered in the very next user message, and no
/// message is empty.
void expect_well_formed(const std::vector<Message>& messages) {
    // Spans the whole conversation, not one message, so a second result for the same call is found
    // wherever it stands. A backfilled result followed by the real one is such a case.
    std::set<std::string> answered_ids;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_FALSE(messages[i].content.empty()) << "message " << i << " is empty";
        for (const auto& block : messages[i].content) {
            const auto* result = std::get_if<qorva_types::ToolResultBlock>(&block);
            if (result == nullptr) continue;
            EXPECT_TRUE(answered_ids.insert(result->tool_use_id).second)
                << "call " << result->tool_use_id << " has a second result in message " << i;
        }
        if (messages[i].role != Role::Assistant) continue;
        for (const auto& block : messages[i].content) {
            const auto* call = std::get_if<qorva_types::ToolUseBlock>(&block);
            if (call == nullptr) continue;
            // Guards the access to the next message below: calls in the very last message fail
            // here and do not read past the end. The assertion leaves only this helper, and the
            // calling test goes on.
            ASSERT_LT(i + 1, messages.size());
            bool answered = false;
            for (const auto& next : messages[i + 1].content) {
                const auto* result = std::get_if<qorva_types::ToolResultBlock>(&next);
                // Looks at all the blocks of the next message, because its results may stand in
                // any order and have text beside them.
                answered = answered || (result != nullptr && result->tool_use_id == call->id);
            }
            EXPECT_TRUE(answered) << "call " << call->id << " has no result after message " << i;
        }
    }
}

TEST(TurnLoop, AFinalAnswerInTheFirstTurn) {
    TestEngine t;
    t.provider->push(answer("Hi there"));
    auto result = qe::engine_turn_body(*t.engine, "hello", "m1");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // In order: the text, the usage, the number of turns, the finish reason the provider gave and
    // the reason the loop stopped. The turn count is 1, though the trace of the same turn says 0.
    EXPECT_EQ(*result,
              (qe::TurnResult{
                  "Hi there", {10, 5, 0, 0}, 1, qp::FinishReason::Stop, qe::StopReason::EndTurn}));
    EXPECT_EQ(t.sink->lines(),
              (std::vector<std::string>{"stream_start: m1", "text[m1]: Hi there", final_trace(0)}));
    EXPECT_EQ(describe(t->conversation),
              (std::vector<std::string>{"user[text:hello]", "assistant[text:Hi there]"}));
    // The test model has no catalog row: its cost is the estimate, and says so.
    EXPECT_EQ(t->turn_costs,
              (std::vector<qorva_protocol::TurnCost>{{0, "test-model", "unknown", 0.0, "fallback"}}));
    ASSERT_EQ(t.provider->requests().size(), 1U);
    EXPECT_EQ(describe(t.provider->requests()[0].messages),
              (std::vector<std::string>{"user[text:hello]"}));
}

TEST(TurnLoop, TurnLimit) {
    {
        auto settings = test_settings();
        // With a limit of 0 the loop stops before its first request. The stream has been opened by
        // then, so the sink still sees the start line, and the run counts as a success with an
        // explanation, not as an error.
        settings.max_turns = 0;
        TestEngine t(settings);
        auto result = qe::engine_turn_body(*t.engine, "hello", "m1");
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result,
                  (qe::TurnResult{"", {}, 0, qp::FinishReason::Length, qe::StopReason::MaxTurns,
                                  "Run stopped: reached the configured max_turns limit (0)."}));
        EXPECT_EQ(t.sink->lines(),
                  (std::vector<std::string>{
                      "stream_start: m1",
                      "info: Run stopped: reached the configured max_turns limit (0)."}));
        EXPECT_TRUE(t.provider->requests().empty());
    }
    {
        auto settings = test_settings();
        settings.max_turns = 2;
        TestEngine t(settings);
        // Two answers with calls use up both turns. The third answer stays in the queue, and the
        // calls of the last turn still get their results, so the conversation can be continued
        // later.
        t.provider->push(calls({tool_call("a", "Read", {})}));
        t.provider->push(calls({tool_call("b", "Read", {})}));
        t.provider->push(answer("never"));
        auto result = qe::engine_turn_body(*t.engine, "go", "m1");
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->turns, 2U);
        EXPECT_EQ(result->stop_reason, qe::StopReason::MaxTurns);
        EXPECT_EQ(t.provider->requests().size(), 2U);
        EXPECT_EQ(t.sink->lines().back(),
                  "info: Run stopped: reached the configured max_turns limit (2).");
        expect_well_formed(t->conversation);
    }
}

TEST(TurnLoop, ToolPhaseSendsResultsBackWithMeasuredDurations) {
    TestEngine t;
    register_names(*t.registry, {"Read", "Bash"});
    // Scripted by tool name: content, whether it is an error, the duration, and a directive for
    // the session. The duration is given and not measured here, so the trace can be compared down
    // to the exact milliseconds.
    t.runners->table["Read"] = {"file text", false, std::chrono::milliseconds(7), std::nullopt};
    t.runners->table["Bash"] = {"exit 1", true, std::chrono::milliseconds(1500), std::nullopt};
    t.provider->push(calls({tool_call("c1", "Read", {{"path", "a.txt"}}),
                            tool_call("c2", "Bash", {{"command", "false"}})}));
    t.provider->push(answer("done", 30, 2));
    auto result = qe::engine_turn_body(*t.engine, "work", "m1");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->text, "done");
    EXPECT_EQ(result->turns, 2U);
    // The run's usage is the sum of both requests: 10 + 30 input and 5 + 2 output tokens.
    EXPECT_EQ(result->usage, (qorva_types::TokenUsage{40, 7, 0, 0}));
    // Both calls of one answer arrive in a single phase, in the order the model made them.
    EXPECT_EQ(t.runners->seen_calls(),
              (std::vector<std::vector<std::string>>{{"c1:Read", "c2:Bash"}}));

    // bytes_in is the length of the input written as compact JSON: {"path":"a.txt"} has 16 bytes
    // and {"command":"false"} has 19. bytes_out is the length of the result, 9 and 6. Only the
    // failed call carries an error field.
    const std::string tool_trace =
        "trace[m1]: {\"cache_hit_rate\":0.0,\"cache_read\":0,\"cache_write\":0,\"cost_usd\":0.0,"
        "\"hook_actions\":[],\"input_tokens\":10,\"model\":\"test-model\",\"output_tokens\":5,"
        "\"provider\":\"unknown\",\"source_product\":\"quorvel-core\",\"tool_calls\":["
        "{\"bytes_in\":16,\"bytes_out\":9,\"call_id\":\"c1\",\"duration_ms\":7,\"input\":{\"path\":"
        "\"a.txt\"},\"output_summary\":\"file "
        "text\",\"source_product\":\"quorvel-core\",\"tool_name\":"
        "\"Read\"},"
        "{\"bytes_in\":19,\"bytes_out\":6,\"call_id\":\"c2\",\"duration_ms\":1500,\"error\":\"exit "
        "1\","
        "\"input\":{\"command\":\"false\"},\"output_summary\":\"exit 1\",\"source_product\":"
        "\"quorvel-core\",\"tool_name\":\"Bash\"}],\"turn\":0}";
    // Both calls are announced before the first result, and the trace of a turn follows its
    // results, ahead of anything the next turn sends.
    EXPECT_EQ(t.sink->lines(),
              (std::vector<std::string>{"stream_start: m1", "tool_call: Read {\"path\":\"a.txt\"}",
                                        "tool_call: Bash {\"command\":\"false\"}",
                                        "tool_result: Read success file text",
                                        "tool_result: Bash error exit 1", tool_trace,
                                        "text[m1]: done", final_trace(1, 30, 2)}));
    EXPECT_EQ(
        describe(t->conversation),
        (std::vector<std::string>{"user[text:work]", "assistant[tool_use:c1:Read|tool_use:c2:Bash]",
                                  "user[tool_result:c1:ok:file text|tool_result:c2:error:exit 1]",
                                  "assistant[text:done]"}));
    // The second request holds the question, the answer with the calls and one message with both
    // results; the final answer was added after it was sent.
    const auto second = t.provider->requests().at(1);
    EXPECT_EQ(second.messages.size(), 3U);
    EXPECT_EQ(t->turn_costs.size(), 2U);

    const auto contexts = t.runners->contexts();
    // One context for the whole phase, although two calls ran in it.
    ASSERT_EQ(contexts.size(), 1U);
    EXPECT_EQ(contexts[0].message_id, "m1");
    EXPECT_EQ(contexts[0].registry, t->registry);
    // No approval registry is installed on this engine, so the phase gets no approval context.
    EXPECT_FALSE(contexts[0].approval.has_value());
}

TEST(TurnLoop, ResultSnippetsFollowTheEnvironment) {
    TestEngine t;
    // The snippet is written into the trace only when this variable is set. It must be set before
    // the run.
    t.env->set("QUORVEL_TRACE_RESULT_SNIPPETS", "1");
    t.runners->table["Read"] = {std::string(600, 'r'), false, {}, std::nullopt};
    t.provider->push(calls({tool_call("c1", "Read", {})}));
    t.provider->push(answer("ok"));
    ASSERT_TRUE(qe::engine_turn_body(*t.engine, "x", "m1").has_value());
    const auto traces = t.sink->lines_with("trace[m1]:");
    ASSERT_EQ(traces.size(), 2U);
    // Of the 600 characters 512 are kept, and the closing quote follows at once: unlike the output
    // summary, the snippet gets no truncation marker.
    EXPECT_NE(traces[0].find("\"result_snippet\":\"" + std::string(512, 'r') + "\""),
              std::string::npos);
}

TEST(TurnLoop, OutputSummaryIsCutAt4096) {
    TestEngine t;
    t.runners->table["Read"] = {std::string(5000, 'o'), false, {}, std::nullopt};
    t.provider->push(calls({tool_call("c1", "Read", {})}));
    t.provider->push(answer("ok"));
    ASSERT_TRUE(qe::engine_turn_body(*t.engine, "x", "m1").has_value());
    const auto trace = t.sink->lines_with("trace[m1]:").at(0);
    // The size reported is that of the full result, 5000, even though the summary beside it is
    // shortened to 4096 bytes and a marker.
    EXPECT_NE(trace.find("\"bytes_out\":5000"), std::string::npos);
    EXPECT_NE(
        trace.find("\"output_summary\":\"" + std::string(4096, 'o') + "\xE2\x80\xA6[truncated]\""),
        std::string::npos);
}

TEST(TurnLoop, CancellationEndsTheRunAtTheNextCheck) {
    TestEngine t;
    auto token = t->new_run_token();
    // Cancelled before the run starts, so the very first check ends it. No answer is queued, since
    // no request may be made.
    token.cancel();
    auto result = qe::engine_turn_body(*t.engine, "hello", "m1", token);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "User aborted the session");
    EXPECT_EQ(t.sink->lines(),
              (std::vector<std::string>{"stream_start: m1",
                                        "info: Run cancelled by host before the next turn."}));
    // The user's message was recorded before the check, so it stays in the conversation of a run
    // that never asked the model.
    EXPECT_EQ(describe(t->conversation), (std::vector<std::string>{"user[text:hello]"}));
    // The engine's own token is untouched: the next run works.
    t.provider->push(answer("again"));
    // Without a token the run uses the engine's own, which cancelling a run token must leave
    // alone.
    EXPECT_TRUE(qe::engine_turn_body(*t.engine, "hello", "m2").has_value());
}

TEST(TurnLoop, ACancelDuringTheToolPhaseAnswersTheCallsAndKeepsTheHooks) {
    TestEngine t;
    t->hooks = std::make_shared<qe::HookSet>();
    // A second owner of the same hook set, kept to compare the pointer after the run; an equal but
    // different set would not do.
    auto hooks = t->hooks;
    auto token = t->new_run_token();
    t.runners->mode = RecordingRunners::Mode::CancelBefore;
    // The runners need the run's own token, since it is through this token that the mode stops the
    // run.
    t.runners->run_token = token;
    t.provider->push(calls({tool_call("c1", "Read", {}), tool_call("c2", "Read", {})}));
    auto result = qe::engine_turn_body(*t.engine, "go", "m1", token);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), qe::AgentError::Kind::UserAborted);
    // Both calls get a result although neither ran. Left without one, they would make the
    // conversation unfit for the next request.
    EXPECT_EQ(
        describe(t->conversation.back()),
        "user[tool_result:c1:error:Turn cancelled before this tool ran.|tool_result:c2:error:Turn "
        "cancelled before this tool ran.]");
    // The cancellation is noticed at the check before the next request, so the notice is the same
    // as for a run stopped before it began.
    EXPECT_EQ(t.sink->lines().back(), "info: Run cancelled by host before the next turn.");
    EXPECT_EQ(t->hooks, hooks); // shared with the phase, never moved out
    EXPECT_EQ(t.runners->phase_hooks(), (std::vector<std::shared_ptr<qe::HookSet>>{hooks}));
    EXPECT_EQ(t.provider->requests().size(), 1U);
}

/// A graph that ran its tool node and was stopped meanwhile: Cancelled, with what the node
/// gave back.
class StoppedWhileRunning final : public qe::Orchestration {
public:
    qe::GraphOutcome execute_graph(const qe::RoutedTemplate&, const qorva_runtime::CancelToken&,
                                   qe::ToolPhaseRunner& executor, const qe::ToolPhaseCalls& phase) override {
        // Runs the real tool phase through the executor it is given, so the results are those the
        // runners scripted. A failure there is passed on as Failed with its text.
        auto node = executor.run_node_tools(phase);
        if (!node) return {qe::GraphOutcome::Kind::Failed, node.error(), std::nullopt};
        // The results travel with the Cancelled outcome. Without them the loop could only answer
        // the calls as never having run, which would be false for tools that had effects.
        return {qe::GraphOutcome::Kind::Cancelled, {}, std::move(*node)};
    }
};

TEST(TurnLoop, AStopWhileCallsRunKeepsTheirResults) {
    TestEngine t;
    t->orchestration = std::make_shared<StoppedWhileRunning>();
    // The first call was cut while it ran; the second had finished.
    ScriptedResult cut;
    cut.content = "Turn stopped while this tool was running; it may have had effects.\nOutput before the stop:\nhalf";
    cut.is_error = true;
    t.runners->table["Bash"] = cut;
    t.runners->mode = RecordingRunners::Mode::Answer;
    // Bash returns the scripted partial output. Read has no entry in the table and gets the
    // runners' plain "ok", standing for the call that had finished.
    t.provider->push(calls({tool_call("c1", "Bash", {}), tool_call("c2", "Read", {})}));
    // No token is passed: the graph's outcome alone has to end the run as aborted.
    auto result = qe::engine_turn_body(*t.engine, "go", "m1");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), qe::AgentError::Kind::UserAborted);
    const auto& c = t->conversation;
    // Makes sure that the exchange was recorded before the last message is taken apart.
    ASSERT_GE(c.size(), 2U);
    EXPECT_EQ(describe(c.back()),
              "user[tool_result:c1:error:Turn stopped while this tool was running; it may have had effects.\n"
              "Output before the stop:\nhalf|tool_result:c2:ok:ok]");
    expect_well_formed(c);
}

TEST(TurnLoop, AnAnswerCutByAStopIsMarkedAsCut) {
    qorva_types::Message answer = qorva_types::Message::text(qorva_types::Role::Assistant, "half an ans");
    // Text that merely breaks off is no evidence of a cut; only the marker block is.
    EXPECT_FALSE(qe::is_answer_cut(answer));
    qe::mark_answer_cut(answer);
    // Marking twice must leave one marker, so a caller need not know whether the answer has been
    // marked already.
    qe::mark_answer_cut(answer); // once
    EXPECT_EQ(describe(answer),
              "assistant[text:half an ans|text:[This answer was cut off: the run was stopped before it was "
              "finished.]]");
    EXPECT_TRUE(qe::is_answer_cut(answer));
}

TEST(TurnLoop, GraphOutcomesEndTheRun) {
    struct Case {
        RecordingRunners::Mode mode;
        std::string error;
    };
    // A failed graph becomes an API error that carries its reason, while both ways of stopping
    // become a user abort.
    const Case cases[] = {
        {RecordingRunners::Mode::Fail, "API error: orchestration graph failed: boom"},
        {RecordingRunners::Mode::Stop, "User aborted the session"},
        {RecordingRunners::Mode::CancelNode, "User aborted the session"}};
    for (const auto& c : cases) {
        TestEngine t;
        t->hooks = std::make_shared<qe::HookSet>();
        auto hooks = t->hooks;
        t.runners->mode = c.mode;
        t.provider->push(calls({tool_call("c1", "Read", {})}));
        auto result = qe::engine_turn_body(*t.engine, "go", "m1");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), c.error);
        // Whatever ended the phase, the open call is closed with a synthetic result, and so the
        // next run can start from this conversation.
        EXPECT_EQ(describe(t->conversation.back()),
                  "user[tool_result:c1:error:Turn cancelled before this tool ran.]");
        EXPECT_EQ(t->hooks, hooks);
        expect_well_formed(t->conversation);
    }
}

TEST(TurnLoop, NoStoredResultsAreBackfilledBeforeTheNextRequest) {
    TestEngine t;
    // The phase ends normally but hands back no result for the call, so neither cancellation nor
    // failure fills the gap.
    t.runners->mode = RecordingRunners::Mode::NoResults;
    t.provider->push(calls({tool_call("c1", "Read", {})}));
    t.provider->push(answer("ok"));
    ASSERT_TRUE(qe::engine_turn_body(*t.engine, "go", "m1").has_value());
    // The request is examined, since that is where the gap must be closed: the provider has to see
    // a result for c1, even if only an error saying that there was none.
    const auto second = t.provider->requests().at(1);
    EXPECT_EQ(
        describe(second.messages),
        (std::vector<std::string>{"user[text:go]", "assistant[tool_use:c1:Read]",
                                  "user[tool_result:c1:error:Tool result missing \xE2\x80\x94 "
                                  "backfilled before sending to provider.]"}));
}

TEST(TurnLoop, WithoutARunnerTheModelIsToldNoToolRan) {
    TestEngine t;
    // Having no runners does not fail the run. The call is answered with an error the model can
    // read, and the loop goes on to the second request.
    t->tool_runners = nullptr;
    t.provider->push(calls({tool_call("c1", "Read", {})}));
    t.provider->push(answer("ok"));
    ASSERT_TRUE(qe::engine_turn_body(*t.engine, "go", "m1").has_value());
    // Index 2 is the message after the question and the answer with the call.
    EXPECT_EQ(describe(t->conversation[2]),
              "user[tool_result:c1:error:No tool executor is installed; tool 'Read' did not run.]");
}

TEST(TurnLoop, AnEmptyAnswerIsNotRecorded) {
    TestEngine t;
    // Only the closing event, without text or calls. An empty assistant message would break the
    // rule that no message is empty, so none is stored, yet the request still counts as a turn.
    t.provider->push(std::vector<qp::StreamEvent>{done(3, 0)});
    auto result = qe::engine_turn_body(*t.engine, "hello", "m1");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "");
    EXPECT_EQ(result->turns, 1U);
    EXPECT_EQ(describe(t->conversation), (std::vector<std::string>{"user[text:hello]"}));
}

namespace turn_loop_test {

/// A call that names its block.
qp::StreamEvent numbered_call(std::string id, std::uint32_t block) {
    qp::ToolCall call = tool_call(std::move(id), "Read", nlohmann::json::object());
    // Set afterwards, because the shared helper makes a call without a block number. Such a call
    // is placed behind whatever streamed before it, as the first case below shows.
    call.block = block;
    return call;
}

} // namespace turn_loop_test

// The assistant message holds the answer's blocks where they streamed: Anthropic refuses an
// answer sent back with its thinking moved or merged. Its calls arrive held back to the end,
// each with its block's number.
TEST(TurnLoop, AnswerBlocksStandInTheOrderTheyStreamed) {
    using turn_loop_test::numbered_call;
    struct Case {
        const char* name;
        std::vector<qp::StreamEvent> events;
        std::string recorded;
    };
    // Closes the cases whose calls are to be run; its tool-use reason makes the loop ask a second
    // time.
    const qp::Done with_calls = done(1, 1, qp::StopReason::ToolUse);
    // Pieces of one block are joined and blocks are sorted by number. With thinking in blocks 0
    // and 2 and calls numbered 1 and 3 arriving last, the record reads a, c1, b, c2. Text "x" and
    // "y", both of block 2, become "xy", while "a" and "b" of blocks 0 and 1 stay apart. Redacted
    // thinking prints with no text after its colon.
    const Case cases[] = {
        {"pieces without blocks follow one another",
         {qp::TextDelta{"t"}, qp::ThinkingDelta{"th"}, tool_call("c1", "Read", {}), with_calls},
         "assistant[text:t|thinking:th|tool_use:c1:Read]"},
        {"thinking, redacted thinking, text, thinking and a call",
         {qp::ThinkingDelta{"a", 0}, qp::ThinkingSignature{"s0", 0}, qp::RedactedThinking{"r", 1},
          qp::TextDelta{"x", 2}, qp::TextDelta{"y", 2}, qp::ThinkingDelta{"b", 3},
          qp::ThinkingSignature{"s3", 3}, numbered_call("c1", 4), with_calls},
         "assistant[thinking:a|thinking:|text:xy|thinking:b|tool_use:c1:Read]"},
        {"thinking and calls alternating",
         {qp::ThinkingDelta{"a", 0}, qp::ThinkingSignature{"s0", 0}, qp::ThinkingDelta{"b", 2},
          qp::ThinkingSignature{"s2", 2}, numbered_call("c1", 1), numbered_call("c2", 3), with_calls},
         "assistant[thinking:a|tool_use:c1:Read|thinking:b|tool_use:c2:Read]"},
        {"text, thinking, text",
         {qp::TextDelta{"Hi ", 0}, qp::ThinkingDelta{"hm", 1}, qp::ThinkingSignature{"s1", 1},
          qp::TextDelta{"there", 2}, done(1, 1)},
         "assistant[text:Hi |thinking:hm|text:there]"},
        {"two text blocks stay two", {qp::TextDelta{"a", 0}, qp::TextDelta{"b", 1}, done(1, 1)},
         "assistant[text:a|text:b]"},
        {"an empty text block is left out",
         {qp::TextDelta{"", 0}, numbered_call("c1", 1), with_calls}, "assistant[tool_use:c1:Read]"},
        {"calls a limit may have cut leave the blocks too",
         {qp::TextDelta{"a", 0}, numbered_call("c1", 1),
          done(1, 1, qp::StopReason::MaxTokens, qp::FinishReason::Length)},
         "assistant[text:a]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestEngine t;
        t.provider->push(c.events);
        // Needed by the cases that run a call and therefore ask again; in the others it stays in
        // the queue.
        t.provider->push(answer("ok"));
        ASSERT_TRUE(qe::engine_turn_body(*t.engine, "hello", "m1").has_value());
        ASSERT_GE(t->conversation.size(), 2U);
        // Index 1 is the answer under test, right after the user's message, whatever followed it.
        EXPECT_EQ(describe(t->conversation[1]), c.recorded);
    }
    // A thinking block keeps its signature and the model that thought it.
    TestEngine t;
    t.provider->push(std::vector<qp::StreamEvent>{qp::TextDelta{"x", 0}, qp::ThinkingDelta{"b", 1},
                                                  qp::ThinkingSignature{"s1", 1}, done(1, 1)});
    ASSERT_TRUE(qe::engine_turn_body(*t.engine, "hello", "m1").has_value());
    ASSERT_EQ(t->conversation[1].content.size(), 2U);
    // The printed form used above shows neither signature nor model, so the block itself is
    // compared. The signature arrives as an event of its own and has to end up on the thinking of
    // the same block number.
    EXPECT_EQ(t->conversation[1].content[1],
              qorva_types::ContentBlock(qorva_types::ThinkingBlock{"b", std::string("s1"), std::string("test-model")}));
}

TEST(TurnLoop, AnAnswerCutAtTheTokenLimitEndsTheRunLikeAnyOther) {
    TestEngine t;
    t.provider->push(std::vector<qp::StreamEvent>{
        qp::TextDelta{"partial"}, done(1, 1, qp::StopReason::MaxTokens, qp::FinishReason::Length)});
    auto result = qe::engine_turn_body(*t.engine, "hello", "m1");
    ASSERT_TRUE(result.has_value());
    // The finish reason alone does not tell the cases apart: a run stopped by the turn limit
    // reports Length too. The stop reason, MaxTokens here and MaxTurns there, makes the
    // difference.
    EXPECT_EQ(result->flag, qp::FinishReason::Length);
    EXPECT_EQ(result->stop_reason, qe::StopReason::MaxTokens);
}

TEST(TurnLoop, ProviderFailuresEndTheRunWithoutTouchingTheSession) {
    TestEngine t;
    // An error is queued in place of an answer, so the request itself fails.
    t.provider->push(qp::ProviderError::no_api_key());
    auto result = qe::engine_turn_body(*t.engine, "hello", "m1");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(
        result.error().display(),
        "Provider error: No API key. Set an api_key via --api-key, the config file, or an API-key "
        "environment variable.");
    // The failure goes to the caller in the result; the loop writes no error line of its own to
    // the sink.
    EXPECT_EQ(t.sink->lines(), (std::vector<std::string>{"stream_start: m1"}));
}

TEST(TurnLoop, TheEmergencyLimitEndsTheRun) {
    TestEngine t;
    // The count the last request left behind. It equals the limit exactly, so reaching the limit
    // is enough to stop the run, and that happens before a request is made.
    t->last_input_tokens = 197000;
    auto result = qe::engine_turn_body(*t.engine, "hello", "m1");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "Context window nearly full (197000 tokens used, limit 197000)");
    EXPECT_TRUE(t.provider->requests().empty());
}

class CompactingCompaction final : public qe::Compaction {
public:
    bool compact_before_request(const qe::CompactionContext&, std::uint64_t,
                                const qorva_runtime::CancelToken&) override {
        // Claims to have compacted without changing anything, so a test sees the effect of the
        // return value alone.
        return true;
    }
};

/// Stands for a host stop that arrives while the compaction runs: records the token it was
/// given and cancels it.
class StoppedCompaction final : public qe::Compaction {
public:
    bool compact_before_request(const qe::CompactionContext&, std::uint64_t,
                                const qorva_runtime::CancelToken& cancel) override {
        // Keeps a copy of the token, which still refers to the same cancellation; the test uses it
        // to find out whose token was handed down.
        given.push_back(cancel);
        cancel.cancel();
        // Reports that nothing was compacted, which would normally let the emergency check run
        // next.
        return false;
    }
    std::vector<qorva_runtime::CancelToken> given;
};

TEST(TurnLoop, AStopDuringCompactionEndsTheRunAsCancelled) {
    TestEngine t;
    // Over the emergency limit: a stopped compaction must not read as a full context window.
    t->last_input_tokens = 198000;
    auto compaction = std::make_shared<StoppedCompaction>();
    t->compaction = compaction;
    auto token = t->new_run_token();
    auto result = qe::engine_turn_body(*t.engine, "hello", "m1", token);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "User aborted the session");
    ASSERT_EQ(compaction->given.size(), 1U);
    // The compaction must get the run's own token; with another one a stop by the host would not
    // reach a compaction that is under way.
    EXPECT_TRUE(compaction->given[0].same_as(token));
    EXPECT_EQ(t.sink->lines(),
              (std::vector<std::string>{"stream_start: m1",
                                        "info: Run cancelled by host before the next turn."}));
    EXPECT_TRUE(t.provider->requests().empty());
    // Stopping this run leaves the engine's own token usable for later runs.
    EXPECT_FALSE(t->cancel_token.is_cancelled());
}

TEST(TurnLoop, ATurnThatCompactedSkipsTheEmergencyCheck) {
    TestEngine t;
    // The same count that ends a run in the emergency test. It describes the request before the
    // compaction, so after one it no longer says how full the window is, and the check is left
    // out.
    t->last_input_tokens = 197000;
    t->compaction = std::make_shared<CompactingCompaction>();
    t.provider->push(answer("ok"));
    EXPECT_TRUE(qe::engine_turn_body(*t.engine, "hello", "m1").has_value());
}

TEST(TurnLoop, TheSizeGuardStopsThroughFinishTurn) {
    TestEngine t;
    // The ceiling is the window less the reserve and the buffer: 100 - 50 - 10 = 40 tokens. The
    // 200 characters sent below are estimated at 50 tokens, four characters each, and so do not
    // fit.
    t->compact.context_window = 100;
    t->compact.output_reserve = 50;
    t->compact.emergency_buffer = 10;
    auto result = qe::engine_turn_body(*t.engine, std::string(200, 'q'), "m1");
    ASSERT_TRUE(result.has_value());
    const std::string stop = "Run stopped: estimated request size (50 tokens) reached the "
                             "context-window ceiling (40) before compaction could run.";
    // The guard ends the run as a success with an explanation, with no usage and no turn, because
    // nothing was sent.
    EXPECT_EQ(*result, (qe::TurnResult{"", {}, 0, qp::FinishReason::Length,
                                       qe::StopReason::MaxTurns, stop}));
    EXPECT_EQ(t.sink->lines().back(), "error(final): " + stop);
    EXPECT_TRUE(t.provider->requests().empty());
}

TEST(TurnLoop, ABudgetStopAfterCallsRecordsTheRequestAndRunsNoCall) {
    TestEngine t;
    // A cap of 10 tokens for the session; the other cap is left unset.
    t->budget = std::make_shared<qe::SharedSessionBudget>(
        qorva_agent::budget::SessionBudget(10, std::nullopt));
    // One answer of 20 input and 5 output tokens, 25 against the cap of 10. The spend is known
    // only after the answer has come, so the request is made and its call is then held back.
    t.provider->push(calls({tool_call("c1", "Read", {})}, 20));
    auto result = qe::engine_turn_body(*t.engine, "go", "m1");
    ASSERT_TRUE(result.has_value());
    // Usage and turn count include the request that broke the cap, unlike a stop before any
    // request.
    EXPECT_EQ(*result, (qe::TurnResult{"", {20, 5, 0, 0}, 1, qp::FinishReason::Length,
                                       qe::StopReason::MaxTurns,
                                       "Run stopped: budget cap 'per_session_tokens' exceeded (limit "
                                       "10 tokens, observed 25 tokens). The session has reached its "
                                       "configured spend ceiling."}));
    EXPECT_TRUE(t.runners->seen_calls().empty());
    EXPECT_EQ(describe(t->conversation.back()),
              "user[tool_result:c1:error:Turn cancelled before this tool ran.]");
    const auto lines = t.sink->lines();
    // The size is unsigned, so with fewer lines the index counted back from the end would wrap
    // around.
    ASSERT_GE(lines.size(), 4U);
    EXPECT_TRUE(lines[lines.size() - 3].starts_with("trace[m1]: ")) << lines[lines.size() - 3];
    // The trace comes first, marked as cancelled, then the budget event, then the final error: the
    // record of the request is complete before the stop is reported.
    EXPECT_NE(lines[lines.size() - 3].find("\"cancelled\":true"), std::string::npos);
    EXPECT_EQ(lines[lines.size() - 2],
              "budget_exceeded: per_session_tokens observed=25 tokens limit=10 tokens");
    EXPECT_EQ(
        lines.back(),
        "error(final): Run stopped: budget cap 'per_session_tokens' exceeded (limit 10 tokens, "
        "observed 25 tokens). The session has reached its configured spend ceiling.");
    // A stopped turn was paid for, so its cost entry is written as well.
    EXPECT_EQ(t->turn_costs.size(), 1U);
}

class ScriptedHook final : public qe::Hook {
public:
    // Holds one fixed outcome for the start and one for the end of a turn, returned whatever the
    // turn number, so a hook acts again on every turn of a run.
    ScriptedHook(std::string name, qe::HookOutcome start, qe::HookOutcome end)
        : m_name(std::move(name)), m_start(std::move(start)), m_end(std::move(end)) {}
    std::string name() const override { return m_name; }
    qe::HookOutcome on_turn_start(std::uint64_t, const qe::TurnStartContext&) const override {
        return m_start;
    }
    qe::HookOutcome on_turn_end(std::uint64_t, const qe::TurnEndSummary&) const override {
        return m_end;
    }

private:
    std::string m_name;
    qe::HookOutcome m_start;
    qe::HookOutcome m_end;
};

TEST(TurnLoop, TurnStartHooksCannotBlockAndTheLastSwitchWins) {
    TestEngine t;
    t->hooks = std::make_shared<qe::HookSet>();
    // The hooks run in list order. "guard" tries to block, which has no effect at the start of a
    // turn; "a" and then "b" switch the model, so the request goes to model-b. The input change
    // that "b" asks for at the end of the turn has no call to apply to and is only logged.
    t->hooks->hooks = {std::make_shared<ScriptedHook>("guard", qe::HookOutcome::block("no"),
                                                      qe::HookOutcome::proceed()),
                       std::make_shared<ScriptedHook>("a", qe::HookOutcome::switch_model("model-a"),
                                                      qe::HookOutcome::proceed()),
                       std::make_shared<ScriptedHook>("b", qe::HookOutcome::switch_model("model-b"),
                                                      qe::HookOutcome::modify_input({}))};
    // A plugin hook leaves nothing but its log line, which names the plugin, the hook and the
    // turn.
    t->hooks->register_plugin_hooks({{"plug", "watch", qe::HookEvent::OnTurnStart}});
    // Must exist before the run, since the messages looked for below are logged while the turn is
    // under way.
    qorva_base::LogCapture capture;
    t.provider->push(answer("ok"));
    ASSERT_TRUE(qe::engine_turn_body(*t.engine, "hello", "m1").has_value());
    EXPECT_EQ(t.provider->requests().at(0).model, "model-b");
    std::vector<std::string> logged;
    for (const auto& r : capture.records_for("qorva_agent::hooks"))
        logged.push_back(r.message);
    EXPECT_NE(
        std::find(logged.begin(), logged.end(), "[hook:guard] Block ignored on on_turn_start: no"),
        logged.end());
    EXPECT_NE(
        std::find(logged.begin(), logged.end(), "[hook:b] ModifyInput ignored on on_turn_end"),
        logged.end());
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "[plugin-hook:plug:watch] on_turn_start fired (turn 0)"),
              logged.end());
    // Nothing of the hooks reaches the sink.
    EXPECT_EQ(t.sink->lines_with("info:").size(), 0U);
}

TEST(TurnLoop, AMessageInjectedAfterCallsFollowsTheirResults) {
    TestEngine t;
    t->hooks = std::make_shared<qe::HookSet>();
    // The hook injects at the end of every turn, so its message shows up twice: after the results
    // of the first turn and after the final answer. The second one does not set off another
    // request.
    t->hooks->hooks = {std::make_shared<ScriptedHook>(
        "note", qe::HookOutcome::proceed(),
        qe::HookOutcome::inject(Message::text(Role::User, "remember")))};
    t.provider->push(calls({tool_call("c1", "Read", {})}));
    t.provider->push(answer("ok"));
    ASSERT_TRUE(qe::engine_turn_body(*t.engine, "go", "m1").has_value());
    EXPECT_EQ(describe(t->conversation),
              (std::vector<std::string>{"user[text:go]", "assistant[tool_use:c1:Read]",
                                        "user[tool_result:c1:ok:ok]", "user[text:remember]",
                                        "assistant[text:ok]", "user[text:remember]"}));
    // Checks what was sent, too: an injected message placed between the calls and their results
    // would leave the calls unanswered there.
    expect_well_formed(t.provider->requests().at(1).messages);
}

TEST(TurnLoop, WhatTheCallsHooksInjectFollowsTheStepsResults) {
    // A post-call hook's message (the write verification's) stands after the results: placed
    // before them it would leave the calls unanswered there, and the request would carry a
    // backfilled result and then the real one for the same call.
    TestEngine t;
    qe::HookEffects verified;
    verified.inject = {Message::text(Role::User, "[verification] checked")};
    qe::HookEffects switched;
    switched.switch_model = "m-after";
    // The effects are handed over as a list, here a message in the first and a model switch in the
    // second. Both must be applied, each in its own way.
    t.runners->hook_effects = {verified, switched};
    t.provider->push(calls({tool_call("c1", "Read", {}), tool_call("c2", "Read", {})}));
    t.provider->push(answer("ok"));
    ASSERT_TRUE(qe::engine_turn_body(*t.engine, "go", "m1").has_value());
    EXPECT_EQ(describe(t->conversation),
              (std::vector<std::string>{"user[text:go]",
                                        "assistant[tool_use:c1:Read|tool_use:c2:Read]",
                                        "user[tool_result:c1:ok:ok|tool_result:c2:ok:ok]",
                                        "user[text:[verification] checked]",
                                        "assistant[text:ok]"}));
    // The switch takes effect within the same run, from the request right after the tool step.
    EXPECT_EQ(t.provider->requests().at(1).model, "m-after");
    expect_well_formed(t.provider->requests().at(1).messages);
}

TEST(TurnLoop, EveryNonEmptyHookEffectOfAToolStepIsApplied) {
    TestEngine t;
    qe::HookEffects first;
    first.switch_model = "m-first";
    qe::HookEffects second;
    second.notices = {"a notice for the user"};
    // Three effects for one call, with an empty one in the middle: it must neither end the loop
    // over the list nor undo the model chosen by the first.
    t.runners->hook_effects = {first, qe::HookEffects{}, second};
    t.provider->push(calls({tool_call("c1", "Read", {})}));
    t.provider->push(answer("ok"));
    ASSERT_TRUE(qe::engine_turn_body(*t.engine, "go", "m1").has_value());
    EXPECT_EQ(t.provider->requests().at(1).model, "m-first");
    // A notice is meant for the user and goes to the sink, while an injected message goes into the
    // conversation.
    EXPECT_EQ(t.sink->lines_with("info:"),
              (std::vector<std::string>{"info: a notice for the user"}));
}

TEST(TurnLoop, DirectivesOfAToolStepChangeTheNextRequest) {
    TestEngine t;
    t.registry->register_tool(std::make_unique<FakeTool>("Read"));
    // The one tool with the Exec category, there to show that plan mode takes such tools away.
    t.registry->register_tool(std::make_unique<FakeTool>("Bash", qorva_tools::ToolCategory::Exec));
    t.registry->register_tool(std::make_unique<FakeTool>("EnterPlanMode"));
    t.registry->register_tool(std::make_unique<FakeTool>("ExitPlanMode"));
    qe::SessionDirective enter;
    enter.plan.kind = qe::PlanTransition::Kind::Enter;
    // The directive comes back with the tool's result, so the mode changes only after the call has
    // run and first shows in the following request.
    t.runners->table["EnterPlanMode"] = {"plan mode on", false, {}, enter};
    t.provider->push(calls({tool_call("c1", "EnterPlanMode", {})}));
    t.provider->push(answer("planning"));
    ASSERT_TRUE(qe::engine_turn_body(*t.engine, "plan it", "m1").has_value());
    const auto second = t.provider->requests().at(1);
    std::vector<std::string> names;
    for (const auto& tool : second.tools)
        names.push_back(tool.name);
    // Plan mode drops Bash and the tool that enters the mode, and keeps the one that leaves it.
    // The order is that of registration.
    EXPECT_EQ(names, (std::vector<std::string>{"Read", "ExitPlanMode"}));
    EXPECT_TRUE(second.system.ends_with("calling ExitPlanMode is the way to request approval."));
}

// Project search fails; global search finds eight facts (one repeated) and an episode.
std::shared_ptr<qorva_agent::testing::RecordingMemory> recall_memory() {
    auto memory = std::make_shared<qorva_agent::testing::RecordingMemory>();
    // With the project search failing, anything recalled must have come from the global one.
    memory->project_search_error = qorva_agent::testing::RecordingMemory::failure();
    for (int i = 0; i < 8; ++i) {
        qorva_memory::SearchHit hit;
        // The eighth hit, i = 7, repeats "fact 0", so there are seven different facts among eight.
        hit.summary = "fact " + std::to_string(i % 7);
        hit.partition = qorva_memory::MemoryPartition::Semantic;
        memory->global_hits.push_back(hit);
    }
    qorva_memory::SearchHit episode;
    // Its partition is left at the default and not set to Semantic, so it must not be listed among
    // the facts.
    episode.summary = "an episode";
    memory->global_hits.push_back(episode);
    return memory;
}

TEST(TurnLoop, FactRecallOnTheFirstMessageOnly) {
    TestEngine t;
    auto facts = recall_memory();
    t->memory = facts;
    t.provider->push(answer("ok"));
    t.provider->push(answer("ok"));
    ASSERT_TRUE(qe::engine_turn_body(*t.engine, "  what do you know  ", "m1").has_value());
    // One query to the project and, after its failure, one to the global memory.
    ASSERT_EQ(facts->queries().size(), 2U);
    // The query is trimmed, whereas the user's message keeps its blanks in the conversation.
    EXPECT_EQ(facts->queries()[0].text, "what do you know");
    EXPECT_EQ(facts->queries()[0].limit, 5U);
    // The reminder is a message of its own ahead of the user's. It stops after six different
    // facts, so "fact 6" is left out, as are the repeated one and the episode.
    EXPECT_EQ(
        describe(t->conversation[0]),
        "user[text:<system-reminder>\nRecalled from your durable cross-session memory (facts you "
        "stored in earlier sessions), potentially relevant to the user's message:\n- fact 0\n- "
        "fact "
        "1\n- fact 2\n- fact 3\n- fact 4\n- fact 5\nUse these if they answer the user's question; "
        "ignore any that are irrelevant.\n</system-reminder>]");
    EXPECT_EQ(describe(t->conversation[1]), "user[text:  what do you know  ]");
    ASSERT_TRUE(qe::engine_turn_body(*t.engine, "again", "m2").has_value());
    // Still two: the second message of the session asks the memory nothing.
    EXPECT_EQ(facts->queries().size(), 2U);
}

/// A user model with nothing to tell; what it does with an observation is the subclass's.
class QuietUserModel : public qe::UserModelBackend {
public:
    std::expected<qorva_user_model::UserBrief, qorva_user_model::UserModelError>
    brief(std::string_view) const override {
        return qorva_user_model::UserBrief{};
    }
    std::expected<qorva_user_model::Preferences, qorva_user_model::UserModelError>
    preferences(std::string_view) const override {
        return qorva_user_model::Preferences{};
    }
    std::string_view name() const override { return "local"; }
};

class Observer final : public QuietUserModel {
public:
    // Mutable because observe is const in the interface, yet a recorder has to write.
    mutable std::vector<std::string> seen;
    mutable std::vector<qe::Observation> observations;
    std::expected<void, qorva_user_model::UserModelError> observe(std::string_view user,
                                                                  const qe::Observation& o) const override {
        seen.push_back(fmt::format("{}@{}", user, o.ts_secs));
        observations.push_back(o);
        // Fails after having recorded, so the test can show both that the observation arrived and
        // that the turn goes on in spite of the error.
        return std::unexpected(qorva_user_model::UserModelError::transport("offline"));
    }
};

class Router final : public qe::SkillRouter {
public:
    std::vector<std::string> names;
    std::expected<std::optional<std::string>, std::string>
    route_skill(std::string_view, const std::vector<std::string>& candidates) override {
        // Keeps the candidates it was offered; the pick itself does not depend on them.
        names = candidates;
        return std::optional<std::string>("deploy");
    }
};

class Lifecycle final : public qe::SessionLifecycle {
public:
    // All the steps go into one list, so their order at the end of a run can be checked, not only
    // that each took place.
    std::vector<std::string> calls;
    void session_end_tasks(const qe::RunEndContext&, std::uint64_t turns) override {
        calls.push_back(fmt::format("end {}", turns));
    }
    void stage_drafted_skill(const qorva_agent::trace::LlmCallTrace& r,
                             const qe::SkillStagingContext&, std::string_view id) override {
        calls.push_back(fmt::format("stage {} {}", r.turn, id));
    }
    void observe_skill_outcome(std::optional<std::string>& picked, qe::SkillRouter*,
                               qe::StopReason reason) override {
        // Reads the pick but leaves it set. When the test finds no picked skill after the run, it
        // was the loop that cleared it.
        calls.push_back(fmt::format("observe {} {}", picked.value_or("-"), qe::to_string(reason)));
    }
    void maybe_draft_skill(const qorva_agent::auto_skill::SkillDrafter*, std::string_view text,
                           std::optional<std::string> skill, qe::StopReason,
                           std::uint64_t turns) override {
        calls.push_back(fmt::format("draft {} {} {}", text, skill.value_or("-"), turns));
    }
};

/// A router that picks the names it is given, one a turn.
class ScriptedPicks final : public qe::SkillRouter {
public:
    explicit ScriptedPicks(std::vector<std::string> picks) : m_picks(std::move(picks)) {}
    std::expected<std::optional<std::string>, std::string>
    route_skill(std::string_view, const std::vector<std::string>&) override {
        // Once the names are used up the router picks nothing, which is a normal answer and not an
        // error.
        if (m_next >= m_picks.size()) return std::optional<std::string>{};
        return std::optional<std::string>(m_picks[m_next++]);
    }

private:
    std::vector<std::string> m_picks;
    std::size_t m_next = 0;
};

TEST(TurnLoop, EveryRequestRepeatsTheOneBeforeUpToItsNewestTurnWhateverTheSkillPick) {
    TestEngine t;
    t->system_prompt = "SYS";
    t->skill_router =
        std::make_shared<ScriptedPicks>(std::vector<std::string>{"deploy", "review", "hidden"});
    // The entries differ only in name and in the flag set for "hidden". The router picks it in the
    // third turn, but a skill with this flag gets no hint, so that turn's message stays as the
    // user wrote it.
    t->skill_catalog = std::make_shared<const std::vector<qe::SkillEntry>>(
        std::vector<qe::SkillEntry>{{"deploy", "", false, std::nullopt, false},
                                    {"review", "", false, std::nullopt, false},
                                    {"hidden", "", true, std::nullopt, false}});
    for (int i = 0; i < 3; ++i)
        t.provider->push(answer(fmt::format("answer {}", i)));
    // Three runs on one engine, so the conversation grows and each request includes the turns
    // before it.
    for (const char* text : {"one", "two", "three"})
        ASSERT_TRUE(qe::engine_turn_body(*t.engine, text, "m").has_value());
    const auto& requests = t.provider->requests();
    ASSERT_EQ(requests.size(), 3U);
    const auto hint = [&](const std::string& name) {
        // Dereferenced without a check, so it may be used only for skills that do have a hint;
        // "hidden" would give an empty optional.
        return *qe::skill_hint(&name, &*t->skill_catalog);
    };
    // A hint stays in the message of the turn it was made for. Removing it later or moving it to
    // the newest message would change text that had already been sent.
    EXPECT_EQ(describe(requests[2].messages),
              (std::vector<std::string>{"user[text:one|text:" + hint("deploy") + "]",
                                        "assistant[text:answer 0]",
                                        "user[text:two|text:" + hint("review") + "]",
                                        "assistant[text:answer 1]", "user[text:three]"}));
    // Starts at the second request, as each one is compared with the one before it.
    for (std::size_t r = 1; r < requests.size(); ++r) {
        EXPECT_EQ(requests[r].system, requests[0].system);
        // Every message of the request before comes again, byte for byte, in front.
        const auto& before = requests[r - 1].messages;
        // Strictly more messages, since each run adds at least the new question. This also keeps
        // the index below within both lists.
        ASSERT_GT(requests[r].messages.size(), before.size());
        for (std::size_t m = 0; m < before.size(); ++m)
            EXPECT_EQ(qorva_json::write(requests[r].messages[m]), qorva_json::write(before[m]))
                << r << " " << m;
    }
}

TEST(TurnLoop, PreparationFeedsTheUserModelAndTheSkillRouterAndTheEndCreditsTheSkill) {
    TestEngine t;
    auto observer = std::make_shared<Observer>();
    auto router = std::make_shared<Router>();
    auto lifecycle = std::make_shared<Lifecycle>();
    t->user_model = observer;
    t->skill_router = router;
    t->lifecycle = lifecycle;
    t->skill_catalog = std::make_shared<const std::vector<qe::SkillEntry>>(
        std::vector<qe::SkillEntry>{{"deploy", "", false, std::nullopt, false}, {"review", "", true, std::nullopt, false}});
    // A fixed clock, so the time stamp on the observation is a known number.
    t.clock->set_system(qorva_base::SystemTime(std::chrono::seconds(1700000000)));
    t.provider->push(answer("ok"));
    qorva_base::LogCapture capture;
    ASSERT_TRUE(qe::engine_turn_body(*t.engine, "ship it", "m1").has_value());
    EXPECT_EQ(observer->seen, (std::vector<std::string>{"default@1700000000"}));
    // Both skills are offered, the flagged one too: the flag does not keep a skill from the
    // router.
    EXPECT_EQ(router->names, (std::vector<std::string>{"deploy", "review"}));
    // The trace is staged first, while the turn is being closed; then come the end tasks, the
    // outcome credited to the skill, and the draft. The last two both still see "deploy", so the
    // pick may be cleared only after them.
    EXPECT_EQ(lifecycle->calls,
              (std::vector<std::string>{"stage 0 m1", "end 1", "observe deploy EndTurn",
                                        "draft ship it deploy 1"}));
    EXPECT_FALSE(t->picked_skill.has_value());
    // The hint rides in the turn's user message, after the user's words; the system text
    // knows nothing of it.
    EXPECT_EQ(t.provider->requests().at(0).system.find("Skill hint"), std::string::npos);
    const std::string deploy = "deploy";
    EXPECT_EQ(describe(t.provider->requests().at(0).messages),
              (std::vector<std::string>{
                  "user[text:ship it|text:" + *qe::skill_hint(&deploy, &*t->skill_catalog) + "]"}));
    const auto warnings = capture.records_for("qorva_agent::user_model");
    // The failed observation costs one warning and nothing else; the run above has already been
    // found successful.
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].message, "per-turn user-model observe failed; continuing turn");
    EXPECT_EQ(warnings[0].fields.front(), (std::pair<std::string, qorva_base::LogValue>{"error", "backend transport: offline"}));
    // The observation carries the fingerprint of the engine's window ("ship it": 2 words, no
    // capitals) and nothing else.
    ASSERT_EQ(observer->observations.size(), 1U);
    const auto& observed = observer->observations[0];
    EXPECT_FALSE(observed.outcome.has_value());
    EXPECT_EQ(observed.hint, qorva_user_model::ToolHint{});
    ASSERT_TRUE(observed.style_fingerprint.has_value());
    EXPECT_FLOAT_EQ((*observed.style_fingerprint)[0], 0.2F);
    EXPECT_FLOAT_EQ((*observed.style_fingerprint)[2], 1.0F);

    // A blank message sends no observation.
    t.provider->push(answer("ok"));
    (void)qe::engine_turn_body(*t.engine, "   ", "m2");
    EXPECT_EQ(observer->seen.size(), 1U);
}

/// Records, a while after it is called, the name of the thread it was called on.
class SlowObserver final : public QuietUserModel {
public:
    mutable std::vector<std::string> threads;
    std::expected<void, qorva_user_model::UserModelError> observe(std::string_view,
                                                                  const qe::Observation&) const override {
        // Linux limits a thread name to 16 bytes with its terminator, so the pool's name, at 12
        // characters, arrives whole.
        std::array<char, 16> name{};
        (void)pthread_getname_np(pthread_self(), name.data(), name.size());
        // Late enough that a turn which did not wait for the write would be over by then.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Written without a lock and read by the test after the turn has returned, which works
        // only because the turn waits for this call to finish.
        threads.emplace_back(name.data());
        return {};
    }
};

TEST(TurnLoop, TheUserModelWriteTakesTheRuntimesPoolAndIsOverWhenTheTurnReturns) {
    struct Case {
        bool on_runtime;
        bool on_pool_thread;
    };
    // Without a runtime the write must run on some thread other than the pool's; with one it must
    // run on the pool. In both cases it has to be over when the turn returns.
    for (const Case& c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.on_runtime ? "on a runtime" : "without one");
        // Declared before the engine, which is given a pointer to it, so that it is destroyed
        // after the engine.
        qorva_runtime::Runtime runtime(
            qorva_runtime::RuntimeOptions{.blocking_thread_name = "observe-pool"});
        TestEngine t;
        auto observer = std::make_shared<SlowObserver>();
        t->user_model = observer;
        if (c.on_runtime) t.engine->run_saves_on(&runtime);
        t.provider->push(answer("ok"));
        ASSERT_TRUE(qe::engine_turn_body(*t.engine, "ship it", "m1").has_value());
        // The count is checked first: without it, a turn that did not wait would have the next
        // line read an empty list.
        ASSERT_EQ(observer->threads.size(), 1U);
        EXPECT_EQ(observer->threads[0] == "observe-pool", c.on_pool_thread) << observer->threads[0];
    }
}

class Shapes final : public qe::Orchestration {
public:
    std::optional<qe::RequestShape> classify_request_shape(std::string_view) const override {
        return qe::RequestShape{"pipeline", 0.75F};
    }
    std::string redact_for_telemetry(std::string_view text) const override {
        // Leaves a visible mark, so the trace can show that the excerpt went through the redaction
        // before it was written.
        return std::string(text) + "!";
    }
};

class Workflow final : public qe::LiveWorkflow {
public:
    std::optional<qe::TurnResult> synthesize(const qe::LiveWorkflowContext& e, std::string_view,
                                             const qorva_runtime::CancelToken&) override {
        // Replaces the model's turn completely: the loop returns this result and makes no request.
        // The usage handed in is passed on unchanged.
        return qe::TurnResult{"workflow ran", e.usage, 1, qp::FinishReason::Stop,
                              qe::StopReason::EndTurn};
    }
};

TEST(TurnLoop, WorkflowDetectionIsTelemetryAndLiveWorkflowsNeedTheHostWiring) {
    TestEngine t;
    t->orchestration = std::make_shared<Shapes>();
    t->workflow_detection_enabled = true;
    t.clock->set_system(qorva_base::SystemTime(std::chrono::seconds(1700000000)));
    // The run makes two requests but may report the detection once, because the shape belongs to
    // the user's message and not to each request.
    t.provider->push(calls({tool_call("c1", "Read", {})}));
    t.provider->push(answer("ok"));
    ASSERT_TRUE(qe::engine_turn_body(*t.engine, "do a then b", "m1").has_value());
    // Ordinary turn traces begin with another key, so this prefix selects the detection trace
    // alone.
    const auto traces = t.sink->lines_with("trace[m1]: {\"confidence\"");
    ASSERT_EQ(traces.size(), 1U);
    EXPECT_EQ(traces[0],
              "trace[m1]: {\"confidence\":0.75,\"kind\":\"workflow_detection\",\"rationale\":"
              "\"pipeline\",\"source_product\":\"quorvel-core\",\"task_excerpt\":\"do a then b!\","
              "\"ts\":\"2023-11-14T22:13:20+00:00\"}");

    // Live mode and a workflow are both in place, yet without an approval registry and a protocol
    // writer the engine takes the normal turn and uses the queued answer.
    t->workflow_live_mode = true;
    t->live_workflow = std::make_shared<Workflow>();
    t.provider->push(answer("normal"));
    auto without_host = qe::engine_turn_body(*t.engine, "do a then b", "m2");
    ASSERT_TRUE(without_host.has_value());
    EXPECT_EQ(without_host->text, "normal");

    t->approval_registry =
        std::make_shared<qorva_protocol::ApprovalRegistry>(std::chrono::seconds(300));
    t->protocol_writer = std::make_shared<qorva_protocol::ProtocolWriter>(
        std::make_shared<qorva_protocol::MemoryOutput>());
    // No answer is queued for this run; the text can only come from the workflow.
    auto live = qe::engine_turn_body(*t.engine, "do a then b", "m3");
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->text, "workflow ran");
}

TEST(TurnLoop, AnApprovalRegistryWithoutItsWriterStopsTheToolPhase) {
    TestEngine t;
    // Only one half of the pair: approvals are awaited in the registry but asked for through the
    // writer, so the phase is refused before any call reaches a runner.
    t->approval_registry =
        std::make_shared<qorva_protocol::ApprovalRegistry>(std::chrono::seconds(300));
    t.provider->push(calls({tool_call("c1", "Read", {})}));
    auto result = qe::engine_turn_body(*t.engine, "go", "m1");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "API error: protocol writer required for approval");
    EXPECT_TRUE(t.runners->seen_calls().empty());
    // Even then the recorded call must have been given a result.
    expect_well_formed(t->conversation);

    TestEngine wired;
    wired->approval_registry =
        std::make_shared<qorva_protocol::ApprovalRegistry>(std::chrono::seconds(300));
    wired->protocol_writer = std::make_shared<qorva_protocol::ProtocolWriter>(
        std::make_shared<qorva_protocol::MemoryOutput>());
    // The policy holds a plain number; the context handed to the runners holds the enum value it
    // maps to, and 2 is Force.
    wired->approval_policy->approval_mode = 2;
    wired.provider->push(calls({tool_call("c1", "Read", {})}));
    wired.provider->push(answer("ok"));
    ASSERT_TRUE(qe::engine_turn_body(*wired.engine, "go", "m1").has_value());
    const auto contexts = wired.runners->contexts();
    ASSERT_EQ(contexts.size(), 1U);
    ASSERT_TRUE(contexts[0].approval.has_value());
    EXPECT_EQ(contexts[0].approval->message_id, "m1");
    EXPECT_EQ(contexts[0].approval->approval_mode, qorva_config::ApprovalMode::Force);
}

// An answer the vendor refused, filtered or broke off is no answer: the run fails with the
// vendor's reason, what it showed stays in the conversation marked stopped, its calls are not
// run, and its request is counted.
TEST(TurnLoop, AStoppedAnswerFailsTheRunAndIsKeptMarkedStopped) {
    struct Case {
        std::string name;
        std::vector<qp::StreamEvent> events;
        std::vector<std::string> conversation;
    };
    // Builds a closing event that carries the vendor's reason next to the Error finish. The stop
    // reason is an ordinary end of turn, so the loop has to go by the other two.
    auto stopped_done = [](std::string value) {
        qp::Done d = done(40, 6, qp::StopReason::EndTurn, qp::FinishReason::Error);
        d.stopped = std::move(value);
        return d;
    };
    // What was shown is kept without the call, since a recorded call would need a result. When
    // nothing was shown there is no assistant message at all, only the question.
    const Case cases[] = {
        {"text before the filter", {qp::TextDelta{"Part"}, stopped_done("content_filter")},
         {"user[text:go]", "assistant[text:Part]"}},
        {"a call in a refused answer is not run",
         {qp::TextDelta{"I will"}, tool_call("c1", "Read", {{"path", "a"}}), stopped_done("refusal")},
         {"user[text:go]", "assistant[text:I will]"}},
        {"nothing shown", {stopped_done("ERROR_TOXIC")}, {"user[text:go]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestEngine t;
        register_names(*t.registry, {"Read"});
        // Gives the request a price: 40 input tokens at 0.001 make the 0.04 checked at the end.
        // Output has no price here.
        t->provider_compat.cost_per_input_token = 0.001;
        t.provider->push(c.events);
        t.provider->push(answer("never asked"));
        auto result = qe::engine_turn_body(*t.engine, "go", "m1");
        // The closing event must be the last in each case, and it must carry a reason, or this
        // line throws or reads an empty optional.
        const std::string reason = *std::get<qp::Done>(c.events.back()).stopped;
        const std::string text = "the provider stopped the answer (" + reason + ")";
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), qe::AgentError::api(text));
        const auto lines = t.sink->lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "error(final): " + text), lines.end());
        EXPECT_EQ(describe(t->conversation), c.conversation);
        // With nothing shown the last message is the user's, and there is no answer to mark.
        if (c.conversation.size() > 1) {
            EXPECT_EQ(t->conversation.back().stopped, reason);
        }
        EXPECT_TRUE(t.runners->seen_calls().empty());
        // The refused answer is not asked for again; the second one in the queue stays there.
        EXPECT_EQ(t.provider->requests().size(), 1U);
        EXPECT_EQ(t->usage, (qorva_types::TokenUsage{40, 6, 0, 0}));
        ASSERT_EQ(t->turn_costs.size(), 1U);
        EXPECT_DOUBLE_EQ(t->turn_costs[0].cost_usd, 0.04);
    }
}

// A call in an answer cut at its limit may have lost part of its input: without the provider's
// word that its calls are whole, none is run.
TEST(TurnLoop, ACallInAnAnswerCutAtItsLimitIsNotRun) {
    TestEngine t;
    register_names(*t.registry, {"Read"});
    // The closing event does not vouch for the calls, which is the default, so even a call that
    // looks complete is not run.
    t.provider->push(std::vector<qp::StreamEvent>{
        qp::TextDelta{"Reading"}, tool_call("c1", "Read", qorva_json::Value::object()),
        done(10, 5, qp::StopReason::MaxTokens, qp::FinishReason::Length)});
    auto result = qe::engine_turn_body(*t.engine, "go", "m1");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->flag, qp::FinishReason::Length);
    EXPECT_EQ(result->stop_reason, qe::StopReason::MaxTokens);
    EXPECT_TRUE(t.runners->seen_calls().empty());
    EXPECT_EQ(t.provider->requests().size(), 1U);
    // The call is left out of the record as well; only the text is kept, and so no result is owed.
    EXPECT_EQ(describe(t->conversation), (std::vector<std::string>{"user[text:go]", "assistant[text:Reading]"}));
}

// The provider tells the whole calls of a cut answer from the cut one: the whole ones run, and
// the user and the model hear that the cut one did not.
TEST(TurnLoop, TheWholeCallsOfAnAnswerCutAtItsLimitRunAndTheCutOneIsReported) {
    // One text for both readers: the sink gets it as an info line and the conversation as a text
    // block.
    const std::string note =
        "[The answer reached its output limit while writing a call to Write; that call was cut off and did not run.]";
    {
        TestEngine t;
        register_names(*t.registry, {"Read", "Write"});
        qp::Done cut = done(10, 5, qp::StopReason::MaxTokens, qp::FinishReason::Length);
        // The two fields work together: the first vouches for the calls that arrived, the second
        // names the one that was cut and never came as an event.
        cut.calls_whole = true;
        cut.cut_call = "Write";
        t.provider->push(std::vector<qp::StreamEvent>{
            qp::TextDelta{"Reading"}, tool_call("c1", "Read", qorva_json::Value::object()), cut});
        t.provider->push(answer("done"));
        auto result = qe::engine_turn_body(*t.engine, "go", "m1");
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(t.runners->seen_calls(), (std::vector<std::vector<std::string>>{{"c1:Read"}}));
        // The note stands behind the result in the same user message, so the answer to the call
        // still comes directly after the call.
        EXPECT_EQ(describe(t->conversation),
                  (std::vector<std::string>{"user[text:go]", "assistant[text:Reading|tool_use:c1:Read]",
                                            "user[tool_result:c1:ok:ok|text:" + note + "]",
                                            "assistant[text:done]"}));
        const auto lines = t.sink->lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "info: " + note), lines.end());
        expect_well_formed(t->conversation);
    }
    {
        // No whole call: the run ends, and the answer says what was cut.
        TestEngine t;
        qp::Done cut = done(10, 5, qp::StopReason::MaxTokens, qp::FinishReason::Length);
        cut.calls_whole = true;
        cut.cut_call = "Write";
        // No call event at all, only the name of the cut one. With nothing to run there is no
        // further request, so the note is added to the assistant's own message.
        t.provider->push(std::vector<qp::StreamEvent>{qp::TextDelta{"Writing"}, cut});
        auto result = qe::engine_turn_body(*t.engine, "go", "m1");
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_TRUE(t.runners->seen_calls().empty());
        EXPECT_EQ(describe(t->conversation),
                  (std::vector<std::string>{"user[text:go]", "assistant[text:Writing|text:" + note + "]"}));
    }
}

// A paused turn goes on: the paused answer is sent back as it is, a bounded number of times.
TEST(TurnLoop, APausedTurnIsSentBackUntilItEndsOrPausesTooOften) {
    auto paused = [](std::string text) {
        // A pause is a flag on an otherwise normal end of turn; without a look at it the loop
        // would take the partial text as the final answer.
        qp::Done d = done(10, 5);
        d.paused = true;
        return std::vector<qp::StreamEvent>{qp::TextDelta{std::move(text)}, d};
    };
    {
        TestEngine t;
        t.provider->push(paused("Searching"));
        t.provider->push(answer("Found it"));
        auto result = qe::engine_turn_body(*t.engine, "go", "m1");
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->text, "Found it");
        EXPECT_EQ(result->usage, (qorva_types::TokenUsage{20, 10, 0, 0}));
        ASSERT_EQ(t.provider->requests().size(), 2U);
        // The second request ends with the paused answer itself. No user message is put after it,
        // as the provider is to continue where it stopped.
        EXPECT_EQ(describe(t.provider->requests()[1].messages),
                  (std::vector<std::string>{"user[text:go]", "assistant[text:Searching]"}));
        EXPECT_EQ(t->turn_costs.size(), 2U);
    }
    {
        TestEngine t;
        // Six pauses are queued but only five requests are made, so the bound and not an empty
        // queue ends the run.
        for (int i = 0; i < 6; ++i) t.provider->push(paused("more"));
        auto result = qe::engine_turn_body(*t.engine, "go", "m1");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), qe::AgentError::api("the provider stopped the answer (pause_turn)"));
        EXPECT_EQ(t.provider->requests().size(), 5U);
        // The answer of the last pause is kept in the conversation, marked with the reason, as for
        // any other answer the provider stopped.
        EXPECT_EQ(t->conversation.back().stopped, "pause_turn");
        // Every paused request was billed, so each has its cost entry although the run failed.
        EXPECT_EQ(t->turn_costs.size(), 5U);
    }
}

/// A compaction that asked for a summary, billed as `billed`.
class BilledCompaction final : public qe::Compaction {
public:
    explicit BilledCompaction(qorva_types::TokenUsage billed) : m_billed(billed) {}
    bool compact_before_request(const qe::CompactionContext& context, std::uint64_t turn,
                                const qorva_runtime::CancelToken&) override {
        // The counter moves only on turn 0 of a run, because the test on the left ends the
        // expression for later turns. It therefore counts runs, and the summary is billed in the
        // second one.
        if (turn != 0 || ++m_runs != 2) return false;
        // Both values are added to and not overwritten, so what the state already holds from other
        // attempts survives.
        ++context.state.summary_attempts;
        context.state.summary_usage += m_billed;
        return true;
    }

private:
    qorva_types::TokenUsage m_billed;
    int m_runs = 0;
};

// The summary requests of a compaction are paid for: their tokens and price join the turn that
// caused them, and the cache miss of the request after it is expected, not an error.
TEST(TurnLoop, ACompactionsSummaryIsCountedIntoItsTurn) {
    TestEngine t;
    t->provider_compat.cost_per_input_token = 0.001;
    t->provider_compat.cost_per_output_token = 0.01;
    t->compaction = std::make_shared<BilledCompaction>(qorva_types::TokenUsage{1000, 100, 0, 0});
    t.provider->push(std::vector<qp::StreamEvent>{qp::TextDelta{"one"}, done(100, 5, qp::StopReason::EndTurn,
                                                                              qp::FinishReason::Stop, 0, 80)});
    t.provider->push(std::vector<qp::StreamEvent>{qp::TextDelta{"two"}, done(100, 5, qp::StopReason::EndTurn,
                                                                              qp::FinishReason::Stop, 0, 80)});
    ASSERT_TRUE(qe::engine_turn_body(*t.engine, "first", "m1").has_value());
    auto second = qe::engine_turn_body(*t.engine, "second", "m2");
    ASSERT_TRUE(second.has_value()) << second.error().display();
    // The total covers the session, not this run alone: 100 + 100 + 1000 input and 5 + 5 + 100
    // output tokens, and 80 from the cache for each of the two requests.
    EXPECT_EQ(second->usage, (qorva_types::TokenUsage{1200, 110, 160, 0}));
    // Two entries for three paid requests: the summary has none of its own but is part of the
    // second turn's.
    ASSERT_EQ(t->turn_costs.size(), 2U);
    // Each request: 100 prompt tokens (no cache rates, so all input) and 5 output = 0.15; the
    // summary: 1000 input and 100 output = 2.0.
    EXPECT_DOUBLE_EQ(t->turn_costs[0].cost_usd, 0.15);
    EXPECT_DOUBLE_EQ(t->turn_costs[1].cost_usd, 2.15);
    // The compaction changes the beginning of the prompt, so the loss of the cache after it must
    // not be reported as an error.
    for (const auto& line : t.sink->lines()) EXPECT_FALSE(line.starts_with("error")) << line;
}

// A sub-agent's turn is paid for: what it left billed joins the usage and the cost entry of the
// parent's next request.
TEST(TurnLoop, WhatSubAgentsBilledIsCountedIntoTheParentsTurn) {
    TestEngine t;
    (void)t->side_requests->charge({500, 50, 0, 0}, 1.5);
    (void)t->side_requests->charge({100, 10, 0, 0}, 0.25);
    t.provider->push(answer("done", 30, 2));
    auto result = qe::engine_turn_body(*t.engine, "go", "m1");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    ASSERT_EQ(t->turn_costs.size(), 1U);
    // The two charges, 1.5 + 0.25. The parent's own request adds nothing, as no price is set on
    // this engine.
    EXPECT_DOUBLE_EQ(t->turn_costs[0].cost_usd, 1.75);
    // Input 500 + 100 + 30, output 50 + 10 + 2.
    EXPECT_EQ(result->usage, (qorva_types::TokenUsage{630, 62, 0, 0}));
    // Counted once.
    EXPECT_EQ(t->side_requests->take().usage, qorva_types::TokenUsage{});
}

// The children of a tool phase are paid for whichever way the turn ends: their requests reach
// the session's usage and its cost entries (what the cost report is made of), once.
TEST(TurnLoop, WhatChildrenBilledDuringTheToolPhaseCountsHoweverTheTurnEnds) {
    using Mode = RecordingRunners::Mode;
    struct Case {
        const char* name;
        Mode mode;
        bool answered; ///< the parent made its second request
    };
    for (const Case& c :
         {Case{"answered", Mode::Answer, true}, Case{"stopped in the phase", Mode::Stop, false},
          Case{"cancelled before the next request", Mode::CancelBefore, false},
          Case{"failed in the phase", Mode::Fail, false}}) {
        SCOPED_TRACE(c.name);
        TestEngine t;
        t->provider_compat.cost_per_input_token = 0.001;
        t->provider_compat.cost_per_output_token = 0.01;
        auto token = t->new_run_token();
        // The mode decides how the phase ends, while the children's charges are the same in all
        // four cases.
        t.runners->mode = c.mode;
        t.runners->run_token = token;
        // The callback owns a copy of the pointer, so the ledger stays valid for as long as the
        // runners hold the callback.
        auto ledger = t->side_requests;
        // Two child requests, answered while the parent's call runs.
        t.runners->on_phase = [ledger] {
            // An empty return means that no ceiling was reached; no budget is set here.
            EXPECT_FALSE(ledger->charge({1000, 100, 0, 0}, 2.0));
            EXPECT_FALSE(ledger->charge({1000, 100, 0, 0}, 2.0));
        };
        t.provider->push(calls({tool_call("c1", "Spawn", {})}, 10));
        // Used only in the answered case; the other three end before a second request.
        t.provider->push(answer("done", 10, 5));
        (void)qe::engine_turn_body(*t.engine, "go", "m1", token);
        const std::uint64_t parent_requests = c.answered ? 2 : 1;
        // The children add 2000 input and 200 output tokens. Each request of the parent adds 10
        // and 5, so an answered run comes to 2020 and 210.
        EXPECT_EQ(t->usage, (qorva_types::TokenUsage{2000 + 10 * parent_requests,
                                                     200 + 5 * parent_requests, 0, 0}));
        // Each parent request: 10 in and 5 out = 0.06.
        double entries = 0.0;
        // The entries are summed up, since this test is about the total and not about which entry
        // holds the children's share.
        for (const auto& entry : t->turn_costs)
            entries += entry.cost_usd;
        EXPECT_DOUBLE_EQ(entries, 4.0 + 0.06 * static_cast<double>(parent_requests));
        EXPECT_EQ(ledger->take().usage, qorva_types::TokenUsage{});
    }
}

// A ceiling that the children's spend reaches stops them (the ledger's stop token) and ends the
// parent's turn before it makes another request, naming the ceiling.
TEST(TurnLoop, ChildrenWhoseSpendReachesTheSessionCeilingEndTheTurnBeforeAnotherRequest) {
    TestEngine t;
    // The cap counts the parent's tokens together with those of its children.
    t->budget = std::make_shared<qe::SharedSessionBudget>(
        qorva_agent::budget::SessionBudget(3000, std::nullopt));
    auto ledger = t->side_requests;
    std::vector<bool> reached;
    bool children_stopped = false;
    t.runners->on_phase = [&] {
        for (int i = 0; i < 3; ++i)
            reached.push_back(ledger->charge({1000, 100, 0, 0}, 0.0).has_value());
        // Read while the phase is still running, because the next turn gets a token that is not
        // cancelled, as the end of the test shows.
        children_stopped = ledger->stop_token().is_cancelled();
    };
    t.provider->push(calls({tool_call("c1", "Spawn", {})}, 10));
    t.provider->push(answer("never"));
    auto result = qe::engine_turn_body(*t.engine, "go", "m1");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // The parent's 15 tokens, then 1100 a child request: the third crosses 3000.
    EXPECT_EQ(reached, (std::vector<bool>{false, false, true}));
    EXPECT_TRUE(children_stopped);
    const std::string stop =
        "Run stopped: budget cap 'per_session_tokens' exceeded (limit 3000 tokens, observed "
        "3315 tokens). The session has reached its configured spend ceiling.";
    EXPECT_EQ(result->stopped_by, stop);
    // The charge that crossed the cap is counted in full: 10 + 3 * 1000 input and 5 + 3 * 100
    // output tokens.
    EXPECT_EQ(result->usage, (qorva_types::TokenUsage{3010, 305, 0, 0}));
    // The answer with the call was the only request; the one queued after it was not fetched in
    // this run.
    EXPECT_EQ(t.provider->requests().size(), 1U);
    const auto lines = t.sink->lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "budget_exceeded: per_session_tokens observed=3315 tokens limit=3000 tokens"),
        lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "error(final): " + stop), lines.end());
    // The next turn's children start with no cap of their own reached; the session stays blocked.
    t.provider->push(answer("blocked"));
    (void)qe::engine_turn_body(*t.engine, "again", "m2");
    // A stop applies to the children of one turn. Were the cancelled token kept, later children
    // would be stopped before they had spent anything.
    EXPECT_FALSE(ledger->stop_token().is_cancelled());
}

} // namespace
