/*
 * Joins the engine's turn loop to the orchestration graphs and the tool node. The factory turns a
 * phase context into a tool node configuration, including who answers approval questions, and
 * TurnNodeExecutor runs the calls with it and translates the results back. GraphOrchestration
 * routes a request to a graph name and later rebuilds the graph from that name, with RunnerNode
 * calling the turn loop's runner from the graph's nodes. TurnNodeExecutor keeps its first outcome,
 * so several nodes asking for the same phase do not run its calls again.
 */
#include <qorva_agent/orchestration/turn_node_executor.hpp>

#include <iostream>
#include <nlohmann/json.hpp>
#include <qorva_agent/engine/engine.hpp>

namespace qorva_agent::orchestration {
namespace {

/// The plugin hook registrations of an engine's hook set.
class EnginePluginHooks final : public PluginHookObserver {
public:
    explicit EnginePluginHooks(std::shared_ptr<engine::HookSet> hooks)
        : m_hooks(std::move(hooks)) {}
    std::vector<std::string> fire(std::uint8_t event, std::string_view,
                                  std::string_view payload) const override {
        // The number is cast straight to the engine's enumeration, so the event constants used by
        // the tool hooks must have the same values as engine::HookEvent. The event's name is not
        // needed here.
        return engine::fire_plugin_hooks(*m_hooks, static_cast<engine::HookEvent>(event), payload);
    }

private:
    std::shared_ptr<engine::HookSet> m_hooks;
};

engine::PlanTransition plan_of(qorva_tools::PlanModeChange change) {
    switch (change) {
    case qorva_tools::PlanModeChange::Enter:
        return {engine::PlanTransition::Kind::Enter, std::nullopt};
    case qorva_tools::PlanModeChange::Exit:
        return {engine::PlanTransition::Kind::Exit, std::nullopt};
    case qorva_tools::PlanModeChange::NoChange:
        break;
    }
    return {};
}

/// The graph's agent nodes over the turn loop's runner; keeps the first outcome the runner
/// gives. Once the graph run has returned the node is closed: a node task that lost its race to
/// cancellation and starts late must not touch the phase, which the turn loop may already have
/// released.
class RunnerNode final : public NodeExecutor {
public:
    // Keeps plain pointers to both arguments. They must stay valid until close() has returned,
    // after which execute no longer reads them.
    RunnerNode(engine::ToolPhaseRunner& runner, const engine::ToolPhaseCalls& phase)
        : m_runner(&runner), m_phase(&phase) {}

    std::expected<qorva_json::Value, std::string> execute(std::string_view,
                                                          qorva_json::Value) override {
        // Held for the whole run, so nodes of one graph run their tools one after another, and
        // close() has to wait for a run in progress.
        std::lock_guard lock(m_mutex);
        if (m_closed) return std::unexpected(std::string("cancelled"));
        auto ran = m_runner->run_node_tools(*m_phase);
        if (!ran) return std::unexpected(std::move(ran.error()));
        // Read before the outcome is moved away in the next step.
        const bool stopped = std::holds_alternative<engine::ToolPhaseStopped>(*ran);
        // Later nodes still run through the runner, but what they return does not replace the
        // first outcome.
        if (!m_outcome) m_outcome = std::move(*ran);
        // A stopped phase is reported to the graph through the quit value, not as an error, so it
        // does not look like a failed node. Otherwise the node returns an object without entries.
        if (stopped) return quit_node_value();
        return qorva_json::Value::object();
    }

    /// Waits for a run in progress, then refuses every later one; the first outcome, if any.
    std::optional<engine::ToolPhaseOutcome> close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        // Moves the outcome out, so this is meant to be called once per node.
        return std::move(m_outcome);
    }

private:
    std::mutex m_mutex;
    bool m_closed = false;
    engine::ToolPhaseRunner* m_runner;
    const engine::ToolPhaseCalls* m_phase;
    std::optional<engine::ToolPhaseOutcome> m_outcome;
};

/// The gate of a run whose questions reach no one: what the approval state lets through (auto
/// approval, the allow list, auto-edit's categories) runs; every call it would ask about is
/// refused and noted, so that the run can say which work did not happen.
class UnaskedGate final : public ApprovalGate {
public:
    UnaskedGate(std::shared_ptr<std::mutex> mutex, std::shared_ptr<engine::TerminalApproval> state,
                std::shared_ptr<engine::UnaskedCalls> noted)
        : m_mutex(std::move(mutex)), m_state(std::move(state)), m_noted(std::move(noted)) {}

