/*
 * Pins down how workflow text in RON is read: which forms are accepted, what defaults fill the
 * gaps, and the exact message and position of each error in the tables. Text meets a size limit
 * and a bracket-depth pre-scan as well as the reader, which has a recursion limit of its own, and
 * the tests probe both sides of these limits. The last two tests cut and damage whole documents to
 * show that bad input ends in an ordinary error value. Most tests use parse_workflow_document; the
 * last two also call read_workflow, whose accepted errors include broken references and duplicate
 * ids.
 */
#include <qorva_agent/orchestration/workflow/document.hpp>
#include <qorva_agent/orchestration/workflow/plan.hpp>
#include <qorva_agent/workflow_synth/synth.hpp>

#include <gtest/gtest.h>

#include <string>

namespace qorva_agent::orchestration::workflow {
namespace {

// Folds success and failure into one string, so a table can expect either. "<read>" shows only
// that the text was accepted; tests that care about the values parse again and look at them.
std::string ron_error(std::string_view text) {
    auto read = parse_workflow_document(text);
    if (read) return "<read>";
    return read.error().display();
}

/// A one-agent document with `extra` inside the AgentSpec and `meta_extra` inside the meta.
std::string one_agent(std::string_view spec, std::string_view head = "") {
    // The text before `spec` is 69 characters long, so without a `head` the spec starts at column
    // 70. Callers write the spec's own parentheses, because leaving them out is one of the cases
    // under test.
    return std::string(head) + "Workflow(meta: (name: \"w\"), phases: [Phase(title: \"p\", steps: [Agent(" +
           std::string(spec) + ")])])";
}

TEST(WorkflowDocument, ReadsEveryStepKind) {
    auto read = parse_workflow_document(
        R"(Workflow(meta: (name: "review", est_agents: 3), schemas: { "findings": "{ \"type\": \"object\" }" },
           phases: [Phase(title: "p", steps: [Agent((id: "scan", prompt: "scan the diff")),
             Pipeline(id: "chk", stages: [(id: "lint", prompt: "lint it"),
               (id: "verify", prompt: "verify", schema: Some("findings"), input: Some("lint"))]),
             Parallel(id: "vote", branches: [(id: "a", prompt: "judge"), (id: "b", prompt: "judge")], join: Merge)])]))");
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->meta, (WorkflowMeta{"review", "", 3}));
    // A schema body is a RON string, so its \" escapes come back as plain quotes.
    EXPECT_EQ(read->schemas.at("findings"), R"({ "type": "object" })");
    ASSERT_EQ(read->phases.size(), 1u);
    const auto& steps = read->phases[0].steps;
    ASSERT_EQ(steps.size(), 3u);
    // The AgentSpec values are given in the order id, prompt, schema, model, input; {} stands for
    // an optional that was left out.
    EXPECT_EQ(std::get<AgentStep>(steps[0].value).spec, (AgentSpec{"scan", "scan the diff", {}, {}, {}}));
    const auto& pipeline = std::get<PipelineStep>(steps[1].value);
    EXPECT_EQ(pipeline.id, "chk");
    // A pipeline without `over` leaves the optional empty, which differs from one naming a source,
    // as in the next test.
    EXPECT_FALSE(pipeline.over);
    EXPECT_EQ(pipeline.stages[1], (AgentSpec{"verify", "verify", "findings", {}, "lint"}));
    const auto& parallel = std::get<ParallelStep>(steps[2].value);
    EXPECT_EQ(parallel.join, WorkflowJoin::Merge);
    EXPECT_EQ(parallel.branches.size(), 2u);
}

