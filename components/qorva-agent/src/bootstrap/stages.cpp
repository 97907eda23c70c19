#include "stages.hpp"

#include <qorva_agent/approvals/approval_broker.hpp>
#include <qorva_agent/agents/observer.hpp>
#include <qorva_agent/backends/selection.hpp>
#include <qorva_agent/backends/video.hpp>
#include <qorva_agent/bootstrap/bootstrap.hpp>
#include <qorva_agent/bootstrap/instructions.hpp>
#include <qorva_agent/channels/send_transport.hpp>
#include <qorva_agent/compaction/auto_compact.hpp>
#include <qorva_agent/cron/channel_sink.hpp>
#include <qorva_agent/cron/handler.hpp>
#include <qorva_agent/cron/runner_service.hpp>
#include <qorva_agent/cron/skill_handler.hpp>
#include <qorva_agent/cron/skill_tool_runner.hpp>
#include <qorva_agent/engine/live_workflow.hpp>
#include <qorva_agent/engine/mcp_curation.hpp>
#include <qorva_agent/engine/plan_mode.hpp>
#include <qorva_agent/engine/plans.hpp>
#include <qorva_agent/engine/session_end.hpp>
#include <qorva_agent/engine/session_start.hpp>
#include <qorva_agent/orchestration/script_dispatch.hpp>
#include <qorva_agent/orchestration/turn_node_executor.hpp>
#include <qorva_agent/orchestration/workflow/agent_dispatch.hpp>
#include <qorva_agent/telemetry/recorder.hpp>
#include <qorva_agent/workflow_tool/workflow_tool.hpp>
#include <qorva_base/log.hpp>
#include <qorva_memory/paths/paths.hpp>
#include <qorva_config/credentials/store.hpp>
#include <qorva_providers/factory.hpp>
#include <qorva_providers/resilient.hpp>
#include <qorva_sandbox/mount_views.hpp>
#include <qorva_sandbox/select.hpp>
#include <qorva_tools/shell/bash_tool.hpp>
#include <qorva_tools/cloud/cloud_tools.hpp>
#include <qorva_tools/conversation/conversation_tools.hpp>
#include <qorva_tools/database/sql_query_tool.hpp>
#include <qorva_tools/documents/document_tools.hpp>
#include <qorva_tools/files/file_tools.hpp>
#include <qorva_tools/media/image_info_tool.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_tools/framework/read_cache.hpp>
#include <qorva_tools/conversation/send_message.hpp>
#include <quorvel_browser/plugin.hpp>
#include <quorvel_cua/plugin.hpp>
#include <quorvel_ollama/provider.hpp>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

