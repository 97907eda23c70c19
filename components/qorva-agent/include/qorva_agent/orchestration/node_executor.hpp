#pragma once
// The node executor: where the tool calls of one model answer are carried out. The turn loop
// builds one per answer, hands it to `execute_graph` as the graph's NodeExecutor, and reads the
// outcome back after the run; the first agent node that runs makes the one run of the calls.
//
//     ToolNodeConfig config{.calls = settings, .cancel = turn_cancel, .terminal_approver = gate};
//     auto executor = std::make_shared<ToolNodeExecutor>(config, answer_blocks, hooks);
//     auto state = execute_graph(route.graph, nullptr, turn_cancel.child(), executor, runtime);
//     auto outcome = executor->take_outcome();     // NodeResults, or NodeQuit
//
// Three paths, checked in this order:
//   - a grant policy: every call is checked against the grant store first ("Denied by policy:
//     …"); the granted calls run through the fan-out and the results are merged into call order;
//   - a host (the --json-stream mode): one call at a time, each announced with a "tool_request"
//     event and decided by the allow list, the registry's pre-approvals, or the host's answer
//     to the "approval_required" event that follows the request of every call that waits, with
//     the "tool_running", "tool_result" and "tool_cancelled" events written to the host's
//     event writer;
//   - otherwise the fan-out, which asks the terminal where needed.
// No failure of a single call fails the node; the user or host ending the turn while a call
// waits for approval ends it with NodeQuit.

#include <memory>
#include <mutex>
#include <optional>
#include <qorva_agent/orchestration/fan_out.hpp>
#include <qorva_agent/orchestration/grants.hpp>
#include <qorva_agent/orchestration/graph_executor.hpp>
#include <qorva_protocol/approval.hpp>
#include <qorva_protocol/writer.hpp>
#include <string>
#include <variant>
#include <vector>

namespace qorva_agent::orchestration {

/// The host's side of approvals.
struct HostApproval {
    std::string msg_id; ///< written into every tool event
    std::shared_ptr<qorva_protocol::ApprovalRegistry> approvals;
    std::shared_ptr<qorva_protocol::EventWriter> writer;
    /// Calls other than AskUserQuestion run without asking.
    bool auto_approve = false;
    /// A sub-agent's calls: who asks, carried in every request and approval event.
    std::optional<qorva_protocol::SubAgentAsker> sub_agent{};
};

/// The user or the host ended the turn while a call waited for approval.
struct NodeQuit {
    friend bool operator==(const NodeQuit&, const NodeQuit&) = default;
};

using NodeToolOutcome = std::variant<NodeQuit, NodeResults>;

/// What one node executor runs with.
struct ToolNodeConfig {
    /// The call settings every call shares (registry, runtime, compaction, TOON, …).
    CallSettings calls;
    /// The turn's token.
    qorva_runtime::CancelToken cancel = qorva_runtime::CancelToken::never();
    /// Present: the policy path.
    std::optional<GrantPolicy> policy;
    /// Present (and no policy): the host path.
    std::optional<HostApproval> host;
    /// Tools that run without asking on the host path.
    std::vector<std::string> allow_list;
    /// The terminal questions of the fan-out; null: calls run without a question.
    std::shared_ptr<ApprovalGate> terminal_approver;
};

struct NodeRun {
    NodeToolOutcome outcome;
    /// The hooks handed back, with what successful Skill calls declared merged in.
    std::optional<Hooks> hooks;
};

/// Runs `calls` (the answer's blocks; blocks that are not tool_use get no result) by the
/// config's path. Never fails: every problem of a call becomes that call's result.
[[nodiscard]] NodeRun run_node_tools(std::optional<Hooks> hooks, const ToolNodeConfig& config,
                                     std::vector<qorva_types::ContentBlock> calls);

/// The turn's NodeExecutor: the first `execute` runs the pending calls once and keeps the
/// outcome; later ones (from other agent nodes of the graph) return {} at once. Returns {}
/// after a run, or {"error": "ExecutionControl::Quit"} when it ended with NodeQuit; never an
/// error text. Safe to call from several threads: runs do not overlap.
class ToolNodeExecutor final : public NodeExecutor {
public:
    ToolNodeExecutor(ToolNodeConfig config, std::vector<qorva_types::ContentBlock> calls,
                     std::optional<Hooks> hooks);

    [[nodiscard]] std::expected<qorva_json::Value, std::string>
    execute(std::string_view agent, qorva_json::Value input) override;

    /// The outcome of the run, taken out (nothing before the first run).
    [[nodiscard]] std::optional<NodeToolOutcome> take_outcome();
    /// The hooks, taken out (after a run: as handed back by it).
    [[nodiscard]] std::optional<Hooks> take_hooks();

private:
    ToolNodeConfig m_config;
    std::mutex m_mutex;
    std::vector<qorva_types::ContentBlock> m_calls;
    std::optional<Hooks> m_hooks;
    std::optional<NodeToolOutcome> m_outcome;
    bool m_ran = false;
};

/// The node value of a run that ended with NodeQuit.
[[nodiscard]] qorva_json::Value quit_node_value();

} // namespace qorva_agent::orchestration