TEST(WorkflowDocument, DefaultsAndOptionalForms) {
    // Packs the optional syntax into one document: the outer struct name left out, inner names
    // written or omitted, trailing commas, both comment styles and a raw string with quotes
    // inside. The implicit_some extension lets model: "m" stand without Some, while explicit Some
    // and None still work beside it.
    auto read = parse_workflow_document(
        R"(#![enable(implicit_some)]
        // a leading comment
        (meta: WorkflowMeta(name: "x",), phases: [(steps: [
            Agent(AgentSpec(id: "a", prompt: r#"say "hi""#, model: "m", input: None,)),
            Parallel(id: "v", branches: [(id: "b", prompt: "p"), (id: "c", prompt: "p")]),
            Pipeline(id: "q", over: Some("changed_files"), stages: [(id: "s", prompt: "p")]),
        ],),],) /* trailing block comment */ )");
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->meta, (WorkflowMeta{"x", "", 0}));
    EXPECT_TRUE(read->schemas.empty());
    // The phase has no title, and a missing title reads as an empty string instead of an error.
    EXPECT_EQ(read->phases[0].title, "");
    EXPECT_EQ(std::get<AgentStep>(read->phases[0].steps[0].value).spec,
              (AgentSpec{"a", "say \"hi\"", {}, "m", {}}));
    // The branch list came without `join`, so this checks the default.
    EXPECT_EQ(std::get<ParallelStep>(read->phases[0].steps[1].value).join, WorkflowJoin::Collect);
    EXPECT_EQ(std::get<PipelineStep>(read->phases[0].steps[2].value).over, "changed_files");
}

// Covers single fields and values, mostly by the exact error text. Unknown fields such as retries
// or notes are skipped whatever value they hold, while missing, repeated or wrongly typed known
// fields are errors.
TEST(WorkflowDocument, FieldAndValueRules) {
    struct Case {
        std::string text;
        std::string expected; // "<read>" or the whole error text
    };
    // Positions are line:column, counted from 1. A missing field is reported at the closing
    // parenthesis: in (prompt: "p") the spec opens at column 70 and closes at 82. A repeated field
    // is reported at its second name, and a bad value where the value starts. A `head` shifts the
    // column by its length: the 35 characters of the unwrap_variant_newtypes line move 70 to 105.
    // After a line break the column starts over, as in the 2:40 case.
    const std::vector<Case> cases = {
        {one_agent("(id: \"a\", prompt: \"p\")"), "<read>"},
        {one_agent("(id: \"a\", prompt: \"p\", retries: 3, notes: [1, (x: 2), {\"k\": Some(Foo(1))}])"), "<read>"},
        {one_agent("(prompt: \"p\")"), "invalid RON syntax: 1:82: missing field `id` in `AgentSpec`"},
        {one_agent("(id: \"a\")"), "invalid RON syntax: 1:78: missing field `prompt` in `AgentSpec`"},
        {one_agent("(id: \"a\", id: \"b\", prompt: \"p\")"), "invalid RON syntax: 1:80: duplicate field `id` in `AgentSpec`"},
        {one_agent("(id: \"a\", prompt: \"p\", input: \"x\")"),
         "invalid RON syntax: 1:100: invalid type: string \"x\", expected an option"},
        {one_agent("(id: \"a\", prompt: \"p\", input: \"x\")", "#![enable(implicit_some)]"), "<read>"},
        {one_agent("id: \"a\", prompt: \"p\""), "invalid RON syntax: 1:70: expected struct `AgentSpec`, found `id`"},
        {one_agent("id: \"a\", prompt: \"p\"", "#![enable(unwrap_variant_newtypes)]"), "<read>"},
        {one_agent("(id: \"a\", prompt: \"p\")", "#![enable(unwrap_variant_newtypes)]"),
         "invalid RON syntax: 1:105: expected a field name"},
        {one_agent("Other(id: \"a\", prompt: \"p\")"), "invalid RON syntax: 1:70: expected struct `AgentSpec`, found `Other`"},
        {one_agent("(id: 5, prompt: \"p\")"), "invalid RON syntax: 1:75: invalid type: integer `5`, expected a string"},
        {"Workflow(meta: (name: \"x\", est_agents: 0x10), phases: [])", "<read>"},
        {"Workflow(meta: (name: \"x\", est_agents: 1_000), phases: [])", "<read>"},
        {"Workflow(meta: (name: \"x\", est_agents: -1), phases: [])",
         "invalid RON syntax: 1:40: invalid value: integer `-1`, expected u64"},
        {"Workflow(meta: (name: \"x\", est_agents: 2.5), phases: [])",
         "invalid RON syntax: 1:40: invalid type: floating point `2.5`, expected u64"},
        {"Workflow(meta: (name: \"x\", est_agents: 0x_1), phases: [])",
         "invalid RON syntax: 1:40: a number may not begin with `_`"},
        {"Workflow(meta: (name: \"x\"), phases: [Phase(steps: [Sequence(id: \"a\")])])",
         "invalid RON syntax: 1:52: unknown variant `Sequence`, expected one of `Agent`, `Pipeline`, `Parallel`"},
        {"Workflow(meta: (name: \"x\"), phases: [Phase(steps: [Parallel(id: \"v\", branches: [], join: Vote)])])",
         "invalid RON syntax: 1:90: unknown variant `Vote`, expected one of `Collect`, `Merge`, `Concat`"},
        {"Flow(meta: (name: \"x\"), phases: [])", "invalid RON syntax: 1:1: expected struct `Workflow`, found `Flow`"},
        {"Workflow(meta: (name: \"x\"), phases: []) x", "invalid RON syntax: 1:41: trailing characters"},
        {"Workflow(meta: (name: \"x\"), phases: []) // done\n", "<read>"},
        {"", "invalid RON syntax: 1:1: expected opening `(` of struct `Workflow`"},
        {"Workflow(phases: [])", "invalid RON syntax: 1:20: missing field `meta` in `Workflow`"},
        {"#![enable(fancy)] Workflow(meta: (name: \"x\"), phases: [])", "invalid RON syntax: 1:11: unknown extension `fancy`"},
        {"Workflow(meta: (name: \"a\\u{e9}\\n\"), phases: [])", "<read>"},
        {"Workflow(meta: (name: \"a\\q\"), phases: [])", "invalid RON syntax: 1:25: invalid escape sequence"},
        {"Workflow(meta: (name: \"x\"),\n  phases: [Phase(steps: [Agent((id: \"a\"))])])",
         "invalid RON syntax: 2:40: missing field `prompt` in `AgentSpec`"},
        {"Workflow(meta: (name: \"x\"), schemas: {\"s\": \"1\", \"s\": \"2\"}, phases: [])", "<read>"},
    };
    // The input is printed on a mismatch, since the loop gives no other hint of which case failed.
    for (const auto& c : cases) EXPECT_EQ(ron_error(c.text), c.expected) << c.text;
    // The table only shows that a repeated map key is accepted. Here the later entry wins, unlike
    // a repeated struct field, which is refused.
    auto repeated = parse_workflow_document("Workflow(meta: (name: \"x\"), schemas: {\"s\": \"1\", \"s\": \"2\"}, phases: [])");
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->schemas.at("s"), "2");
    // Hexadecimal must be converted and not just accepted: 0x10 is 16.
    auto hex = parse_workflow_document("Workflow(meta: (name: \"x\", est_agents: 0x10), phases: [])");
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->meta.est_agents, 16u);
    auto escaped = parse_workflow_document("Workflow(meta: (name: \"a\\u{e9}\\n\"), phases: [])");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->meta.name, "a\xC3\xA9\n");
}

