/*
 * Runs an orchestration graph in waves until no node is left to start, and returns the final
 * state. Each wave starts its agent calls on the blocking pool, waits for them, merges their
 * outputs into the shared JSON state, and then follows the edges of finished nodes to build the
 * next frontier. Only the thread inside run() touches that state; workers receive resolved copies,
 * so no lock is needed. Cancellation is checked before each wave and loop pass and during each
 * wait, and the first error ends the run without a state.
 */
#include <qorva_agent/orchestration/graph_executor.hpp>
#include <qorva_agent/approvals/egress_doorbell.hpp>

#include <chrono>
#include <fmt/format.h>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace qorva_agent::orchestration {
namespace {

using NodeResult = std::expected<qorva_json::Value, std::string>;
using NodeHandle = qorva_runtime::JoinHandle<NodeResult>;

// Executors return errors as plain text, so wave() compares against this exact string to report a
// cancellation instead of an agent failure.
constexpr std::string_view cancelled_text = "cancelled";
// A limit of 876,000 hours, long enough for race() to read a false result from wait_for as
// cancellation and not as a timeout.
constexpr auto forever = std::chrono::hours(24 * 365 * 100);

/// Starts one node-executor call on the blocking pool.
NodeHandle start_call(qorva_runtime::Runtime& runtime,
                      const std::shared_ptr<NodeExecutor>& executor, std::string agent,
                      qorva_json::Value input) {
    return runtime.spawn_blocking(
        [executor, agent = std::move(agent), input = std::move(input),
         session = approvals::EgressSessionScope::current()]() mutable -> NodeResult {
            const approvals::EgressSessionScope scope(session);
            return executor->execute(agent, std::move(input));
        });
}

/// What a raced call ended with.
struct RaceOutcome {
    // `value` is meaningful only for Value, and `text` only for Error and TaskFailed. TaskFailed
    // means the task itself broke down, while Error is a failure the executor returned.
    enum class Kind { Value, Error, Cancelled, TaskFailed };
    Kind kind = Kind::Value;
    qorva_json::Value value;
    std::string text; ///< the error text, or the task failure's display text
};

/// Waits for the call or the token, whichever comes first; a call that has finished when the
/// token fires still counts.
RaceOutcome race(NodeHandle& handle, const qorva_runtime::CancelToken& cancel) {
    if (!handle.wait_for(forever, cancel)) return {RaceOutcome::Kind::Cancelled, nullptr, {}};
    auto joined = handle.join();
    if (!joined) return {RaceOutcome::Kind::TaskFailed, nullptr, joined.error().display()};
    if (!*joined) return {RaceOutcome::Kind::Error, nullptr, std::move(joined->error())};
    return {RaceOutcome::Kind::Value, std::move(**joined), {}};
}

// Holds the state of a single execution. It is good for one run() only, since that moves the state
// out at the end, and the runtime is held by reference and must outlive it.
class Run {
public:
    Run(OrchestrationGraph graph, qorva_json::Value input, const qorva_runtime::CancelToken& cancel,
        std::shared_ptr<NodeExecutor> executor, qorva_runtime::Runtime& runtime)
        : m_edges(std::move(graph.edges)), m_reducers(std::move(graph.reducers)),
          m_entry(std::move(graph.entry)), m_state(std::move(input)), m_cancel(cancel),
          m_executor(std::move(executor)), m_runtime(runtime) {
        for (auto& node : graph.nodes) {
            // The id is copied because the node that owns it is moved in the same call. When two
            // nodes share an id, the later one replaces the earlier.
            std::string id = node.id;
            m_nodes.insert_or_assign(std::move(id), std::move(node));
        }
    }

    std::expected<qorva_json::Value, GraphError> run() {
        if (m_nodes.find(m_entry) == m_nodes.end())
            return std::unexpected(GraphError::entry_not_found(m_entry));
        m_frontier.insert(m_entry);
        while (!m_frontier.empty()) {
            if (auto failed = wave(); failed) return std::unexpected(std::move(*failed));
        }
        return std::move(m_state);
    }

private:
    struct Spawned {
        std::string id;
        std::string agent;
        NodeHandle handle;
    };

    [[nodiscard]] bool is_join(const std::string& id) const {
        const auto found = m_nodes.find(id);
        return found != m_nodes.end() &&
               std::holds_alternative<NodeKind::Join>(found->second.kind.value);
    }

    /// A join may run once every predecessor other than itself has completed in an earlier wave.
    [[nodiscard]] bool join_ready(const std::string& id) const {
        for (const auto& edge : m_edges) {
            if (edge.to != id || edge.from == id) continue;
            if (!m_completed.contains(edge.from) || m_frontier.contains(edge.from)) return false;
        }
        return true;
    }

