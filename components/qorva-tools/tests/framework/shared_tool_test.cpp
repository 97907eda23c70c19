/*
 * Checks that a tool owned through a shared pointer acts the same when called through SharedTool,
 * and that the browser and cua registration functions add such wrappers to a ToolRegistry without
 * displacing a name that is already there. The fake tool gives its operations recognisable answers
 * and records which run method was entered, so a call forwarded to the wrong method shows in the
 * output text. The registration tests read two results: the registry's name order and the warnings
 * captured under one log target. A LogCapture has to exist before the registration call whose
 * records it is meant to hold.
 */
#include <qorva_base/log.hpp>
#include <qorva_config/sections/default.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_tools/framework/shared_tool.hpp>

#include "framework/fake_tools.hpp"
#include <qorva_tools/framework/activation.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using qorva_base::LogLevel;
using qorva_base::LogRecord;
using qorva_tools::ToolCategory;
using qorva_tools::ToolContext;
using qorva_tools::ToolOutput;
using qorva_tools::ToolRegistry;
using Names = std::vector<std::string>;

// Captured records are picked out by this target, and the expected records carry it too, so the
// text has to match exactly.
constexpr std::string_view plugin_target = "qorva_tools::plugin_tools";

/// A tool that answers every operation with a value of its own, recording which ran.
class EveryOperation final : public qorva_tools::Tool {
public:
    explicit EveryOperation(std::string name, ToolCategory category = ToolCategory::Mcp)
        : m_name(std::move(name)), m_category(category) {}

    std::string_view name() const override { return m_name; }
    std::string_view description() const override { return "every operation"; }
    // The counter makes each schema different: the first call gives n = 1, the second n = 2. A
    // wrapper that kept a copy of the schema would repeat n = 1 and fail.
    json input_schema() const override { return {{"type", "object"}, {"n", ++schemas}}; }
    // The answer depends on the input, so a wrapper that dropped or replaced the argument would be
    // noticed.
    bool is_read_only(const json& input) const override { return input.contains("ro"); }
    bool is_available() const override { return true; }
    ToolOutput execute(json input) const override { return note("execute", input); }
    // The call id goes into the recorded label, which proves that the context arrived along with
    // the input.
    ToolOutput execute_with_context(json input, const ToolContext& context) const override {
        return note("execute_with_context:" + context.call_id, input);
    }
    // Sends one chunk, while the variant with a context sends none. That is why the sink stands at
    // exactly 1 after both have run.
    ToolOutput execute_streaming(json input, qorva_tools::ToolStreamSink& sink) const override {
        sink.chunk("c");
        return note("execute_streaming", input);
    }
    ToolOutput execute_streaming_with_context(json input, const ToolContext& context,
                                              qorva_tools::ToolStreamSink&) const override {
        return note("execute_streaming_with_context:" + context.call_id, input);
    }
    bool supports_streaming() const override { return true; }
    std::optional<qorva_tools::ContextOverride> context_override(const json&) const override {
        return qorva_tools::ContextOverride{
            {"Read"}, "opus", qorva_tools::PlanModeChange::Enter, qorva_config::ApprovalMode::AutoEdit, std::nullopt};
    }
    std::optional<qorva_tools::ActivationContributions>
    activation_contributions(const json&) const override {
        return qorva_tools::ActivationContributions{{{"t", 1}}, {}, {}};
    }
    std::size_t max_result_size() const override { return 1234; }
    ToolCategory category() const override { return m_category; }
    // An "exec" member switches the answer to Exec; otherwise the constructor's category is
    // returned. For a default-built tool category() says Mcp while category_for() can say Exec, so
    // mixing up the two forwards is caught.
    ToolCategory category_for(const json& input) const override {
        return input.contains("exec") ? ToolCategory::Exec : m_category;
    }
    bool is_deferred() const override { return true; }
    std::string tool_call_summary(const json&) const override { return "own summary"; }

    // Both records are mutable because the overridden operations that write to them are const.
    mutable int schemas = 0;
    mutable std::vector<std::string> ran;

private:
    // Records the label, then returns label, space and compact JSON as the text. The second value
    // is the error flag, set by a "fail" member: execute with {"fail":1} gives the text execute
    // {"fail":1} as an error.
    ToolOutput note(std::string what, const json& input) const {
        ran.push_back(what);
        return {what + " " + input.dump(), input.contains("fail")};
    }
    std::string m_name;
    ToolCategory m_category;
};

