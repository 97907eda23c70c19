/*
 * Drives the workflow runner against a scripted spawner, so that agent answers are fixed and
 * requests can be inspected. A plan parsed from text or built by hand goes through run_weftline
 * with a starting JSON state; the runner sends ready agents out in waves, stores successful
 * answers in the state under the node id, and lets later nodes read them there. The tests then
 * compare the spawner's call log, the stage records and the final state, or the partial output
 * carried by an error. Some tests call a single layer directly, to preset the dispatch counter or
 * to alter the fleet's answers.
 */
#include "orchestration/workflow/fake_spawner.hpp"

#include <qorva_agent/orchestration/workflow/fleet.hpp>
#include <qorva_agent/orchestration/workflow/pipeline.hpp>
#include <qorva_agent/orchestration/workflow/runner.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace qorva_agent::orchestration::workflow {
namespace {
namespace runner_test {

using qorva_agent_test::agent_answer;
using qorva_agent_test::agent_failure;
using qorva_agent_test::ScriptedSpawner;
using Json = nlohmann::json;

// A text that does not parse is reported here and replaced by an empty plan, so the caller never
// dereferences an error. ASSERT_TRUE would not compile here, because it returns without a value.
WorkflowPlan plan_of(const std::string& text) {
    auto plan = read_workflow(text);
    EXPECT_TRUE(plan) << plan.error().display();
    return plan ? std::move(*plan) : WorkflowPlan{};
}

std::string doc(const std::string& steps, const std::string& schemas = "") {
    return "Workflow(meta: (name: \"w\"), " + schemas + "phases: [Phase(title: \"t\", steps: [" + steps + "])])";
}

// With this schema `[]` fails on its type and `{}` on the missing property `x`. The trailing comma
// is needed by doc.
const std::string object_schema = "schemas: {\"obj\": \"{\\\"type\\\":\\\"object\\\",\\\"required\\\":[\\\"x\\\"]}\"}, ";

// Keeps one spawner and one permit pool for a test. The call log keeps growing when go is called
// again on the same harness, so later checks see the calls of earlier runs too.
struct Harness {
    ScriptedSpawner spawner;
    qorva_runtime::FairSemaphore permits{dispatch_permits};
    std::expected<RunOutput, WorkflowRunError> go(const WorkflowPlan& plan, Json state = Json::object()) {
        DispatchContext context{spawner, permits};
        return run_weftline(plan, std::move(state), context);
    }
};

std::vector<std::string> line_names(const std::vector<StageResult>& stages) {
    std::vector<std::string> out;
    for (const auto& s : stages) out.push_back(s.name);
    return out;
}

// `scan` names no input and gets the whole state as JSON. The other two name a step and get only
// its answer, as plain text without quotes. An agent with no script answers `ok` and its name,
// with a count of 1.
TEST(WeftlineRunner, ChainsStagesAndSendsFixedRequests) {
    Harness run;
    auto plan = plan_of(doc("Agent((id: \"scan\", prompt: \"scan it\")),"
                            "Pipeline(id: \"p\", stages: [(id: \"lint\", prompt: \"lint\", input: Some(\"scan\")), (id: \"fix\", "
                            "prompt: \"fix\", input: Some(\"lint\"))])"));
    run.spawner.script("scan", {agent_answer("found 2", 3)});
    auto output = run.go(plan, Json::parse(R"({"files":["a","b"]})"));
    ASSERT_TRUE(output) << output.error().display();
    const auto calls = run.spawner.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].request, (SubAgentRequest{"scan", "scan it\n\n--- input ---\n{\"files\":[\"a\",\"b\"]}", std::nullopt, 8, 4096}));
    EXPECT_EQ(calls[1].request.prompt, "lint\n\n--- input ---\nfound 2");
    EXPECT_EQ(calls[2].request.prompt, "fix\n\n--- input ---\nok lint");
    // A wave of one agent goes through the spawner's single-agent path, which the log records as
    // `one`.
    EXPECT_EQ(calls[0].via, "one");
    EXPECT_EQ(output->stages, (std::vector<StageResult>{{"scan", "found 2", 3, false}, {"lint", "ok lint", 1, false},
                                                        {"fix", "ok fix", 1, false}}));
    // The starting keys survive, and each answer is added under its agent's id.
    EXPECT_EQ(output->state, Json::parse(R"({"files":["a","b"],"scan":"found 2","lint":"ok lint","fix":"ok fix"})"));
}

