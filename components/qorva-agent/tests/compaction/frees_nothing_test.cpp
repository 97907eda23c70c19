// What decides compaction is the request that is sent, and a compaction that frees nothing is no
// success: a tool loop over a large MCP catalogue, or a context that a summary cannot shrink,
// must not be compacted before every request.

#include "engine/test_support.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <qorva_agent/compaction/auto_compact.hpp>
#include <qorva_agent/engine/conversation.hpp>
#include <qorva_agent/engine/turn_loop.hpp>

namespace compaction_cost_test {

using namespace engine_test;
namespace qc = qorva_agent::compact;
using qorva_types::TextBlock;

const std::string summary_reply = "<analysis>weighing</analysis>\n<summary>\nS\n</summary>";

std::size_t lines_with(const std::vector<std::string>& lines, std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(
        lines, [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

struct CompactingEngine : TestEngine {
    CompactingEngine() { state().compaction = std::make_shared<qc::ContextCompaction>(); }
};

/// `count` MCP tools with long descriptions, of which the engine's curation keeps the first
/// `kept`, beside one built-in tool.
void register_mcp_catalogue(TestEngine& t, std::size_t count, std::size_t kept) {
    t.registry->register_tool(std::make_unique<FakeTool>("Read"));
    const std::string description(400, 'd');
    for (std::size_t i = 0; i < count; ++i)
        t.registry->register_tool(
            std::make_unique<FakeTool>(fmt::format("mcp__srv__tool{}", i),
                                       qorva_tools::ToolCategory::Info, description));
    t->curate_mcp_tools = [kept](std::vector<qorva_types::ToolDefinition> tools,
                                 const qe::CurationView&) {
        std::vector<qorva_types::ToolDefinition> out;
        std::size_t mcp = 0;
        for (auto& tool : tools)
            if (!tool.name.starts_with("mcp__") || mcp++ < kept) out.push_back(std::move(tool));
        return out;
    };
}

TEST(CompactionCost, TheEstimateCountsOnlyTheToolsTheRequestSends) {
    TestEngine t;
    register_mcp_catalogue(t, 5000, 15);
    t->system_prompt = "SYS";
    t->conversation = {Message::text(Role::User, "q")};

    const auto parts = qe::request_parts(t.run());
    const qe::SentTools sent = qe::sent_tools(parts, qe::offered_tools(t.run().tools));
    ASSERT_EQ(sent.definitions.size(), 16U);
    const std::uint64_t estimate = qe::estimated_request_tokens(parts, sent);

    auto assembled = qe::assemble_request(qe::request_parts(t.run()));
    ASSERT_TRUE(assembled.has_value());
    ASSERT_EQ(assembled->request.tools.size(), 16U);
    EXPECT_EQ(estimate, assembled->estimate);
    // What the request sends: its messages, its system text (the note of what was left out
    // included) and its sixteen tools. The catalogue's other 4,985 tools weigh nothing here.
    EXPECT_EQ(estimate, qe::estimate_request_tokens(assembled->request.messages,
                                                    assembled->request.system,
                                                    assembled->request.tools));
    const auto all = qe::offered_tools(t.run().tools);
    EXPECT_LT(estimate, qe::estimate_request_tokens(t->conversation, "SYS", all.definitions) / 4);
}

TEST(CompactionCost, ALargeCatalogueCuratedDownStartsNoCompaction) {
    for (const std::size_t count : {2000U, 5000U}) {
        CompactingEngine t;
        register_mcp_catalogue(t, count, 15);
        // Ten rounds of a Read call, then the answer.
        for (int round = 0; round < 10; ++round)
            t.provider->push(std::vector<qp::StreamEvent>{
                tool_call(fmt::format("c{}", round), "Read", {{"file_path", "x"}}),
                done(1000, 5, qp::StopReason::ToolUse)});
        t.provider->push(answer("done", 1000, 5));
        auto result = qe::engine_turn_body(*t.engine, "read x ten times", "m1");
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(t.provider->requests().size(), 11U) << count;
        EXPECT_EQ(t->summary_attempts, 0U) << count;
        EXPECT_EQ(lines_with(t.sink->lines(), "Autocompact"), 0U) << count;

        t.provider->push(answer("hi", 1000, 5));
        ASSERT_TRUE(qe::engine_turn_body(*t.engine, "say hi", "m2").has_value());
        EXPECT_EQ(t.provider->requests().size(), 12U) << count;
    }
}

TEST(CompactionCost, NothingBeforeTheRequestIsNotSummarisedAndCountsAsAFailure) {
    CompactingEngine t;
    t->conversation = {t->make_message(Role::User, {TextBlock{"the only message"}})};
    const auto before = t->conversation;
    t->last_input_tokens = 170000;
    EXPECT_FALSE(t->compaction->compact_before_request(t.run().compaction_view(), 0,
                                                        t->new_run_token()));
    EXPECT_TRUE(t.provider->requests().empty());
    EXPECT_EQ(t->summary_attempts, 0U);
    EXPECT_EQ(t->compact_failures, 1U);
    EXPECT_EQ(t->conversation, before);
    ASSERT_EQ(t.sink->lines().size(), 1U);
    EXPECT_EQ(t.sink->lines()[0],
              "info: Autocompact: nothing to summarize before this request "
              "(last_input_tokens=170000, threshold=167000); counted as a failure (1 of 3), the "
              "request goes on uncompacted");
}

TEST(CompactionCost, ASummaryThatLeavesTheRequestOverTheThresholdCountsTowardTheBreaker) {
    CompactingEngine t;
    // A system prompt that alone weighs 15,000 tokens: over the threshold (10,000) whatever the
    // summary does, under the ceiling (99,000).
    t->compact.context_window = 100000;
    t->compact.output_reserve = 0;
    t->compact.autocompact_buffer = 90000;
    t->compact.emergency_buffer = 1000;
    t->system_prompt = std::string(60000, 's');
    t->conversation = {t->make_message(Role::User, {TextBlock{"hello"}}),
                       t->make_message(Role::Assistant, {TextBlock{"hi"}})};

    std::size_t turns = 0;
    for (const char* question : {"one", "two", "three", "four", "five"}) {
        t.provider->push(answer(summary_reply));
        t.provider->push(answer(fmt::format("answer {}", ++turns), 15000, 5));
        auto result = qe::engine_turn_body(*t.engine, question, fmt::format("m{}", turns));
        ASSERT_TRUE(result.has_value()) << result.error().display();
    }
    // Each of the first three requests is preceded by one summary that freed too little; the
    // breaker then stops the attempts, and every turn was answered.
    EXPECT_EQ(t->summary_attempts, 3U);
    EXPECT_EQ(t->compact_failures, 3U);
    const auto lines = t.sink->lines();
    EXPECT_EQ(lines_with(lines, "still at or above the threshold (10000); counted as a failure"), 3U);
    EXPECT_EQ(lines_with(lines, "Autocompact: skipped (circuit breaker tripped after 3"), 2U);
    for (const auto& line : lines) EXPECT_FALSE(line.starts_with("error")) << line;
}

TEST(CompactionCost, ASummaryThatBringsTheRequestUnderTheThresholdStillResetsTheBreaker) {
    CompactingEngine t;
    t->compact_failures = 2;
    t->conversation = {t->make_message(Role::User, {TextBlock{std::string(700000, 'h')}}),
                       t->make_message(Role::Assistant, {TextBlock{"hi"}})};
    t.provider->push(answer(summary_reply));
    t.provider->push(answer("fine", 100, 5));
    auto result = qe::engine_turn_body(*t.engine, "next", "m1");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(t->summary_attempts, 1U);
    EXPECT_EQ(t->compact_failures, 0U);
    EXPECT_EQ(lines_with(t.sink->lines(), "Autocompact: summarized 2 messages"), 1U);
}

} // namespace compaction_cost_test