// Counts chunks and ignores their text, because the tests only ask whether the sink was reached.
class CountingSink final : public qorva_tools::ToolStreamSink {
public:
    void chunk(std::string_view) override { ++chunks; }
    void progress(float, std::string_view) override {}
    int chunks = 0;
};

TEST(SharedToolTest, ForwardsEveryOperationUnchanged) {
    // The test keeps its own pointer to the tool, so it can read held->ran after making the calls
    // through the wrapper.
    auto held = std::make_shared<EveryOperation>("Browser");
    const qorva_tools::SharedTool tool(held);
    // One input serves two checks: "ro" makes is_read_only true and "exec" turns the category from
    // Mcp to Exec.
    const json input = {{"ro", 1}, {"exec", 1}};
    EXPECT_EQ(tool.name(), "Browser");
    EXPECT_EQ(tool.description(), "every operation");
    EXPECT_EQ(tool.input_schema(), (json{{"type", "object"}, {"n", 1}}));
    EXPECT_EQ(tool.input_schema(), (json{{"type", "object"}, {"n", 2}})) << "built anew each call";
    EXPECT_TRUE(tool.is_read_only(input));
    EXPECT_FALSE(tool.is_read_only(json::object()));
    EXPECT_TRUE(tool.is_available());
    EXPECT_TRUE(tool.supports_streaming());
    EXPECT_EQ(
        tool.context_override(input),
        (qorva_tools::ContextOverride{{"Read"}, "opus", qorva_tools::PlanModeChange::Enter, qorva_config::ApprovalMode::AutoEdit, std::nullopt}));
    EXPECT_EQ(tool.activation_contributions(input),
              (qorva_tools::ActivationContributions{{{"t", 1}}, {}, {}}));
    EXPECT_EQ(tool.max_result_size(), 1234u);
    EXPECT_EQ(tool.category(), ToolCategory::Mcp);
    EXPECT_EQ(tool.category_for(input), ToolCategory::Exec);
    EXPECT_TRUE(tool.is_deferred());
    EXPECT_EQ(tool.tool_call_summary(input), "own summary");

    const auto context = ToolContext::for_call("c1", qorva_runtime::CancelToken());
    CountingSink sink;
    // The only run call whose input has "fail": it shows that the error flag survives forwarding
    // as well as the text.
    EXPECT_EQ(tool.execute({{"fail", 1}}), ToolOutput::error(R"(execute {"fail":1})"));
    EXPECT_EQ(tool.execute_with_context({{"a", 1}}, context),
              ToolOutput::success(R"(execute_with_context:c1 {"a":1})"));
    EXPECT_EQ(tool.execute_streaming({{"a", 2}}, sink),
              ToolOutput::success(R"(execute_streaming {"a":2})"));
    EXPECT_EQ(tool.execute_streaming_with_context({{"a", 3}}, context, sink),
              ToolOutput::success(R"(execute_streaming_with_context:c1 {"a":3})"));
    EXPECT_EQ(sink.chunks, 1);
    // Four calls leave four labels in call order. A wrapper that sent a streaming call through
    // plain execute, or ran a tool twice, would change this list.
    EXPECT_EQ(held->ran, (Names{"execute", "execute_with_context:c1", "execute_streaming",
                                "execute_streaming_with_context:c1"}));
    EXPECT_EQ(tool.held(), held);
}

