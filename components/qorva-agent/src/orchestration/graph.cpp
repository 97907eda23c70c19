/*
 * Evaluates the data side of an orchestration graph: conditions are tested against a JSON state,
 * inputs are picked out of it, and node outputs are folded back in. Inputs come from
 * InputSpec::resolve, outputs go through merge_node_output under per-key reducers, and joins add a
 * second step, join_inputs followed by merge_join_inputs, which relies on the reducer step having
 * run first. Lookups that miss yield null, false or nothing instead of an error.
 */
#include <qorva_agent/orchestration/graph.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qorva_agent::orchestration {
namespace {

enum class NumberKind { Unsigned, Negative, Float };

NumberKind number_kind(const qorva_json::Value& value) {
    if (value.is_number_float()) return NumberKind::Float;
    if (value.is_number_unsigned()) return NumberKind::Unsigned;
    // A signed value can still hold a non-negative number: 5 built from an int is signed, while 5
    // parsed from text is unsigned. Both must come out as Unsigned, or json_equal would call them
    // different.
    return value.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::Unsigned;
}

/// JSON equality with numbers compared by kind and value: 1 and 1.0 differ. (nlohmann's own
/// operator== compares numbers across kinds.)
bool json_equal(const qorva_json::Value& a, const qorva_json::Value& b) {
    if (a.is_number() && b.is_number()) {
        const NumberKind kind = number_kind(a);
        if (kind != number_kind(b)) return false;
        switch (kind) {
        case NumberKind::Float:
            return a.get<double>() == b.get<double>();
        case NumberKind::Unsigned:
            return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        case NumberKind::Negative:
            return a.get<std::int64_t>() == b.get<std::int64_t>();
        }
        return false;
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!json_equal(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Both objects are walked in lockstep, so the comparison depends on them iterating their
        // keys in the same order. The size check above keeps `right` from running past its end.
        auto left = a.begin();
        auto right = b.begin();
        for (; left != a.end(); ++left, ++right) {
            if (left.key() != right.key() || !json_equal(left.value(), right.value())) return false;
        }
        return true;
    }
    return a == b;
}

/// The member `key` of an object `value`; null when `value` is no object or has no such member.
const qorva_json::Value* member(const qorva_json::Value& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

/// A number as a double; 0 for anything else.
double as_double_or_zero(const qorva_json::Value* value) {
    return value != nullptr && value->is_number() ? value->get<double>() : 0.0;
}

/// An array index segment: an optional single "+", then only digits, at least one, no overflow.
std::optional<std::uint64_t> parse_index(std::string_view segment) {
    if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
    if (segment.empty()) return std::nullopt;
    std::uint64_t index = 0;
    for (const char c : segment) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With index
        // 1844674407370955161, digit 5 passes and gives exactly UINT64_MAX, while digit 6 lowers
        // the limit to 1844674407370955160 and is refused.
        if (index > (UINT64_MAX - digit) / 10) return std::nullopt;
        index = index * 10 + digit;
    }
    return index;
}

// Walks a dotted path one segment at a time, reading each segment as an index or a key depending
// on the value reached so far. On {"items":[{"name":"a"},{"name":"b"}]}, "items.1.name" gives "b".
// A miss returns JSON null, so callers cannot tell it from a stored null. An empty path is one
// empty segment: it looks up the key "" and does not return the whole state.
qorva_json::Value resolve_path(const qorva_json::Value& state, std::string_view path) {
    const qorva_json::Value* current = &state;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = path.find('.', start);
        const std::string_view segment = path.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (current->is_array()) {
            const auto index = parse_index(segment);
            if (!index || *index >= current->size()) return nullptr;
            current = &(*current)[static_cast<std::size_t>(*index)];
        } else if (current->is_object()) {
            const auto found = current->find(segment);
            if (found == current->end()) return nullptr;
            current = &*found;
        } else {
            return nullptr;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return *current;
}

/// Copies the members of `input` whose key has no reducer into the object `state`.
void copy_unreduced(qorva_json::Value& state, const qorva_json::Value& input,
                    const ReducerMap& reducers) {
    if (!input.is_object() || !state.is_object()) return;
    for (const auto& [key, value] : input.items()) {
        // Keys with a reducer were already folded in by merge_node_output; copying them again
        // would replace an accumulated list or sum with one node's raw value. This holds for any
        // entry in the map, even an explicit Overwrite.
        if (reducers.find(key) != reducers.end()) continue;
        state[key] = value;
    }
}

} // namespace

bool Predicate::matches(const qorva_json::Value& value) const {
    return std::visit(
        [&](const auto& test) {
            using T = std::decay_t<decltype(test)>;
            if constexpr (std::is_same_v<T, Always>) {
                return true;
            } else if constexpr (std::is_same_v<T, Never>) {
                return false;
            } else {
                const qorva_json::Value* found = member(value, test.key);
                // A missing key fails every keyed test, including Equals against null; that one
                // matches only when the key is present and holds null.
                if (found == nullptr) return false;
                if constexpr (std::is_same_v<T, Exists>) {
                    return !found->is_null();
                } else if constexpr (std::is_same_v<T, Equals>) {
                    return json_equal(*found, test.value);
                } else {
                    // The comparison is strict and done in double, so 3 does not pass a threshold
                    // of 3, and integers beyond 2^53 may be rounded first.
                    return found->is_number() && found->template get<double>() > test.value;
                }
            }
        },
        test);
}

qorva_json::Value InputSpec::resolve(const qorva_json::Value& state) const {
    return std::visit(
        [&](const auto& spec) -> qorva_json::Value {
            using T = std::decay_t<decltype(spec)>;
            if constexpr (std::is_same_v<T, Literal>) {
                return spec.value;
            } else if constexpr (std::is_same_v<T, State>) {
                return state;
            } else {
                // Returned by value like the other cases, so the input stays unchanged when the
                // state is merged into later.
                return resolve_path(state, spec.path);
            }
        },
        source);
}

bool EdgeCondition::evaluate(const qorva_json::Value& state) const {
    return std::visit(
        [&](const auto& condition) {
            using T = std::decay_t<decltype(condition)>;
            if constexpr (std::is_same_v<T, Always>) {
                return true;
            } else if constexpr (std::is_same_v<T, When>) {
                return condition.predicate.matches(state);
            } else {
                const qorva_json::Value* found = member(state, condition.key);
                return found != nullptr && json_equal(*found, condition.value);
            }
        },
        test);
}

void OrchestrationGraph::add_node(std::string id, InputSpec input) {
    // The id doubles as the agent name here, and has to be copied before it is moved into the node
    // below.
    std::string agent = id;
    nodes.push_back(
        GraphNode{std::move(id), NodeKind{NodeKind::Agent{std::move(agent), std::move(input)}}});
}

void OrchestrationGraph::add_node(std::string id, NodeKind kind) {
    nodes.push_back(GraphNode{std::move(id), std::move(kind)});
}

void OrchestrationGraph::add_edge(std::string from, std::string to, EdgeCondition condition) {
    edges.push_back(GraphEdge{std::move(condition), std::move(from), std::move(to)});
}

// Folds one node's output into the state key by key, with Overwrite for keys that have no reducer.
// An output that is not an object changes nothing, while a state that is not an object is
// discarded for an empty one as soon as an object output arrives.
void merge_node_output(qorva_json::Value& state, const qorva_json::Value& output,
                       const ReducerMap& reducers) {
    if (!output.is_object()) return;
    if (!state.is_object()) state = qorva_json::Value::object();
    for (const auto& [key, value] : output.items()) {
        const auto reducer = reducers.find(key);
        const Reducer rule = reducer == reducers.end() ? Reducer::Overwrite : reducer->second;
        switch (rule) {
        case Reducer::Overwrite:
            state[key] = value;
            break;
        case Reducer::Append: {
            auto& slot = state[key];
            // An existing value that is not an array is dropped, not wrapped as the first element.
            // The new value is pushed as a single element, so appending [1,2] to [0] gives
            // [0,[1,2]].
            if (!slot.is_array()) slot = qorva_json::Value::array();
            slot.push_back(value);
            break;
        }
        case Reducer::Sum: {
            const auto existing = state.find(key);
            const double a = as_double_or_zero(existing == state.end() ? nullptr : &*existing);
            // Sums are kept as doubles and non-numbers count as 0. Adding 3 to 2 therefore stores
            // 5.0, which json_equal does not match with an integer 5.
            const double sum = a + as_double_or_zero(&value);
            // JSON has no infinity or NaN, so such a sum is stored as null, and the next addition
            // starts again from 0.
            state[key] = std::isfinite(sum) ? qorva_json::Value(sum) : qorva_json::Value(nullptr);
            break;
        }
        }
    }
}

std::vector<qorva_json::Value> join_inputs(const std::vector<GraphEdge>& edges, std::string_view node,
                                           const qorva_json::Value& outputs) {
    std::vector<qorva_json::Value> inputs;
    if (!outputs.is_object()) return inputs;
    for (const auto& edge : edges) {
        if (edge.to != node) continue;
        const auto found = outputs.find(edge.from);
        // Predecessors without an entry in `outputs` are skipped, so the result can be shorter
        // than the number of incoming edges. Two edges from the same node contribute its output
        // twice.
        if (found != outputs.end()) inputs.push_back(*found);
    }
    return inputs;
}

// Applies a join's mode to the outputs gathered by join_inputs. It runs after merge_node_output
// has merged those same outputs, so it only adjusts what the reducers left behind.
void merge_join_inputs(qorva_json::Value& state, JoinMode mode,
                       const std::vector<qorva_json::Value>& inputs, const ReducerMap& reducers) {
    switch (mode) {
    case JoinMode::Concat: {
        // Replaces state["output"] with the list whatever reducer that key has, even when no input
        // carried an "output" member and the list is empty.
        qorva_json::Value list = qorva_json::Value::array();
        for (auto& output : joined_outputs(inputs))
            list.push_back(std::move(output));
        if (state.is_object()) {
            state["output"] = std::move(list);
        } else {
            state = qorva_json::Value::object();
            state["output"] = std::move(list);
        }
        return;
    }
    case JoinMode::Merge:
        // Nothing is left to do, because the reducers have already combined the outputs.
        return;
    case JoinMode::First:
        for (const auto& input : inputs) {
            // Only null is passed over. A string or number ends the search as the first input, and
            // copy_unreduced then copies nothing from it.
            if (input.is_null()) continue;
            copy_unreduced(state, input, reducers);
            return;
        }
        return;
    case JoinMode::Last:
        // Takes the final input even if it is null, in which case the state stays as it was;
        // unlike First, it does not look for another.
        if (!inputs.empty()) copy_unreduced(state, inputs.back(), reducers);
        return;
    }
}

std::vector<qorva_json::Value> joined_outputs(const std::vector<qorva_json::Value>& inputs) {
    std::vector<qorva_json::Value> outputs;
    for (const auto& input : inputs) {
        // A member holding null is still collected; only inputs that lack the member or are not
        // objects are left out.
        if (const qorva_json::Value* output = member(input, "output")) outputs.push_back(*output);
    }
    return outputs;
}

} // namespace qorva_agent::orchestration
