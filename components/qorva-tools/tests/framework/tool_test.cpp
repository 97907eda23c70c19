/*
 * Checks the contract of the tool base class: category names and timeouts, the values a tool gets
 * when it overrides nothing, and how the execution entry points delegate to one another. The tools
 * under test derive from PlainTool, with small local subclasses overriding one operation at a
 * time, so a changed result can be traced to that override. Streaming output is observed through a
 * sink that logs calls in order, and delegation through call counters. The last tests cover how a
 * context is built, with or without a calling engine, and how cancellation reaches it.
 */
#include <qorva_tools/framework/tool.hpp>

#include "framework/fake_tools.hpp"
#include <qorva_tools/framework/activation.hpp>
#include <qorva_types/tool_definition.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using qorva_tools::ToolCategory;
using qorva_tools::ToolContext;
using qorva_tools::ToolOutput;
using qorva_tools_test::PlainTool;

/// A sink that records every call.
class RecordingSink final : public qorva_tools::ToolStreamSink {
public:
    // Both kinds of call share one list, so the prefix is what tells them apart and their relative
    // order is kept.
    void chunk(std::string_view text) override { events.push_back("chunk:" + std::string(text)); }
    // The numeric progress value is discarded, so a test using this sink can only assert on the
    // message.
    void progress(float, std::string_view message) override {
        events.push_back("progress:" + std::string(message));
    }
    std::vector<std::string> events;
};

TEST(ToolCategoryTest, NamesAndTimeoutsPerValue) {
    struct Case {
        ToolCategory category;
        std::string_view display;
        std::string_view serialised;
        long seconds;
    };
    const Case cases[] = {
        {ToolCategory::Info, "Info", "info", 30},
        {ToolCategory::Edit, "Edit", "edit", 30},
        {ToolCategory::Exec, "Exec", "exec", 600},
        {ToolCategory::Mcp, "Mcp", "mcp", 120},
    };
    // Pins the underlying numbers: rows must stay in enumerator order without gaps, since Info is
    // compared with 0, Edit with 1, Exec with 2 and Mcp with 3.
    std::uint8_t value = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(static_cast<std::uint8_t>(c.category), value++);
        EXPECT_EQ(qorva_tools::display_name(c.category), c.display);
        EXPECT_EQ(qorva_tools::serialised_name(c.category), c.serialised);
        EXPECT_EQ(qorva_tools::category_timeout(c.category).count(), c.seconds);
        EXPECT_EQ(qorva_tools::parse_tool_category(c.serialised), c.category);
    }
    // Parsing is case-sensitive and takes only the serialised form, so the display name "Info"
    // gives no value although "info" does.
    EXPECT_EQ(qorva_tools::parse_tool_category("Info"), std::nullopt);
    EXPECT_EQ(qorva_tools::parse_tool_category(""), std::nullopt);
}

TEST(ToolTest, ToolWithOnlyRequiredOperationsHasEveryDefault) {
    const PlainTool tool("probe");
    const json input = {{"path", "/x"}};
    EXPECT_TRUE(tool.is_available());
    EXPECT_FALSE(tool.supports_streaming());
    EXPECT_FALSE(tool.is_deferred());
    EXPECT_EQ(tool.category(), ToolCategory::Info);
    EXPECT_EQ(tool.max_result_size(), 50000u);
    EXPECT_EQ(tool.context_override(input), std::nullopt);
    EXPECT_EQ(tool.activation_contributions(input), std::nullopt);
    // The default summary is the tool name, a colon and a space, then the input as compact JSON.
    EXPECT_EQ(tool.tool_call_summary(input), R"(probe: {"path":"/x"})");
}

TEST(ToolTest, CategoryForFollowsCategoryForEveryInput) {
    class ExecTool final : public PlainTool {
    public:
        ExecTool() : PlainTool("exec") {}
        ToolCategory category() const override { return ToolCategory::Exec; }
    };
    const ExecTool tool;
    // Null and a bare number are included because the default must forward to category() without
    // looking into the input, whatever its JSON type.
    for (const json& input : {json::object(), json(nullptr), json(3), json{{"op", "x"}}}) {
        EXPECT_EQ(tool.category_for(input), ToolCategory::Exec) << input.dump();
    }
}

TEST(ToolTest, DefinitionOfCopiesTheFourValues) {
    class Deferred final : public PlainTool {
    public:
        Deferred() : PlainTool("later", "loaded later") {}
        // Differs from the default of false, so a definition that failed to copy the flag would
        // not compare equal.
        bool is_deferred() const override { return true; }
    };
    const auto definition = qorva_tools::definition_of(Deferred());
    EXPECT_EQ(definition, (qorva_types::ToolDefinition{
                              "later",
                              "loaded later",
                              {{"type", "object"}, {"required", json::array({"path"})}},
                              true}));
}

