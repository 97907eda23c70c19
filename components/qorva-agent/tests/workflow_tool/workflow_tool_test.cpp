/*
 * Pins down what a caller of the Workflow tool sees: its metadata, its error texts and the report
 * it gives back after a run. The sub-agents are played by a ScriptedSpawner, so a test chooses
 * each answer or failure and then reads back the recorded calls and errors. The first three tests
 * hand the spawner to the tool directly, while the last one goes through the factory and the
 * registry. Most outputs are compared whole, so a change in wording, spacing or JSON indentation
 * shows up here.
 */
#include "orchestration/workflow/fake_spawner.hpp"

#include <qorva_agent/workflow_tool/workflow_tool.hpp>

#include <qorva_tools/framework/registry.hpp>

#include <gtest/gtest.h>

namespace qorva_agent::workflow_tool {
namespace {

using qorva_agent_test::agent_failure;
using qorva_agent_test::ScriptedSpawner;

// The second stage names the first as its input, so `fix` can run only after `scan` has stored its
// answer in the state.
const std::string two_stages = R"(Workflow(meta: (name: "w"), phases: [Phase(title: "t", steps: [
    Agent((id: "scan", prompt: "scan")), Agent((id: "fix", prompt: "fix", input: Some("scan")))])]))";

TEST(WorkflowTool, Shape) {
    WorkflowTool tool(std::make_shared<ScriptedSpawner>());
    EXPECT_EQ(tool.name(), "Workflow");
    EXPECT_EQ(tool.category(), qorva_tools::ToolCategory::Exec);
    EXPECT_FALSE(tool.is_read_only(nlohmann::json::object()));
    EXPECT_EQ(tool.tool_call_summary({}), "Workflow: run an inline RON workflow");
    // The default nlohmann object sorts its keys, so the dump opens with "properties" and, within
    // it, "inputs" ahead of "workflow". The first 39 characters end right after the "description"
    // key, which leaves the description text itself free to change.
    EXPECT_EQ(tool.input_schema().dump().substr(0, 39), R"({"properties":{"inputs":{"description":)");
    EXPECT_EQ(tool.input_schema().at("required"), nlohmann::json::array({"workflow"}));
    EXPECT_TRUE(std::string(tool.description()).starts_with("Run a multi-stage agent Weftline described inline in RON."));
}

TEST(WorkflowTool, Answers) {
    auto spawner = std::make_shared<ScriptedSpawner>();
    WorkflowTool tool(spawner);
    EXPECT_EQ(tool.execute(nlohmann::json::object()), qorva_tools::ToolOutput::error("Missing or invalid 'workflow' string parameter"));
    EXPECT_EQ(tool.execute({{"workflow", 5}}), qorva_tools::ToolOutput::error("Missing or invalid 'workflow' string parameter"));
    // The text is nine characters long, so the reader reports the end of input at column 10.
    EXPECT_EQ(tool.execute({{"workflow", "Workflow("}}),
              qorva_tools::ToolOutput::error("Workflow parse error: invalid RON syntax: 1:10: unexpected end of input, expected `,` or `)`"));
    // Bad parameters and a parse error must be answered before a sub-agent is started.
    EXPECT_TRUE(spawner->calls().empty());

    // Inputs that are not an object add nothing to the state: the final state below holds the two
    // answers alone, and the first prompt carries `{}` as its input.
    auto ok = tool.execute({{"workflow", two_stages}, {"inputs", nlohmann::json::array({1})}});
    EXPECT_EQ(ok, qorva_tools::ToolOutput::success("# Workflow complete\n\n## Stages\n- scan [OK] (turns: 1)\n- fix [OK] (turns: 1)\n\n"
                                                   "## Final state\n{\n  \"fix\": \"ok fix\",\n  \"scan\": \"ok scan\"\n}"));
    EXPECT_EQ(spawner->calls()[0].request.prompt, "scan\n\n--- input ---\n{}");

    // The same spawner and tool are used again, now with a scripted failure for `fix`. The failure
    // report still shows the answer of `scan`, and the input `k` appears in the state beside it.
    spawner->script("fix", {agent_failure("Sub-agent error: API error 500")});
    auto failed = tool.execute({{"workflow", two_stages}, {"inputs", {{"k", 1}}}});
    EXPECT_EQ(failed, qorva_tools::ToolOutput::error(
                          "Workflow failed: stage `fix` failed: Sub-agent error: API error 500\n\n# Workflow stopped before "
                          "its end\n\n## Stages\n- scan [OK] (turns: 1)\n  ok scan\n- fix [ERROR] (turns: 0)\n  Sub-agent "
                          "error: API error 500\n\n## State when it stopped\n{\n  \"k\": 1,\n  \"scan\": \"ok scan\"\n}"));
    EXPECT_EQ(spawner->errored(), (std::vector<std::string>{"w: stage `fix` failed: Sub-agent error: API error 500"}));

    // Builds an array of 501 ones: the loop leaves a trailing comma, which is then overwritten by
    // the closing bracket. One pipeline stage over 501 items needs 501 sub-agents, one more than
    // the limit of 500.
    std::string items = "[";
    for (int i = 0; i < 501; ++i) items += "1,";
    items.back() = ']';
    auto budget = tool.execute({{"workflow", R"(Workflow(meta: (name: "w"), phases: [Phase(steps: [
        Pipeline(id: "p", over: Some("k"), stages: [(id: "s", prompt: "p")])])]))"},
                                {"inputs", {{"k", nlohmann::json::parse(items)}}}});
    EXPECT_EQ(budget, qorva_tools::ToolOutput::error(
                          "Workflow failed: workflow dispatch budget exceeded: would dispatch sub-agent #501 (limit 500)"));
}

