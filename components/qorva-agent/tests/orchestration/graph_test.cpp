/*
 * Checks graph orchestration in two layers. The first part feeds tables of JSON values to the pure
 * rules: resolving a node's input, matching predicates and edge conditions, merging outputs and
 * folding joins. The second part builds small graphs and runs them through execute_graph with a
 * scripted executor, which answers by agent name and records each call with its input. A run goes
 * in waves: agents receive input taken from the shared state, their outputs are merged back into
 * it, and the edges that hold choose the next nodes. The tests therefore look at the final state,
 * the recorded calls or the returned GraphError.
 */
#include "orchestration/fakes.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <qorva_agent/orchestration/graph.hpp>
#include <qorva_agent/orchestration/graph_executor.hpp>
#include <stdexcept>
#include <thread>

namespace qorva_agent::orchestration {
namespace {

using qorva_agent_test::Latch;
using qorva_json::Value;

// Integers and floats stay distinct after parsing, so 1 and 1.0 in the literals below are
// different test inputs.
Value j(const char* text) {
    return Value::parse(text);
}

// ---- value rules ----

TEST(InputSpecResolve, Paths) {
    // A null in expected stands for a lookup that found nothing; resolve reports no error for it.
    struct Case {
        std::string path;
        Value state;
        Value expected;
    };
    // The path a.0.b crosses an object, then an array by index 0, then an object again, and ends
    // at 1.
    const Value a = j(R"({"a":[{"b":1}]})");
    // On an array a segment must be an index. A leading plus is accepted, while a minus, a bare
    // plus, a name, an empty segment, an index past the end and a number too large for 64 bits all
    // give null. Going below the scalar 1 gives null too. The empty path is not the whole state:
    // it looks up the member whose key is empty, so it finds 7 in the one object that has such a
    // key and nothing in a string.
    const std::vector<Case> cases = {
        {"a.0.b", a, 1},
        {"a.+0.b", a, 1},
        {"a.-1", a, nullptr},
        {"a.x", a, nullptr},
        {"a.", a, nullptr},
        {"a.5", a, nullptr},
        {"a.+", a, nullptr},
        {"a.0.b.c", a, nullptr},
        {"a.99999999999999999999", a, nullptr},
        {"a.0", a, j(R"({"b":1})")},
        {"", j(R"({"":7})"), 7},
        {"", Value("text"), nullptr},
        {"missing", a, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InputSpec::path(c.path).resolve(c.state), c.expected) << c.path;
    }
}

TEST(InputSpecResolve, LiteralAndStateAreCopies) {
    Value state = j(R"({"k":1})");
    const Value whole = InputSpec::state().resolve(state);
    const Value literal = InputSpec::literal(j(R"({"x":true})")).resolve(state);
    // The write comes after both resolves, so a result that shared storage with state would now
    // show 2 instead of 1.
    state["k"] = 2;
    EXPECT_EQ(whole, j(R"({"k":1})"));
    EXPECT_EQ(literal, j(R"({"x":true})"));
}

TEST(PredicateMatches, Cases) {
    struct Case {
        std::string name;
        Predicate predicate;
        Value value;
        bool expected;
    };
    // Equality looks at the number's kind, even inside arrays, so integer 1 differs from 1.0.
    // Ordering does not: 4 is above 3.0, and the comparison is strict, so 3 is not. Comparing with
    // NaN is false for any number. For exists, null counts as absent but false counts as present.
    // Predicates on a key are false when the value is no object, whereas always and never ignore
    // the value.
    const std::vector<Case> cases = {
        {"1 is not 1.0", Predicate::equals("n", 1), j(R"({"n":1.0})"), false},
        {"1 equals parsed 1", Predicate::equals("n", 1), j(R"({"n":1})"), true},
        {"-1 equals -1", Predicate::equals("n", -1), j(R"({"n":-1})"), true},
        {"objects compare deeply", Predicate::equals("o", j(R"({"a":[1,2.5]})")),
         j(R"({"o":{"a":[1,2.5]}})"), true},
        {"arrays of other kinds differ", Predicate::equals("o", j("[1]")), j(R"({"o":[1.0]})"),
         false},
        {"3 is not above 3.0", Predicate::greater_than("n", 3.0), j(R"({"n":3})"), false},
        {"4 is above 3.0", Predicate::greater_than("n", 3.0), j(R"({"n":4})"), true},
        {"a string is not a number", Predicate::greater_than("n", 3.0), j(R"({"n":"9"})"), false},
        {"NaN threshold", Predicate::greater_than("n", std::numeric_limits<double>::quiet_NaN()),
         j(R"({"n":4})"), false},
        {"null does not exist", Predicate::exists("k"), j(R"({"k":null})"), false},
        {"false exists", Predicate::exists("k"), j(R"({"k":false})"), true},
        {"exists on an array", Predicate::exists("k"), j(R"([{"k":1}])"), false},
        {"equals on a string", Predicate::equals("k", 1), Value("k"), false},
        {"greater on an array", Predicate::greater_than("k", 0), j("[5]"), false},
        {"always on null", Predicate::always(), nullptr, true},
        {"never on null", Predicate::never(), nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.predicate.matches(c.value), c.expected) << c.name;
}

TEST(EdgeConditionEvaluate, Cases) {
    EXPECT_TRUE(EdgeCondition::always().evaluate(nullptr));
    EXPECT_TRUE(EdgeCondition::match("k", "v").evaluate(j(R"({"k":"v"})")));
    // Matching an edge uses the same kind-sensitive equality as the predicates, so 1 does not
    // match 1.0.
    EXPECT_FALSE(EdgeCondition::match("k", 1).evaluate(j(R"({"k":1.0})")));
    // A missing member is not equal to null: matching k against null on an empty object fails.
    EXPECT_FALSE(EdgeCondition::match("k", nullptr).evaluate(j("{}")));
    EXPECT_TRUE(EdgeCondition::when(Predicate::exists("k")).evaluate(j(R"({"k":0})")));
    EXPECT_FALSE(EdgeCondition::when(Predicate::exists("k")).evaluate(j("[]")));
}

TEST(MergeNodeOutput, Reducers) {
    // The outputs are merged one after another into the same state, so a row can show how a second
    // output builds on the first.
    struct Case {
        std::string name;
        Value state;
        std::vector<Value> outputs;
        ReducerMap reducers;
        Value expected;
    };
    // Without a reducer a member is replaced whole, and members the output does not name stay. An
    // output that is no object leaves the state alone, but a state that is no object gives way to
    // the output. Append adds the output's member as one element, so [1] becomes [[1]]. Sum stores
    // a float: 2 becomes 2.0, and a string is skipped. A sum of 1e308 and 1e308 exceeds the double
    // range and is stored as null.
    const std::vector<Case> cases = {
        {"into a string", Value("s"), {j(R"({"x":1})")}, {}, j(R"({"x":1})")},
        {"a number changes nothing", j(R"({"a":1})"), {Value(5)}, {}, j(R"({"a":1})")},
        {"null changes nothing", j(R"({"a":1})"), {Value(nullptr)}, {}, j(R"({"a":1})")},
        {"overwrite", j(R"({"a":1,"b":2})"), {j(R"({"a":[3]})")}, {}, j(R"({"a":[3],"b":2})")},
        {"append replaces a non-array, then appends",
         j(R"({"log":"x"})"),
         {j(R"({"log":"y"})"), j(R"({"log":{"z":1}})")},
         {{"log", Reducer::Append}},
         j(R"({"log":["y",{"z":1}]})")},
        {"append to a missing member",
         j("{}"),
         {j(R"({"log":[1]})")},
         {{"log", Reducer::Append}},
         j(R"({"log":[[1]]})")},
        {"sum stores floats and ignores strings",
         j("{}"),
         {j(R"({"n":2})"), j(R"({"n":"s"})")},
         {{"n", Reducer::Sum}},
         j(R"({"n":2.0})")},
        {"sum overflow stores null",
         j(R"({"n":1e308})"),
         {j(R"({"n":1e308})")},
         {{"n", Reducer::Sum}},
         j(R"({"n":null})")},
    };
    for (const auto& c : cases) {
        Value state = c.state;
        for (const auto& output : c.outputs)
            merge_node_output(state, output, c.reducers);
        EXPECT_EQ(state, c.expected) << c.name;
        // The kind is checked separately so that the result does not hang on whether comparing
        // values tells 2 from 2.0. The row is picked by the start of its name, so renaming it
        // drops this check.
        if (c.name.starts_with("sum stores")) {
            EXPECT_TRUE(state["n"].is_number_float());
        }
    }
}

TEST(MergeJoinInputs, Modes) {
    struct Case {
        std::string name;
        Value state;
        JoinMode mode;
        std::vector<Value> inputs;
        ReducerMap reducers;
        Value expected;
    };
    // Concat replaces any earlier output with a list holding the output member of each input that
    // has one. Null outputs are kept, arrays are nested rather than flattened, and no outputs
    // gives an empty list. Merge leaves the state as it is. First takes the first input that is
    // not null, but leaves out keys that have a reducer, so a stays 0 there. Last takes the final
    // input even when it is null, and does not fall back to the one before.
    const std::vector<Case> cases = {
        {"concat",
         j(R"({"output":"old","k":1})"),
         JoinMode::Concat,
         {j(R"({"output":1})"), Value(5), j(R"({"other":2})"), j(R"({"output":[2]})")},
         {},
         j(R"({"output":[1,[2]],"k":1})")},
        {"concat with nothing", j("{}"), JoinMode::Concat, {Value(1)}, {}, j(R"({"output":[]})")},
        {"concat into a non-object",
         Value(3),
         JoinMode::Concat,
         {j(R"({"output":"a"})")},
         {},
         j(R"({"output":["a"]})")},
        {"concat keeps null outputs",
         j("{}"),
         JoinMode::Concat,
         {j(R"({"output":1})"), Value(2), j(R"({"x":1})"), j(R"({"output":null})")},
         {},
         j(R"({"output":[1,null]})")},
        {"merge does nothing",
         j(R"({"a":0})"),
         JoinMode::Merge,
         {j(R"({"a":1})")},
         {},
         j(R"({"a":0})")},
        {"first skips nulls",
         j(R"({"a":0,"b":2})"),
         JoinMode::First,
         {nullptr, j(R"({"a":1})")},
         {},
         j(R"({"a":1,"b":2})")},
        {"first skips reduced keys",
         j(R"({"a":0,"b":2})"),
         JoinMode::First,
         {nullptr, j(R"({"a":1})")},
         {{"a", Reducer::Append}},
         j(R"({"a":0,"b":2})")},
        {"last null changes nothing",
         j(R"({"a":0})"),
         JoinMode::Last,
         {j(R"({"a":1})"), nullptr},
         {},
         j(R"({"a":0})")},
        {"last",
         j(R"({"a":0})"),
         JoinMode::Last,
         {j(R"({"a":1})"), j(R"({"a":2})")},
         {},
         j(R"({"a":2})")},
        {"last of nothing", j(R"({"a":0})"), JoinMode::Last, {}, {}, j(R"({"a":0})")},
    };
    for (const auto& c : cases) {
        // The merge changes its argument in place and the table is const, so each row works on a
        // copy.
        Value state = c.state;
        merge_join_inputs(state, c.mode, c.inputs, c.reducers);
        EXPECT_EQ(state, c.expected) << c.name;
    }
}

// An output member that is present but null is kept; an input that is no object, or has no such
// member, is skipped.
TEST(JoinedOutputs, SkipsWhatHasNoOutput) {
    EXPECT_EQ(
        joined_outputs({j(R"({"output":1})"), Value(2), j(R"({"x":1})"), j(R"({"output":null})")}),
        (std::vector<Value>{1, nullptr}));
}

// Results come in the order the edges were added, so b precedes a although the outputs object
// lists a first. The doubled edge from a yields its output twice. The source without an output yet
// is skipped, and ids are case-sensitive, so the edge to J does not count for j.
TEST(JoinInputs, FollowsTheEdgesIntoTheNodeInEdgeOrder) {
    OrchestrationGraph graph("a");
    graph.add_edge("b", "j", EdgeCondition::always());
    graph.add_edge("a", "j", EdgeCondition::always());
    graph.add_edge("a", "other", EdgeCondition::always());
    graph.add_edge("a", "j", EdgeCondition::always());
    graph.add_edge("pending", "j", EdgeCondition::always());
    graph.add_edge("a", "J", EdgeCondition::always());
    const Value outputs = j(R"({"a":{"n":1},"b":[2]})");
    EXPECT_EQ(join_inputs(graph.edges, "j", outputs), (std::vector<Value>{j("[2]"), j(R"({"n":1})"), j(R"({"n":1})")}));
    EXPECT_EQ(join_inputs(graph.edges, "other", outputs), (std::vector<Value>{j(R"({"n":1})")}));
    EXPECT_TRUE(join_inputs(graph.edges, "nobody", outputs).empty());
    // Outputs are looked up by node id, so a value that is no object holds none, and the result is
    // empty instead of an error.
    for (const Value& not_an_object : {Value(), j("[1]"), Value("a")})
        EXPECT_TRUE(join_inputs(graph.edges, "j", not_an_object).empty());
}

// ---- the executor ----

/// Answers by agent name and records every call.
class ScriptedExecutor final : public NodeExecutor {
public:
    using Answer = std::function<std::expected<Value, std::string>(const Value& input)>;

    // Takes no lock, unlike the other methods, so answers must be set before a run starts. A
    // second call for the same agent replaces the first answer.
    void on(std::string agent, Answer answer) { m_answers[std::move(agent)] = std::move(answer); }

    // Can be entered by several agents of a wave at once. The call is recorded before the answer
    // runs, so agents that fail or block also appear in the list.
    std::expected<Value, std::string> execute(std::string_view agent, Value input) override {
        // The answer is copied under the lock but called after its release. Holding the lock
        // during the call would keep the agents of a wave from ever being in their answers
        // together, and the tests that block inside an answer depend on that.
        Answer answer;
        {
            std::lock_guard lock(m_mutex);
            m_calls.emplace_back(agent, input);
            const auto found = m_answers.find(std::string(agent));
            if (found != m_answers.end()) answer = found->second;
        }
        // An agent without a script returns an empty object, which adds no members to the state,
        // so tests script only the agents whose output matters.
        if (!answer) return Value::object();
        return answer(input);
    }

    // The order is that of arrival. Agents of one wave race for the lock, so only the order
    // between waves can be relied on.
    [[nodiscard]] std::vector<std::string> agents() const {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> names;
        for (const auto& [agent, input] : m_calls)
            names.push_back(agent);
        return names;
    }
    // Returns a copy, so the caller can read it without the lock even if an agent is still
    // running.
    [[nodiscard]] std::vector<std::pair<std::string, Value>> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex m_mutex;
    std::map<std::string, Answer> m_answers;
    std::vector<std::pair<std::string, Value>> m_calls;
};

// The value is captured by the function, so an agent called repeatedly, as in a loop, gives the
// same output each time.
ScriptedExecutor::Answer output(Value value) {
    return [value = std::move(value)](const Value&) { return value; };
}

class GraphExecutorTest : public ::testing::Test {
protected:
    // By default the input is null and the token is one that nobody cancels.
    std::expected<Value, GraphError> run(OrchestrationGraph graph, Value input = nullptr,
                                         qorva_runtime::CancelToken cancel = {}) {
        return execute_graph(std::move(graph), std::move(input), cancel, executor, runtime);
    }

    qorva_runtime::Runtime runtime;
    // Collects the calls of a whole test. Tests that run several cases make a local executor for
    // each, or the recorded calls would pile up.
    std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
};

NodeKind root() {
    return NodeKind{NodeKind::Root{}};
}
NodeKind join(JoinMode mode) {
    return NodeKind{NodeKind::Join{mode}};
}
// Lets a node's id differ from its agent's name, which the duplicate-id and failure tests need to
// tell the two apart.
NodeKind agent(std::string name) {
    return NodeKind{NodeKind::Agent{std::move(name), InputSpec::state()}};
}
NodeKind condition(Predicate predicate) {
    return NodeKind{NodeKind::Condition{std::move(predicate)}};
}
// The steps run in the given order and each receives the whole state. The until predicate is
// tested after a pass, and max limits the number of passes.
NodeKind loop(std::vector<std::string> agents, Predicate until, std::uint64_t max) {
    NodeKind::Loop body;
    for (auto& name : agents)
        body.body.push_back(LoopStep{std::move(name), InputSpec::state()});
    body.until = std::move(until);
    body.max_iterations = max;
    return NodeKind{std::move(body)};
}

void add(OrchestrationGraph& graph, const std::string& from, const std::string& to) {
    graph.add_edge(from, to, EdgeCondition::always());
}

TEST_F(GraphExecutorTest, OneAgentNode) {
    executor->on("main", output(j(R"({"done":true})")));
    OrchestrationGraph graph("main");
    // With only an input spec, the node's id also serves as the agent's name. The literal input
    // keeps the seed from the agent, yet the seed survives in the final state because the output
    // is merged, not substituted.
    graph.add_node("main", InputSpec::literal(j("{}")));
    EXPECT_EQ(run(std::move(graph), j(R"({"seed":1})")), j(R"({"done":true,"seed":1})"));
    EXPECT_EQ(executor->calls(), (std::vector<std::pair<std::string, Value>>{{"main", j("{}")}}));
}

TEST_F(GraphExecutorTest, UnknownEntry) {
    OrchestrationGraph graph("ghost");
    graph.add_node("main", InputSpec::state());
    const auto result = run(std::move(graph));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), GraphError::Kind::EntryNotFound);
    EXPECT_EQ(result.error().display(), "unknown entry node `ghost`");
    EXPECT_TRUE(executor->agents().empty());