TEST(DefaultExecutionTest, EveryDefaultYieldsExactlyWhatExecuteYields) {
    const PlainTool tool("probe");
    const auto context = ToolContext::detached();
    for (const json& input : {json{{"path", "a"}}, json{{"fail", true}}}) {
        const ToolOutput expected = tool.execute(input);
        // A fresh sink for each input keeps the emptiness check below tied to this round alone.
        RecordingSink sink;
        EXPECT_EQ(tool.execute_with_context(input, context), expected);
        EXPECT_EQ(tool.execute_streaming(input, sink), expected);
        EXPECT_EQ(tool.execute_streaming_with_context(input, context, sink), expected);
        EXPECT_TRUE(sink.events.empty()) << "the defaults never call the sink";
    }
    // Each input costs four runs, one direct and one through each of the three defaults, so two
    // inputs give 8. A default that ran the tool twice or not at all would change the total.
    EXPECT_EQ(tool.executes(), 8);
}

TEST(DefaultExecutionTest, StreamingWithContextGoesThroughExecuteStreamingNotExecuteWithContext) {
    // Like `Read`: its own context-taking body, default streaming operations.
    class ContextAware final : public PlainTool {
    public:
        ContextAware() : PlainTool("Read") {}
        ToolOutput execute_with_context(json, const ToolContext&) const override {
            ++with_context;
            return ToolOutput::success("context body");
        }
        // Mutable because the execution operations are const, yet the override has to count its
        // calls.
        mutable int with_context = 0;
    };
    const ContextAware tool;
    RecordingSink sink;
    const auto output =
        tool.execute_streaming_with_context({{"path", "p"}}, ToolContext::detached(), sink);
    EXPECT_EQ(output, ToolOutput::success(R"(Read ran: {"path":"p"})"));
    // Zero here and one plain execution below show the path taken: the context is dropped,
    // execute_streaming is called, and its default falls back to execute. A tool that needs its
    // context while streaming must therefore override the streaming operation too.
    EXPECT_EQ(tool.with_context, 0);
    EXPECT_EQ(tool.executes(), 1);
}

TEST(DefaultExecutionTest, StreamingWithContextUsesTheToolsOwnExecuteStreaming) {
    class Streams final : public PlainTool {
    public:
        Streams() : PlainTool("Bash") {}
        ToolOutput execute_streaming(json, qorva_tools::ToolStreamSink& sink) const override {
            sink.chunk("line");
            return ToolOutput::success("streamed");
        }
    };
    RecordingSink sink;
    EXPECT_EQ(Streams().execute_streaming_with_context({}, ToolContext::detached(), sink),
              ToolOutput::success("streamed"));
    // The chunk arriving here shows that the caller's sink is handed on to the override, not
    // replaced.
    EXPECT_EQ(sink.events, std::vector<std::string>{"chunk:line"});
}

TEST(DefaultExecutionTest, DefaultRunsToItsEndAfterTheTokenFired) {
    const PlainTool tool("probe");
    auto context = ToolContext::detached();
    // Cancelled before the call starts, yet the full success output is expected: the default does
    // not consult the token, so stopping early is up to a tool's own override.
    context.cancel.cancel();
    EXPECT_EQ(tool.execute_with_context({{"path", "a"}}, context),
              ToolOutput::success(R"(probe ran: {"path":"a"})"));
}

TEST(ToolContextTest, DetachedHasNoEngineBehindIt) {
    const auto context = ToolContext::detached();
    EXPECT_EQ(context.call_id, "");
    EXPECT_EQ(context.note, std::nullopt);
    EXPECT_FALSE(context.cancel.is_cancelled());
    EXPECT_TRUE(context.cancel.can_be_cancelled());
    ASSERT_NE(context.fs, nullptr);
    EXPECT_NE(dynamic_cast<qorva_tools::LocalFs*>(context.fs.get()), nullptr);
    // A fatal assertion, because the next statement dereferences the sink and must not run on
    // null.
    ASSERT_NE(context.sink, nullptr);
    context.sink->chunk("dropped");
    EXPECT_EQ(context.before_write, nullptr);
    // Each detached context has its own token.
    EXPECT_FALSE(context.cancel.same_as(ToolContext::detached().cancel));
}

TEST(ToolContextTest, ForCallKeepsTheCallsIdentifierAndToken) {
    qorva_runtime::CancelToken turn;
    const auto context = ToolContext::for_call("toolu_1", turn.child());
    EXPECT_EQ(context.call_id, "toolu_1");
    // Cancelling the parent only after the context is built shows that the context holds a live
    // link to the turn, not a snapshot of its state.
    turn.cancel();
    EXPECT_TRUE(context.cancel.is_cancelled());
    EXPECT_NE(context.fs, nullptr);
    EXPECT_NE(context.sink, nullptr);
}

} // namespace