// A call stopped midway keeps what its run finished: every stage that ended with its answer and
// turns, and the stages the stop cut.
TEST(WorkflowTool, AStoppedRunKeepsTheStagesItFinished) {
    auto spawner = std::make_shared<ScriptedSpawner>();
    WorkflowTool tool(spawner);
    qorva_tools::ToolContext context;
    context.cancel = qorva_runtime::CancelToken::never().child();
    // The callback keeps its own copy of the token, and cancelling that copy has to stop the run
    // that was given `context`. Stopping inside `fix` fixes the moment of the stop: both scans are
    // done and `fix` returns a partial answer.
    spawner->fallback = [stop = context.cancel](const qorva_agent::orchestration::workflow::SubAgentRequest& r) {
        if (r.name != "fix") return qorva_agent::orchestration::workflow::SubAgentResult{r.name, "found " + r.name, {}, 2, false};
        stop.cancel();
        return qorva_agent::orchestration::workflow::SubAgentResult{
            r.name, "half a fix", {}, 1, false, "Stopped before it finished: the turn was stopped."};
    };
    // The two scans share the first phase and `fix` sits in the second, so both have ended when
    // the stop comes.
    const std::string phases = R"(Workflow(meta: (name: "w"), phases: [
        Phase(steps: [Agent((id: "scan", prompt: "scan")), Agent((id: "scan2", prompt: "scan"))]),
        Phase(steps: [Agent((id: "fix", prompt: "fix", input: Some("scan")))])]))";
    const auto stopped = tool.execute_with_context({{"workflow", phases}}, context);
    EXPECT_TRUE(stopped.is_error);
    // The cut stage is marked STOPPED with its reason, and its partial text is kept in the state
    // like a finished answer.
    EXPECT_EQ(stopped.output,
              "Workflow failed: workflow run cancelled\n\n# Workflow stopped before its end\n\n## Stages\n"
              "- scan [OK] (turns: 2)\n  found scan\n- scan2 [OK] (turns: 2)\n  found scan2\n"
              "- fix [STOPPED] (turns: 1): Stopped before it finished: the turn was stopped.\n  half a fix\n\n"
              "## State when it stopped\n{\n  \"fix\": \"half a fix\",\n  \"scan\": \"found scan\",\n"
              "  \"scan2\": \"found scan2\"\n}");
}

TEST(WorkflowTool, OfferedAmongTheAgentTools) {
    qorva_tools::ToolFactories factories;
    // The factory has to be in place before the agent tools are registered from `factories`.
    set_workflow_tool_factory(factories, std::make_shared<ScriptedSpawner>());
    qorva_tools::ToolRegistry registry;
    qorva_tools::register_agent_tools(registry, factories, qorva_tools::ToolEnvironment{}, qorva_tools::MainRegistryOptions{});
    // An assertion that ends the test, because the next check dereferences the result.
    ASSERT_NE(registry.find("Workflow"), nullptr);
    // The RON parse error shows that the tool found under this name is the workflow tool itself.
    EXPECT_EQ(registry.find("Workflow")->execute({{"workflow", "x"}}).output,
              "Workflow parse error: invalid RON syntax: 1:1: expected struct `Workflow`, found `x`");
}

} // namespace
} // namespace qorva_agent::workflow_tool