    // Runs the current frontier once and replaces it with the next. The order matters: outputs are
    // merged first, then joins, then completion is recorded, and only then are edge conditions
    // evaluated, so they see everything this wave produced. Returns an error, or nothing on
    // success.
    std::optional<GraphError> wave() {
        if (m_cancel.is_cancelled()) return GraphError::cancelled();

        std::vector<GraphNode> runnable;
        for (const auto& id : m_frontier) {
            const auto found = m_nodes.find(id);
            if (found == m_nodes.end()) return GraphError::edge_target_not_found(id);
            const bool join = std::holds_alternative<NodeKind::Join>(found->second.kind.value);
            // A join reached too early is held back. With edges s→a, s→j and a→j, the wave after s
            // holds a and j; j waits because a has not completed, and runs one wave later.
            if (!join || m_edges.empty() || join_ready(id)) {
                runnable.push_back(found->second);
            } else {
                m_waiting_joins.insert(id);
            }
        }

        // Filled by conditions, loops and joins first and by agents afterwards, each group in id
        // order because the frontier is a sorted set. This is also the merge order, so when two
        // nodes write the same overwritten key, the later entry wins.
        std::vector<std::pair<std::string, qorva_json::Value>> results;
        std::vector<Spawned> spawned;
        for (auto& node : runnable) {
            std::optional<GraphError> failed;
            std::visit(
                [&](auto& kind) {
                    using T = std::decay_t<decltype(kind)>;
                    if constexpr (std::is_same_v<T, NodeKind::Agent>) {
                        // Resolved before this wave's agent outputs are merged, so agents in one
                        // wave do not see each other's results.
                        auto input = kind.input.resolve(m_state);
                        spawned.push_back(
                            {node.id, kind.agent,
                             start_call(m_runtime, m_executor, kind.agent, std::move(input))});
                    } else if constexpr (std::is_same_v<T, NodeKind::Condition>) {
                        qorva_json::Value output = qorva_json::Value::object();
                        // Merged into the state like any output, which lets outgoing edges test
                        // "predicate_result" in this same wave.
                        output["predicate_result"] = kind.predicate.matches(m_state);
                        results.emplace_back(node.id, std::move(output));
                    } else if constexpr (std::is_same_v<T, NodeKind::Loop>) {
                        // Runs to its end on this thread and merges into the state directly. Nodes
                        // later in id order resolve their inputs after that: with loop "a" and
                        // agent "b" in one wave, b sees what a changed. The null result below only
                        // marks the loop as finished.
                        failed = run_loop(kind);
                        if (!failed) results.emplace_back(node.id, nullptr);
                    } else {
                        results.emplace_back(node.id, nullptr);
                    }
                },
                node.kind.value);
            if (failed) return failed;
        }

        // Every task is waited for before any outcome is looked at; the first failure in start
        // order decides.
        std::vector<RaceOutcome> outcomes;
        outcomes.reserve(spawned.size());
        for (auto& task : spawned)
            outcomes.push_back(race(task.handle, m_cancel));
        for (std::size_t i = 0; i < spawned.size(); ++i) {
            auto& outcome = outcomes[i];
            switch (outcome.kind) {
            case RaceOutcome::Kind::TaskFailed:
                return GraphError::agent_failed(std::string(failed_task_agent), outcome.text);
            case RaceOutcome::Kind::Cancelled:
                return GraphError::cancelled();
            case RaceOutcome::Kind::Error:
                if (outcome.text == cancelled_text) return GraphError::cancelled();
                return GraphError::agent_failed(spawned[i].agent, outcome.text);
            case RaceOutcome::Kind::Value:
                results.emplace_back(spawned[i].id, std::move(outcome.value));
                break;
            }
        }

        std::set<std::string> finished;
        std::set<std::string> joins_fed;
        qorva_json::Value outputs = qorva_json::Value::object();
        for (const auto& [id, output] : results) {
            finished.insert(id);
            for (const auto& edge : m_edges) {
                // Edge conditions play no part here: a join is fed by each finished predecessor,
                // whether or not the edge is followed afterwards.
                if (edge.from == id && is_join(edge.to)) joins_fed.insert(edge.to);
            }
            outputs[id] = output;
            merge_node_output(m_state, output, m_reducers);
        }
        // Each join gathers this wave's outputs along its incoming edges, in edge order.
        for (const auto& id : joins_fed) {
            // A join's mode is applied in the wave in which its predecessors finish, not when the
            // join node runs; by then it only records a null result.
            const auto& join = std::get<NodeKind::Join>(m_nodes.at(id).kind.value);
            merge_join_inputs(m_state, join.mode, join_inputs(m_edges, id, outputs), m_reducers);
        }
        m_completed.insert(finished.begin(), finished.end());

        std::set<std::string> next;
        for (const auto& edge : m_edges) {
            if (!finished.contains(edge.from) && !m_waiting_joins.contains(edge.from)) continue;
            if (!edge.condition.is_always() && !edge.condition.evaluate(m_state)) continue;
            // An unknown target is reported only once its edge is followed; an edge whose
            // condition is false is never looked up.
            if (m_nodes.find(edge.to) == m_nodes.end())
                return GraphError::edge_target_not_found(edge.to);
            // Keeps a cycle from starting a finished node again. Repetition is the job of Loop
            // nodes.
            if (m_completed.contains(edge.to)) continue;
            next.insert(edge.to);
        }
        for (const auto& id : m_waiting_joins) {
            bool all_completed = true;
            for (const auto& edge : m_edges) {
                if (edge.to == id && !m_completed.contains(edge.from)) {
                    all_completed = false;
                    break;
                }
            }
            // A held-back join moves on once its predecessors are done, even if the condition on
            // the last edge to it was false. Otherwise the clear below forgets it, and it returns
            // only when a followed edge leads to it again.
            if (all_completed) {
                next.insert(id);
                m_completed.erase(id);
            }
        }
        m_waiting_joins.clear();
        m_frontier = std::move(next);
        return std::nullopt;
    }