namespace qorva_agent::bootstrap {

namespace qe = qorva_agent::engine;

namespace {

qorva_tools::FileStateHandle file_cache_of(const qorva_config::FileCacheConfig& cache) {
    if (!cache.enabled) return nullptr;
    return std::make_shared<qorva_tools::FileCache>(cache.max_entries, cache.max_size_bytes);
}

} // namespace

std::shared_ptr<const qorva_tools::PathGuard> session_path_guard(const qorva_config::LoadedConfig& config) {
    // The project the run loaded (`--project-dir`) is protected beside the working directory's.
    std::vector<qorva_tools::ControlPath> extra{{.path = config.session.directory,
                                                 .extent = qorva_tools::ControlPath::Extent::Tree,
                                                 .rule = "sessions"}};
    if (!config.project_root.empty()) {
        auto project = qorva_tools::project_control_paths(config.project_root);
        extra.insert(extra.end(), project.begin(), project.end());
    }
    return std::make_shared<const qorva_tools::PathGuard>(qorva_tools::PathGuardOptions{
        .denied_files = qorva_tools::credential_files(config.storage.credentials),
        .environment = nullptr,
        .project_root = {},
        .extra_control_paths = std::move(extra),
        .file_changes = config.read_only ? qorva_tools::FileChanges::RefusedBySetting
                                         : qorva_tools::FileChanges::Allowed});
}

namespace {

/// The one line a read-only session starts with when the commands the model runs are not held
/// to it: without the sandbox nothing stops them from writing.
void tell_what_read_only_covers(const qorva_config::LoadedConfig& config) {
    if (!config.read_only || !qorva_sandbox::allow_no_sandbox()) return;
    constexpr std::string_view line =
        "Note: [default] read_only = true holds the file tools only: commands run without the sandbox "
        "(QUORVEL_ALLOW_NO_SANDBOX), so Bash and Script can still change files.";
    QLOG_WARN(kBootstrapLogTarget, line);
    qorva_base::write_standard_error(std::string(line) + "\n");
}

qorva_tools::ToolFactories
tool_factories(const qorva_config::LoadedConfig& config,
               std::shared_ptr<qorva_agent::backends::AudioInputProbe> audio_input,
               std::shared_ptr<const qorva_tools::IntrospectionBackend> introspection,
               qorva_agent::backends::FfmpegCheck ffmpeg_check) {
    qorva_tools::ToolFactories factories;
    auto guard = session_path_guard(config);
    tell_what_read_only_covers(config);
    // Commands in the sandbox see the same list: the secrets masked, the rest read-only.
    qorva_tools::protect_sandboxed_commands(guard);
    // A write to what the data home's AGENTS.md imports is asked for, as one to the file itself.
    qorva_tools::set_instruction_imports_source([] { return global_instruction_imports(); });
    // Only the masked entries matter here, and none of them is a nested repository's: the
    // search for those waits for the first sandboxed command.
    qorva_sandbox::warn_about_hard_links(qorva_tools::sandbox_view_of(guard->protected_paths()));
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
                    .introspection = std::move(introspection), .video_ffmpeg_check = ffmpeg_check});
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

} // namespace

qorva_tools::ToolFactories sub_agent_tool_factories(const qorva_config::LoadedConfig& config) {
    qorva_tools::ToolFactories factories;
    auto guard = session_path_guard(config);
    // Commands in the sandbox see the same list: the secrets masked, the rest read-only.
    qorva_tools::protect_sandboxed_commands(guard);
    qorva_tools::set_file_tool_factories(factories, std::move(guard));
    factories.set(qorva_tools::ToolKind::Bash, [](const qorva_tools::ToolBuildContext&) {
        return std::make_unique<qorva_tools::BashTool>();
    });
    return factories;
}

plugins::PluginStep plugin_stage(const qorva_plugin_api::PluginRuntimes& runtimes) {
    // Computer use is on: this build has a desktop backend (X11), opened at the first call.
    return plugins::run_plugin_step(runtimes, plugins::ComputerUse::On);
}

std::expected<ProviderStage, qorva_base::Error> provider_stage(const qe::AgentBuilder& builder,
                                                               const qorva_config::LoadedConfig& config,
                                                               const plugins::PluginStep& step) {
    auto chain = session_provider_chain(builder, config, step.registry->providers);
    if (!chain) return std::unexpected(chain.error());
    ProviderStage stage;
    stage.statistics = std::make_shared<backends::SessionStatistics>(config.model);
    stage.provider = backends::observe_provider(std::move(*chain), stage.statistics);
    return stage;
}

SessionGround session_ground(const qorva_config::LoadedConfig& config) {
    SessionGround ground{.settings = settings_from_config(config), .approvals = nullptr, .hooks = nullptr};
    ground.approvals = qe::Engine::initial_approval_settings(ground.settings);
    ground.hooks = qe::Engine::initial_hooks(ground.settings);
    return ground;
}

std::shared_ptr<backends::AudioInputProbe> start_audio_input_probe(qorva_runtime::Runtime& runtime) {
    // The probe loads the sound library and reads its configuration: milliseconds that the steps
    // before the built-in tools overlap. It runs once; whoever asks first waits for it.
    auto probe = std::make_shared<backends::AudioInputProbe>();
    (void)runtime.spawn_blocking([probe] { (void)probe->state(); });
    return probe;
}

