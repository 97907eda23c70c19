/*
 * Runs each step of a Script call as a single tool call of its own: look the tool up, put the step
 * to the approval gate if one is set, then hand it to execute_single and turn the result into a
 * tool output. The dispatch closure holds the settings for as long as it lives; a builder can
 * supply the registry later, and the Script tool factory connects a tool to the dispatcher its
 * caller provides. The step gate wraps the terminal gate and reads host_attached under the
 * settings' mutex for each question, so its answer depends on the session's current state.
 */
#include <qorva_agent/orchestration/script_dispatch.hpp>

#include <qorva_agent/engine/engine.hpp>
#include <qorva_agent/orchestration/turn_node_executor.hpp>

#include <fmt/format.h>

#include <atomic>
#include <iostream>

namespace qorva_agent {
namespace {

namespace orch = qorva_agent::orchestration;

constexpr std::string_view denied_text = "Tool execution denied by user";

qorva_tools::ToolOutput output_of(const qorva_types::ToolResultBlock& result) {
    return {result.content, result.is_error};
}

/// A call id that is unique in the process and says which Script call the step belongs to.
std::string step_call_id(std::string_view script_call_id) {
    static std::atomic<std::uint64_t> ordinal{0};
    // fetch_add returns the old value, hence the + 1: the first two steps of a call "abc" become
    // "abc/1" and "abc/2". The counter runs on across scripts, so a following call "def" starts at
    // "def/3".
    return fmt::format("{}/{}", script_call_id, ordinal.fetch_add(1) + 1);
}

} // namespace

// lookup -> gate -> single call (hooks, breaker, time limit, cap) -> hook lines.
qorva_tools::ClosureDispatcher::ContextFunction
script_step_dispatch(ScriptDispatchSettings settings) {
    // Copies of the returned closure share this one const object, which stays alive until the last
    // copy is gone.
    auto shared = std::make_shared<const ScriptDispatchSettings>(std::move(settings));
    return [shared](std::string name, nlohmann::json input,
                    const qorva_tools::ToolContext& context) -> qorva_tools::ToolOutput {
        const ScriptDispatchSettings& s = *shared;
        // Checked ahead of the gate, so nobody is asked to approve a step that cannot run. A null
        // registry gives the same error as an unknown name.
        if (!s.tools || !s.tools->find(name)) {
            return qorva_tools::ToolOutput::error("tool '" + name + "' not in registry");
        }
        qorva_types::ToolUseBlock block;
        block.id = step_call_id(context.call_id);
        block.name = name;
        block.input = std::move(input);
        bool asked = false;
        // Without a gate the step runs with no question and asked stays false.
        if (s.gate) {
            auto approval = orch::approve_call_on_terminal(*s.gate, block, s.tools.get());
            asked = approval.asked;
            if (approval.kind == orch::ApprovalOutcome::Kind::Refused) {
                return output_of(approval.refusal);
            }
            // Only a tool output can be returned from here, so a quit reaches the script as an
            // error of this step, while a refusal above brings its own text.
            if (approval.kind == orch::ApprovalOutcome::Kind::Quit) {
                return qorva_tools::ToolOutput::error(std::string(denied_text));
            }
        }

        orch::CallSettings calls;
        calls.tools = s.tools;
        calls.runtime = s.runtime;
        calls.tool_context_extra = context.before_write;
        calls.session_id = context.session_id;
        // The script reads a step's output as JSON to resolve references: leave it as the tool
        // wrote it.
        calls.compaction_mode = qorva_compact::CompactionMode::Off;
        calls.time_limits = s.time_limits;
        calls.diagnostics = s.diagnostics;

        auto hooks = orch::hooks_of(s.hooks);
        // The hooks are passed by address and must outlive the call. When no hooks are set the
        // call gets a null pointer, not an empty set. The cancel token is the Script call's own,
        // so cancelling the script also reaches the running step.
        auto outcome = orch::execute_single(calls, block, context.cancel, s.hooks ? &hooks : nullptr, asked);
        orch::route_hook_lines(outcome.hook_report, s.diagnostics ? *s.diagnostics : std::cerr);
        return output_of(outcome.result);
    };
}

std::shared_ptr<qorva_tools::ClosureDispatcher>
make_script_dispatcher(ScriptDispatchSettings settings) {
    // Only the function that takes a context is supplied, because a step needs the Script call's
    // id, session and cancel token.
    return std::make_shared<qorva_tools::ClosureDispatcher>(
        nullptr, script_step_dispatch(std::move(settings)));
}

// Off when the variable is unset. The match is exact apart from ASCII case: "TRUE" and "On" enable
// the tool, "yes" and " 1" do not.
bool script_tool_enabled(const qorva_tools::ToolEnvironment& environment) {
    auto value = environment.get(script_tool_switch);
    if (!value) return false;
    std::string lowered;
    for (const char c : *value) {
        lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return lowered == "1" || lowered == "true" || lowered == "on";
}

namespace {

/// Asks the terminal about a step unless a host answers the session's approvals: the host was
/// shown the whole script in the Script call's own request, and the terminal is not the host's.
class SessionStepGate final : public orch::ApprovalGate {
public:
    SessionStepGate(std::shared_ptr<engine::ApprovalSettings> settings,
                    std::shared_ptr<orch::ApprovalGate> terminal)
        : m_settings(std::move(settings)), m_terminal(std::move(terminal)) {}

    [[nodiscard]] orch::TerminalDecision ask(std::string_view tool_name,
                                             const engine::CallShown& summary) override {
        {
            // The inner scope releases the lock before the terminal is asked. terminal_step_gate
            // gives the terminal gate this same non-recursive mutex, so holding it across that
            // call could block the thread on itself.
            std::lock_guard lock(m_settings->mutex);
            if (m_settings->host_attached) return orch::TerminalDecision::Approve;
        }
        return m_terminal->ask(tool_name, summary);
    }
    [[nodiscard]] orch::TerminalDecision ask_shown_as(std::string_view tool_name,
                                                      std::string_view shown_as,
                                                      const engine::CallShown& summary) override {
        {
            std::lock_guard lock(m_settings->mutex);
            if (m_settings->host_attached) return orch::TerminalDecision::Approve;
        }
        return m_terminal->ask_shown_as(tool_name, shown_as, summary);
    }
    // The host plays no part here: a false answer still ends in immediate approval from ask when a
    // host is attached.
    [[nodiscard]] bool passes_unasked(qorva_tools::ToolCategory category) override {
        return m_terminal->passes_unasked(category);
    }
    /// A step that needs the user's answer in every mode: the terminal's question; with a host
    /// attached nobody can be asked here (the host's approval of the script does not answer it
    /// under a mode that passed the script unasked), so the step is refused.
    [[nodiscard]] orch::TerminalDecision ask_in_every_mode(std::string_view tool_name,
                                                           const engine::CallShown& summary,
                                                           std::string_view reason) override {
        {
            std::lock_guard lock(m_settings->mutex);
            if (m_settings->host_attached) return orch::TerminalDecision::Deny;
        }
        return m_terminal->ask_in_every_mode(tool_name, summary, reason);
    }

private:
    // Shared with the session, so a host that attaches while a script runs changes the answer for
    // its next step.
    std::shared_ptr<engine::ApprovalSettings> m_settings;
    std::shared_ptr<orch::ApprovalGate> m_terminal;
};

} // namespace

std::shared_ptr<orch::ApprovalGate>
terminal_step_gate(const std::shared_ptr<engine::ApprovalSettings>& approval_settings,
                   std::istream& in, std::ostream& err) {
    // No settings means no gate, and script_step_dispatch runs steps unasked when its gate is
    // null.
    if (!approval_settings) return nullptr;
    // Aliasing pointers: each points at a member but shares ownership of the whole settings
    // object, so the mutex and the terminal state cannot be destroyed while the gate holds them.
    std::shared_ptr<std::mutex> mutex(approval_settings, &approval_settings->mutex);
    std::shared_ptr<engine::TerminalApproval> state(approval_settings,
                                                    &approval_settings->terminal);
    return std::make_shared<SessionStepGate>(
        approval_settings,
        std::make_shared<orch::TerminalApprovalGate>(std::move(mutex), std::move(state), in, err));
}

std::shared_ptr<orch::ApprovalGate>
terminal_step_gate(const std::shared_ptr<engine::ApprovalSettings>& approval_settings) {
    return terminal_step_gate(approval_settings, std::cin, std::cerr);
}

void set_script_tool_factory(qorva_tools::ToolFactories& factories,
                             std::shared_ptr<qorva_tools::ApprovalBridge> bridge,
                             std::shared_ptr<const qorva_protocol::OutputSink> sink) {
    factories.set(qorva_tools::ToolKind::Script,
                  [bridge = std::move(bridge), sink = std::move(sink)](
                      const qorva_tools::ToolBuildContext& context) -> std::unique_ptr<qorva_tools::Tool> {
                      // Without the caller's dispatcher the steps would run past the executor.
                      if (!context.dispatcher) return nullptr;
                      auto tool = std::make_unique<qorva_tools::ScriptTool>(context.dispatcher);
                      tool->with_approval(bridge, sink);
                      return tool;
                  });
}

qorva_tools::ScriptDispatcherBuilder script_dispatcher_builder(ScriptDispatchSettings settings) {
    return [settings = std::move(settings)](std::shared_ptr<const qorva_tools::ToolRegistry> core)
               -> std::shared_ptr<qorva_tools::ToolDispatcher> {
        // Copied on each build, so the builder can be called again with another registry; any
        // registry already in the settings is replaced by core.
        ScriptDispatchSettings with_core = settings;
        with_core.tools = std::move(core);
        return make_script_dispatcher(std::move(with_core));
    };
}

} // namespace qorva_agent
