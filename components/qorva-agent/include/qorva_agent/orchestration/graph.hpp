#pragma once
// The orchestration graph: named nodes (agent calls, conditions, joins, loops and two kinds of
// node without work) joined by conditional edges, plus the value rules that the graph executor
// applies to the one JSON state every node of a run shares.
//
//     OrchestrationGraph graph("plan");
//     graph.add_node("plan", InputSpec::state());
//     graph.add_node("act", InputSpec::path("plan.steps.0"));
//     graph.add_edge("plan", "act", EdgeCondition::always());
//     graph.reducers["log"] = Reducer::Append;
//
// Building tests nothing: ids without a node and repeated ids surface only when the graph runs
// (`execute_graph`, graph_executor.hpp). JSON objects keep their members in byte order of their
// keys, so every walk over members below goes in that order. No function here fails.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <qorva_json/value.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_agent::orchestration {

/// A test on a JSON value. The first three hold only on an object, looking at its top-level
/// member `key` (no paths).
struct Predicate {
    struct Exists {
        std::string key;
        friend bool operator==(const Exists&, const Exists&) = default;
    };
    struct Equals {
        std::string key;
        qorva_json::Value value;
        friend bool operator==(const Equals&, const Equals&) = default;
    };
    struct GreaterThan {
        std::string key;
        double value = 0.0;
        friend bool operator==(const GreaterThan&, const GreaterThan&) = default;
    };
    struct Always {
        friend bool operator==(const Always&, const Always&) = default;
    };
    struct Never {
        friend bool operator==(const Never&, const Never&) = default;
    };

    std::variant<Exists, Equals, GreaterThan, Always, Never> test;

    [[nodiscard]] static Predicate exists(std::string key) { return {Exists{std::move(key)}}; }
    [[nodiscard]] static Predicate equals(std::string key, qorva_json::Value value) {
        return {Equals{std::move(key), std::move(value)}};
    }
    [[nodiscard]] static Predicate greater_than(std::string key, double threshold) {
        return {GreaterThan{std::move(key), threshold}};
    }
    [[nodiscard]] static Predicate always() { return {Always{}}; }
    [[nodiscard]] static Predicate never() { return {Never{}}; }

    /// Exists: the member is there and not null. Equals: it is there and equal by JSON
    /// equality (1 and 1.0 differ: numbers compare by kind and value). GreaterThan: it is a
    /// number that, taken as a double, is strictly greater (NaN never is). Always true, Never
    /// false, whatever the value.
    [[nodiscard]] bool matches(const qorva_json::Value& value) const;

    friend bool operator==(const Predicate&, const Predicate&) = default;
};

/// How a node's input is taken from the state.
struct InputSpec {
    struct Literal {
        qorva_json::Value value;
        friend bool operator==(const Literal&, const Literal&) = default;
    };
    struct State {
        friend bool operator==(const State&, const State&) = default;
    };
    struct Path {
        std::string path;
        friend bool operator==(const Path&, const Path&) = default;
    };

    std::variant<Literal, State, Path> source;

    [[nodiscard]] static InputSpec literal(qorva_json::Value value) {
        return {Literal{std::move(value)}};
    }
    [[nodiscard]] static InputSpec state() { return {State{}}; }
    [[nodiscard]] static InputSpec path(std::string path) { return {Path{std::move(path)}}; }

    /// A copy of the literal, of the whole state, or of what the dotted path reaches: an object
    /// segment selects the member of that exact name; an array segment is an index (an optional
    /// single "+", then at least one digit, no overflow) below the array's length; anything
    /// else (a miss, "-1", an empty segment, a step into a scalar) gives null.
    [[nodiscard]] qorva_json::Value resolve(const qorva_json::Value& state) const;

    friend bool operator==(const InputSpec&, const InputSpec&) = default;
};

/// When an edge is followed.
struct EdgeCondition {
    struct When {
        Predicate predicate;
        friend bool operator==(const When&, const When&) = default;
    };
    struct Match {
        qorva_json::Value value;
        std::string key;
        friend bool operator==(const Match&, const Match&) = default;
    };
    struct Always {
        friend bool operator==(const Always&, const Always&) = default;
    };

    std::variant<When, Match, Always> test;

    [[nodiscard]] static EdgeCondition when(Predicate predicate) {
        return {When{std::move(predicate)}};
    }
    [[nodiscard]] static EdgeCondition match(std::string key, qorva_json::Value value) {
        return {Match{std::move(value), std::move(key)}};
    }
    [[nodiscard]] static EdgeCondition always() { return {Always{}}; }

    [[nodiscard]] bool is_always() const { return std::holds_alternative<Always>(test); }
    /// When: its predicate on the state; Match: the state is an object whose member `key` equals
    /// `value`; Always: true.
    [[nodiscard]] bool evaluate(const qorva_json::Value& state) const;

