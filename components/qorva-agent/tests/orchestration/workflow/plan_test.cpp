/*
 * Checks how workflow text becomes a plan: which texts are rejected and with what message, what
 * graph an accepted text lowers to, and what the plan is estimated to cost. Small builders
 * assemble the text from fragments, read_workflow parses and validates it, and the tests compare
 * either the error text or fields of the resulting plan. Estimates take such a plan together with
 * a JSON state, because a pipeline that fans over a list has no fixed agent count. Messages are
 * compared in full, so a change of wording fails here.
 */
#include <qorva_agent/orchestration/workflow/estimate.hpp>
#include <qorva_agent/orchestration/workflow/plan.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace qorva_agent::orchestration::workflow {
namespace {
namespace plan_test {

// Puts the steps into a single phase titled `t`, a title that expected messages repeat. The
// schemas fragment is pasted straight in front of `phases`, so it must be empty or end with its
// own comma.
std::string doc(const std::string& steps, const std::string& schemas = "") {
    return "Workflow(meta: (name: \"w\"), " + schemas + "phases: [Phase(title: \"t\", steps: [" + steps + "])])";
}

// The result ends with a comma so that calls can be joined with +. The extra fragment is pasted
// right after the prompt and so has to start with a comma.
std::string agent(const std::string& id, const std::string& extra = "") {
    return "Agent((id: \"" + id + "\", prompt: \"p " + id + "\"" + extra + ")),";
}

// Folds both outcomes into one string, so a table row can expect either `<ok>` or an exact
// message.
std::string compile_error(const std::string& text) {
    auto plan = read_workflow(text);
    return plan ? "<ok>" : plan.error().display();
}

// Keeps the stored order, so comparing the list also pins the order in which lowering emits edges.
std::vector<std::string> edge_list(const OrchestrationGraph& graph) {
    std::vector<std::string> out;
    for (const auto& edge : graph.edges) out.push_back(edge.from + ">" + edge.to);
    return out;
}

std::vector<std::string> node_list(const OrchestrationGraph& graph) {
    std::vector<std::string> out;
    for (const auto& node : graph.nodes) out.push_back(node.id);
    return out;
}

// Several rows break two rules at once to pin which check reports first. A parallel step named
// `__v` with one branch is refused for its branch count, not for its reserved prefix, and `__p`
// without stages likewise. A broken schema is reported ahead of the duplicate id `a` in the same
// text.
TEST(WorkflowValidation, Rules) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The schema is JSON text inside a workflow string inside a C++ literal, hence the double
    // escaping.
    const std::string s_schema = "schemas: {\"s\": \"{\\\"type\\\":\\\"object\\\"}\"}, ";
    // An input may name an earlier step or the step itself, but not a later one: `b` reading `c`
    // fails although `c` is declared next. Generated ids such as `__fan_root__v` may be read, yet
    // not declared by hand. Inside a pipeline with `over`, stage inputs are not checked against
    // step ids, so `nowhere` passes, while schema names still are. An empty `over` counts as a
    // reference to nothing, not as an absent one.
    const std::vector<Case> cases = {
        {"Workflow(meta: (name: \"w\"), phases: [])", "workflow `w` has no phases"},
        {"Workflow(meta: (name: \"w\"), phases: [Phase(steps: []), Phase(steps: [" + agent("a") + "])])",
         "phase `` is empty: a phase must contain at least one step"},
        {doc(agent("__x")), "id `__x` uses the reserved `__` prefix (synthetic ids only)"},
        {doc(agent("_x") + agent("x__")), "<ok>"},
        {doc(agent("")), "step in phase `t` has an empty agent name"},
        {doc(agent("a") + agent("a")), "duplicate node id `a` (every agent/step id must be unique)"},
        {doc("Pipeline(id: \"a\", stages: [(id: \"s\", prompt: \"p\")]), " + agent("a")),
         "duplicate node id `a` (every agent/step id must be unique)"},
        {doc("Pipeline(id: \"p\", stages: [(id: \"s1\", prompt: \"p\"), (id: \"s2\", prompt: \"p\", input: Some(\"s1\"))])"), "<ok>"},
        {doc("Pipeline(id: \"p\", stages: [(id: \"s1\", prompt: \"p\", input: Some(\"s2\")), (id: \"s2\", prompt: \"p\")])"),
         "step `s1` has a dangling reference `s2`"},
        {doc(agent("a", ", input: Some(\"cwd\")")), "step `a` has a dangling reference `cwd`"},
        {doc(agent("a", ", input: Some(\"a\")")), "<ok>"},
        {doc("Pipeline(id: \"p\", over: Some(\"changed_files\"), stages: [(id: \"s\", prompt: \"p\", input: Some(\"nowhere\"))])"),
         "<ok>"},
        {doc("Pipeline(id: \"p\", over: Some(\"changed_files\"), stages: [(id: \"s\", prompt: \"p\", schema: Some(\"nope\"))])"),
         "step `s` references unknown schema `nope`"},
        {doc("Pipeline(id: \"p\", over: Some(\"\"), stages: [(id: \"s\", prompt: \"p\")])"), "step `p` has a dangling reference ``"},
        {doc("Pipeline(id: \"p\", stages: [(id: \"s\", prompt: \"p\")]), " + agent("a", ", input: Some(\"p\")")), "<ok>"},
        {doc("Parallel(id: \"v\", branches: [(id: \"x\", prompt: \"p\"), (id: \"y\", prompt: \"p\")]), " +
             agent("a", ", input: Some(\"__fan_root__v\")")),
         "<ok>"},
        {doc("Parallel(id: \"__v\", branches: [(id: \"x\", prompt: \"p\")])"), "parallel step in phase `t` needs >= 2 branches, found 1"},
        {doc("Parallel(id: \"v\", branches: [])"), "parallel step in phase `t` needs >= 2 branches, found 0"},
        {doc("Pipeline(id: \"__p\", stages: [])"), "pipeline step in phase `t` has no stages"},
        {doc(agent("a", ", schema: Some(\"findings\")")), "step `a` references unknown schema `findings`"},
        {doc(agent("a", ", schema: Some(\"s\")"), s_schema), "<ok>"},
        {doc(agent("a") + agent("a"), "schemas: {\"bad\": \"{\"}, "),
         "schema `bad` is invalid: schema is not valid JSON: EOF while parsing an object at line 1 column 1"},
        {doc(agent("a") + agent("b", ", input: Some(\"c\")") + agent("c")), "step `b` has a dangling reference `c`"},
    };
    // Rows have no names, so the workflow text is printed to identify a failing one.
    for (const auto& c : cases) EXPECT_EQ(compile_error(c.text), c.expected) << c.text;
}

// The limit counts lowered graph nodes, not written steps. A parallel step with two branches costs
// four: its fan root, the two branches and its join. So 64 such steps give exactly 256 nodes and
// 65 give 260.
TEST(WorkflowValidation, NodeLimit) {
    // Ids run from a0 upwards without repeats, so only the node limit can reject the text.
    auto agents = [](int n) {
        std::string steps;
        for (int i = 0; i < n; ++i) steps += agent("a" + std::to_string(i));
        return doc(steps);
    };
    // The index goes into the step id and both branch ids, since ids must be unique across the
    // whole workflow.
    auto parallels = [](int n) {
        std::string steps;
        for (int i = 0; i < n; ++i) {
            const auto id = std::to_string(i);
            steps += "Parallel(id: \"v" + id + "\", branches: [(id: \"x" + id + "\", prompt: \"p\"), (id: \"y" + id +
                     "\", prompt: \"p\")]),";
        }
        return doc(steps);
    };
    EXPECT_EQ(compile_error(agents(256)), "<ok>");
    EXPECT_EQ(compile_error(agents(257)), "workflow has too many nodes: 257 exceeds the 256-node limit");
    EXPECT_EQ(compile_error(parallels(64)), "<ok>");
    EXPECT_EQ(compile_error(parallels(65)), "workflow has too many nodes: 260 exceeds the 256-node limit");
    EXPECT_EQ(compile_error(agents(299) + "") , "workflow has too many nodes: 299 exceeds the 256-node limit");
    std::string repeated = agents(300);
    // The last `])])` closes the step list, so the extra agent lands inside it, after a299. The
    // text then has 301 agents and a second a0, and the duplicate is reported ahead of the limit.
    repeated.insert(repeated.rfind("])])"), agent("a0"));
    EXPECT_EQ(compile_error(repeated), "duplicate node id `a0` (every agent/step id must be unique)");
}

// One phase holds several step shapes to show how they are chained: the last node of a step leads
// to the first node of the next, as in s2>__fan_root__v and v>m.
TEST(WorkflowLowering, Graphs) {
    auto plan = read_workflow(doc(agent("a") +
                                  "Pipeline(id: \"p\", stages: [(id: \"s1\", prompt: \"one\"), (id: \"s2\", prompt: \"two\", "
                                  "input: Some(\"s1\"))]),"
                                  "Parallel(id: \"v\", branches: [(id: \"x\", prompt: \"px\", schema: Some(\"s\")), (id: \"y\", "
                                  "prompt: \"py\")], join: Concat),"
                                  "Pipeline(id: \"m\", over: Some(\"changed_files\"), stages: [(id: \"r\", prompt: \"read\", model: "
                                  "Some(\"big\"))]),"
                                  "Parallel(id: \"c\", branches: [(id: \"c1\", prompt: \"p\"), (id: \"c2\", prompt: \"p\")]),"
                                  "Parallel(id: \"g\", branches: [(id: \"g1\", prompt: \"p\"), (id: \"g2\", prompt: \"p\")], join: Merge),",
                                  "schemas: {\"s\": \"{\\\"type\\\":\\\"object\\\"}\"}, "));
    ASSERT_TRUE(plan) << plan.error().display();
    const auto& graph = plan->graph;
    EXPECT_EQ(graph.entry, "a");
    // A plain pipeline contributes its stages and no node of its own, so `p` is absent. A pipeline
    // with `over` does the reverse: `m` appears and its stage `r` stays out of the graph. The
    // checks by index below depend on this order.
    EXPECT_EQ(node_list(graph), (std::vector<std::string>{"a", "s1", "s2", "__fan_root__v", "x", "y", "v", "m", "__fan_root__c",
                                                          "c1", "c2", "c", "__fan_root__g", "g1", "g2", "g"}));
    // Branches hang between the fan root and the join, so a parallel step has one way in and one
    // way out.
    EXPECT_EQ(edge_list(graph),
              (std::vector<std::string>{"a>s1", "s1>s2", "s2>__fan_root__v", "__fan_root__v>x", "__fan_root__v>y", "x>v", "y>v",
                                        "v>m", "m>__fan_root__c", "__fan_root__c>c1", "__fan_root__c>c2", "c1>c", "c2>c",
                                        "c>__fan_root__g", "__fan_root__g>g1", "__fan_root__g>g2", "g1>g", "g2>g"}));
    EXPECT_EQ(graph.nodes[2].kind, (NodeKind{NodeKind::Agent{"s2", InputSpec::path("s1")}}));
    EXPECT_EQ(graph.nodes[0].kind, (NodeKind{NodeKind::Agent{"a", InputSpec::state()}}));
    EXPECT_EQ(graph.nodes[3].kind, (NodeKind{NodeKind::Root{}}));
    EXPECT_EQ(graph.nodes[6].kind, (NodeKind{NodeKind::Join{JoinMode::Concat}}));
    // In the graph the fanning pipeline is just a Root node. Its stages are found in
    // plan->pipelines under the same id.
    EXPECT_EQ(graph.nodes[7].kind, (NodeKind{NodeKind::Root{}}));
    // Step `c`, which gives no join, and step `g`, which asks for Merge, both become Merge joins.
    // They differ in the reducer map: the default adds Append for `c`, while an explicit Merge
    // gets no entry.
    EXPECT_EQ(graph.nodes[11].kind, (NodeKind{NodeKind::Join{JoinMode::Merge}}));
    EXPECT_EQ(graph.nodes[15].kind, (NodeKind{NodeKind::Join{JoinMode::Merge}}));
    EXPECT_EQ(graph.reducers, (ReducerMap{{"c", Reducer::Append}}));
    EXPECT_EQ(plan->prompts.at("s2"), "two");
    // Stages of a fanning pipeline have no entry in this map, and the id of a plain pipeline names
    // no agent, so it has none either.
    EXPECT_FALSE(plan->prompts.contains("r"));
    EXPECT_FALSE(plan->prompts.contains("p"));
    EXPECT_EQ(plan->schema_names, (std::map<std::string, std::string, std::less<>>{{"x", "s"}}));
    ASSERT_EQ(plan->pipelines.size(), 1u);
    EXPECT_EQ(plan->pipelines.at("m").over, "changed_files");
    EXPECT_EQ(plan->pipelines.at("m").stages[0].model, "big");
    EXPECT_EQ(plan->schemas.size(), 1u);
    EXPECT_EQ(plan->meta.name, "w");
}

// The count is exact when the fanned list is in the state: four files through three stages give
// 12, and an empty list gives 0. When the key is missing or holds a string or an object, the
// estimate counts a single item, here 3 agents, and sets floor.
TEST(WorkflowEstimate, Counts) {
    struct Case {
        std::string text;
        nlohmann::json state;
        std::uint64_t agents;
        bool floor;
    };
    const std::string over3 = "Pipeline(id: \"m\", over: Some(\"changed_files\"), stages: [(id: \"r1\", prompt: \"p\"), (id: "
                              "\"r2\", prompt: \"p\"), (id: \"r3\", prompt: \"p\")])";
    // The last row shows that `over` is a path that can index into lists: `files.0` selects [1,2],
    // which gives 2 agents for one stage.
    const std::vector<Case> cases = {
        {doc(agent("a") + agent("b") + agent("c")), nlohmann::json::object(), 3, false},
        {doc("Parallel(id: \"v\", branches: [(id: \"x\", prompt: \"p\"), (id: \"y\", prompt: \"p\")])"), nlohmann::json::object(), 2, false},
        {doc(over3), nlohmann::json::parse(R"({"changed_files":["a","b","c","d"]})"), 12, false},
        {doc(over3), nlohmann::json::object(), 3, true},
        {doc(over3), nlohmann::json::parse(R"({"changed_files":[]})"), 0, false},
        {doc(over3), nlohmann::json::parse(R"({"changed_files":"a"})"), 3, true},
        {doc(over3), nlohmann::json::parse(R"({"changed_files":{"a":1}})"), 3, true},
        {doc("Pipeline(id: \"m\", over: Some(\"files.0\"), stages: [(id: \"r\", prompt: \"p\")])"),
         nlohmann::json::parse(R"({"files":[[1,2],[3]]})"), 2, false},
    };
    for (const auto& c : cases) {
        auto plan = read_workflow(c.text);
        ASSERT_TRUE(plan) << plan.error().display();
        const auto estimate = estimate_workflow(*plan, c.state);
        EXPECT_EQ(estimate.agents, c.agents) << c.text;
        EXPECT_EQ(estimate.floor, c.floor) << c.text;
    }
    // Dividing by three gives the figures for one agent: 2000 input tokens, 800 output tokens, 20
    // seconds and a cost of 0.018.
    auto three = read_workflow(doc(agent("a") + agent("b") + agent("c")));
    const auto estimate = estimate_workflow(*three, nlohmann::json::object());
    EXPECT_EQ(estimate.input_tokens, 6000u);
    EXPECT_EQ(estimate.output_tokens, 2400u);
    EXPECT_EQ(estimate.seconds, 60u);
    // The cost is a floating-point value, so it is compared with a tolerance.
    EXPECT_NEAR(estimate.cost_usd, 0.054, 1e-12);
    EXPECT_EQ(fmt::format("{:.2f}", estimate.cost_usd), "0.05");
}

} // namespace plan_test
} // namespace
} // namespace qorva_agent::orchestration::workflow