    // A graph with no nodes at all fails the same way as one whose entry id is misspelt.
    const auto empty = run(OrchestrationGraph("start"));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "unknown entry node `start`");
}

TEST_F(GraphExecutorTest, DiamondWithoutJoinRunsTheMeetingNodeOnce) {
    executor->on("a", output(j(R"({"a":1})")));
    executor->on("b", output(j(R"({"b":2})")));
    OrchestrationGraph graph("e");
    graph.add_node("e", root());
    graph.add_node("a", InputSpec::state());
    graph.add_node("b", InputSpec::state());
    graph.add_node("c", InputSpec::state());
    add(graph, "e", "a");
    add(graph, "e", "b");
    add(graph, "a", "c");
    add(graph, "b", "c");
    EXPECT_EQ(run(std::move(graph)), j(R"({"a":1,"b":2})"));
    // a and b share a wave and may be recorded in either order, so only the third call is
    // compared. Its input holds both outputs, which shows that the wave was merged before c
    // started.
    const auto calls = executor->calls();
    ASSERT_EQ(calls.size(), 3U);
    EXPECT_EQ(calls[2], (std::pair<std::string, Value>{"c", j(R"({"a":1,"b":2})")}));
}

TEST_F(GraphExecutorTest, DiamondWithJoinFoldsBothBranchesOnce) {
    executor->on("a", output(j(R"({"output":"from a"})")));
    executor->on("b", output(j(R"({"output":"from b"})")));
    OrchestrationGraph graph("e");
    graph.add_node("e", root());
    graph.add_node("a", InputSpec::state());
    graph.add_node("b", InputSpec::state());
    graph.add_node("j", join(JoinMode::Concat));
    graph.add_node("after", InputSpec::path("output"));
    add(graph, "e", "a");
    add(graph, "e", "b");
    add(graph, "a", "j");
    add(graph, "b", "j");
    add(graph, "j", "after");
    // The list follows the order of the edges into j, not the order in which a and b finish. It
    // also replaces the plain output member that both branches wrote to the state.
    EXPECT_EQ(run(std::move(graph)), j(R"({"output":["from a","from b"]})"));
    const auto calls = executor->calls();
    ASSERT_EQ(calls.size(), 3U);
    EXPECT_EQ(calls[2], (std::pair<std::string, Value>{"after", j(R"(["from a","from b"])")}));
}