// Branches are declared b, B, a but sent out as B, a, b, because ids are ordered by byte value and
// uppercase letters come first.
TEST(WeftlineRunner, WavesGoInByteOrderAndJoinsGatherBranches) {
    Harness run;
    auto plan = plan_of(doc("Parallel(id: \"vote\", branches: [(id: \"b\", prompt: \"pb\", schema: Some(\"obj\")), (id: \"B\", "
                            "prompt: \"pB\"), (id: \"a\", prompt: \"pa\")], join: Concat)",
                            object_schema));
    // The schema on `b` makes its answer enter the state as parsed JSON, while the other two
    // answers stay strings.
    run.spawner.script("b", {agent_answer(R"({"x": 1})")});
    // The starting state is an array, which has no place for named answers. The checks below show
    // that the run ends with an object instead.
    auto output = run.go(plan, Json::array({1, 2}));
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_EQ(run.spawner.names(), (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(run.spawner.calls()[0].via, "parallel");
    EXPECT_EQ(line_names(output->stages), (std::vector<std::string>{"__fan_root__vote", "B", "a", "b", "vote"}));
    // The join keeps branch order, whatever the join kind.
    EXPECT_EQ(output->state.at("vote"), Json::parse(R"([{"x":1},"ok B","ok a"])"));
    EXPECT_EQ(output->state.dump().substr(0, 6), "{\"B\":\"");
}

// A failure ends the run only once its wave is complete: `b`, sent out together with `a`, still
// gets its record and its state entry. The join `v` and the agent `after` never start, and the
// failed agent leaves no key in the state.
TEST(WeftlineRunner, AFailedAgentEndsTheRunAfterItsWave) {
    Harness run;
    auto plan = plan_of(doc("Parallel(id: \"v\", branches: [(id: \"a\", prompt: \"p\"), (id: \"b\", prompt: \"p\")]),"
                            "Agent((id: \"after\", prompt: \"p\"))"));
    run.spawner.script("a", {agent_failure("Sub-agent error: boom")});
    auto output = run.go(plan);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().display(), "stage `a` failed: Sub-agent error: boom");
    // The error carries the records and state gathered so far, so finished work can still be read
    // after a failed run.
    EXPECT_EQ(output.error().partial().stages,
              (std::vector<StageResult>{{"__fan_root__v", "", 0, false}, {"a", "Sub-agent error: boom", 0, true}, {"b", "ok b", 1, false}}));
    EXPECT_EQ(output.error().partial().state, Json::parse(R"({"b":"ok b"})"));
    EXPECT_EQ(run.spawner.names(), (std::vector<std::string>{"a", "b"}));
}

// An answer that breaks the schema is sent back together with the reason, up to three attempts in
// all.
TEST(WeftlineRunner, SchemaRetries) {
    const std::string sentence = ". Return only valid JSON matching the schema.";
    {
        Harness run;
        auto plan = plan_of(doc("Agent((id: \"a\", prompt: \"give json\", schema: Some(\"obj\")))", object_schema));
        // The retry repeats the original prompt and input and appends the reason. Only the
        // accepted answer is recorded, with its own count of 4 and not 1 + 4.
        run.spawner.script("a", {agent_answer("oops"), agent_answer(R"({"x":2})", 4)});
        auto output = run.go(plan);
        ASSERT_TRUE(output) << output.error().display();
        const auto calls = run.spawner.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].request.prompt,
                  "give json\n\n--- input ---\n{}\n\nYour previous output did not match the required schema: output is not valid "
                  "JSON: expected value at line 1 column 1" + sentence);
        EXPECT_EQ(output->stages, (std::vector<StageResult>{{"a", R"({"x":2})", 4, false}}));
        EXPECT_EQ(output->state.at("a"), Json::parse(R"({"x":2})"));
    }
    {
        Harness run;
        auto plan = plan_of(doc("Agent((id: \"a\", prompt: \"give json\", schema: Some(\"obj\")))", object_schema));
        // The answers fail in different ways: `[]` and `3` have the wrong type, `{}` lacks `x`.
        // The third prompt quotes the fault of the second answer, and the final error quotes the
        // fault of the third.
        run.spawner.script("a", {agent_answer("[]"), agent_answer("{}"), agent_answer("3")});
        auto output = run.go(plan);
        ASSERT_FALSE(output);
        EXPECT_EQ(run.spawner.calls().size(), 3u);
        EXPECT_TRUE(run.spawner.calls()[2].request.prompt.ends_with("missing required property `x`" + sentence));
        EXPECT_EQ(output.error().display(),
                  "stage `a` output failed schema validation after 3 attempts: at `/`: expected type `object`, found `integer`");
        EXPECT_EQ(output.error().partial().stages, (std::vector<StageResult>{{"a", "3", 1, true}}));
    }
    {
        Harness run;
        auto plan = plan_of(doc("Agent((id: \"a\", prompt: \"p\", schema: Some(\"obj\")))", object_schema));
        // An agent failure on a retry ends the stage without another attempt. The message counts
        // only the answer that was checked, hence 1, and gives the agent's failure as the reason.
        run.spawner.script("a", {agent_answer("[]"), agent_failure("Sub-agent error: gone")});
        auto output = run.go(plan);
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error().display(), "stage `a` output failed schema validation after 1 attempts: Sub-agent error: gone");
    }
}

