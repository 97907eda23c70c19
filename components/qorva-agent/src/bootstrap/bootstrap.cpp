#include <qorva_agent/bootstrap/bootstrap.hpp>

#include "skills.hpp"
#include "learning_step.hpp"

#include <qorva_agent/agents/session_wiring.hpp>
#include <qorva_agent/engine/live_workflow.hpp>
#include <qorva_agent/orchestration/workflow/agent_dispatch.hpp>
#include <qorva_agent/workflow_tool/workflow_tool.hpp>
#include <qorva_agent/approvals/approval_broker.hpp>
#include <qorva_agent/approvals/egress_doorbell.hpp>
#include <qorva_agent/backends/self_status.hpp>
#include <qorva_agent/backends/selection.hpp>
#include <qorva_agent/compaction/auto_compact.hpp>
#include <qorva_agent/channels/process_channels.hpp>
#include <qorva_agent/channels/send_transport.hpp>
#include <qorva_agent/cron/channel_sink.hpp>
#include <qorva_agent/cron/handler.hpp>
#include <qorva_agent/cron/runner_service.hpp>
#include <qorva_agent/cron/skill_handler.hpp>
#include <qorva_agent/cron/skill_tool_runner.hpp>
#include <qorva_agent/engine/mcp_curation.hpp>
#include <qorva_agent/engine/plan_mode.hpp>
#include <qorva_agent/engine/plans.hpp>
#include <qorva_agent/engine/session_end.hpp>
#include <qorva_agent/engine/session_start.hpp>
#include <qorva_agent/engine/watchdog.hpp>
#include <qorva_agent/orchestration/turn_node_executor.hpp>
#include <qorva_agent/orchestration/script_dispatch.hpp>
#include <qorva_agent/plugins/step.hpp>
#include <qorva_agent/telemetry/recorder.hpp>
#include <qorva_base/log.hpp>
#include <qorva_agent/bootstrap/late_tools.hpp>
#include <qorva_agent/bootstrap/memory_step.hpp>
#include <qorva_config/credentials/store.hpp>
#include <qorva_providers/factory.hpp>
#include <qorva_providers/resilient.hpp>
#include <qorva_agent/agents/observer.hpp>
#include <quorvel_browser/plugin.hpp>
#include <quorvel_cua/plugin.hpp>
#include <qorva_tools/bash_tool.hpp>
#include <qorva_tools/cloud/cloud_tools.hpp>
#include <qorva_tools/conversation_tools.hpp>
#include <qorva_tools/database/sql_query_tool.hpp>
#include <qorva_tools/document_tools.hpp>
#include <qorva_tools/file_tools.hpp>
#include <qorva_tools/media/image_info_tool.hpp>
#include <qorva_tools/path_guard.hpp>
#include <qorva_tools/read_cache.hpp>
#include <qorva_tools/registry.hpp>
#include <qorva_tools/send_message.hpp>
#include <qorva_tools/tool_sets.hpp>
#include <quorvel_ollama/provider.hpp>

#include <qorva_agent/bootstrap/mcp_servers.hpp>

#include <fmt/format.h>

#include <atomic>
#include <utility>