TEST_F(GraphExecutorTest, JoinWaitsForTheLongBranchAndFoldsPerWave) {
    // e -> short -> j, e -> long1 -> long2 -> j; j -> s. The join is deferred while long2 runs,
    // and the edges leaving it are followed in that wave.
    executor->on("short", output(j(R"({"output":"s"})")));
    executor->on("long2", output(j(R"({"output":"l"})")));
    OrchestrationGraph graph("e");
    graph.add_node("e", root());
    graph.add_node("short", InputSpec::state());
    graph.add_node("long1", InputSpec::state());
    graph.add_node("long2", InputSpec::state());
    graph.add_node("j", join(JoinMode::Concat));
    graph.add_node("s", InputSpec::path("output"));
    add(graph, "e", "short");
    add(graph, "e", "long1");
    add(graph, "short", "j");
    add(graph, "long1", "long2");
    add(graph, "long2", "j");
    add(graph, "j", "s");
    // The answer of short belongs to an earlier wave and is not among the inputs folded when j is
    // reached, so the list is ["l"] and not ["s","l"].
    EXPECT_EQ(run(std::move(graph)), j(R"({"output":["l"]})"));
    const auto calls = executor->calls();
    ASSERT_EQ(calls.size(), 4U);
    // short and long1 run in the same wave and may swap places, so exact checks begin at the third
    // call.
    EXPECT_EQ(calls[2].first, "long2");
    EXPECT_EQ(calls[3], (std::pair<std::string, Value>{"s", j(R"(["l"])")}));
}