    TerminalDecision ask(std::string_view tool_name, const engine::CallShown&) override {
        {
            // The approval state is shared with the settings it belongs to, so it is read under
            // their mutex. The lock ends with this block, before a refusal is noted.
            std::lock_guard lock(*m_mutex);
            if (m_state->approves_all() || m_state->allows(tool_name)) return TerminalDecision::Approve;
        }
        return refuse(tool_name);
    }
    // Does not look at the approval state: a call that needs a question in every mode is refused
    // even when all calls are approved automatically.
    TerminalDecision ask_in_every_mode(std::string_view tool_name, const engine::CallShown&,
                                       std::string_view) override {
        return refuse(tool_name);
    }
    // Even while edits pass, only the Info and Edit categories do; a call of another category is
    // left to ask().
    bool passes_unasked(qorva_tools::ToolCategory category) override {
        std::lock_guard lock(*m_mutex);
        return m_state->passes_edits() &&
               (category == qorva_tools::ToolCategory::Info || category == qorva_tools::ToolCategory::Edit);
    }

private:
    TerminalDecision refuse(std::string_view tool_name) {
        // The list of refused calls is optional; without it the call is denied all the same.
        if (m_noted) m_noted->add(std::string(tool_name));
        return TerminalDecision::Deny;
    }

    std::shared_ptr<std::mutex> m_mutex;
    std::shared_ptr<engine::TerminalApproval> m_state;
    std::shared_ptr<engine::UnaskedCalls> m_noted;
};

} // namespace

// Null entries in the hook set are skipped. The configured lists are copied, so changes made
// during a run reach the engine only when run_node_tools writes them back. A null hook set gives
// no hooks and no plugin observer.
Hooks hooks_of(const std::shared_ptr<engine::HookSet>& hook_set) {
    Hooks hooks;
    if (!hook_set) return hooks;
    for (const auto& hook : hook_set->hooks) {
        if (hook) hooks.in_process.push_back(hook);
    }
    hooks.config.pre_tool_use = hook_set->pre_tool_use;
    hooks.config.post_tool_use = hook_set->post_tool_use;
    hooks.config.stop = hook_set->stop;
    hooks.plugins = std::make_shared<EnginePluginHooks>(hook_set);
    return hooks;
}

engine::ToolPhaseResults phase_results(NodeResults results) {
    engine::ToolPhaseResults phase;
    for (std::size_t i = 0; i < results.results.size(); ++i) {
        // Results and durations are parallel lists: durations[i] belongs to results[i], so there
        // must be a duration for each result.
        phase.results.push_back({std::move(results.results[i]), results.durations[i]});
    }
    for (auto& side_record : results.side_records) {
        if (!side_record) {
            // An empty entry is kept instead of being dropped, so that the directives stay in line
            // with the side records. With records [none, A] the directives are [none, A], and A
            // keeps index 1.
            phase.directives.emplace_back(std::nullopt);
            continue;
        }
        engine::SessionDirective directive;
        directive.allowed_tools = std::move(side_record->allowed_tools);
        directive.model = std::move(side_record->model);
        directive.plan = plan_of(side_record->plan_mode);
        directive.effort = side_record->effort;
        directive.approval_mode = side_record->approval_mode;
        phase.directives.emplace_back(std::move(directive));
    }
    // Only injected messages and the model switch cross over to the engine; the other fields of
    // the report are not carried along.
    for (auto& report : results.hook_reports) {
        engine::HookEffects effects;
        effects.inject = std::move(report.injected);
        effects.switch_model = std::move(report.switch_model);
        phase.hook_effects.push_back(std::move(effects));
    }
    return phase;
}

// Runs the calls of the phase once and answers later requests with a copy of the kept outcome,
// whichever phase they pass. An executor therefore serves a single tool phase. A stop is returned
// as a ToolPhaseStopped value, not as an error.
std::expected<engine::ToolPhaseOutcome, std::string>
TurnNodeExecutor::run_node_tools(const engine::ToolPhaseCalls& phase) {
    // Held during the run as well, so a second caller waits and then finds the outcome instead of
    // starting the calls again.
    std::lock_guard lock(m_mutex);
    if (m_outcome) return *m_outcome;
    std::vector<qorva_types::ContentBlock> calls(phase.calls.begin(), phase.calls.end());
    std::optional<Hooks> hooks;
    if (phase.hooks) hooks = hooks_of(phase.hooks);

    auto run = orchestration::run_node_tools(std::move(hooks), m_config, std::move(calls));
    if (phase.hooks && run.hooks) {
        // What Skill calls declared stays with the engine for its later calls and turns.
        phase.hooks->pre_tool_use = std::move(run.hooks->config.pre_tool_use);
        phase.hooks->post_tool_use = std::move(run.hooks->config.post_tool_use);
        phase.hooks->stop = std::move(run.hooks->config.stop);
    }
    if (std::holds_alternative<NodeQuit>(run.outcome)) {
        m_outcome = engine::ToolPhaseStopped{};
    } else {
        m_outcome = phase_results(std::move(std::get<NodeResults>(run.outcome)));
    }
    return *m_outcome;
}

