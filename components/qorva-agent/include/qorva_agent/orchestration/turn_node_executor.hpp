#pragma once
// The orchestration as the engine's turn loop reaches it: the runner of a tool phase
// (`TurnNodeExecutor`, built per answer by `TurnNodeExecutorFactory`) and the service that
// classifies requests, routes them to a template and runs the template's graph over that runner
// (`GraphOrchestration`).
//
//     qorva_runtime::Runtime runtime;
//     engine.tool_runners = std::make_shared<TurnNodeExecutorFactory>(runtime);
//     engine.orchestration = std::make_shared<GraphOrchestration>(runtime);
//
// A run of the tool phase takes the phase's calls and the engine's hook set, runs them through
// `run_node_tools` (grant policy, host approval or terminal approval; hook stages; the fan-out;
// time limits; compaction) and returns their results; a runner runs its phase once and answers
// later runs with the same outcome, so a graph with several agent nodes runs the calls once.
// Hooks that a Skill call declared are merged into the engine's hook set.

#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <qorva_agent/engine/services.hpp>
#include <qorva_agent/engine/tool_phase.hpp>
#include <qorva_agent/orchestration/graph_executor.hpp>
#include <qorva_agent/orchestration/node_executor.hpp>
#include <qorva_agent/orchestration/template_routing.hpp>
#include <qorva_runtime/pool.hpp>

namespace qorva_agent::orchestration {

/// The hooks of an engine's hook set as the tool stages take them: its in-process hooks, its
/// configured commands and its plugin hook registrations.
[[nodiscard]] Hooks hooks_of(const std::shared_ptr<engine::HookSet>& hook_set);

/// What a node's results ask of the engine, in the engine's records.
[[nodiscard]] engine::ToolPhaseResults phase_results(NodeResults results);

/// The runner of one tool phase, built from the turn loop's context.
class TurnNodeExecutor final : public engine::ToolPhaseRunner {
public:
    TurnNodeExecutor(ToolNodeConfig config) : m_config(std::move(config)) {}

    /// Runs the phase's calls with its hooks and returns the results, or ToolPhaseStopped when
    /// the user or host quit at an approval; a later run returns the first outcome without
    /// running anything. Never fails.
    [[nodiscard]] std::expected<engine::ToolPhaseOutcome, std::string>
    run_node_tools(const engine::ToolPhaseCalls& phase) override;

    [[nodiscard]] const ToolNodeConfig& config() const { return m_config; }

private:
    ToolNodeConfig m_config;
    /// Held while the phase runs; the outcome is set once.
    std::mutex m_mutex;
    std::optional<engine::ToolPhaseOutcome> m_outcome;
};

struct TurnNodeExecutorOptions {
    /// The grant policy of the MCP server mode; absent elsewhere.
    std::optional<GrantPolicy> policy;
    /// Replaces the per-category time limits (tests).
    TimeLimits time_limits;
    /// Where "[tool-panic]", "[tool-timeout]" and hook output lines go; null: standard error.
    std::ostream* diagnostics = nullptr;
    /// The terminal questions' streams; null: standard input and standard error.
    std::istream* terminal_in = nullptr;
    std::ostream* terminal_err = nullptr;
    /// Whether a question can reach anyone. `NobodyToAsk` (a command line that runs many agents
    /// unattended): what the approval state lets through runs, every call that would be asked
    /// about is refused and noted in the phase's `unasked`.
    enum class Questions : std::uint8_t { Terminal, NobodyToAsk };
    Questions questions = Questions::Terminal;
};

/// Builds a TurnNodeExecutor from a ToolPhaseContext: the registry, the run's token, the
/// compaction settings; with a host handoff, the host path (auto-approval copied from the
/// terminal approval state); the granted tools as the host path's allow list; the terminal
/// question over the engine's approval settings. `runtime` must outlive every runner.
class TurnNodeExecutorFactory final : public engine::ToolPhaseRunnerFactory {
public:
    explicit TurnNodeExecutorFactory(qorva_runtime::Runtime& runtime,
                                     TurnNodeExecutorOptions options = {})
        : m_runtime(&runtime), m_options(std::move(options)) {}

    [[nodiscard]] std::shared_ptr<engine::ToolPhaseRunner>
    make(engine::ToolPhaseContext context) const override;

private:
    qorva_runtime::Runtime* m_runtime;
    TurnNodeExecutorOptions m_options;
};

/// The engine's orchestration service over the graph executor. `runtime` must outlive it.
class GraphOrchestration final : public engine::Orchestration {
public:
    explicit GraphOrchestration(qorva_runtime::Runtime& runtime,
                                std::shared_ptr<TemplateRouter> router = nullptr)
        : m_runtime(&runtime), m_router(std::move(router)) {}

    /// `detect_workflow_signals`: its summary as the rationale, with its confidence.
    [[nodiscard]] std::optional<engine::RequestShape>
    classify_request_shape(std::string_view request) const override;
    /// `route_template` with the router (under its lock) and the preset; the name is the name
    /// of the graph built (`routed_graph`).
    [[nodiscard]] engine::RoutedTemplate route_template(std::string_view request,
                                                        std::uint8_t routing_parameter) override;
    /// Runs the routed graph; each agent node runs the phase (once), and the completed outcome
    /// carries what it gave. Cancelled for GraphError::Cancelled, Failed with the display text
    /// for the others.
    [[nodiscard]] engine::GraphOutcome execute_graph(const engine::RoutedTemplate& routed,
                                                     const qorva_runtime::CancelToken& cancel,
                                                     engine::ToolPhaseRunner& executor,
                                                     const engine::ToolPhaseCalls& phase) override;

private:
    qorva_runtime::Runtime* m_runtime;
    std::mutex m_router_mutex;
    std::shared_ptr<TemplateRouter> m_router;
};

} // namespace qorva_agent::orchestration