TEST_F(GraphExecutorTest, JoinCutOffByAFalseBranchNeverRunsButItsEdgesAreFollowedOnce) {
    OrchestrationGraph graph("e");
    graph.add_node("e", root());
    graph.add_node("a", InputSpec::state());
    graph.add_node("skipped", InputSpec::state());
    graph.add_node("j", join(JoinMode::Concat));
    graph.add_node("after", InputSpec::state());
    add(graph, "e", "a");
    graph.add_edge("e", "skipped", EdgeCondition::when(Predicate::never()));
    add(graph, "a", "j");
    add(graph, "skipped", "j");
    add(graph, "j", "after");
    // Agent a answers with an empty object, which has no output member, so the Concat fold leaves
    // an empty list. The branch to skipped is not taken, yet after is still reached, once.
    EXPECT_EQ(run(std::move(graph)), j(R"({"output":[]})"));
    EXPECT_EQ(executor->agents(), (std::vector<std::string>{"a", "after"}));
}

TEST_F(GraphExecutorTest, ConditionRoutesToExactlyOneBranch) {
    for (const bool flag : {true, false}) {
        // A fresh executor for each flag keeps the first round's calls out of the second
        // comparison.
        auto local = std::make_shared<ScriptedExecutor>();
        OrchestrationGraph graph("check");
        graph.add_node("check", condition(Predicate::equals("go", true)));
        graph.add_node("yes", InputSpec::state());
        graph.add_node("no", InputSpec::state());
        // The condition node writes its verdict to the state as predicate_result, and these edges
        // read it there. With go set to true, only the edge to yes matches.
        graph.add_edge("check", "yes", EdgeCondition::match("predicate_result", true));
        graph.add_edge("check", "no", EdgeCondition::match("predicate_result", false));
        Value input = Value::object();
        input["go"] = flag;
        const auto state = execute_graph(std::move(graph), input, {}, local, runtime);
        ASSERT_TRUE(state);
        EXPECT_EQ((*state)["predicate_result"], flag);
        EXPECT_EQ(local->agents(), (std::vector<std::string>{flag ? "yes" : "no"}));
    }
}

