#pragma once
// Runs an orchestration graph to its end, wave by wave, over one shared JSON state.
//
//     auto state = qorva_agent::orchestration::execute_graph(std::move(graph), nullptr, cancel,
//                                                            executor, runtime);
//     if (!state && state.error().kind() != GraphError::Kind::Cancelled)
//         report("orchestration graph failed: " + state.error().display());
//
// The nodes in the frontier form a wave. Agent nodes of a wave run at the same time, each as a
// task on the runtime's blocking pool that races its `NodeExecutor::execute` call against the
// token; conditions, joins, roots and no-ops complete at once and loops run their steps one after
// another inside the executor. After a wave the outputs are merged into the state, joins fold
// what their branches produced, and the edges leaving the finished nodes (and the joins that had
// to wait) are followed when their conditions hold; their targets form the next frontier. No node
// runs twice in one run. The executor never cancels the token and never aborts a task: a task
// that lost its race to cancellation is left to end on its own.

#include <expected>
#include <memory>
#include <qorva_agent/orchestration/graph.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/pool.hpp>
#include <string>
#include <string_view>

namespace qorva_agent::orchestration {

/// Does the work of agent nodes. Shared by every task of a run and called from several threads
/// at once.
class NodeExecutor {
public:
    virtual ~NodeExecutor() = default;
    /// Runs `agent` with `input`: the node's output, or an error text. The text "cancelled" is
    /// reported as a cancelled run (by agent nodes; a loop step gets no such treatment).
    [[nodiscard]] virtual std::expected<qorva_json::Value, std::string>
    execute(std::string_view agent, qorva_json::Value input) = 0;
};

class GraphError {
public:
    enum class Kind {
        Cancelled,          ///< the token was cancelled, or an agent node said "cancelled"
        EntryNotFound,      ///< no node has the graph's entry id (also: no nodes at all)
        EdgeTargetNotFound, ///< a frontier id or a followed edge's target names no node
        AgentFailed,        ///< an agent call failed (agent "<join>": its task threw)
    };

    [[nodiscard]] static GraphError cancelled() { return GraphError(Kind::Cancelled, {}, {}); }
    [[nodiscard]] static GraphError entry_not_found(std::string id) {
        return GraphError(Kind::EntryNotFound, std::move(id), {});
    }
    [[nodiscard]] static GraphError edge_target_not_found(std::string id) {
        return GraphError(Kind::EdgeTargetNotFound, std::move(id), {});
    }
    [[nodiscard]] static GraphError agent_failed(std::string agent, std::string error) {
        return GraphError(Kind::AgentFailed, std::move(agent), std::move(error));
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The node id (EntryNotFound, EdgeTargetNotFound) or the agent name (AgentFailed).
    [[nodiscard]] const std::string& subject() const { return m_subject; }
    /// The agent's error text (AgentFailed).
    [[nodiscard]] const std::string& error() const { return m_error; }
    /// "execution cancelled", "unknown entry node `{id}`", "edge to unknown node `{id}`",
    /// "agent `{agent}` failed: {error}".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const GraphError&, const GraphError&) = default;

private:
    GraphError(Kind kind, std::string subject, std::string error)
        : m_kind(kind), m_subject(std::move(subject)), m_error(std::move(error)) {}

    Kind m_kind;
    std::string m_subject;
    std::string m_error;
};

/// The agent name a failed node task is reported under.
inline constexpr std::string_view failed_task_agent = "<join>";

/// Runs `graph` with `input` as the first state and returns the final state, or the first
/// failure (the state of a failed run is discarded). Agent tasks run on `runtime`'s blocking
/// pool; `runtime` and `executor` must outlive every task, also those left running after a
/// failure or a cancellation.
[[nodiscard]] std::expected<qorva_json::Value, GraphError>
execute_graph(OrchestrationGraph graph, qorva_json::Value input,
              const qorva_runtime::CancelToken& cancel, std::shared_ptr<NodeExecutor> executor,
              qorva_runtime::Runtime& runtime);

} // namespace qorva_agent::orchestration