namespace {

/// The answer `ask_ffmpeg_ahead` asked for the next bootstrap.
struct AheadAnswer {
    std::mutex mutex;
    std::shared_future<bool> answer;
};

AheadAnswer& ahead_answer() {
    static AheadAnswer slot;
    return slot;
}

std::shared_future<bool> ask_ffmpeg(qorva_runtime::Runtime& runtime) {
    // The same test the registry applies before it builds the tool: no key, no child.
    if (!qorva_tools::backend_requirement_met(qorva_tools::ToolKind::VideoAnalyze,
                                              qorva_tools::ToolEnvironment::from_process()))
        return {};
    auto promise = std::make_shared<std::promise<bool>>();
    std::shared_future<bool> answer = promise->get_future().share();
    (void)runtime.spawn_blocking(
        [promise] { promise->set_value(backends::ffmpeg_usable(qorva_base::process_environment())); });
    return answer;
}

} // namespace

void ask_ffmpeg_ahead(qorva_runtime::Runtime& runtime) {
    AheadAnswer& slot = ahead_answer();
    const std::lock_guard lock(slot.mutex);
    if (!slot.answer.valid()) slot.answer = ask_ffmpeg(runtime);
}

std::shared_future<bool> start_ffmpeg_probe(qorva_runtime::Runtime& runtime) {
    // The process environment never changes, so an answer asked ahead is the one asked here.
    {
        AheadAnswer& slot = ahead_answer();
        const std::lock_guard lock(slot.mutex);
        if (slot.answer.valid()) return std::exchange(slot.answer, {});
    }
    return ask_ffmpeg(runtime);
}

void settle_ffmpeg_probe(const std::shared_future<bool>& answer, ToolStage& tools) {
    if (!answer.valid()) return;
    bool usable = false;
    try {
        usable = answer.get();
    } catch (const std::future_error&) {
        // The pool dropped the task before it ran (the runtime is stopping): ask here.
        usable = backends::ffmpeg_usable(qorva_base::process_environment());
    }
    constexpr std::string_view name = "video_analyze";
    if (!tools.registry->contains(name)) return;
    if (backends::report_ffmpeg_answer(usable)) return;
    std::vector<std::string> kept = tools.registry->tool_names();
    std::erase(kept, name);
    tools.registry->retain_only(kept);
    std::erase(tools.builtin_tool_names, name);
}

ToolStage builtin_tool_stage(const qorva_config::LoadedConfig& config, const std::filesystem::path& project_root,
                             const ProviderStage& provider, const SessionGround& ground,
                             std::shared_ptr<backends::AudioInputProbe> audio_input, bool ffmpeg_asked,
                             qorva_runtime::Runtime& runtime) {
    ToolStage stage;
    stage.registry = std::make_shared<qorva_tools::ToolRegistry>();
    stage.environment = qorva_tools::ToolEnvironment::from_process();
    stage.environment.audio_input_available = [audio_input] { return audio_input->state() != nullptr; };
    stage.factories = tool_factories(config, audio_input,
                                     std::make_shared<backends::IntrospectionBackend>(provider.statistics),
                                     ffmpeg_asked ? backends::FfmpegCheck::ByCaller
                                                  : backends::FfmpegCheck::AtBuild);
    qe::set_plan_mode_tool_factories(stage.factories);
    // Sub-agents' tools come from the factories as they stand here (file tools and Bash).
    stage.child_factories = stage.factories;

    auto& options = stage.options;
    options.file_state = file_cache_of(config.file_cache);
    options.project_root = project_root;
    options.switches.memory_tools = false; // the late stage decides from the memory stage
    options.switches.plan_mode = config.plan.enabled;
    // Script: each step is one call of the core tools through the executor's single-call path
    // (approval, hooks, breaker, time limit, result cap); gated steps ask the session's broker.
    options.switches.script = script_tool_enabled(stage.environment);
    options.script_dispatcher = script_dispatcher_builder({.tools = nullptr,
                                                           .runtime = &runtime,
                                                           .hooks = ground.hooks,
                                                           .gate = terminal_step_gate(ground.approvals),
                                                           .time_limits = {},
                                                           .diagnostics = nullptr});

    qorva_tools::register_builtin_tools(*stage.registry, stage.factories, stage.environment, options);
    stage.builtin_tool_names = stage.registry->tool_names();
    return stage;
}

