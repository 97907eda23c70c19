#pragma once
// The tool calls of one node: read-only calls side by side, every other call alone.
//
//     auto batches = partition_tool_calls(registry, calls);   // Read, Grep | Write | Read, Read |
//     Edit auto results = fan_out_tool_calls(settings, calls, gate.get(), cancel, &hooks); if
//     (!results) stop_turn();                              // the user quit at a prompt
//
// Consecutive calls whose tool answers read-only for their input form one batch; a call of any
// other tool (also of a tool that does not exist) is a batch of its own. Batches run in message
// order and each waits for the one before it. Every call of a batch is put to the approval gate
// before any of them runs; the approved calls of a read-only batch are all in flight at once
// (up to 200; a larger batch runs in chunks of 200, since each call takes two threads of the
// runtime's blocking pool). The results come back in call order.

#include <chrono>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <qorva_agent/engine/approval.hpp>
#include <qorva_agent/orchestration/execute.hpp>
#include <qorva_agent/orchestration/tool_hooks.hpp>
#include <qorva_config/sections/hooks.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_types/message.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::orchestration {

/// The answer to one approval question.
/// `Unanswered`: the input ended before an answer came, so nobody was asked in effect.
enum class TerminalDecision { Approve, Deny, Quit, Unanswered };

/// Where the approval questions of the non-host paths go. Shared by the nodes of a session;
/// each question holds the gate's lock from the prompt to the answer, so parallel calls are
/// asked one after the other.
class ApprovalGate {
public:
    virtual ~ApprovalGate() = default;
    [[nodiscard]] virtual TerminalDecision ask(std::string_view tool_name,
                                               const engine::CallShown& summary) = 0;
    /// Asks about a call that needs a question in every approval mode (`reason`: the tool's
    /// `question_in_every_mode`): no auto-approval, allow list or earlier "always" answers it,
    /// and an "always" answer counts once. A gate that cannot ask refuses (the default).
    [[nodiscard]] virtual TerminalDecision ask_in_every_mode(std::string_view tool_name,
                                                             const engine::CallShown& summary,
                                                             std::string_view reason) {
        (void)tool_name;
        (void)summary;
        (void)reason;
        return TerminalDecision::Deny;
    }
    /// The same question, the tool shown as `shown_as` (a tool from outside the program names
    /// its server or plugin there) while answers stay keyed by `tool_name`. Default: `ask`.
    [[nodiscard]] virtual TerminalDecision ask_shown_as(std::string_view tool_name,
                                                        std::string_view shown_as,
                                                        const engine::CallShown& summary) {
        (void)shown_as;
        return ask(tool_name, summary);
    }
    /// Whether a call of a tool of `category` runs without a question (approval mode auto-edit
    /// passes file edits). No by default.
    [[nodiscard]] virtual bool passes_unasked(qorva_tools::ToolCategory category) {
        (void)category;
        return false;
    }
};

/// The terminal prompt ("\n[tool] NAME(SUMMARY)\n[a]lways allows every NAME call for the rest of
/// this run\nAllow? [y]es / [n]o / [a]lways / [q]uit > ", a long summary in two parts)
/// over a session's shared approval state, asked on `err` and answered with one line of `in`.
/// Auto-approval and tools answered "always" pass without a question.
class TerminalApprovalGate final : public ApprovalGate {
public:
    /// On standard input and standard error.
    TerminalApprovalGate(std::shared_ptr<std::mutex> mutex,
                         std::shared_ptr<engine::TerminalApproval> state);
    /// On the given streams, which must outlive the gate.
    TerminalApprovalGate(std::shared_ptr<std::mutex> mutex,
                         std::shared_ptr<engine::TerminalApproval> state, std::istream& in,
                         std::ostream& err);

    [[nodiscard]] TerminalDecision ask(std::string_view tool_name,
                                       const engine::CallShown& summary) override;
    /// The reason on a line of its own, then the usual question, answered as if no grant held.
    [[nodiscard]] TerminalDecision ask_in_every_mode(std::string_view tool_name,
                                                     const engine::CallShown& summary,
                                                     std::string_view reason) override;
    [[nodiscard]] TerminalDecision ask_shown_as(std::string_view tool_name,
                                                std::string_view shown_as,
                                                const engine::CallShown& summary) override;
    /// In approval mode auto-edit: the info and edit categories.
    [[nodiscard]] bool passes_unasked(qorva_tools::ToolCategory category) override;
    /// A sub-agent's gate: every question names the child first.
    void name_asker(qorva_protocol::SubAgentAsker asker) { m_asker = std::move(asker); }
    /// A question waiting on the terminal ends (as a denial) once `stop` is cancelled.
    void end_questions_with(qorva_runtime::CancelToken stop) { m_stop = std::move(stop); }

private:
    /// `shown_as` behind the asking child's label when a child asks.
    [[nodiscard]] std::string shown_with_asker(std::string_view shown_as) const;

    std::optional<qorva_runtime::CancelToken> m_stop;
    std::shared_ptr<std::mutex> m_mutex;
    std::shared_ptr<engine::TerminalApproval> m_state;
    std::istream* m_in;
    std::ostream* m_err;
    std::optional<qorva_protocol::SubAgentAsker> m_asker;
};

/// How many characters of a call's JSON input the terminal question prints before it asks.
inline constexpr std::size_t question_head_chars = 2000;