TEST(WorkflowDocument, SizeLimit) {
    const std::string head = "Workflow(meta: (name: \"x\"), phases: []) ";
    // Pads the 40-byte document with spaces to exactly the limit. Trailing blanks are legal, so
    // size alone decides the outcome: 262144 bytes read, and one more space is refused.
    std::string text = head + std::string(max_workflow_bytes - head.size(), ' ');
    EXPECT_EQ(ron_error(text), "<read>");
    text += ' ';
    EXPECT_EQ(ron_error(text), "workflow RON is too large: 262145 bytes exceeds the 262144-byte limit");
}

TEST(WorkflowDocument, NestingPreScan) {
    // Builds `depth` opening brackets and then as many closing ones. This is no valid workflow, so
    // even an allowed depth gives an error, just not the depth error.
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // 64 levels pass the scan and reach the reader; 65 never do, in a comment or not.
    EXPECT_NE(ron_error(nested(64)), "workflow RON is nested too deeply: depth 65 exceeds the 64 limit");
    EXPECT_EQ(ron_error(nested(65)), "workflow RON is nested too deeply: depth 65 exceeds the 64 limit");
    // The scan counts brackets in comments too, so 65 of them refuse a document that is otherwise
    // fine.
    EXPECT_EQ(ron_error("// " + std::string(65, '(') + "\nWorkflow(meta: (name: \"x\"), phases: [])"),
              "workflow RON is nested too deeply: depth 65 exceeds the 64 limit");
    // Brackets in strings, also after an escaped quote, count nothing.
    const std::string brackets(100, '(');
    // With 100 brackets, well over the limit of 64, the text would be refused if string contents
    // were counted.
    EXPECT_EQ(ron_error("Workflow(meta: (name: \"" + brackets + "\"), phases: [])"), "<read>");
    // The \" must not end the string for the scan; otherwise the brackets after it would count as
    // nesting.
    EXPECT_EQ(ron_error("Workflow(meta: (name: \"\\\"" + brackets + "\"), phases: [])"), "<read>");
}