// A run may dispatch 1000 agents, counted in records.counter. Calling dispatch_agent_wave directly
// lets the test reserve most of them in advance and start right next to the limit.
TEST(WeftlineRunner, DispatchBudget) {
    auto plan = plan_of(doc("Parallel(id: \"v\", branches: [(id: \"a\", prompt: \"p\"), (id: \"b\", prompt: \"p\"), (id: \"c\", prompt: \"p\")])"));
    auto wave = [&](std::uint64_t start, std::vector<std::string> agents, ScriptedSpawner& spawner) {
        qorva_runtime::FairSemaphore permits(dispatch_permits);
        DispatchContext context{spawner, permits};
        RunRecords records;
        // The records hold pointers into the plan's node list, so the plan must outlive them.
        for (const auto& node : plan.graph.nodes) records.nodes.emplace(node.id, &node);
        // Counts as agents sent earlier: from 997, a wave of three ends at exactly 1000, which is
        // still allowed.
        records.counter.reserve(start);
        auto result = dispatch_agent_wave(agents, plan, records, context);
        return std::make_pair(std::move(result), records.counter.value());
    };
    ScriptedSpawner spawner;
    auto [granted, after] = wave(997, {"a", "b", "c"}, spawner);
    EXPECT_TRUE(granted);
    EXPECT_EQ(after, 1000u);
    auto [refused, after_refusal] = wave(1000, {"a"}, spawner);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "workflow dispatch budget exceeded: would dispatch sub-agent #1001 (limit 1000)");
    // A refused reservation is not handed back, so the counter stays at 1001. The three logged
    // calls all come from the first wave.
    EXPECT_EQ(after_refusal, 1001u);
    EXPECT_EQ(spawner.calls().size(), 3u);

    auto schema_plan = plan_of(doc("Agent((id: \"a\", prompt: \"p\", schema: Some(\"obj\")))", object_schema));
    // A schema retry needs a reservation of its own. From 999 the first call is number 1000 and
    // its retry would be 1001, so the retry is refused. From 998 both fit, and the counter ends at
    // 1000.
    for (const auto& [start, allowed] : std::vector<std::pair<std::uint64_t, bool>>{{999, false}, {998, true}}) {
        ScriptedSpawner s;
        s.script("a", {agent_answer("[]"), agent_answer(R"({"x":1})")});
        qorva_runtime::FairSemaphore permits(dispatch_permits);
        DispatchContext context{s, permits};
        RunRecords records;
        for (const auto& node : schema_plan.graph.nodes) records.nodes.emplace(node.id, &node);
        records.counter.reserve(start);
        // The wave itself succeeds in both cases. A refusal met during an agent's retry is left in
        // records.first_error and not returned.
        ASSERT_TRUE(dispatch_agent_wave({"a"}, schema_plan, records, context));
        EXPECT_EQ(records.counter.value(), start + 2);
        if (allowed) {
            EXPECT_FALSE(records.first_error);
        } else {
            ASSERT_TRUE(records.first_error);
            EXPECT_EQ(records.first_error->display(), "workflow dispatch budget exceeded: would dispatch sub-agent #1001 (limit 1000)");
            // The stage keeps the answer that failed the schema, marked as an error.
            EXPECT_EQ(records.stages, (std::vector<StageResult>{{"a", "[]", 1, true}}));
        }
    }
}

