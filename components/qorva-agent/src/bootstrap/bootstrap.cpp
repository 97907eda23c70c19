#include <qorva_agent/bootstrap/bootstrap.hpp>

#include "stages.hpp"

#include <qorva_plugin_api/runtime/runtimes.hpp>
#include <qorva_base/clock.hpp>
#include <qorva_base/log.hpp>
#include <qorva_memory/router/router.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

namespace qorva_agent::bootstrap {

namespace qe = qorva_agent::engine;

namespace {

/// Logs, at debug level, how long each stage of one bootstrap took: the time since the previous
/// stage ended (or since the bootstrap began).
class StageClock {
public:
    StageClock() : m_last(qorva_base::system_clock().now_steady()) {}

    void finished(std::string_view stage) {
        const auto now = qorva_base::system_clock().now_steady();
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - m_last).count();
        m_last = now;
        QLOG_DEBUG(kBootstrapLogTarget, "bootstrap stage finished",
                   {{"stage", stage}, {"elapsed_us", static_cast<std::uint64_t>(elapsed)}});
    }

private:
    qorva_base::SteadyTime m_last;
};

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
    builder.resumed_disk = std::move(params.resumed_disk);
    builder.observer = std::move(params.memory_observer);
    builder.plugin_runtimes = std::move(params.plugin_runtimes);
    for (auto& dir : params.extra_skill_dirs) builder = std::move(builder).with_extra_dir(std::move(dir), "skills");
    return bootstrap_engine(std::move(builder), params.config, runtime, std::move(params.trace_sink));
}

