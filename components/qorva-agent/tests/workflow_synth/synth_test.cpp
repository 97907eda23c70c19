/*
 * Pins the exact text that workflow synthesis exchanges with a model, from prompt to final report.
 * The first test covers the fixed prompt texts and the first-try, no-RON and parse-error prompts
 * built from them, and feeds the sample workflows through the real reader. The second covers
 * pulling a Workflow(...) block out of a free-form answer, and the third the Markdown rendering of
 * a run's output.
 */
#include <qorva_agent/orchestration/workflow/plan.hpp>
#include <qorva_agent/workflow_synth/synth.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorva_agent::workflow_synth {
namespace {

using orchestration::workflow::RunOutput;
using orchestration::workflow::WorkflowError;

TEST(WorkflowSynth, PromptTexts) {
    // These byte counts reappear in the sums below, so editing the grammar or the worked example
    // means updating both places.
    EXPECT_EQ(workflow_ron_grammar().size(), 2072u);
    EXPECT_EQ(workflow_worked_example().size(), 682u);
    EXPECT_EQ(synthesis_system_prompt().size(), 314u);
    EXPECT_TRUE(orchestration::workflow::read_workflow(workflow_worked_example()));
    // The grammar's own example block reads too.
    const auto grammar = workflow_ron_grammar();
    const auto block = extract_workflow_ron(grammar);
    // Must be fatal, because the next line dereferences the optional.
    ASSERT_TRUE(block);
    EXPECT_TRUE(orchestration::workflow::read_workflow(*block)) << orchestration::workflow::read_workflow(*block).error().display();

    const std::string task = "review the diff";
    const std::string first = build_synthesis_prompt(task, nullptr);
    // The terms follow prompt order: lead-in, grammar, separator, worked example, the 15-byte task
    // header with its newlines, the task, and closing instructions.
    EXPECT_EQ(first.size(), 111u + 2072 + 42 + 682 + 15 + task.size() + 146);
    EXPECT_TRUE(first.starts_with("You design multi-agent workflows."));
    EXPECT_EQ(first.find("detector context"), std::string::npos);
    const std::string signals = "workflow signals: for each";
    const std::string with = build_synthesis_prompt(task, &signals);
    EXPECT_NE(with.find("--- task ---\nreview the diff\n\n--- detector context (advisory) ---\nworkflow signals: for each\n\nOutput ONLY"),
              std::string::npos);
    // Only the lead-in differs from the first prompt, 137 bytes instead of 111.
    EXPECT_EQ(build_no_ron_reprompt(task).size(), 137u + 2072 + 42 + 682 + 15 + task.size() + 146);

    const auto duplicate = WorkflowError::duplicate_id("scan");
    const std::string retry = build_synthesis_retry_prompt(task, "Workflow(x)", duplicate);
    // The parse-error retry carries the grammar but not the worked example, and quotes both the
    // rejected RON and the reader's message.
    EXPECT_EQ(retry, std::string(grammar) + "\n\n--- task ---\nreview the diff\n\n--- your previous RON ---\nWorkflow(x)" +
                         "\n\nYour RON did not parse: duplicate node id `scan` (every agent/step id must be unique). Emit ONLY a "
                         "valid Workflow(...) RON block.");
}

TEST(WorkflowSynth, Extraction) {
    struct Case {
        std::string answer;
        std::optional<std::string> block;
    };
    // Without a closed fence, parentheses are balanced from the opening one: Workflow(a(b))
    // reaches depth 2 and ends on returning to 0, dropping the trailing prose. A closed fence
    // without a document yields nothing, even if one follows it.
    const std::vector<Case> cases = {
        {"```ron\nWorkflow(meta: (name: \"a\"))\n```", "Workflow(meta: (name: \"a\"))"},
        {"Here it is: Workflow(a(b)) hope it helps", "Workflow(a(b))"},
        {"```\nno document here\n```\nWorkflow(x)", std::nullopt},
        {"```ron\nWorkflow(open (x))", "Workflow(open (x))"},
        {"Workflow(prompt: \"a ) b\")", "Workflow(prompt: \"a )"},
        {"Workflow(", std::nullopt},
        {"nothing", std::nullopt},
        {"```", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_workflow_ron(c.answer), c.block) << c.answer;
}

TEST(WorkflowSynth, Report) {
    RunOutput output;
    // A stop reason gives STOPPED and is appended to the line, although the error flag is false;
    // the stage's own text is not printed.
    output.stages = {{"scan", "found", 2, false},
                     {"lint", "bad", 1, true},
                     {"map", "half", 3, false, "Run stopped: reached the configured max_turns limit (3)."}};
    EXPECT_EQ(render_workflow_report(output),
              "# Workflow complete\n\n## Stages\n- scan [OK] (turns: 2)\n- lint [ERROR] (turns: 1)\n"
              "- map [STOPPED] (turns: 3): Run stopped: reached the configured max_turns limit (3).\n\n## Final state\n{}");
    output.stages.clear();
    // Keys come out sorted because nlohmann::json stores objects in an ordered map, so "a"
    // precedes "b" despite the input order.
    output.state = nlohmann::json::parse(R"({"b":[],"a":{"x":[1,"s"]}})");
    EXPECT_EQ(render_workflow_report(output),
              "# Workflow complete\n\n## Stages\n\n## Final state\n{\n  \"a\": {\n    \"x\": [\n      1,\n      \"s\"\n    ]\n  },\n  \"b\": []\n}");
}

} // namespace
} // namespace qorva_agent::workflow_synth