// The graphs are built by hand to reach the runner's own checks of the entry, the edges and the
// order of nodes.
TEST(WeftlineRunner, GraphFaults) {
    Harness run;
    WorkflowPlan plan;
    plan.graph = OrchestrationGraph("nowhere");
    plan.graph.add_node("a", InputSpec::state());
    auto missing = run.go(plan);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "unknown entry node `nowhere`");
    EXPECT_TRUE(run.spawner.calls().empty());

    // Repairs the entry, so that the edge check is now the one to fail.
    plan.graph.entry = "a";
    plan.graph.add_edge("a", "ghost", EdgeCondition::always());
    EXPECT_EQ(run.go(plan).error().display(), "edge targets unknown node `ghost`");

    // Here `p` and `q` wait for each other, so neither becomes ready once `r` has run. The cycle
    // is therefore reported only after `r` was sent out, and the message lists the nodes left
    // over.
    WorkflowPlan cyclic;
    cyclic.graph = OrchestrationGraph("r");
    cyclic.graph.add_node("r", InputSpec::state());
    cyclic.graph.add_node("p", InputSpec::state());
    cyclic.graph.add_node("q", InputSpec::state());
    cyclic.graph.add_edge("p", "q", EdgeCondition::always());
    cyclic.graph.add_edge("q", "p", EdgeCondition::always());
    auto cycle = run.go(cyclic);
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error().display(), "graph has a cycle or unreachable nodes: [\"p\", \"q\"]");
    // The log covers all three runs on this harness, so it also shows that the bad edge was found
    // before agent `a` was sent.
    EXPECT_EQ(run.spawner.names(), (std::vector<std::string>{"r"}));
}