// The list holds a tool, a null pointer and a second tool of the same name. The first is
// registered, the null is passed over without a log record, and the second is dropped with one
// warning.
TEST(BrowserRegistrationTest, OnlyTheFirstBrowserIsRegistered) {
    ToolRegistry registry;
    // Registered names are compared with regard to case, so "browser" and "Browser" stand side by
    // side.
    registry.register_tool(
        std::make_unique<qorva_tools_test::PlainTool>("browser")); // no collision
    qorva_base::LogCapture capture;
    auto first = std::make_shared<EveryOperation>("Browser");
    auto second = std::make_shared<EveryOperation>("Browser");
    // Must be taken before the pointer is moved into the list. The list's temporaries die at the
    // end of the registration statement, so the weak pointer stays alive only if something kept a
    // copy of the skipped tool.
    std::weak_ptr<EveryOperation> second_alive = second;
    qorva_tools::register_browser_tools(registry, {first, nullptr, std::move(second)});

    EXPECT_EQ(registry.tool_names(), (Names{"browser", "Browser"}));
    // The registry hands back the base type; the cast reaches held(), so the test can compare the
    // object itself and not merely its name, which both candidates share.
    auto found = std::dynamic_pointer_cast<const qorva_tools::SharedTool>(registry.find("Browser"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->held(), first);
    EXPECT_TRUE(second_alive.expired()) << "a skipped tool is released";
    EXPECT_EQ(
        capture.records_for(plugin_target),
        (std::vector<LogRecord>{{LogLevel::Warn,
                                 std::string(plugin_target),
                                 "browser plugin tool name collides with a builtin — skipping",
                                 {{"tool", qorva_base::LogValue("Browser")}}}}));
    EXPECT_EQ(registry.circuit_state("Browser"), qorva_config::CircuitState::Closed);
}

// The earlier tool wins whatever its origin: the description stays "mine", where the contributed
// tool would answer "every operation". The order of names is unchanged too, and the refusal is
// logged once.
TEST(BrowserRegistrationTest, ARegisteredBrowserKeepsItsPlace) {
    ToolRegistry registry;
    registry.register_tool(std::make_unique<qorva_tools_test::PlainTool>("Browser", "mine"));
    registry.register_tool(std::make_unique<qorva_tools_test::PlainTool>("Read"));
    qorva_base::LogCapture capture;
    qorva_tools::register_browser_tools(registry, {std::make_shared<EveryOperation>("Browser")});
    EXPECT_EQ(registry.tool_names(), (Names{"Browser", "Read"}));
    EXPECT_EQ(registry.find("Browser")->description(), "mine");
    EXPECT_EQ(capture.records_for(plugin_target).size(), 1u);
}

TEST(BrowserRegistrationTest, NoContributionNoBrowser) {
    ToolRegistry registry;
    qorva_tools::register_browser_tools(registry, {});
    EXPECT_FALSE(registry.contains("Browser"));
}

// Traces one outcome through registration. The failure is logged first, then the built tools are
// taken in order: plugin-a gets "Cua", plugin-b loses to the existing "Taken", plugin-c loses to
// plugin-a, and plugin-d's null pointer is neither registered nor logged.
TEST(CuaRegistrationTest, FailuresFirstThenEachNameOnce) {
    ToolRegistry registry;
    registry.register_tool(std::make_unique<qorva_tools_test::PlainTool>("Taken"));
    qorva_base::LogCapture capture;
    qorva_tools::CuaReification outcome;
    outcome.failures.push_back({"quorvel-cua", "computer-use capability disabled on host"});
    // Built as Exec while plugin-c's tool of the same name keeps the default Mcp, so the category
    // read back from the registry tells which of the two was kept.
    outcome.built.push_back(
        {"plugin-a", "Cua", std::make_shared<EveryOperation>("Cua", ToolCategory::Exec)});
    outcome.built.push_back({"plugin-b", "Taken", std::make_shared<EveryOperation>("Taken")});
    outcome.built.push_back({"plugin-c", "Cua", std::make_shared<EveryOperation>("Cua")});
    outcome.built.push_back({"plugin-d", "Null", nullptr});
    qorva_tools::register_cua_tools(registry, std::move(outcome));

    EXPECT_EQ(registry.tool_names(), (Names{"Taken", "Cua"}));
    EXPECT_EQ(registry.find("Cua")->category(), ToolCategory::Exec);
    // Builds the warning expected for one refused tool; the plugin field names the contributor
    // that lost, not the holder of the name.
    const auto collision = [](std::string tool, std::string plugin) {
        return LogRecord{
            LogLevel::Warn,
            std::string(plugin_target),
            "cua plugin tool name collides with a builtin — skipping",
            {{"tool", qorva_base::LogValue(tool)}, {"plugin", qorva_base::LogValue(plugin)}}};
    };
    EXPECT_EQ(capture.records_for(plugin_target),
              (std::vector<LogRecord>{
                  {LogLevel::Warn,
                   std::string(plugin_target),
                   "cua tool reification failed",
                   {{"plugin", qorva_base::LogValue("quorvel-cua")},
                    {"error", qorva_base::LogValue("computer-use capability disabled on host")}}},
                  collision("Taken", "plugin-b"),
                  collision("Cua", "plugin-c"),
              }));
}

// With a failure and nothing built, the outcome leaves one warning and an empty registry; the
// failure does not surface as an exception.
TEST(CuaRegistrationTest, CapabilityOffRegistersNothing) {
    ToolRegistry registry;
    qorva_base::LogCapture capture;
    qorva_tools::CuaReification outcome;
    outcome.failures.push_back({"quorvel-cua", "computer-use capability disabled on host"});
    qorva_tools::register_cua_tools(registry, std::move(outcome));
    EXPECT_TRUE(registry.empty());
    EXPECT_EQ(capture.records_for(plugin_target).size(), 1u);
}

} // namespace
