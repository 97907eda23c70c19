#pragma once
// The dispatcher behind the `Script` tool: every step of a script is one tool call of the core
// registry, carried out by the executor's single-call path exactly like a call the model makes
// directly — the approval question, the pre_tool_use and post_tool_use hooks, the tool's circuit
// breaker, its category's time limit, panic containment and the result-size cap. A script thus
// cannot run a Bash, Write or Edit call that a hook or the approval gate would have stopped.
//
//     auto core = qorva_tools::register_core_tools(factories, file_state, root, repo_map);
//     auto dispatcher = qorva_agent::make_script_dispatcher({
//         .tools = core, .runtime = &runtime, .hooks = engine.hooks, .gate = gate});
//     registry->register_tool(std::make_unique<qorva_tools::ScriptTool>(dispatcher));
//
// Each step runs under the Script call's own token (a child of it, as every call gets), so a
// stopped turn or the Script call's time limit stops the running step with it.

#include <qorva_agent/engine/hooks.hpp>
#include <qorva_agent/orchestration/execute.hpp>
#include <qorva_agent/orchestration/fan_out.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_tools/framework/dispatcher.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_tools/shell/script_tool.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace qorva_protocol {
class OutputSink;
}

namespace qorva_agent {

namespace engine {
struct ApprovalSettings;
}

struct ScriptDispatchSettings {
    /// The registry the steps may reach (the core registry); its breakers count the steps.
    std::shared_ptr<const qorva_tools::ToolRegistry> tools;
    /// Runs the steps; must outlive the dispatcher.
    qorva_runtime::Runtime* runtime = nullptr;
    /// The engine's hook set, read at every step (so hooks added later apply); null: no hooks.
    std::shared_ptr<engine::HookSet> hooks;
    /// Asked about every step before it runs; null: steps run without a question (their
    /// listing in the Script call's own approval request is then the only approval).
    std::shared_ptr<orchestration::ApprovalGate> gate;
    /// Empty: the per-category defaults.
    orchestration::TimeLimits time_limits;
    /// Where hook lines and "[tool-panic]" / "[tool-timeout]" lines go; null: standard error.
    std::ostream* diagnostics = nullptr;
};

/// The function a `ClosureDispatcher` forwards to: runs (name, input) as one call of
/// `settings.tools` under the caller's context and answers the call's tool_result as a
/// `ToolOutput`. A name the registry does not hold answers "tool '{name}' not in registry"; a
/// step refused at the gate answers "Tool execution denied by user" (also when the user chose
/// to quit: a tool cannot end the turn); a blocking hook answers the executor's
/// "Blocked by hook: …" text. The step's call id is "{Script call id}/{ordinal}".
[[nodiscard]] qorva_tools::ClosureDispatcher::ContextFunction
script_step_dispatch(ScriptDispatchSettings settings);

/// A `ClosureDispatcher` over `script_step_dispatch` (no plain function).
[[nodiscard]] std::shared_ptr<qorva_tools::ClosureDispatcher>
make_script_dispatcher(ScriptDispatchSettings settings);

/// The environment switch of the `Script` tool: "QUORVEL_SCRIPT_TOOL" set to "1", "true" or
/// "on" (any case). Off otherwise.
inline constexpr std::string_view script_tool_switch = "QUORVEL_SCRIPT_TOOL";
[[nodiscard]] bool script_tool_enabled(const qorva_tools::ToolEnvironment& environment);

/// The per-step question of the session: while no host's approval registry is installed
/// (`ApprovalSettings::host_attached`), the terminal question over the session's approval state
/// (its auto-approval and "always" answers apply), asked on `err` and answered on `in`, which
/// must outlive the gate; with a host, every step passes, since the host approved the Script
/// call after seeing all its steps in the call's summary. Null without approval settings.
[[nodiscard]] std::shared_ptr<orchestration::ApprovalGate>
terminal_step_gate(const std::shared_ptr<engine::ApprovalSettings>& approval_settings,
                   std::istream& in, std::ostream& err);
/// The same on standard input and standard error.
[[nodiscard]] std::shared_ptr<orchestration::ApprovalGate>
terminal_step_gate(const std::shared_ptr<engine::ApprovalSettings>& approval_settings);

/// The `Script` factory of the main registry: the tool over the step dispatcher the registry
/// build hands it (`MainRegistryOptions::script_dispatcher`), with the approval bridge and sink.
void set_script_tool_factory(qorva_tools::ToolFactories& factories,
                             std::shared_ptr<qorva_tools::ApprovalBridge> bridge,
                             std::shared_ptr<const qorva_protocol::OutputSink> sink);

/// The registry build's `script_dispatcher`: `make_script_dispatcher(settings)` over the core
/// registry it is given (`settings.tools` is replaced by it).
[[nodiscard]] qorva_tools::ScriptDispatcherBuilder script_dispatcher_builder(ScriptDispatchSettings settings);

} // namespace qorva_agent
