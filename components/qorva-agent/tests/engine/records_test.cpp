/*
 * Checks three small helpers around a turn: the audit records made from a message's tool calls,
 * the reading of answer choices from loosely shaped JSON, and the builder that collects an agent's
 * parts. The records and the choices are plain conversions that skip the entries they cannot use.
 * The builder is moved through a chain of setters and decides only when asked which provider to
 * hand out.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/engine/builder.hpp>
#include <qorva_agent/engine/records.hpp>

namespace {

namespace qe = qorva_agent::engine;
using qorva_types::ContentBlock;

TEST(ToolUseTraceRecords, OnePerToolUseBlockWithADeepCopyOfTheInput) {
    std::vector<ContentBlock> blocks = {
        qorva_types::TextBlock{"t"},
        qorva_types::ToolUseBlock{"A", "Read", {{"path", {{"deep", {1, 2, 3}}}}}, std::nullopt},
        qorva_types::ThinkingBlock{"hm"},
        qorva_types::ToolUseBlock{"B", "Grep", {{"pattern", "x"}}, nlohmann::json{{"sig", 1}}},
    };
    auto audits = qe::tool_use_trace_records(blocks);
    // Changed after the records were made: a record sharing its input with the block would now
    // show 0 instead of the list.
    std::get<qorva_types::ToolUseBlock>(blocks[1]).input["path"]["deep"] = 0;

    // The text and thinking blocks give no record, and the two tool calls keep their order.
    ASSERT_EQ(audits.size(), 2U);
    auto expected_a = qe::new_tool_call_audit("A", "Read", {{"path", {{"deep", {1, 2, 3}}}}});
    EXPECT_EQ(audits[0], expected_a);
    EXPECT_EQ(audits[1].call_id, "B");
    EXPECT_EQ(audits[1].tool_name, "Grep");
    EXPECT_EQ(audits[1].source_product, "quorvel-core");
    // A record starts with no duration and no error, as only the request for the call is known at
    // this point.
    EXPECT_EQ(audits[1].duration_ms, 0U);
    EXPECT_FALSE(audits[1].error.has_value());
}

TEST(QuestionOptionEntries, ReadsStringsAndObjects) {
    using Option = qe::ChoiceOption;
    struct Case {
        nlohmann::json choices;
        std::vector<Option> expected;
    };
    // Labels are trimmed and blank ones dropped. An empty string label still counts as given, so
    // the header does not replace it, whereas a label that is no string (3) is passed over for the
    // header. A blank description becomes none, and a value that is not an array gives an empty
    // list.
    const Case cases[] = {
        {nlohmann::json::array({"  Yes  ", "", "No"}),
         {{"Yes", std::nullopt}, {"No", std::nullopt}}},
        {nlohmann::json::array({{{"label", ""}, {"header", "H"}}}), {}},
        {nlohmann::json::array({{{"label", 3}, {"header", "H"}}}), {{"H", std::nullopt}}},
        {nlohmann::json::array({{{"value", "v"}, {"description", " d "}}}), {{"v", "d"}}},
        {nlohmann::json::array({{{"label", "A"}, {"description", "   "}}}), {{"A", std::nullopt}}},
        {nlohmann::json::array({1, nullptr, {{"description", "only"}}}), {}},
        {nlohmann::json::object(), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qe::question_option_entries(c.choices), c.expected) << c.choices;
}

TEST(AgentBuilder, SettersReplaceTheirFieldAndTheReadyProviderWins) {
    qorva_agent::session::Session first;
    first.id = "aaaaaa";
    qorva_agent::session::Session second;
    second.id = "bbbbbb";
    int factory_calls = 0;
    qe::AgentBuilder start;
    // Set before the chain, to show that the setters carry over fields they do not touch.
    start.provider_name = "anthropic";
    auto builder =
        std::move(start).with_session(first).with_session(second).with_provider_factory([&] {
            ++factory_calls;
            return qorva_providers::SharedProvider{};
        });
    ASSERT_TRUE(builder.resumed_session.has_value());
    EXPECT_EQ(builder.resumed_session->id, "bbbbbb");
    EXPECT_EQ(builder.provider_name, "anthropic");

    (void)builder.supplied_provider();
    // With no ready provider the factory is asked; its null result does not matter here, only that
    // it ran once.
    EXPECT_EQ(factory_calls, 1);

    // A minimal concrete provider, needed only to have a non-null pointer that can be recognised
    // again.
    class Dummy final : public qorva_providers::LlmProvider {
        std::expected<qorva_providers::EventStream, qorva_providers::ProviderError>
        stream(const qorva_providers::ChatRequest&,
               const qorva_runtime::CancelToken&) const override {
            return qorva_providers::EventStream::from_events({});
        }
    };
    builder.ready_provider = std::make_shared<Dummy>();
    EXPECT_EQ(builder.supplied_provider(), builder.ready_provider);
    // The count is still 1, so a ready provider is returned without running the factory.
    EXPECT_EQ(factory_calls, 1);
}

} // namespace