std::expected<BootstrapResult, qorva_base::Error>
bootstrap_engine(qe::AgentBuilder builder, const qorva_config::LoadedConfig& config,
                 qorva_runtime::Runtime& runtime, std::shared_ptr<const qorva_observability::TraceSink> trace_sink) {
    // plugins → provider → built-in tools → plugin tools → MCP → memory → skills → system prompt
    // → Skill → sub-agents and late tools → credentials → engine → its parts → run guards →
    // channels → cron. Each stage that fails logs and leaves its part out; only a provider that
    // cannot be built at all stops the start-up. The registry is the one value several stages
    // extend, each at its place in the registration order.
    StageClock clock;
    const std::string& working_dir = builder.project_root;
    // Work that mostly waits for the disk or a device starts early on the blocking pool; the
    // steps that need its result take it at their places in the order above.
    auto audio_input = start_audio_input_probe(runtime);
    const std::shared_future<bool> ffmpeg_answer = start_ffmpeg_probe(runtime);
    // A store whose files are all there already opens from the start: opening it makes nothing
    // new, so a provider that then cannot be built still leaves no database behind.
    MemoryOpening memory_opening;
    if (qorva_memory::memory_store_exists(working_dir))
        memory_opening = start_memory_opening(config, working_dir, runtime);

    auto plugin_step =
        plugin_stage(builder.plugin_runtimes ? *builder.plugin_runtimes : qorva_plugin_api::unavailable_runtimes());
    clock.finished("plugins");

    auto provider = provider_stage(builder, config, plugin_step);
    if (!provider) return std::unexpected(provider.error());
    clock.finished("provider");
    // Only a run that starts makes the store: a provider that cannot be built leaves no database.
    if (!memory_opening.store) memory_opening = start_memory_opening(config, working_dir, runtime);

    SessionGround ground = session_ground(config);
    ToolStage tools = builtin_tool_stage(config, working_dir, *provider, ground, std::move(audio_input),
                                         ffmpeg_answer.valid(), runtime);
    qorva_tools::ToolRegistry& registry = *tools.registry;
    clock.finished("built-in tools");

    PluginTools plugin_tools = plugin_tool_stage(plugin_step, registry, config, ground);
    clock.finished("plugin tools");

    McpPasses mcp = mcp_stage(config, plugin_tools, registry);
    clock.finished("mcp");

    MemoryStep memory = open_memory_step(config, working_dir, std::move(trace_sink), runtime, builder.observer,
                                         std::move(memory_opening));
    clock.finished("memory");

    // Extra directories of the run that hold skills (only those that are directories now).
    const std::vector<std::filesystem::path> skill_dirs = builder.existing_dirs("skills");
    SkillSetup skills = setup_skills({.working_dir = working_dir,
                                      .extra_dirs = skill_dirs,
                                      .plugin_skills = plugin_tools.applied.skills,
                                      .mcp = mcp.primary,
                                      .memory = &memory,
                                      .memory_enabled = config.memory.enabled,
                                      .project_trust = config.project_trust,
                                      .project_folders = config.project_folders});
    clock.finished("skills");

    SessionPrompt prompt =
        prompt_stage(config, working_dir, skills, plugin_tools, memory,
                     builder.resumed_session ? &*builder.resumed_session : nullptr);
    // The engine and the sub-agent spawner see the assembled text.
    ground.settings.system_prompt = prompt.text;
    clock.finished("system prompt");

    auto fork_spawner = skill_tool_stage(registry, skills, working_dir, config, memory, runtime);
    clock.finished("skill tool");

    // The last moment for the ffmpeg answer: the late stage's tool search lists the registry.
    settle_ffmpeg_probe(ffmpeg_answer, tools);
    clock.finished("ffmpeg answer");

    AgentStage agents = agent_stage(registry,
                                    {.ground = ground,
                                     .tools = tools,
                                     .provider = provider->provider,
                                     .plugin_tools = plugin_tools,
                                     .memory = memory,
                                     .config = config,
                                     .sink = builder.sink},
                                    runtime);
    // Fork skills run as children of the session's spawner.
    fork_spawner->set(agents.sub_agents.spawner);
    clock.finished("late tools");

    auto credentials = credentials_stage(config);
    clock.finished("credentials");

    qe::Engine engine = engine_stage(builder, provider->provider, std::move(ground), std::move(tools.registry));
    qe::state_of(engine).read_cache = tools.options.file_state;
    // The sub-agents' turns are billed to the turn that spawned them.
    qe::state_of(engine).side_requests = agents.sub_agents.side_requests;
    clock.finished("engine");

    install_engine_parts(engine,
                         {.config = config,
                          .working_dir = working_dir,
                          .skill_dirs = skill_dirs,
                          .plugin_tools = plugin_tools,
                          .memory = memory,
                          .skills = skills,
                          .prompt = prompt,
                          .agents = agents,
                          .single_message = builder.single_message},
                         runtime);
    clock.finished("engine parts");

    RunGuards guards = install_run_guards(engine, config, agents, plugin_tools, builder.sink);
    clock.finished("run guards");

    auto channels = channel_stage(engine, credentials);
    clock.finished("channels");

    auto cron_runner = cron_stage(runtime, skills, working_dir, config, channels);
    clock.finished("cron");

    // `--agent` with a user agent: the run offers only the tools that agent may use.
    if (config.agent_tools) engine.tool_registry()->retain_only(*config.agent_tools);
    // Children get at most what the session offers, whatever agent or toolset the model names.
    agents.sub_agents.tool_bound->limit_to(engine.tool_registry()->tool_names());

    const bool mcp_active = !mcp.managers.empty();
    engine.hold_mcp_managers(mcp.managers);
    return BootstrapResult{.engine = std::move(engine),
                           .plugin_names = std::move(plugin_step.plugin_names),
                           .provider = std::move(provider->provider),
                           .budget = std::move(guards.budget),
                           .watchdog = std::move(guards.watchdog),
                           .credentials = std::move(credentials),
                           .channels_registered = channels.registered,
                           .channel_manager = channels.manager,
                           .tool_names = std::move(tools.builtin_tool_names),
                           .browser_plugin = plugin_step.quorvel_browser,
                           .computer_use_plugin = plugin_step.quorvel_cua,
                           .plugins = std::move(plugin_tools.applied),
                           .plugin_handles = std::make_shared<const qorva_agent::slash::PluginRegistry>(
                               plugins::plugin_handles(plugin_step.on_disk)),
                           .skill_registry = slash_skill_registry(skills),
                           .plugin_registry = std::move(plugin_step.registry),
                           .cron_runner = std::move(cron_runner),
                           .mcp_managers = std::move(mcp.managers),
                           .primary_mcp = std::move(mcp.primary),
                           .mcp_active = mcp_active,
                           .plugin_contributions = plugin_step.has_contributions,
                           .cua_approvals = std::move(plugin_tools.cua_approvals)};
}

} // namespace qorva_agent::bootstrap