TEST_F(GraphExecutorTest, Loops) {
    struct Case {
        std::string name;
        std::uint64_t max;
        Predicate until;
        std::vector<std::string> expected_calls;
    };
    // The critic sets good_enough in its first answer, so the third row stops after one of five
    // possible passes. In the last row nothing sets the awaited member, so all three passes run
    // and give six calls. A bound of 0 skips the body altogether.
    const std::vector<Case> cases = {
        {"no pass at 0", 0, Predicate::never(), {}},
        {"one pass at 1 although until never holds", 1, Predicate::never(), {"doer", "critic"}},
        {"until after the first pass",
         5,
         Predicate::equals("good_enough", true),
         {"doer", "critic"}},
        {"the bound ends it",
         3,
         Predicate::exists("nothing"),
         {"doer", "critic", "doer", "critic", "doer", "critic"}},
    };
    for (const auto& c : cases) {
        auto local = std::make_shared<ScriptedExecutor>();
        local->on("critic", output(j(R"({"good_enough":true})")));
        OrchestrationGraph graph("l");
        graph.add_node("l", loop({"doer", "critic"}, c.until, c.max));
        // Running out of passes is a normal end: the result holds a state even where until was not
        // met.
        EXPECT_TRUE(execute_graph(std::move(graph), nullptr, {}, local, runtime)) << c.name;
        EXPECT_EQ(local->agents(), c.expected_calls) << c.name;
    }
}

