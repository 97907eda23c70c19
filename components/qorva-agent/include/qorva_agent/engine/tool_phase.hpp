#pragma once
// How the tool calls of an answer leave the turn loop and how their results come back.
//
// For each answer with tool calls the turn loop puts the calls and the engine's hook set into
// `ToolPhaseCalls`, asks its `ToolPhaseRunnerFactory` for a runner built from a
// `ToolPhaseContext`, and lets its `Orchestration` run the phase's graph, whose tool node is that
// runner. The runner (the tool execution of the orchestration component: approvals, hooks,
// fan-out, time limits) runs the calls and returns their `ToolPhaseResults`, or
// `ToolPhaseStopped` when the user quit at an approval prompt; the graph's outcome hands that
// back to the turn loop. A runner runs its phase once: a graph whose agent nodes reach it again
// gets the first outcome back.
//
//     class Recording final : public ToolPhaseRunner {
//         std::expected<ToolPhaseOutcome, std::string>
//         run_node_tools(const ToolPhaseCalls& phase) override {
//             ToolPhaseResults results;
//             for (const auto& call : phase.calls)
//                 results.results.push_back({{call.id, "ok", false}, std::chrono::seconds(1)});
//             return results;
//         }
//     };

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <qorva_agent/engine/hooks.hpp>
#include <qorva_config/sections/compact.hpp>
#include <qorva_config/sections/default.hpp>
#include <qorva_protocol/approval.hpp>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_protocol/writer.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_types/effort.hpp>
#include <qorva_types/message.hpp>
#include <string>
#include <variant>
#include <vector>

namespace qorva_agent::engine {

class ExternalEditSource;
struct ApprovalSettings;

/// A plan-mode change asked for by a call.
struct PlanTransition {
    enum class Kind { None, Enter, Exit };
    Kind kind = Kind::None;
    /// The plan handed over when leaving plan mode (Exit only).
    std::optional<std::string> plan_text;

    friend bool operator==(const PlanTransition&, const PlanTransition&) = default;
};

/// What one successful call asks of the engine for the rest of the session.
struct SessionDirective {
    std::vector<std::string> allowed_tools; ///< granted: run without asking from now on
    std::optional<std::string> model;       ///< switch to it (unless the user pinned a model)
    PlanTransition plan;
    std::optional<qorva_types::EffortLevel> effort;
    std::optional<qorva_config::ApprovalMode> approval_mode; ///< absent: no change

    friend bool operator==(const SessionDirective&, const SessionDirective&) = default;
};

/// One call's result and how long the call itself ran.
struct ToolCallResult {
    qorva_types::ToolResultBlock block;
    std::chrono::milliseconds duration{0};

    friend bool operator==(const ToolCallResult&, const ToolCallResult&) = default;
};

/// What a tool phase produced.
struct ToolPhaseResults {
    /// One per call that produced a result, in the executor's order.
    std::vector<ToolCallResult> results;
    /// One entry per call, in call order; absent for calls that ask for nothing (or failed).
    std::vector<std::optional<SessionDirective>> directives;
    /// The hook effects collected by the calls' pre_tool_use and post_tool_use points.
    std::vector<HookEffects> hook_effects;

    friend bool operator==(const ToolPhaseResults&, const ToolPhaseResults&) = default;
};

/// The executor ended the run (the user chose to quit at an approval prompt).
struct ToolPhaseStopped {
    friend bool operator==(const ToolPhaseStopped&, const ToolPhaseStopped&) = default;
};

/// What a tool phase gave back: the results of its calls, or the stop the user chose.
using ToolPhaseOutcome = std::variant<ToolPhaseStopped, ToolPhaseResults>;

/// The calls of one tool phase, as the turn loop hands them to the executor.
struct ToolPhaseCalls {
    /// Copies of the answer's tool_use blocks, in the answer's order.
    std::vector<qorva_types::ToolUseBlock> calls;
    /// The engine's hook set, shared (never moved out of the engine); what the calls declare for
    /// later calls (a skill's hooks) is written back into it.
    std::shared_ptr<HookSet> hooks;
};

/// Present when the engine takes approvals from a host.
struct ApprovalHandoff {
    std::string message_id; ///< sent as "msg_id" with each tool request
    std::shared_ptr<qorva_protocol::ApprovalRegistry> registry;
    std::shared_ptr<qorva_protocol::EventWriter> writer;
    /// Read from the shared approval settings.
    qorva_config::ApprovalMode approval_mode = qorva_config::ApprovalMode::Default;
};

/// Everything an executor is built with for one tool phase.
/// The calls of a run that were refused because nobody could be asked about them (an executor
/// whose questions reach no one), by tool name, in the order refused. Shared across threads.
class UnaskedCalls {
public:
    void add(std::string tool_name);
    [[nodiscard]] std::vector<std::string> names() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_names;
};

struct ToolPhaseContext {
    std::vector<std::string> granted_tools; ///< a copy: tools that run without asking
    std::optional<ApprovalHandoff> approval;
    std::shared_ptr<qorva_tools::ToolRegistry> registry;
    std::shared_ptr<ApprovalSettings> approval_settings;
    /// A child of the run's token: cancelled when the run is stopped. Calls that have not
    /// started by then answer "Turn cancelled before this tool ran.".
    qorva_runtime::CancelToken cancel;
    std::shared_ptr<ExternalEditSource> external_edits;
    /// Called before each file write of the phase's tools, after the edit source's own hook.
    std::shared_ptr<qorva_tools::BeforeWriteHook> before_write;
    qorva_config::CompactionMode compaction_mode = qorva_config::CompactionMode::Safe;
    bool toon = false;
    std::shared_ptr<const qorva_protocol::OutputSink> sink;
    std::string message_id;
    /// The session the run belongs to; absent without one.
    std::optional<std::string> session_id;
    /// A sub-agent's phase: who its questions name.
    std::optional<qorva_protocol::SubAgentAsker> sub_agent;
    /// Where an executor whose questions reach no one notes the calls it refused; null: nowhere.
    std::shared_ptr<UnaskedCalls> unasked{};
};

/// Runs the calls of one phase and returns their outcome. Returns an error text to fail the
/// node; "cancelled" marks the node as cancelled.
class ToolPhaseRunner {
public:
    virtual ~ToolPhaseRunner() = default;
    [[nodiscard]] virtual std::expected<ToolPhaseOutcome, std::string>
    run_node_tools(const ToolPhaseCalls& phase) = 0;
};

/// Builds the executor of one tool phase.
class ToolPhaseRunnerFactory {
public:
    virtual ~ToolPhaseRunnerFactory() = default;
    [[nodiscard]] virtual std::shared_ptr<ToolPhaseRunner> make(ToolPhaseContext context) const = 0;
};

/// The result text of a call that never ran because its turn was cancelled or cut short.
inline constexpr std::string_view cancelled_tool_result_text =
    "Turn cancelled before this tool ran.";

/// The executor an engine uses while no factory is installed: every call is answered with the
/// error "No tool executor is installed; tool '{name}' did not run." so that the model learns
/// the call failed and the conversation stays well formed.
class UnavailableToolPhaseRunner final : public ToolPhaseRunner {
public:
    [[nodiscard]] std::expected<ToolPhaseOutcome, std::string>
    run_node_tools(const ToolPhaseCalls& phase) override;
};

} // namespace qorva_agent::engine