    friend bool operator==(const EdgeCondition&, const EdgeCondition&) = default;
};

/// How a node output's member is merged into the state member of the same key.
enum class Reducer : std::uint8_t {
    Overwrite = 0, ///< the state member becomes a copy of the value (also for keys without one)
    Sum = 1,       ///< both taken as doubles (0 when not numbers); null when not finite
    Append = 2,    ///< the value appended to the array there (anything else becomes [value])
};

/// How a join folds the outputs gathered for it into the state.
enum class JoinMode : std::uint8_t {
    Concat = 0, ///< state "output" := the "output" members of the object inputs, in order
    Merge = 1,  ///< nothing (the outputs were merged one by one)
    First = 2,  ///< the first non-null input's members without a reducer, copied in
    Last = 3,   ///< the same with the last input
};

using ReducerMap = std::map<std::string, Reducer, std::less<>>;

struct LoopStep {
    std::string agent;
    InputSpec input;
    friend bool operator==(const LoopStep&, const LoopStep&) = default;
};

/// What a node is.
struct NodeKind {
    /// One node-executor call with the resolved input; its result is the node's output.
    struct Agent {
        std::string agent;
        InputSpec input;
        friend bool operator==(const Agent&, const Agent&) = default;
    };
    /// Output {"predicate_result": the predicate on the state}.
    struct Condition {
        Predicate predicate;
        friend bool operator==(const Condition&, const Condition&) = default;
    };
    /// Runs once every predecessor has completed; output null.
    struct Join {
        JoinMode mode = JoinMode::Concat;
        friend bool operator==(const Join&, const Join&) = default;
    };
    /// No work (the roots of fan-out and consensus); output null.
    struct Root {
        friend bool operator==(const Root&, const Root&) = default;
    };
    /// The body again and again until `until` holds or `max_iterations` passes are done.
    struct Loop {
        std::vector<LoopStep> body;
        Predicate until;
        std::uint64_t max_iterations = 0;
        friend bool operator==(const Loop&, const Loop&) = default;
    };
    /// No work; output null.
    struct Noop {
        friend bool operator==(const Noop&, const Noop&) = default;
    };

    std::variant<Agent, Condition, Join, Root, Loop, Noop> value;

    friend bool operator==(const NodeKind&, const NodeKind&) = default;
};

struct GraphNode {
    std::string id;
    NodeKind kind;
    friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

struct GraphEdge {
    EdgeCondition condition;
    std::string from;
    std::string to;
    friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

/// The plan of one orchestrated run; the executor takes it by value.
struct OrchestrationGraph {
    std::vector<GraphNode> nodes; ///< in insertion order; a later node of the same id wins
    std::vector<GraphEdge> edges; ///< in insertion order, the order the executor examines them
    std::string entry;            ///< the id of the node that runs first
    ReducerMap reducers;          ///< keys without one are merged by Overwrite

    OrchestrationGraph() = default;
    /// An empty graph whose entry is `entry`.
    explicit OrchestrationGraph(std::string entry) : entry(std::move(entry)) {}

    /// Appends an Agent node whose agent name is a copy of `id`.
    void add_node(std::string id, InputSpec input);
    /// Appends a node of any kind.
    void add_node(std::string id, NodeKind kind);
    /// Appends an edge.
    void add_edge(std::string from, std::string to, EdgeCondition condition);

    friend bool operator==(const OrchestrationGraph&, const OrchestrationGraph&) = default;
};

/// Merges an object `output` into `state` member by member, in key order, by each key's reducer
/// (a state that is not an object becomes {} first). Outputs that are not objects change
/// nothing.
void merge_node_output(qorva_json::Value& state, const qorva_json::Value& output,
                       const ReducerMap& reducers);

/// What flows into the join node `node`: for each edge whose `to` is `node` (byte for byte), in
/// edge order, a copy of the member of `outputs` named by its `from`. An edge whose node has no
/// output yet gives nothing, and so does every edge when `outputs` is no object; two edges from
/// one node give its output twice.
[[nodiscard]] std::vector<qorva_json::Value> join_inputs(const std::vector<GraphEdge>& edges,
                                                         std::string_view node,
                                                         const qorva_json::Value& outputs);

/// Folds the outputs gathered for a join (in gathering order) into `state` by `mode`.
void merge_join_inputs(qorva_json::Value& state, JoinMode mode,
                       const std::vector<qorva_json::Value>& inputs, const ReducerMap& reducers);

/// A copy of the "output" member of every input that is an object having one, in order.
[[nodiscard]] std::vector<qorva_json::Value>
joined_outputs(const std::vector<qorva_json::Value>& inputs);

} // namespace qorva_agent::orchestration