// No edge leads away from the entry `g`. The other nodes without incoming edges start all the
// same, which is how the joins and the loop get to run.
TEST(WeftlineRunner, JoinRulesGatesAndLoops) {
    Harness run;
    WorkflowPlan plan;
    plan.graph = OrchestrationGraph("g");
    // The state has no key `n`, so the predicate is false and predicate_result changes from `old`
    // to false.
    plan.graph.add_node("g", NodeKind{NodeKind::Condition{Predicate::exists("n")}});
    plan.graph.add_node("sum", NodeKind{NodeKind::Join{JoinMode::Concat}});
    plan.graph.add_node("first", NodeKind{NodeKind::Join{JoinMode::First}});
    plan.graph.add_node("big", NodeKind{NodeKind::Join{JoinMode::Merge}});
    // The loop ends once its predicate holds. `doer` is absent at the start, so the step runs, and
    // its own answer then satisfies the predicate after one pass. Its record is named after loop
    // and step, `crit:doer`.
    plan.graph.add_node("crit", NodeKind{NodeKind::Loop{{LoopStep{"doer", InputSpec::state()}}, Predicate::exists("doer"), 5}});
    // A reducer set for a join decides the result in place of the join mode: `sum` is declared
    // Concat yet yields a number.
    plan.graph.reducers["sum"] = Reducer::Sum;
    plan.graph.reducers["big"] = Reducer::Sum;
    // These edges name nodes that are added only by the last loop below. That order works because
    // the runner checks the edges when the run starts, on the finished graph.
    for (const auto* key : {"one", "text", "half"}) plan.graph.add_edge(key, "sum", EdgeCondition::always());
    for (const auto* key : {"nil", "three", "four"}) plan.graph.add_edge(key, "first", EdgeCondition::always());
    for (const auto* key : {"huge", "huge2"}) plan.graph.add_edge(key, "big", EdgeCondition::always());
    for (const auto* key : {"one", "text", "half", "nil", "three", "four", "huge", "huge2"}) {
        plan.graph.add_node(key, NodeKind{NodeKind::Noop{}});
    }
    auto output = run.go(plan, Json::parse(R"({"predicate_result":"old","one":1,"text":"x","half":2.5,"nil":null,"three":3,"four":4,
                                              "huge":1e308,"huge2":1e308})"));
    ASSERT_TRUE(output) << output.error().display();
    // The sum is 1 + 2.5, and the text `x` is skipped.
    EXPECT_EQ(output->state.at("sum"), Json(3.5));
    // The null from `nil` does not count as a value, so the join takes 3 from `three`, the next
    // edge in order.
    EXPECT_EQ(output->state.at("first"), Json(3));
    // The sum of 1e308 and 1e308 exceeds the range of a double. The join stores null for it and
    // does not mark its stage as an error.
    EXPECT_TRUE(output->state.at("big").is_null());
    EXPECT_EQ(output->state.at("predicate_result"), Json(false));
    EXPECT_EQ(output->state.at("doer"), Json("ok doer"));
    EXPECT_EQ(run.spawner.names(), (std::vector<std::string>{"doer"}));
    EXPECT_NE(std::find(output->stages.begin(), output->stages.end(), StageResult{"big", "", 0, false}), output->stages.end());
    EXPECT_NE(std::find(output->stages.begin(), output->stages.end(), StageResult{"crit:doer", "ok doer", 1, false}),
              output->stages.end());
}

// Each item goes through the stages separately, under names such as p[1]:s2 made of pipeline id,
// item index and stage id. The first stage gets the item itself, and the input of a later stage is
// a path into the previous stage's answer.
TEST(WeftlinePipeline, FansOverItems) {
    Harness run;
    auto plan = plan_of(doc("Pipeline(id: \"p\", over: Some(\"changed_files\"), stages: [(id: \"s1\", prompt: \"one\"), (id: \"s2\", "
                            "prompt: \"two\", input: Some(\"x\"))])"));
    auto output = run.go(plan, Json::parse(R"({"changed_files":["a.rs",{"k":1}]})"));
    ASSERT_TRUE(output) << output.error().display();
    // Items run side by side, so the order of calls between items is not fixed. Names are
    // therefore sorted, and prompts are looked up by name.
    auto names = run.spawner.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"p[0]:s1", "p[0]:s2", "p[1]:s1", "p[1]:s2"}));
    std::map<std::string, std::string> prompts;
    for (const auto& c : run.spawner.calls()) prompts[c.request.name] = c.request.prompt;
    // A string item is sent bare, an object item as JSON.
    EXPECT_EQ(prompts["p[0]:s1"], "one\n\n--- input ---\na.rs");
    EXPECT_EQ(prompts["p[1]:s1"], "one\n\n--- input ---\n{\"k\":1}");
    EXPECT_EQ(prompts["p[0]:s2"], "two"); // a path into a string leads nowhere
    // The pipeline's result is a list of the last stage's answers in item order.
    EXPECT_EQ(output->state.at("p"), Json::parse(R"(["ok p[0]:s2","ok p[1]:s2"])"));
    // Two items through two stages leave four records, so the pipeline adds none for itself.
    EXPECT_EQ(output->stages.size(), 4u);
}

