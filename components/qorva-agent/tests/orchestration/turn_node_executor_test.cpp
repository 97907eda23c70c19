/*
 * Exercises the tool phase as a turn node runs it, both directly through a runner made by the
 * factory and through a whole graph orchestration. The fixture builds one phase holding a single
 * Read call, a registry with a fake Read tool and a hook, and the tests hand these to the factory,
 * the runner and the graph. The fake tool counts its runs, so the tests can tell a result that was
 * worked out from one that was merely returned again. Approval is automatic by default; the
 * terminal test turns it off before making its runner.
 */
#include "orchestration/fakes.hpp"

#include <gtest/gtest.h>
#include <qorva_agent/engine/engine.hpp>
#include <qorva_agent/orchestration/turn_node_executor.hpp>
#include <sstream>

namespace qorva_agent::orchestration {
namespace {

using qorva_agent_test::answer;
using qorva_agent_test::call;
using qorva_agent_test::FakeTool;
using qorva_json::Value;

// Gives the phase a visible hook effect: after the Read tool has run, it asks for a switch to the
// model "after-Read", which the first test looks for among the results.
class SwitchingHook final : public engine::Hook {
public:
    std::string name() const override { return "switch"; }
    engine::HookOutcome post_tool_use(std::string_view tool, std::string_view, const Value&,
                                      std::string_view, bool) const override {
        // The tool name is copied into a std::string first because a string literal cannot be
        // joined to a string_view with + here.
        return engine::HookOutcome::switch_model("after-" + std::string(tool));
    }
};

class TurnNodeExecutorTest : public ::testing::Test {
protected:
    TurnNodeExecutorTest() {
        read = std::make_shared<FakeTool>("Read", answer("text"));
        read->read_only(true);
        qorva_tools::ContextOverride directive;
        // A successful Read also asks to enter plan mode, which gives the tests a directive to
        // find next to the plain text result.
        directive.plan_mode = qorva_tools::PlanModeChange::Enter;
        read->override_on_success(directive);
        context.registry = qorva_agent_test::registry_of({read});
        context.approval_settings = std::make_shared<engine::ApprovalSettings>();
        // With approval given automatically, no test waits for terminal input unless it clears
        // this flag.
        context.approval_settings->terminal.auto_approve = true;
        context.cancel = qorva_runtime::CancelToken();
        context.compaction_mode = qorva_config::CompactionMode::Off;
        phase.calls = {call("c1", "Read")};
        phase.hooks = std::make_shared<engine::HookSet>();
        phase.hooks->hooks.push_back(std::make_shared<SwitchingHook>());
    }