PluginTools plugin_tool_stage(plugins::PluginStep& step, qorva_tools::ToolRegistry& registry,
                              const qorva_config::LoadedConfig& config, const SessionGround& ground) {
    PluginTools stage;
    stage.cua_approvals = std::make_shared<qorva_cua::ApproverSlot>();
    // --auto-approve and force mode grant the computer-use policy's approvals as they grant
    // every other one; read at each question, so a mode changed during the session applies.
    stage.cua_approvals->set_standing_grant([approvals = ground.approvals] {
        const std::lock_guard lock(approvals->mutex);
        return approvals->terminal.auto_approve ||
               approvals->approval_mode == static_cast<std::uint8_t>(qorva_config::ApprovalMode::Force);
    });
    plugins::ContributionBuilders builders;
    builders.browser = quorvel_browser::plugin::build_browser_tool_from_spec;
    builders.cua = quorvel_cua::plugin::cua_tool_builder(stage.cua_approvals);
    set_honcho_builder(builders);
    stage.applied = plugins::apply_plugin_step(step, registry, builders, config.browser.policy);
    return stage;
}

McpPasses mcp_stage(const qorva_config::LoadedConfig& config, const PluginTools& plugin_tools,
                    qorva_tools::ToolRegistry& registry) {
    McpPasses passes =
        connect_mcp_servers(config.mcp.servers, plugin_mcp_servers(plugin_tools.applied.mcp_servers), registry);
    if (const std::string notice = mcp_offer_notice(passes, config.mcp.curation); !notice.empty()) {
        qorva_base::write_standard_error(notice);
    }
    return passes;
}

SessionPrompt prompt_stage(const qorva_config::LoadedConfig& config,
                           const std::filesystem::path& working_dir, const SkillSetup& skills,
                           const PluginTools& plugin_tools, const MemoryStep& memory,
                           const qorva_agent::session::Session* resumed) {
    SessionPrompt prompt;
    prompt.text = session_system_prompt(config, working_dir, *skills.entries, plugin_tools.applied.rules);
    prompt.user_model = choose_session_user_model(memory.wired, working_dir, qorva_base::process_environment());
    if (resumed != nullptr) prompt.user_model.context_block = resumed->user_context.value_or("");
    prompt.text += prompt.user_model.context_block;
    return prompt;
}

std::shared_ptr<agents::SpawnerSlot> skill_tool_stage(qorva_tools::ToolRegistry& registry, const SkillSetup& skills,
                                                      const std::filesystem::path& working_dir,
                                                      const qorva_config::LoadedConfig& config,
                                                      const MemoryStep& memory, qorva_runtime::Runtime& runtime) {
    auto fork_spawner = std::make_shared<agents::SpawnerSlot>();
    registry.register_tool(
        make_skill_tool(skills, working_dir, config, memory, runtime, session_path_guard(config), fork_spawner));
    return fork_spawner;
}

AgentStage agent_stage(qorva_tools::ToolRegistry& registry, const AgentStageInputs& inputs,
                       qorva_runtime::Runtime& runtime) {
    auto sub_agents = agents::wire_sub_agents(
        {.settings = inputs.ground.settings, .provider = inputs.provider, .approvals = inputs.ground.approvals},
        runtime, inputs.tools.child_factories);
    // The sub-agent and Workflow tools go through the session's spawner.
    qorva_tools::ToolFactories factories = inputs.tools.factories;
    agents::set_sub_agent_tool_factories(factories, sub_agents, inputs.plugin_tools.applied.agents, inputs.sink);
    workflow_tool::set_workflow_tool_factory(
        factories, std::make_shared<orchestration::workflow::AgentSpawnerDispatch>(sub_agents.spawner));
    auto late = register_late_tools(registry, {.factories = factories,
                                               .environment = inputs.tools.environment,
                                               .options = inputs.tools.options,
                                               .memory = inputs.memory.memory,
                                               .memory_wired = inputs.memory.opened,
                                               .agents = inputs.plugin_tools.applied.agents,
                                               .plan_enabled = inputs.config.plan.enabled,
                                               .sink = inputs.sink,
                                               .runtime = runtime});
    return AgentStage{.sub_agents = std::move(sub_agents), .late = std::move(late)};
}