/// What the terminal question prints of `block` (see `approve_call_on_terminal`).
[[nodiscard]] engine::CallShown call_shown_on_terminal(const qorva_types::ToolUseBlock& block);

/// What the gate said about one call.
struct ApprovalOutcome {
    enum class Kind { Run, Refused, Quit };
    Kind kind = Kind::Run;
    /// Refused: {call id, "Tool execution denied by user", is_error true}; for a call with a
    /// standing question, the text goes on with ": " and its reason.
    qorva_types::ToolResultBlock refusal;
    /// Run: the user said yes to a question that every mode asks (`ToolContext::asked`).
    bool asked = false;
};

/// The name a call's standing grants (the allow list, an "always" answer) are kept under: the
/// call's tool name, or, for a call asked as an edit although its tool is none (a skill that
/// writes artifacts), that name with " (writes files)", which the tool's own grants do not cover.
[[nodiscard]] std::string grant_name(const qorva_tools::Tool* tool, const qorva_types::ToolUseBlock& block);

/// The tool's `question_in_every_mode` for `block`, when `tools` holds the tool.
[[nodiscard]] std::optional<std::string> question_for_every_mode(const qorva_types::ToolUseBlock& block,
                                                                 const qorva_tools::ToolRegistry* tools);
/// The result of such a call where no one can be asked: "Refused: REASON; this call needs the
/// user's answer and no one can be asked."
[[nodiscard]] std::string refused_unasked_text(std::string_view reason);

/// Asks `gate` about `block`, showing every byte that would run: a Bash call its whole command
/// (each line on a line of its own), another call its input as compact JSON, its first
/// `question_head_chars` characters before the question and the rest after a first yes (see
/// `engine::CallShown`). A Write or an Edit shows its path and the lines it writes instead (up
/// to 60 lines of up to 240 characters, and how many it leaves out), and the lines from the first
/// it cut on, whole, as its rest. A call whose tool refuses its input before anyone is asked
/// (`Tool::refusal_before_asking`) is not asked: it goes on to its result, which says why. A call
/// the gate passes unasked for the tool's category in `tools` (when given) runs without a question,
/// unless the tool says the call needs a question in every mode
/// (`question_in_every_mode`): then the gate's `ask_in_every_mode` decides. A call of a tool
/// that `tools` (when given) does not hold is not asked: it runs, and its result says
/// "Unknown tool: NAME".
[[nodiscard]] ApprovalOutcome approve_call_on_terminal(ApprovalGate& gate,
                                                       const qorva_types::ToolUseBlock& block,
                                                       const qorva_tools::ToolRegistry* tools = nullptr);

/// A tool whose calls can bring hooks with them (the `Skill` tool: the hooks its skill
/// declares). The fan-out merges them into the node's hooks after a successful call.
class HookDeclaringTool {
public:
    virtual ~HookDeclaringTool() = default;
    [[nodiscard]] virtual std::optional<qorva_config::HooksConfig>
    hooks_for_call(const qorva_json::Value& input) const = 0;
};

/// The hooks that the first tool named "Skill" declares for `input`, when that tool declares
/// any (directly or behind a SharedTool).
[[nodiscard]] std::optional<qorva_config::HooksConfig>
skill_declared_hooks(const qorva_tools::ToolRegistry& tools, const qorva_json::Value& input);

struct ToolCallBatch {
    std::vector<const qorva_types::ToolUseBlock*> calls; ///< in message order, at least one
    bool read_only = false;
};

/// Blocks that are not tool_use are skipped; a call is read-only when its tool exists (first
/// of the name) and answers `is_read_only` for its input.
[[nodiscard]] std::vector<ToolCallBatch>
partition_tool_calls(const qorva_tools::ToolRegistry& tools,
                     const std::vector<qorva_types::ContentBlock>& blocks);

/// The results of the calls of a node, all aligned with `results` except `hook_reports`, which
/// holds one report per call that ran.
struct NodeResults {
    std::vector<qorva_types::ToolResultBlock> results;
    std::vector<std::optional<qorva_tools::ContextOverride>> side_records;
    std::vector<HookReport> hook_reports;
    std::vector<std::chrono::milliseconds> durations;

    friend bool operator==(const NodeResults&, const NodeResults&) = default;
};

/// The text of a call that was not started because the turn had been cancelled.
inline constexpr std::string_view not_started_text = "Turn cancelled before this tool ran.";

/// Runs the tool_use blocks of `calls` batch by batch. `gate` null: every call runs without a
/// question. `hooks` null: no hook stage runs; otherwise a successful "Skill" call merges the
/// hooks its skill declares into `*hooks` (names already there win) for the calls after it.
/// Calls of a read-only batch report panics and time-outs through their results only (no
/// stream target); calls of a batch not yet started when `cancel` fires (a question that the
/// stop ended included) are answered with `not_started_text` and do not run, and a call that
/// `cancel` cut while it ran is answered with `stopped_while_running_result`. Nothing: the user quit at a question (the results of
/// calls that already ran are dropped; their effects remain).
[[nodiscard]] std::optional<NodeResults>
fan_out_tool_calls(const CallSettings& settings,
                   const std::vector<qorva_types::ContentBlock>& calls, ApprovalGate* gate,
                   const qorva_runtime::CancelToken& cancel, Hooks* hooks);

} // namespace qorva_agent::orchestration