    qorva_runtime::Runtime runtime;
    std::ostringstream diagnostics;
    // Shared with the registry, so calls() here counts the runs made through the phase.
    std::shared_ptr<FakeTool> read;
    engine::ToolPhaseContext context;
    engine::ToolPhaseCalls phase;
};

TEST_F(TurnNodeExecutorTest, RunsThePhaseOnceAndReturnsTheEngineRecords) {
    TurnNodeExecutorOptions options;
    options.diagnostics = &diagnostics;
    TurnNodeExecutorFactory factory(runtime, options);
    auto runner = factory.make(context);
    const auto first = runner->run_node_tools(phase);
    // The same runner gets the same phase again. The run count must stay at 1 and both outcomes
    // must be equal, so a retried node does not repeat the tool's side effects.
    const auto again = runner->run_node_tools(phase);
    ASSERT_TRUE(first);
    ASSERT_TRUE(again);
    EXPECT_EQ(read->calls(), 1);
    EXPECT_EQ(*again, *first);
    const auto& results = std::get<engine::ToolPhaseResults>(*first);
    ASSERT_EQ(results.results.size(), 1U);
    EXPECT_EQ(results.results[0].block, (qorva_types::ToolResultBlock{"c1", "text", false}));
    // The tool's PlanModeChange::Enter arrives as an engine plan transition of kind Enter with no
    // further value. The list holds one optional entry for the one call.
    engine::SessionDirective directive;
    directive.plan = {engine::PlanTransition::Kind::Enter, std::nullopt};
    EXPECT_EQ(results.directives,
              (std::vector<std::optional<engine::SessionDirective>>{directive}));
    ASSERT_EQ(results.hook_effects.size(), 1U);
    EXPECT_EQ(results.hook_effects[0].switch_model, "after-Read");
}

TEST_F(TurnNodeExecutorTest, AQuitAtTheTerminalStopsThePhase) {
    context.approval_settings->terminal.auto_approve = false;
    // A single "q" line answers the approval prompt with quit. The phase then ends as
    // ToolPhaseStopped, a normal outcome and not an error, and the tool has not run.
    std::istringstream in("q\n");
    std::ostringstream err;
    TurnNodeExecutorOptions options;
    options.terminal_in = &in;
    options.terminal_err = &err;
    TurnNodeExecutorFactory factory(runtime, options);
    auto runner = factory.make(context);
    const auto outcome = runner->run_node_tools(phase);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<engine::ToolPhaseStopped>(*outcome));
    EXPECT_EQ(read->calls(), 0);
    // The whole prompt is compared, so a change of wording or spacing fails here. The "{}" is the
    // call's empty input.
    EXPECT_EQ(err.str(),
              "\n[tool] Read({})\n[a]lways allows every Read call for the rest of this run\n"
              "Allow? [y]es / [n]o / [a]lways / [q]uit > ");
}

TEST_F(TurnNodeExecutorTest, TheGraphOrchestrationRoutesAndRunsThePhaseOnce) {
    GraphOrchestration orchestration(runtime);
    // The marker at the start of the text picks the template and the last number comes back as 1,
    // although 5 was passed in. The unmarked "fix typo" below goes to "direct" by the heuristic
    // and keeps the 5.
    const auto routed = orchestration.route_template("@@template=consensus weigh it", 5);
    EXPECT_EQ(routed,
              (engine::RoutedTemplate{"consensus", engine::RoutedTemplate::source_marker, 1}));
    EXPECT_EQ(orchestration.route_template("fix typo", 5),
              (engine::RoutedTemplate{"direct", engine::RoutedTemplate::source_heuristic, 5}));

    TurnNodeExecutorFactory factory(runtime);
    auto runner = factory.make(context);
    const auto outcome =
        orchestration.execute_graph(routed, qorva_runtime::CancelToken(), *runner, phase);
    EXPECT_EQ(outcome.kind, engine::GraphOutcome::Kind::Completed);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(read->calls(), 1);
    ASSERT_TRUE(outcome.tools);
    // The tools member is an optional around a variant, hence the dereference before get_if takes
    // the address.
    const auto* results = std::get_if<engine::ToolPhaseResults>(&*outcome.tools);
    ASSERT_NE(results, nullptr);
    ASSERT_EQ(results->results.size(), 1U);
    EXPECT_EQ(results->results[0].block, (qorva_types::ToolResultBlock{"c1", "text", false}));

    // The token is cancelled before the graph starts. A new runner and a new call id, c2, rule out
    // an earlier stored result, so the count staying at 1 shows that nothing ran.
    qorva_runtime::CancelToken cancelled;
    cancelled.cancel();
    engine::ToolPhaseCalls other;
    other.calls = {call("c2", "Read")};
    EXPECT_EQ(orchestration.execute_graph(routed, cancelled, *factory.make(context), other),
              (engine::GraphOutcome{engine::GraphOutcome::Kind::Cancelled, {}}));
    EXPECT_EQ(read->calls(), 1);

    const auto shape = orchestration.classify_request_shape("do it in parallel for each file");
    ASSERT_TRUE(shape);
    // The signals are not listed in the order of the request, where "in parallel" comes before
    // "for each".
    EXPECT_EQ(shape->rationale, "workflow signals: for each, in parallel");
    EXPECT_EQ(shape->confidence, 1.0F);
    EXPECT_FALSE(orchestration.classify_request_shape("fix typo"));
}

TEST_F(TurnNodeExecutorTest, AFailingRunnerFailsTheGraph) {
    // Returns an error in place of an outcome, to show how a broken runner surfaces in the graph.
    class Failing final : public engine::ToolPhaseRunner {
    public:
        std::expected<engine::ToolPhaseOutcome, std::string>
        run_node_tools(const engine::ToolPhaseCalls&) override {
            return std::unexpected(std::string("backend gone"));
        }
    } failing;
    GraphOrchestration orchestration(runtime);
    // The graph turns the runner's error into a Failed outcome and puts the name of the agent,
    // `main`, before the runner's own text.
    EXPECT_EQ(
        orchestration.execute_graph({"direct", 2, 5}, qorva_runtime::CancelToken(), failing, phase),
        (engine::GraphOutcome{engine::GraphOutcome::Kind::Failed,
                              "agent `main` failed: backend gone"}));
}

} // namespace
} // namespace qorva_agent::orchestration