TEST(WeftlinePipeline, StageInputsAreInsideTheItemAndRetriesReuseTheName) {
    Harness run;
    // The path x.y.1 goes through object `x` and list `y` to index 1, so the answer
    // {"x":{"y":[1,2]}} gives `s2` the input 2.
    auto plan = plan_of(doc("Pipeline(id: \"p\", over: Some(\"items\"), stages: [(id: \"s1\", prompt: \"one\", schema: Some(\"o\")), "
                            "(id: \"s2\", prompt: \"two\", input: Some(\"x.y.1\"))])",
                            "schemas: {\"o\": \"{\\\"type\\\":\\\"object\\\"}\"}, "));
    // The retry is sent under the same name and repeats the item, here 0, as its input.
    run.spawner.script("p[0]:s1", {agent_answer("oops"), agent_answer(R"({"x":{"y":[1,2]}})", 2)});
    auto output = run.go(plan, Json::parse(R"({"items":[0]})"));
    ASSERT_TRUE(output);
    const auto calls = run.spawner.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].request.name, "p[0]:s1");
    EXPECT_EQ(calls[1].request.prompt,
              "one\n\n--- input ---\n0\n\nYour previous output did not match the required schema: output is not valid JSON: "
              "expected value at line 1 column 1. Return only valid JSON matching the schema.");
    EXPECT_EQ(calls[2].request.prompt, "two\n\n--- input ---\n2");
    EXPECT_EQ(output->stages[0], (StageResult{"p[0]:s1", R"({"x":{"y":[1,2]}})", 2, false}));

    // Item 0 uses up its three attempts, item 1 fails outright, and item 2 returns an empty
    // object, which schema `o` accepts. A failed item skips its remaining stages and holds null at
    // its index, but the run still succeeds, unlike after the failure of a plain agent.
    Harness failing;
    failing.spawner.script("p[0]:s1", {agent_answer("a"), agent_answer("b"), agent_answer("c")});
    failing.spawner.script("p[1]:s1", {agent_failure("Sub-agent error: x")});
    failing.spawner.script("p[2]:s1", {agent_answer("{}")});
    auto partial = failing.go(plan, Json::parse(R"({"items":[0,1,2]})"));
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->state.at("p")[0], Json());
    EXPECT_EQ(partial->state.at("p")[1], Json());
    EXPECT_EQ(partial->state.at("p")[2], Json("ok p[2]:s2"));
    // The three bad answers of item 0 make one error record, so two failed items give two.
    std::size_t errors = 0;
    for (const auto& s : partial->stages) errors += s.is_error ? 1 : 0;
    EXPECT_EQ(errors, 2u);
}

// A pipeline with nothing to fan over sends no agents, but still leaves one stage record and an
// empty list in the state. An empty list is a normal outcome, while a missing key or a value that
// is not a list is marked as an error. None of these ends the run, as the agent `n` after it
// shows.
TEST(WeftlinePipeline, NothingToFanOver) {
    auto plan = plan_of(doc("Pipeline(id: \"p\", over: Some(\"k\"), stages: [(id: \"s\", prompt: \"p\")]), Agent((id: \"n\", prompt: \"p\"))"));
    struct Case {
        Json state;
        std::string text;
        bool is_error;
    };
    const std::vector<Case> cases = {
        {Json::object(), "Pipeline `p` ran 0 agents: `k` was not found in the workflow state — the step fans over a key nothing produced.", true},
        {Json::parse(R"({"k":[]})"), "Pipeline `p` ran 0 agents: `k` was empty — nothing to fan over.", false},
        {Json::parse(R"({"k":4})"), "Pipeline `p` ran 0 agents: `k` is a number, not a list — nothing to fan over.", true},
        {Json::parse(R"({"k":{"a":1}})"), "Pipeline `p` ran 0 agents: `k` is an object, not a list — nothing to fan over.", true},
        {Json::parse(R"({"k":true})"), "Pipeline `p` ran 0 agents: `k` is a boolean, not a list — nothing to fan over.", true},
    };
    for (const auto& c : cases) {
        Harness run;
        auto output = run.go(plan, c.state);
        ASSERT_TRUE(output);
        EXPECT_EQ(output->stages.front(), (StageResult{"p", c.text, 0, c.is_error}));
        EXPECT_EQ(output->state.at("p"), Json::array());
        EXPECT_EQ(run.spawner.names(), (std::vector<std::string>{"n"}));
    }
}