std::shared_ptr<engine::ToolPhaseRunner>
TurnNodeExecutorFactory::make(engine::ToolPhaseContext context) const {
    ToolNodeConfig config;
    config.calls.tools = context.registry;
    config.calls.runtime = m_runtime;
    // The cast gives null when external_edits is null or does not implement BeforeWriteHook.
    config.calls.tool_context_extra = qorva_tools::both_before_write(
        std::dynamic_pointer_cast<qorva_tools::BeforeWriteHook>(context.external_edits),
        context.before_write);
    config.calls.session_id = context.session_id;
    config.calls.compaction_mode = context.compaction_mode;
    config.calls.toon = context.toon;
    config.calls.time_limits = m_options.time_limits;
    config.calls.diagnostics = m_options.diagnostics;
    config.cancel = context.cancel;
    config.policy = m_options.policy;
    config.allow_list = std::move(context.granted_tools);
    if (context.approval_settings) {
        const auto& settings = context.approval_settings;
        // Both pointers share ownership of the whole settings object while pointing at one member.
        // The mutex and the approval state therefore stay alive as long as a gate holds them.
        std::shared_ptr<std::mutex> mutex(settings, &settings->mutex);
        std::shared_ptr<engine::TerminalApproval> state(settings, &settings->terminal);
        if (context.approval) {
            // Guards the read of approves_all() for the host. The value is taken once, when the
            // executor is made; the terminal gates hold the state itself instead.
            std::lock_guard lock(*mutex);
            config.host = HostApproval{context.approval->message_id, context.approval->registry,
                                       context.approval->writer, state->approves_all()};
        }
        // With nobody to ask, a question would never be answered, so this gate refuses such calls
        // and notes them in `unasked`.
        if (m_options.questions == TurnNodeExecutorOptions::Questions::NobodyToAsk) {
            config.terminal_approver = std::make_shared<UnaskedGate>(mutex, state, context.unasked);
        } else {
            auto gate = std::make_shared<TerminalApprovalGate>(
                mutex, state, m_options.terminal_in ? *m_options.terminal_in : std::cin,
                m_options.terminal_err ? *m_options.terminal_err : std::cerr);
            if (context.sub_agent) gate->name_asker(*context.sub_agent);
            // A stop of the turn ends a question the user has not answered yet.
            gate->end_questions_with(context.cancel);
            config.terminal_approver = std::move(gate);
        }
    } else if (context.approval) {
        // Without approval settings there is no state to consult, so the host is told that not
        // everything is approved, and no terminal approver is set.
        config.host = HostApproval{context.approval->message_id, context.approval->registry,
                                   context.approval->writer, false};
    }
    // Stands after both branches because either of them may have created the host.
    if (config.host) config.host->sub_agent = context.sub_agent;
    return std::make_shared<TurnNodeExecutor>(std::move(config));
}

std::optional<engine::RequestShape>
GraphOrchestration::classify_request_shape(std::string_view request) const {
    auto signals = detect_workflow_signals(request);
    if (!signals) return std::nullopt;
    return engine::RequestShape{std::move(signals->summary), signals->confidence};
}

engine::RoutedTemplate GraphOrchestration::route_template(std::string_view request,
                                                          std::uint8_t routing_parameter) {
    TemplateRoute route;
    {
        // Covers the whole routing, since the router is shared between calls on this object. The
        // router may be null, in which case that step is skipped.
        std::lock_guard lock(m_router_mutex);
        route = orchestration::route_template(request, m_router.get(), routing_parameter);
    }
    // The graph built while routing is dropped and only its name goes on; execute_graph builds it
    // again from the name.
    return engine::RoutedTemplate{std::move(route.graph_name),
                                  static_cast<std::uint8_t>(route.source), route.template_};
}

engine::GraphOutcome GraphOrchestration::execute_graph(const engine::RoutedTemplate& routed,
                                                       const qorva_runtime::CancelToken& cancel,
                                                       engine::ToolPhaseRunner& executor,
                                                       const engine::ToolPhaseCalls& phase) {
    auto graph = routed_graph(routed.name);
    // An unknown name falls back to the direct graph. "direct" is always known to routed_graph, so
    // the dereference below holds.
    if (!graph) graph = routed_graph("direct");
    // Shared ownership lets a node task that starts after this method has returned still find the
    // node, and there be refused.
    auto node = std::make_shared<RunnerNode>(executor, phase);
    auto state = orchestration::execute_graph(std::move(*graph), nullptr, cancel, node, *m_runtime);
    // Has to come before every return: `executor` and `phase` are borrowed from the caller and may
    // be gone afterwards.
    auto tools = node->close();
    if (state) return {engine::GraphOutcome::Kind::Completed, {}, std::move(tools)};
    // A stop does not undo what the calls did: their results go back with the cancellation.
    if (state.error().kind() == GraphError::Kind::Cancelled)
        return {engine::GraphOutcome::Kind::Cancelled, {}, std::move(tools)};
    // A failed graph returns its error text without the tools' outcome, unlike the two cases
    // above.
    return {engine::GraphOutcome::Kind::Failed, state.error().display()};
}

} // namespace qorva_agent::orchestration