TEST(WorkflowDocument, ReaderLimitHoldsWhereThePreScanIsFooled) {
    // A quote inside a comment makes the pre-scan think the rest is one string; the reader's own
    // limit must still end the read cleanly.
    const std::string deep = "// \"\nWorkflow(meta: (name: \"x\"), phases: [], notes: " + std::string(10'000, '[') +
                             std::string(10'000, ']') + ") // \"";
    EXPECT_EQ(ron_error(deep), "invalid RON syntax: 2:175: exceeded recursion limit");
    // Within the limit the same shape reads.
    const std::string shallow = "// \"\nWorkflow(meta: (name: \"x\"), phases: [], notes: " + std::string(120, '[') +
                                std::string(120, ']') + ") // \"";
    // The 120 nested lists are more than the pre-scan would allow if it saw them, yet within what
    // the reader accepts.
    EXPECT_EQ(ron_error(shallow), "<read>");
}

TEST(WorkflowDocument, EveryPrefixOfTheExamplesFailsCleanly) {
    // Each document has to end at its closing parenthesis. With a line break after it, the prefix
    // lacking just that break would be complete and would read, and the loop below would fail.
    for (const std::string_view doc : {workflow_synth::workflow_worked_example(), std::string_view(R"(Workflow(
    meta: (name: "short-id", description: "one line", est_agents: 4),
    schemas: { "findings": "{ \"type\": \"object\" }" },
    phases: [Phase(title: "label", steps: [Agent((id: "scan", prompt: "scan the diff")),
        Pipeline(id: "review", stages: [(id: "lint",   prompt: "lint it"),
            (id: "verify", prompt: "verify", schema: Some("findings"), input: Some("lint")),]),
        Parallel(id: "vote", branches: [(id: "judge_a", prompt: "judge a"), (id: "judge_b", prompt: "judge b"),], join: Collect),
    ],),],))")}) {
        // Confirms first that the full text is valid; otherwise the failing prefixes would prove
        // nothing.
        ASSERT_TRUE(read_workflow(doc)) << read_workflow(doc).error().display();
        // Starts at the empty prefix and stops one byte short of the whole, so the cut also falls
        // inside strings, names and escapes.
        for (std::size_t n = 0; n < doc.size(); ++n) {
            auto read = parse_workflow_document(doc.substr(0, n));
            ASSERT_FALSE(read) << n;
            EXPECT_EQ(read.error().kind(), WorkflowError::Kind::InvalidRon) << n;
        }
    }
}

TEST(WorkflowDocument, DamagedDocumentsFailCleanly) {
    // Every byte of the worked example replaced in turn by each of a few troublesome bytes:
    // each read either succeeds or fails with a reading error, never anything else.
    const std::string doc(workflow_synth::workflow_worked_example());
    for (std::size_t i = 0; i < doc.size(); ++i) {
        // The quote, brackets, backslash, comment characters and # upset the structure. The NUL
        // checks that the text is read by length and not up to a terminator, and C3 is a UTF-8
        // lead byte that may lack its continuation byte.
        for (const char c : {'"', '(', ')', '\\', '/', '*', '#', '\0', '\xC3'}) {
            // Starts from a fresh copy each time, so just one byte differs from the valid text.
            std::string damaged = doc;
            damaged[i] = c;
            auto read = read_workflow(damaged);
            // Some changes do no harm, such as a different letter inside a prompt, so success is
            // accepted as well.
            if (read) continue;
            const auto kind = read.error().kind();
            // Damage can leave valid RON with a changed id or name, which is why errors about
            // references, duplicates and names are allowed beside the syntax and depth errors.
            EXPECT_TRUE(kind == WorkflowError::Kind::InvalidRon || kind == WorkflowError::Kind::TooDeep ||
                        kind == WorkflowError::Kind::DanglingReference || kind == WorkflowError::Kind::DuplicateId ||
                        kind == WorkflowError::Kind::EmptyAgentName || kind == WorkflowError::Kind::ReservedPrefix)
                << i << " " << read.error().display();
        }
    }
}

} // namespace
} // namespace qorva_agent::orchestration::workflow