// Two limits apply to a pipeline: 500 items, and the budget of 1000 agents that it shares with the
// rest of the run.
TEST(WeftlinePipeline, ItemLimitWindowAndBudget) {
    auto plan = plan_of(doc("Pipeline(id: \"p\", over: Some(\"k\"), stages: [(id: \"s\", prompt: \"p\")])"));
    {
        Harness run;
        std::mutex mutex;
        std::condition_variable all_in;
        std::size_t arrived = 0;
        bool opened = false;
        // The first twenty hold until all twenty are in flight.
        run.spawner.during = [&] {
            std::unique_lock lock(mutex);
            // Calls that come after the gate has opened pass straight through and are no longer
            // counted.
            if (opened) return;
            // The call that completes the set opens the gate and wakes the rest; its own wait
            // below returns at once. Without the gate, quick answers might never overlap enough to
            // reach the peak. If fewer calls could be in flight together, the test would hang here
            // and not fail.
            if (++arrived == dispatch_permits) {
                opened = true;
                all_in.notify_all();
            }
            all_in.wait(lock, [&] { return opened; });
        };
        auto output = run.go(plan, Json{{"k", Json(std::vector<int>(500, 1))}});
        ASSERT_TRUE(output);
        EXPECT_EQ(run.spawner.calls().size(), 500u);
        // The gate makes sure the peak is reached, and this check shows that the permits keep it
        // from going higher.
        EXPECT_EQ(run.spawner.max_in_flight(), dispatch_permits);
        EXPECT_EQ(output->state.at("p").size(), 500u);
    }
    {
        // One item too many refuses the whole pipeline before an agent is sent, so the state gets
        // no `p` at all. The message uses the budget wording, but with the item limit of 500.
        Harness run;
        auto output = run.go(plan, Json{{"k", Json(std::vector<int>(501, 1))}});
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error().display(), "workflow dispatch budget exceeded: would dispatch sub-agent #501 (limit 500)");
        EXPECT_TRUE(run.spawner.calls().empty());
        EXPECT_FALSE(output.error().partial().state.contains("p"));
    }
    {
        // Two items through two stages need four agents, but with 998 already counted there is
        // room for two. Either both items get through their first stage, or one gets through both
        // stages, so at least one stays unfinished.
        auto two = plan_of(doc("Pipeline(id: \"p\", over: Some(\"k\"), stages: [(id: \"s1\", prompt: \"p\"), (id: \"s2\", prompt: \"p\")])"));
        ScriptedSpawner spawner;
        qorva_runtime::FairSemaphore permits(dispatch_permits);
        DispatchContext context{spawner, permits};
        RunRecords records;
        records.state = Json{{"k", {1, 2}}};
        records.counter.reserve(998);
        // Unlike a failed agent, a spent budget makes the pipeline return an error, which still
        // holds a list entry for each item.
        auto result = run_over_pipeline("p", two.pipelines.at("p"), records, context, two.schemas);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "workflow dispatch budget exceeded: would dispatch sub-agent #1001 (limit 1000)");
        EXPECT_EQ(spawner.calls().size(), 2u);
        // Whichever reservations came first won; an item that did not finish holds null.
        const auto& results = result.error().partial().state.at("p");
        ASSERT_EQ(results.size(), 2u);
        EXPECT_TRUE(results[0].is_null() || results[1].is_null());
        EXPECT_EQ(result.error().partial().stages.size(), 2u);
    }
}

// Eleven agents in one wave go through the fleet, while ten still go out as `parallel`.
TEST(WeftlineFleet, ElevenAgentsGoThroughTheFleet) {
    std::string branches;
    // Numbering from 10 keeps all ids at two digits, so byte order matches numeric order. An id
    // like b2 would sort after b10 and break the expected list.
    for (int i = 0; i < 11; ++i) branches += "(id: \"b" + std::to_string(i + 10) + "\", prompt: \"p\"),";
    auto plan = plan_of(doc("Parallel(id: \"v\", branches: [" + branches + "])"));
    Harness run;
    auto output = run.go(plan);
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_EQ(run.spawner.calls()[0].via, "workflow-fanout-11");
    std::vector<std::string> expected{"__fan_root__v"};
    for (int i = 0; i < 11; ++i) expected.push_back("b" + std::to_string(i + 10));
    expected.push_back("v");
    EXPECT_EQ(line_names(output->stages), expected);
    EXPECT_EQ(output->state.at("v").size(), 11u);

    std::string ten;
    for (int i = 0; i < 10; ++i) ten += "(id: \"b" + std::to_string(i) + "\", prompt: \"p\"),";
    Harness parallel;
    ASSERT_TRUE(parallel.go(plan_of(doc("Parallel(id: \"v\", branches: [" + ten + "])"))));
    EXPECT_EQ(parallel.spawner.calls()[0].via, "parallel");
}