    // Runs the body steps one after another, merging each output at once so that the next step
    // resolves its input against it. Reaching max_iterations counts as success, just like meeting
    // `until`.
    std::optional<GraphError> run_loop(const NodeKind::Loop& loop) {
        if (loop.max_iterations == 0) return std::nullopt;
        std::uint64_t passes = 0;
        while (true) {
            if (m_cancel.is_cancelled()) return GraphError::cancelled();
            for (const auto& step : loop.body) {
                auto handle =
                    start_call(m_runtime, m_executor, step.agent, step.input.resolve(m_state));
                auto outcome = race(handle, m_cancel);
                switch (outcome.kind) {
                case RaceOutcome::Kind::Cancelled:
                    return GraphError::cancelled();
                case RaceOutcome::Kind::TaskFailed:
                    return GraphError::agent_failed(std::string(failed_task_agent), outcome.text);
                case RaceOutcome::Kind::Error:
                    return GraphError::agent_failed(step.agent, outcome.text);
                case RaceOutcome::Kind::Value:
                    merge_node_output(m_state, outcome.value, m_reducers);
                    break;
                }
            }
            ++passes;
            // Tested after a full pass, so the body runs once even if `until` already holds at the
            // start. With a limit of 3 and a predicate that stays false, passes goes 1, 2, 3 and
            // the loop ends.
            if (loop.until.matches(m_state) || passes >= loop.max_iterations) return std::nullopt;
        }
    }

    std::map<std::string, GraphNode, std::less<>> m_nodes;
    std::vector<GraphEdge> m_edges;
    ReducerMap m_reducers;
    std::string m_entry;
    qorva_json::Value m_state;
    qorva_runtime::CancelToken m_cancel;
    std::shared_ptr<NodeExecutor> m_executor;
    qorva_runtime::Runtime& m_runtime;
    // Ids to run in the current wave. It stays unchanged until the wave ends, because join_ready()
    // also uses it to tell predecessors that are still running.
    std::set<std::string> m_frontier;
    std::set<std::string> m_completed;
    // Filled and cleared within a single wave; it carries nothing over to the next.
    std::set<std::string> m_waiting_joins;
};

} // namespace

// The subject is a node id for the two lookup errors and an agent name for AgentFailed, the only
// kind that also prints the error text.
std::string GraphError::display() const {
    switch (m_kind) {
    case Kind::Cancelled:
        return "execution cancelled";
    case Kind::EntryNotFound:
        return fmt::format("unknown entry node `{}`", m_subject);
    case Kind::EdgeTargetNotFound:
        return fmt::format("edge to unknown node `{}`", m_subject);
    case Kind::AgentFailed:
        return fmt::format("agent `{}` failed: {}", m_subject, m_error);
    }
    return {};
}

// Blocks the calling thread until the graph finishes, fails or is cancelled. The input becomes the
// initial state, so a graph whose nodes return no objects gives it back unchanged.
std::expected<qorva_json::Value, GraphError> execute_graph(OrchestrationGraph graph,
                                                           qorva_json::Value input,
                                                           const qorva_runtime::CancelToken& cancel,
                                                           std::shared_ptr<NodeExecutor> executor,
                                                           qorva_runtime::Runtime& runtime) {
    return Run(std::move(graph), std::move(input), cancel, std::move(executor), runtime).run();
}

} // namespace qorva_agent::orchestration