std::shared_ptr<qorva_config::CredentialsStore> credentials_stage(const qorva_config::LoadedConfig& config) {
    auto store = qorva_config::open_credentials_store(config.storage.credentials);
    if (store) return std::move(*store);
    QLOG_WARN(kBootstrapLogTarget, "credentials store open failed; channel auto-registration will be skipped",
              {{"error", store.error().display()}});
    return nullptr;
}

qe::Engine engine_stage(qe::AgentBuilder& builder, qorva_providers::SharedProvider provider, SessionGround ground,
                        std::shared_ptr<qorva_tools::ToolRegistry> registry) {
    qe::Engine engine = builder.resumed_session
                            ? qe::Engine::with_session(std::move(provider), std::move(ground.settings),
                                                       std::move(registry), builder.sink,
                                                       std::move(*builder.resumed_session))
                            : qe::Engine(std::move(provider), std::move(ground.settings), std::move(registry),
                                         builder.sink);
    qe::EngineState& state = qe::state_of(engine);
    if (builder.resumed_disk) *state.on_disk = std::move(*builder.resumed_disk);
    state.approval_policy = std::move(ground.approvals);
    state.hooks = std::move(ground.hooks);
    return engine;
}

void install_engine_parts(qe::Engine& built, EngineParts parts, qorva_runtime::Runtime& runtime) {
    qe::EngineState& engine = qe::state_of(built);
    const auto& applied = parts.plugin_tools.applied;
    engine.plan_flag = parts.agents.late.plan_flag;
    if (engine.hooks) plugins::install_plugin_hooks(*engine.hooks, applied.hooks);
    // No store, no memory work at all: the engine skips recall and the session end's learning.
    engine.memory = parts.memory.opened ? parts.memory.memory : nullptr;
    // The memory step opens its databases where the process environment says; a pruned
    // session's database goes from there too.
    if (parts.memory.opened && engine.session_store) {
        if (auto dir = qorva_memory::session_memory_dir())
            engine.session_store->prune_memory_databases_in(*dir);
    }
    engine.skill_catalog = parts.skills.entries;
    engine.skill_router = parts.skills.router;
    // Trace texts leave the engine with credentials and personal data masked.
    engine.orchestration = std::make_shared<RedactingOrchestration>(
        std::make_shared<orchestration::GraphOrchestration>(runtime, make_template_router()));
    install_skill_drafter(engine, parts.memory);
    if (parts.prompt.user_model.backend) engine.user_model = parts.prompt.user_model.backend;
    if (!parts.prompt.user_model.context_block.empty())
        engine.user_context = parts.prompt.user_model.context_block;
    if (parts.memory.decay_task) engine.push_background_task(std::move(*parts.memory.decay_task));
    engine.push_background_task(agents::AgentBusObserver::spawn(parts.agents.sub_agents.bus, runtime));
    const auto sessions_dir = engine.session_store
                                  ? std::optional(engine.session_store->directory())
                                  : std::nullopt;
    // Its thread is made on the blocking pool: the start goes on while a library still loads.
    (void)qe::start_file_watcher(engine.file_watcher, parts.working_dir,
                                 qe::own_state_folders(*engine.environment.env, sessions_dir),
                                 &runtime);
    // Its changes apply at the next session start, which a one-shot never reaches.
    if (!parts.single_message) start_skill_watcher(engine, runtime, parts.working_dir, parts.skill_dirs);
    auto session_end = std::make_shared<qe::SessionEndTasks>(
        std::make_shared<const MemorySessionLearning>(*engine.environment.env),
        std::make_shared<qe::DreamThrottle>(std::chrono::seconds(parts.config.memory.dream_cycle_throttle_secs),
                                            *engine.environment.clock));
    session_end->plugin_user_models = plugin_user_models(applied.user_model_backends);
    engine.lifecycle = std::move(session_end);
    engine.plan_store = std::make_shared<qe::FilePlanStore>();
    engine.tool_runners = std::make_shared<orchestration::TurnNodeExecutorFactory>(runtime);
    engine.compaction = std::make_shared<compact::ContextCompaction>();
    engine.curate_mcp_tools = qe::mcp_tool_curator();
    // A live design (host protocol with workflow_live_mode) gets a spawner of its own, without
    // the bus.
    engine.live_workflow = std::make_shared<qe::WeftlineLiveWorkflow>(
        [](const qe::AgentSettings& settings, const qorva_providers::SharedProvider& provider) {
            return std::make_shared<orchestration::workflow::AgentSpawnerDispatch>(
                std::make_shared<const spawner::AgentSpawner>(settings, provider));
        });
}