// dispatch_fanout returns one result for each request, in request order, whatever the fleet sends
// back.
TEST(WeftlineFleet, GapsAndWholeFailures) {
    auto requests = [](std::size_t k) {
        std::vector<std::pair<std::string, SubAgentRequest>> out;
        for (std::size_t i = 0; i < k; ++i) {
            const std::string id = "n" + std::to_string(i);
            out.emplace_back(id, SubAgentRequest{id, "p", std::nullopt, 8, 4096});
        }
        return out;
    };
    ScriptedSpawner spawner;
    qorva_runtime::FairSemaphore permits(dispatch_permits);
    DispatchContext context{spawner, permits};

    // Drops the answer for `n3` and adds a second one for `n5`. The gap is filled with a failed
    // result, and the later answer for `n5` replaces the earlier one.
    spawner.fleet_filter = [](std::vector<SubAgentResult> answers) {
        std::erase_if(answers, [](const SubAgentResult& a) { return a.name == "n3"; });
        answers.push_back(SubAgentResult{"n5", "later n5", {}, 2, false});
        return answers;
    };
    auto gapped = dispatch_fanout(requests(11), context);
    ASSERT_EQ(gapped.size(), 11u);
    EXPECT_EQ(gapped[3].second, (SubAgentResult{"n3", "fleet dispatch returned no result for `n3`", {}, 0, true}));
    EXPECT_EQ(gapped[5].second.text, "later n5");
    EXPECT_EQ(gapped[0].first, "n0");

    // Here the extra answer carries a name that was not requested. Its text becomes the failure
    // text of the missing `n3`, while the count stays 0 and not the 1 that came with it.
    spawner.fleet_filter = [](std::vector<SubAgentResult> answers) {
        std::erase_if(answers, [](const SubAgentResult& a) { return a.name == "n3"; });
        answers.push_back(SubAgentResult{"y", "stray text", {}, 1, false});
        return answers;
    };
    auto stray = dispatch_fanout(requests(11), context);
    EXPECT_EQ(stray[3].second, (SubAgentResult{"n3", "stray text", {}, 0, true}));

    spawner.fleet_filter = nullptr;
    // One request above the limit of 100 fails the fleet as a whole. The failure is copied to all
    // 101 requests, so a caller still finds a result under each id.
    auto whole = dispatch_fanout(requests(101), context);
    ASSERT_EQ(whole.size(), 101u);
    for (const auto& [id, result] : whole) {
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.text, "Fleet dispatch failed: fleet topology supports at most 100 agents; requested 101");
    }
}

TEST(WeftlineRunner, CancellationEndsTheRunBeforeTheNextWave) {
    Harness run;
    qorva_runtime::CancelToken cancel;
    // The token is cancelled from inside the call for `a`. That call is still logged, and the run
    // stops before `b` is sent.
    run.spawner.during = [&] { cancel.cancel(); };
    auto plan = plan_of(doc("Agent((id: \"a\", prompt: \"p\")), Agent((id: \"b\", prompt: \"p\"))"));
    // The context is built by hand because Harness::go passes no cancel token.
    DispatchContext context{run.spawner, run.permits, cancel};
    auto output = run_weftline(plan, Json::object(), context);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().kind(), WorkflowRunError::Kind::Cancelled);
    EXPECT_EQ(run.spawner.names(), (std::vector<std::string>{"a"}));
}

} // namespace runner_test
} // namespace
} // namespace qorva_agent::orchestration::workflow