TEST_F(GraphExecutorTest, LoopStepsSeeEarlierStepsAndAnAgentAfterTheLoopSeesThem) {
    executor->on("doer", output(j(R"({"draft":1})")));
    executor->on("critic", [](const Value& input) -> std::expected<Value, std::string> {
        // The default of 0 would show up as saw if the doer's draft had not been merged before the
        // critic's input was taken.
        return Value{{"saw", input.value("draft", 0)}};
    });
    OrchestrationGraph graph("e");
    graph.add_node("e", root());
    graph.add_node("a_loop", loop({"doer", "critic"}, Predicate::never(), 1));
    graph.add_node("z_agent", InputSpec::state());
    add(graph, "e", "a_loop");
    add(graph, "e", "z_agent");
    EXPECT_EQ(run(std::move(graph)), j(R"({"draft":1,"saw":1})"));
    const auto calls = executor->calls();
    ASSERT_EQ(calls.size(), 3U);
    // Both nodes follow e directly and so share a wave, but the agent's input already contains
    // what the loop steps wrote.
    EXPECT_EQ(calls[2], (std::pair<std::string, Value>{"z_agent", j(R"({"draft":1,"saw":1})")}));
}

TEST_F(GraphExecutorTest, BadEdgesFailOnlyWhenFollowed) {
    {
        OrchestrationGraph graph("a");
        graph.add_node("a", InputSpec::state());
        // The condition is false, so the unknown target does no harm; the second graph has the
        // same edge without a condition and fails.
        graph.add_edge("a", "ghost", EdgeCondition::when(Predicate::never()));
        EXPECT_EQ(run(std::move(graph)), j("{}"));
    }
    {
        OrchestrationGraph graph("a");
        graph.add_node("a", InputSpec::state());
        add(graph, "a", "ghost");
        const auto result = run(std::move(graph));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), GraphError::Kind::EdgeTargetNotFound);
        EXPECT_EQ(result.error().display(), "edge to unknown node `ghost`");
    }
}