namespace qorva_agent::bootstrap {

namespace qe = qorva_agent::engine;

namespace {

std::atomic<const qorva_agent::plugins::PluginRuntimes*> g_plugin_runtimes{nullptr};

qorva_tools::FileStateHandle file_cache_of(const qorva_config::FileCacheConfig& cache) {
    if (!cache.enabled) return nullptr;
    return std::make_shared<qorva_tools::FileCache>(cache.max_entries, cache.max_size_bytes);
}

qorva_tools::ToolFactories
tool_factories(const qorva_config::LoadedConfig& config,
               std::shared_ptr<qorva_agent::backends::AudioInputProbe> audio_input,
               std::shared_ptr<const qorva_tools::IntrospectionBackend> introspection) {
    qorva_tools::ToolFactories factories;
    auto guard = std::make_shared<const qorva_tools::PathGuard>(qorva_tools::PathGuardOptions{
        .denied_files = qorva_tools::credential_files(config.storage.credentials),
        .environment = nullptr,
        .project_root = {},
        .extra_control_paths = {{.path = config.session.directory,
                                 .extent = qorva_tools::ControlPath::Extent::Tree,
                                 .rule = "sessions"}}});
    qorva_tools::set_file_tool_factories(factories, guard);
    qorva_tools::set_conversation_tool_factories(factories, guard);
    factories.set(qorva_tools::ToolKind::ImageInspect,
                  [guard](const qorva_tools::ToolBuildContext&) {
                      return std::make_unique<qorva_tools::media::ImageInspectTool>(guard);
                  });
    qorva_tools::set_document_tool_factories(factories, std::move(guard));
    qorva_tools::database::set_sql_query_tool_factory(factories);
    qorva_tools::cloud::set_cloud_tool_factories(factories);
    factories.set(qorva_tools::ToolKind::Bash, [](const qorva_tools::ToolBuildContext&) {
        return std::make_unique<qorva_tools::BashTool>();
    });
    qorva_agent::backends::set_backend_tool_factories(
        factories, {.network = {}, .web = {}, .speech = {}, .speech_limits = {},
                    .audio_input = std::move(audio_input), .vision = {}, .image_gen = {},
                    .video = {}, .services = {}, .meet = {},
                    .introspection = std::move(introspection)});
    return factories;
}

/// Reports every change of the provider chain's circuit to the session's sink.
class SinkCircuitObserver final : public qorva_providers::resilient::CircuitEventSink {
public:
    explicit SinkCircuitObserver(std::shared_ptr<const qorva_protocol::OutputSink> sink) : m_sink(std::move(sink)) {}
    void on_circuit_event(std::string_view provider, std::optional<std::string_view> fallback,
                          qorva_providers::resilient::CircuitState state,
                          std::optional<std::string_view> reason) override {
        if (m_sink)
            m_sink->emit(qorva_protocol::provider_circuit_event(
                provider, fallback, qorva_providers::resilient::circuit_state_name(state), reason));
    }

private:
    std::shared_ptr<const qorva_protocol::OutputSink> m_sink;
};

/// The session's primary provider inside the resilient chain. The chain is always there;
/// `[provider_chain] enabled` only decides whether its circuit changes reach the sink.
std::expected<qorva_providers::SharedProvider, qorva_base::Error>
session_provider_chain(const qe::AgentBuilder& builder, const qorva_config::LoadedConfig& config,
                       const std::vector<qorva_plugin_api::SharedProviderPlugin>& plugin_providers) {
    qorva_providers::SharedProvider primary = builder.supplied_provider();
    if (!primary) primary = quorvel_ollama::provider::ollama_provider_factory(config.model, plugin_providers);
    if (!primary) {
        auto built = qorva_providers::build_provider(config);
        if (!built) return std::unexpected(qorva_base::Error(built.error().display()));
        primary = std::move(*built);
    }
    namespace resilient = qorva_providers::resilient;
    const auto window = std::chrono::seconds(config.provider_chain.recovery_timeout_secs);
    std::shared_ptr<resilient::CircuitEventSink> observer;
    if (config.provider_chain.enabled)
        observer = std::make_shared<SinkCircuitObserver>(builder.sink);
    else
        observer = std::make_shared<resilient::NullCircuitEventSink>();
    return qorva_providers::SharedProvider(std::make_shared<resilient::ResilientProvider>(
        config.provider_name, std::move(primary), std::vector<resilient::Fallback>{},
        resilient::BreakerSettings{config.provider_chain.failure_threshold, window, window}, std::move(observer)));
}

/// The catalog as `/skill` shows it: every skill of the setup's registry, in catalog order.
std::shared_ptr<const qorva_agent::slash::SkillRegistry> slash_skill_registry(const SkillSetup& skills) {
    if (!skills.registry) return nullptr;
    namespace qs = qorva_agent::slash;
    std::vector<qs::SkillCatalogEntry> entries;
    for (const auto& summary : skills.registry->summaries()) {
        qs::SkillCatalogEntry entry;
        entry.name = summary.name;
        entry.display_name = summary.display_name;
        entry.description = summary.description;
        entry.when_to_use = summary.when_to_use;
        entry.paths = summary.paths;
        entry.source = static_cast<qs::SkillSource>(static_cast<int>(summary.source));
        entry.loaded_from = static_cast<qs::SkillLoadedFrom>(static_cast<int>(summary.loaded_from));
        entry.file_path = summary.file_path;
        entry.hidden_from_model = summary.hide_from_slash_command_tool;
        entry.user_invocable = summary.user_invocable;
        entries.push_back(std::move(entry));
    }
    return std::make_shared<const qs::SkillRegistry>(std::move(entries));
}

} // namespace

void set_plugin_runtimes(const qorva_agent::plugins::PluginRuntimes& runtimes) {
    g_plugin_runtimes.store(&runtimes);
}

const qorva_agent::plugins::PluginRuntimes& plugin_runtimes() {
    const auto* runtimes = g_plugin_runtimes.load();
    return runtimes ? *runtimes : qorva_agent::plugins::unavailable_runtimes();
}

qe::AgentSettings settings_from_config(const qorva_config::LoadedConfig& config) {
    qe::AgentSettings settings;
    settings.provider = config.provider_name;
    settings.model = config.model;
    settings.system_prompt = config.system_prompt;
    settings.max_turns = config.max_turns;
    settings.max_tokens = config.max_tokens;
    settings.provider_compat = config.compat;
    settings.mcp_curation = config.mcp.curation;
    settings.tools = config.tools;
    settings.session = config.session;
    settings.compact = config.compact;
    settings.hooks = config.hooks;
    settings.approval_mode = config.approval_mode;
    settings.dream_cycle_throttle_secs = config.memory.dream_cycle_throttle_secs;
    settings.observability = config.observability;
    settings.rpc_tool_script = true;
    settings.cost_attribution =
        config.compat.cost_per_input_token.has_value() || config.compat.cost_per_output_token.has_value();
    settings.online_evolution = config.observability.online_evolution;
    return settings;
}

qe::AgentBuilder agent_builder(const qorva_config::LoadedConfig& config, std::string working_dir,
                               std::shared_ptr<const qorva_protocol::OutputSink> sink) {
    qe::AgentBuilder builder;
    builder.provider_name = config.provider_name;
    builder.project_root = std::move(working_dir);
    builder.sink = std::move(sink);
    return builder;
}

std::expected<BootstrapResult, qorva_base::Error> bootstrap_engine(BootstrapParams params,
                                                                 qorva_runtime::Runtime& runtime) {
    qe::AgentBuilder builder = agent_builder(params.config, std::move(params.cwd), std::move(params.sink));
    builder.ready_provider = std::move(params.provider);
    builder.provider_factory = std::move(params.provider_factory);
    builder.resumed_session = std::move(params.resumed_session);
    builder.observer = std::move(params.memory_observer);
    for (auto& dir : params.extra_skill_dirs) builder = std::move(builder).with_extra_dir(std::move(dir), "skills");
    return bootstrap_engine(std::move(builder), params.config, runtime, std::move(params.trace_sink));
}

std::expected<BootstrapResult, qorva_base::Error>
bootstrap_engine(qe::AgentBuilder builder, const qorva_config::LoadedConfig& config,
                 qorva_runtime::Runtime& runtime, std::shared_ptr<const telemetry::TraceSink> trace_sink) {
    // The stages run one after another in one fixed order; none of them stops the start-up
    // except a provider that cannot be built at all.

    // The shared file cache and the empty registry every tool stage fills. (The project's
    // memory directory is derived from the working directory where the prompt needs it.)
    qorva_tools::FileStateHandle file_cache = file_cache_of(config.file_cache);
    auto registry = std::make_shared<qorva_tools::ToolRegistry>();

    // Built-in plugins validated and registered, on-disk plugins discovered and started:
    // subprocess and MCP-bridge plugins, and WebAssembly components.
    // Computer use is on: this build has a desktop backend (X11), opened at the first call.
    auto plugins = qorva_agent::plugins::run_plugin_step(plugin_runtimes(), true);

    // The provider: a ready one, else the factory's, else one a plugin registered for the
    // configured model ("ollama:<model>"), else the configured one; always inside the chain.
    auto chain = session_provider_chain(builder, config, plugins.registry->providers);
    if (!chain) return std::unexpected(chain.error());
    qorva_providers::SharedProvider provider = std::move(*chain);
    // The session statistics record behind the self-inspection tools, fed by what passes
    // through the provider (model, token usage, requested tool calls, failures).
    auto statistics = std::make_shared<qorva_agent::backends::SessionStatistics>(config.model);
    provider = qorva_agent::backends::observe_provider(std::move(provider), statistics);

    // The engine's settings, its approval state and its hook set exist before the engine: the
    // Script tool's steps, registered below, ask the one and run the other.
    qe::AgentSettings settings = settings_from_config(config);
    auto approval_policy = qe::Engine::initial_approval_settings(settings);
    auto hooks = qe::Engine::initial_hooks(settings);

    // The registry, in its one fixed order: the core tools, the tools whose backends the
    // environment enables (a tool whose backend is missing is hidden), plugins, MCP proxies,
    // Skill, then the late step (memory, agent and plan-mode tools, the approval broker, Script,
    // and ToolSearch last so that its snapshot lists every tool the model can reach).
    // The microphone is probed once, when the registry first asks whether voice mode exists.
    auto audio_input = std::make_shared<qorva_agent::backends::AudioInputProbe>();
    auto environment = qorva_tools::ToolEnvironment::from_process();
    environment.audio_input_available = [audio_input] { return audio_input->state() != nullptr; };
    qorva_tools::ToolFactories factories = tool_factories(
        config, audio_input, std::make_shared<qorva_agent::backends::IntrospectionBackend>(statistics));
    qe::set_plan_mode_tool_factories(factories);
    // Sub-agents' tools come from the factories as they stand here (file tools and Bash).
    const qorva_tools::ToolFactories child_factories = factories;
    qorva_tools::MainRegistryOptions options;
    options.file_state = file_cache;
    options.project_root = builder.project_root;
    options.switches.memory_tools = false; // the late step decides from the memory step
    options.switches.plan_mode = config.plan.enabled;
    // Script: each step is one call of the core tools through the executor's single-call path
    // (approval, hooks, breaker, time limit, result cap); gated steps ask the session's broker.
    options.switches.script = qorva_agent::script_tool_enabled(environment);
    options.script_dispatcher = qorva_agent::script_dispatcher_builder(
        {.tools = nullptr,
         .runtime = &runtime,
         .hooks = hooks,
         .gate = qorva_agent::terminal_step_gate(approval_policy),
         .time_limits = {},
         .diagnostics = nullptr});
    // Plugin tools go in beside the built-in ones, which win a name clash; browser tool
    // specifications become the `Browser` tool, computer-use ones the `Cua` tool, whose approval
    // questions go to the session's broker once it exists (below).
    qorva_agent::plugins::AppliedRegistrations applied;
    auto cua_approvals = std::make_shared<qorva_cua::ApproverSlot>();
    // --auto-approve and force mode grant the computer-use policy's approvals as they grant
    // every other one; read at each question, so a mode changed during the session applies.
    cua_approvals->set_standing_grant([approvals = approval_policy] {
        const std::lock_guard lock(approvals->mutex);
        return approvals->terminal.auto_approve ||
               approvals->approval_mode == static_cast<std::uint8_t>(qorva_config::ApprovalMode::Force);
    });
    options.apply_plugins = [&](qorva_tools::ToolRegistry& tools) {
        qorva_agent::plugins::ContributionBuilders builders;
        builders.browser = quorvel_browser::plugin::build_browser_tool_from_spec;
        builders.cua = quorvel_cua::plugin::cua_tool_builder(cua_approvals);
        set_honcho_builder(builders);
        applied = qorva_agent::plugins::apply_plugin_step(plugins, tools, builders, config.browser.policy);
    };
    // The Skill tool's fork runner finds the session's spawner here once it is wired below.
    auto fork_spawner = std::make_shared<qorva_agent::agents::SpawnerSlot>();
    // Extra directories of the run that hold skills (only those that are directories now).
    const std::vector<std::filesystem::path> skill_dirs = builder.existing_dirs("skills");
    // The configured MCP servers, then those the plugins declared; memory; the skill catalog
    // (with the primary MCP server's skills, ordered by recorded outcomes); the system prompt
    // that lists it, with the user model's block at its end; the Skill tool.
    McpPasses mcp;
    MemoryStep memory;
    SkillSetup skills;
    SessionUserModel user_model;
    options.register_mcp = [&](qorva_tools::ToolRegistry& tools) {
        mcp = connect_mcp_servers(config.mcp.servers, plugin_mcp_servers(applied.mcp_servers), tools);
        memory = open_memory_step(config, builder.project_root, std::move(trace_sink), runtime, builder.observer);
        skills = setup_skills({.working_dir = builder.project_root,
                               .extra_dirs = skill_dirs,
                               .plugin_skills = applied.skills,
                               .mcp = mcp.primary,
                               .memory = &memory,
                               .memory_enabled = config.memory.enabled});
        std::string prompt = session_system_prompt(config, builder.project_root, *skills.entries, applied.rules);
        user_model = choose_session_user_model(memory.wired, builder.project_root, qorva_base::process_environment());
        prompt += user_model.context_block;
        // The engine and the sub-agent spawner see the assembled text.
        settings.system_prompt = std::move(prompt);
        tools.register_tool(make_skill_tool(skills, builder.project_root, config, memory, runtime, fork_spawner));
    };
    // The agent bus and the spawner (over the settings with the assembled prompt), then the
    // late tools.
    std::optional<qorva_agent::agents::SubAgentWiring> sub_agents;
    LateTools late;
    options.register_late = [&](qorva_tools::ToolRegistry& tools) {
        sub_agents.emplace(qorva_agent::agents::wire_sub_agents(
            {.settings = settings, .provider = provider, .approvals = approval_policy}, runtime, child_factories));
        fork_spawner->set(sub_agents->spawner);
        qorva_agent::agents::set_sub_agent_tool_factories(
            factories, *sub_agents, [&applied] { return applied.agents; }, builder.sink);
        // The Workflow tool's stages go through the session's spawner.
        qorva_agent::workflow_tool::set_workflow_tool_factory(
            factories, std::make_shared<qorva_agent::orchestration::workflow::AgentSpawnerDispatch>(sub_agents->spawner));
        late = register_late_tools(tools, {.factories = factories,
                                           .environment = environment,
                                           .options = options,
                                           .memory = memory.memory,
                                           .memory_wired = memory.opened,
                                           .agents = applied.agents,
                                           .plan_enabled = config.plan.enabled,
                                           .sink = builder.sink,
                                           .runtime = runtime});
    };
    auto registry_build = qorva_tools::fill_main_registry(*registry, factories, environment, options);
    std::vector<std::string> tool_names = std::move(registry_build.builtin_tool_names);

    // The credentials store.
    std::shared_ptr<qorva_config::CredentialsStore> credentials;
    if (auto store = qorva_config::open_credentials_store(config.storage.credentials); store) {
        credentials = std::move(*store);
    } else {
        QLOG_WARN(kBootstrapLogTarget,
                  "credentials store open failed; channel auto-registration will be skipped",
                  {{"error", store.error().display()}});
    }

    // The engine, over the filled registry; it adopts the approval state and hook set the
    // tools were given.
    std::optional<qe::Engine> built;
    if (builder.resumed_session) {
        built.emplace(qe::Engine::with_session(provider, std::move(settings), std::move(registry),
                                               builder.sink, std::move(*builder.resumed_session)));
    } else {
        built.emplace(provider, std::move(settings), std::move(registry), builder.sink);
    }
    qe::Engine& engine = *built;
    engine.approval_policy = std::move(approval_policy);
    engine.hooks = std::move(hooks);

    // The engine finished: the prepared parts moved in, the template router, the skill drafter,
    // the user model, the earlier tasks, the file watcher and the skill watcher.
    engine.plan_flag = late.plan_flag;
    if (engine.hooks) qorva_agent::plugins::install_plugin_hooks(*engine.hooks, applied.hooks);
    // No store, no memory work at all: the engine skips recall and the session end's learning.
    engine.memory = memory.opened ? memory.memory : nullptr;
    engine.skill_catalog = skills.entries;
    engine.skill_router = skills.router;
    // Trace texts leave the engine with credentials and personal data masked.
    engine.orchestration = std::make_shared<qorva_agent::RedactingOrchestration>(
        std::make_shared<qorva_agent::orchestration::GraphOrchestration>(runtime, make_template_router()));
    install_skill_drafter(engine, memory);
    if (user_model.backend) engine.user_model = user_model.backend;
    if (memory.decay_task) engine.push_background_task(std::move(*memory.decay_task));
    engine.push_background_task(qorva_agent::agents::AgentBusObserver::spawn(sub_agents->bus, runtime));
    (void)qe::start_file_watcher(engine, builder.project_root);
    start_skill_watcher(engine, runtime, builder.project_root, skill_dirs);
    auto session_end = std::make_shared<qe::SessionEndTasks>(
        std::make_shared<const MemorySessionLearning>(*engine.environment.env),
        std::make_shared<qe::DreamThrottle>(
            std::chrono::seconds(config.memory.dream_cycle_throttle_secs), *engine.environment.clock));
    session_end->plugin_user_models = plugin_user_models(applied.user_model_backends);
    engine.lifecycle = std::move(session_end);
    engine.plan_store = std::make_shared<qe::FilePlanStore>();
    engine.tool_runners =
        std::make_shared<qorva_agent::orchestration::TurnNodeExecutorFactory>(runtime);
    engine.compaction = std::make_shared<qorva_agent::compact::ContextCompaction>();
    engine.curate_mcp_tools = qe::mcp_tool_curator();
    // A live design (host protocol with workflow_live_mode) gets a spawner of its own, without
    // the bus.
    engine.live_workflow = std::make_shared<qe::WeftlineLiveWorkflow>([](const qe::Engine& parent) {
        return std::make_shared<qorva_agent::orchestration::workflow::AgentSpawnerDispatch>(
            std::make_shared<const qorva_agent::spawner::AgentSpawner>(parent.settings, parent.provider));
    });

    // The approval broker (replacing the engine's own; its sweeper stops when the broker goes),
    // the session cap, the run budget and its watchdog.
    engine.approval_broker = late.approval_broker;
    cua_approvals->set(std::make_shared<qorva_cua::BridgeApprover>(late.approval_broker, builder.sink));
    if (late.sweeper) engine.push_background_task(std::move(*late.sweeper));
    if (config.session_cap) {
        engine.budget = std::make_shared<qe::SharedSessionBudget>(
            qorva_agent::budget::SessionBudget::from_session_cap(*config.session_cap));
    }
    qorva_agent::budget::BudgetTracker tracker(config.budget);
    qorva_runtime::CancelToken token = qorva_runtime::CancelToken::never().child();
    // Every run works under a child of the engine's token: a cap the watchdog finds exceeded
    // stops the run in progress (even inside a long tool call) and refuses the next ones.
    engine.cancel_token = token;
    engine.run_budget = tracker;
    auto watchdog = std::make_unique<qorva_agent::cancel::WatchdogGuard>(
        qorva_agent::cancel::spawn_budget_watchdog(token, tracker, builder.sink));

    // Chat channels: the process's manager (the first bootstrap registers the channel files and
    // starts every channel; later ones share it), and the send_message transport over it. The
    // registry locks itself, so the replacement needs no exclusive hold on it.
    auto channels = qorva_agent::channels::process_chat_channels(credentials);
    if (engine.registry->contains("send_message")) {
        engine.registry->register_replacing(std::make_unique<qorva_tools::send_message::SendMessageTool>(
            std::make_shared<qorva_agent::channel_send_transport::ChannelSendTransport>(channels.manager)));
    }
    // The process's cron runner (the first bootstrap starts it; later ones share it): skill
    // jobs go to the skill handler, slash jobs find no dispatcher, and channel jobs go through
    // the channel manager.
    namespace cron = qorva_agent::cron;
    auto cron_skills = cron::skill_tool_cron_runner({.registry = skills.registry,
                                                     .working_dir = builder.project_root,
                                                     .deny = config.tools.skills.deny,
                                                     .allow = config.tools.skills.allow,
                                                     .auto_approve = config.tools.auto_approve});
    auto cron_runner = cron::start_cron_runner(
        runtime, {.handler = std::make_shared<cron::EngineCronHandler>(
                      nullptr, std::make_shared<cron::CronSkillHandler>(std::move(cron_skills)),
                      std::make_shared<cron::ManagerChannelSink>(channels.manager))});

    // `--agent` with a user agent: the run offers only the tools that agent may use.
    if (config.agent_tools) engine.registry->retain_only(*config.agent_tools);

    const bool mcp_active = !mcp.managers.empty();
    BootstrapResult output{.engine = std::move(*built),
                           .plugin_names = std::move(plugins.plugin_names),
                           .provider = std::move(provider),
                           .budget = std::move(tracker),
                           .watchdog = std::move(watchdog),
                           .credentials = std::move(credentials),
                           .channels_registered = channels.registered,
                           .channel_manager = channels.manager,
                           .tool_names = std::move(tool_names),
                           .browser_plugin = plugins.quorvel_browser,
                           .computer_use_plugin = plugins.quorvel_cua,
                           .plugins = std::move(applied),
                           .plugin_handles = std::make_shared<const qorva_agent::slash::PluginRegistry>(
                               qorva_agent::plugins::plugin_handles(plugins.on_disk)),
                           .skill_registry = slash_skill_registry(skills),
                           .plugin_registry = std::move(plugins.registry),
                           .cron_runner = std::move(cron_runner),
                           .mcp_managers = std::move(mcp.managers),
                           .primary_mcp = std::move(mcp.primary),
                           .mcp_active = mcp_active,
                           .plugin_contributions = plugins.has_contributions,
                           .cua_approvals = std::move(cua_approvals)};
    return output;
}

} // namespace qorva_agent::bootstrap