RunGuards install_run_guards(qe::Engine& built, const qorva_config::LoadedConfig& config, AgentStage& agents,
                             const PluginTools& plugin_tools, std::shared_ptr<const qorva_protocol::OutputSink> sink) {
    qe::EngineState& engine = qe::state_of(built);
    // The approval broker replaces the engine's own; its sweeper stops when the broker goes.
    engine.approval_broker = agents.late.approval_broker;
    plugin_tools.cua_approvals->set(std::make_shared<qorva_cua::BridgeApprover>(agents.late.approval_broker, sink));
    if (agents.late.sweeper) engine.push_background_task(std::move(*agents.late.sweeper));
    if (config.session_cap) {
        engine.budget = std::make_shared<qe::SharedSessionBudget>(
            budget::SessionBudget::from_session_cap(*config.session_cap));
    }
    budget::BudgetTracker tracker(config.budget);
    qorva_runtime::CancelToken token = qorva_runtime::CancelToken::never().child();
    // Every run works under a child of the engine's token: a cap the watchdog finds exceeded
    // stops the run in progress (even inside a long tool call) and refuses the next ones.
    engine.cancel_token = token;
    engine.run_budget = tracker;
    auto watchdog = std::make_unique<cancel::WatchdogGuard>(cancel::spawn_budget_watchdog(token, tracker, std::move(sink)));
    return RunGuards{.budget = std::move(tracker), .watchdog = std::move(watchdog)};
}

channels::ProcessChannels channel_stage(qe::Engine& built,
                                        const std::shared_ptr<qorva_config::CredentialsStore>& credentials) {
    const qe::EngineState& engine = qe::state_of(built);
    // The process's manager: the first bootstrap registers the channel files and starts every
    // channel; later ones share it. The registry locks itself, so the send_message replacement
    // needs no exclusive hold on it.
    auto chat = channels::process_chat_channels(credentials);
    if (engine.registry->contains("send_message")) {
        engine.registry->register_replacing(std::make_unique<qorva_tools::send_message::SendMessageTool>(
            std::make_shared<channel_send_transport::ChannelSendTransport>(chat.manager)));
    }
    return chat;
}

std::shared_ptr<qorva_cron::CronRunnerHandle> cron_stage(qorva_runtime::Runtime& runtime, const SkillSetup& skills,
                                                         const std::string& working_dir,
                                                         const qorva_config::LoadedConfig& config,
                                                         const channels::ProcessChannels& chat) {
    // The first bootstrap of the process starts the runner; later ones share it.
    auto cron_skills = cron::skill_tool_cron_runner({.registry = skills.registry,
                                                     .working_dir = working_dir,
                                                     .deny = config.tools.skills.deny,
                                                     .allow = config.tools.skills.allow,
                                                     .auto_approve = config.tools.auto_approve,
                                                     .guard = session_path_guard(config)});
    std::vector<std::string> channels;
    if (chat.manager) {
        std::lock_guard lock(chat.manager->mutex);
        channels = chat.manager->manager->channel_names();
    }
    return cron::start_cron_runner(
        runtime, {.handler = std::make_shared<cron::EngineCronHandler>(
                      nullptr, std::make_shared<cron::CronSkillHandler>(std::move(cron_skills)),
                      std::make_shared<cron::ManagerChannelSink>(chat.manager)),
                  .channels = std::move(channels)});
}

} // namespace qorva_agent::bootstrap