TEST_F(GraphExecutorTest, CancelledBeforeTheStart) {
    qorva_runtime::CancelToken cancel;
    cancel.cancel();
    OrchestrationGraph graph("main");
    graph.add_node("main", InputSpec::state());
    const auto result = run(std::move(graph), nullptr, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "execution cancelled");
    // A token cancelled beforehand ends the run before the first agent is called.
    EXPECT_TRUE(executor->agents().empty());
}

TEST_F(GraphExecutorTest, CancelledWhileAnAgentRuns) {
    // The latches are shared with the answer because the agent can still be inside it when run
    // returns.
    auto started = std::make_shared<Latch>();
    auto release = std::make_shared<Latch>();
    executor->on("slow", [started, release](const Value&) -> std::expected<Value, std::string> {
        started->open();
        release->wait();
        return Value::object();
    });
    OrchestrationGraph graph("slow");
    graph.add_node("slow", InputSpec::state());
    qorva_runtime::CancelToken cancel;
    // Waiting for started makes sure the cancel lands while the agent is inside its answer, not
    // before the run. The thread is declared after the token and so is joined before the token is
    // destroyed.
    std::jthread canceller([&] {
        started->wait();
        cancel.cancel();
    });
    const auto result = run(std::move(graph), nullptr, cancel);
    // Opened only once run has returned, so the agent is held during the cancellation; this then
    // lets it leave its wait.
    release->open();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), GraphError::Kind::Cancelled);
}

TEST_F(GraphExecutorTest, DuplicateIdsRunTheLaterNode) {
    OrchestrationGraph graph("a");
    graph.add_node("a", agent("first"));
    graph.add_node("a", agent("second"));
    EXPECT_TRUE(run(std::move(graph)));
    // The later node with the same id takes the place of the earlier one, whose agent is not
    // called.
    EXPECT_EQ(executor->agents(), (std::vector<std::string>{"second"}));
}

TEST_F(GraphExecutorTest, Failures) {
    struct Case {
        std::string name;
        ScriptedExecutor::Answer answer;
        bool in_loop;
        GraphError expected;
    };
    // The error text cancelled has a special meaning only from an agent node, where it becomes a
    // cancellation. From a loop step it is an ordinary failure that names the agent. An exception
    // does not escape the run: it is reported under the name <join>, with its message after a
    // fixed prefix.
    const std::vector<Case> cases = {
        {"an error names the agent",
         [](const Value&) -> std::expected<Value, std::string> {
             return std::unexpected(std::string("boom"));
         },
         false, GraphError::agent_failed("worker", "boom")},
        {"cancelled from an agent node",
         [](const Value&) -> std::expected<Value, std::string> {
             return std::unexpected(std::string("cancelled"));
         },
         false, GraphError::cancelled()},
        {"cancelled from a loop step",
         [](const Value&) -> std::expected<Value, std::string> {
             return std::unexpected(std::string("cancelled"));
         },
         true, GraphError::agent_failed("worker", "cancelled")},
        {"a throwing executor",
         [](const Value&) -> std::expected<Value, std::string> {
             throw std::runtime_error("kaputt");
         },
         false, GraphError::agent_failed("<join>", "task panicked: kaputt")},
    };
    for (const auto& c : cases) {
        auto local = std::make_shared<ScriptedExecutor>();
        local->on("worker", c.answer);
        OrchestrationGraph graph("node_id");
        if (c.in_loop) {
            graph.add_node("node_id", loop({"worker"}, Predicate::never(), 2));
        } else {
            graph.add_node("node_id", agent("worker"));
        }
        const auto result = execute_graph(std::move(graph), nullptr, {}, local, runtime);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
    }
    // The table compares errors as values, so the wording shown to users is checked here.
    EXPECT_EQ(GraphError::agent_failed("worker", "boom").display(), "agent `worker` failed: boom");
}

TEST_F(GraphExecutorTest, LaterIdWinsASharedKeyAndNonObjectsStillReachJoins) {
    executor->on("x_first", output(j(R"({"k":"x"})")));
    executor->on("y_second", output(j(R"({"k":"y"})")));
    executor->on("z_text", output(Value("plain")));
    OrchestrationGraph graph("e");
    graph.add_node("e", root());
    graph.add_node("x_first", InputSpec::state());
    graph.add_node("y_second", InputSpec::state());
    graph.add_node("z_text", InputSpec::state());
    graph.add_node("j", join(JoinMode::Last));
    // All three agents run in one wave and are merged in id order, so y_second overwrites the k of
    // x_first whichever finishes first. The edge from z_text to j is added last, which makes its
    // text the input that Last picks.
    for (const char* id : {"x_first", "y_second", "z_text"}) {
        add(graph, "e", id);
        add(graph, id, "j");
    }
    // Last takes the string "plain", which is no object: the join changes nothing.
    EXPECT_EQ(run(std::move(graph)), j(R"({"k":"y"})"));
}

// The edges from b lead back to a and to b itself. Nodes that have already run are not started
// again, so the run ends after two calls.
TEST_F(GraphExecutorTest, CyclesAndSelfEdgesRunEachNodeOnce) {
    OrchestrationGraph graph("a");
    graph.add_node("a", InputSpec::state());
    graph.add_node("b", InputSpec::state());
    add(graph, "a", "b");
    add(graph, "b", "a");
    add(graph, "b", "b");
    EXPECT_TRUE(run(std::move(graph)));
    EXPECT_EQ(executor->agents(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(GraphExecutorTest, AgentsOfAWaveRunTogether) {
    // Each of the three waits until all three have started: only a wave that runs them at the
    // same time finishes.
    auto arrived = std::make_shared<std::atomic<int>>(0);
    auto all_there = std::make_shared<Latch>();
    const auto meet = [arrived, all_there](const Value&) -> std::expected<Value, std::string> {
        // fetch_add returns the count before the addition, so the third arrival gets 2, makes it 3
        // and opens the latch for everyone.
        if (arrived->fetch_add(1) + 1 == 3) all_there->open();
        // If the wait gives up, the agent fails, the run returns an error, and the comparison with
        // an empty object below does not hold.
        if (!all_there->wait()) return std::unexpected(std::string("never met"));
        return Value::object();
    };
    for (const char* name : {"worker_a", "worker_b", "worker_c"})
        executor->on(name, meet);
    OrchestrationGraph graph("e");
    graph.add_node("e", root());
    for (const char* name : {"worker_a", "worker_b", "worker_c"}) {
        graph.add_node(name, InputSpec::state());
        add(graph, "e", name);
    }
    EXPECT_EQ(run(std::move(graph)), j("{}"));
}

} // namespace
} // namespace qorva_agent::orchestration
