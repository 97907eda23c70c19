#pragma once
// The stages of the bootstrap, in the order it runs them. Each stage is one function from what
// the earlier stages produced to a value of its own; `bootstrap_engine` calls them one after
// another and logs how long each took. The session's tool registry is the one value that
// several stages extend, each at its fixed place in the registration order, and each is handed
// it explicitly.
//
//     auto plugin_step = plugin_stage(runtimes);
//     auto provider = provider_stage(builder, config, plugin_step);     // may fail
//     SessionGround ground = session_ground(config);
//     ToolStage tools = builtin_tool_stage(config, builder.project_root, *provider, ground, runtime);
//     PluginTools plugin_tools = plugin_tool_stage(plugin_step, *tools.registry, config, ground);
//     …

#include "learning_step.hpp"
#include "skills.hpp"

#include <qorva_agent/agents/session_wiring.hpp>
#include <qorva_agent/backends/self_status.hpp>
#include <qorva_agent/backends/voice_mode.hpp>
#include <qorva_agent/bootstrap/bootstrap.hpp>
#include <qorva_agent/bootstrap/late_tools.hpp>
#include <qorva_agent/bootstrap/mcp_servers.hpp>
#include <qorva_agent/bootstrap/memory_step.hpp>
#include <qorva_agent/channels/process_channels.hpp>
#include <qorva_agent/plugins/step.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

#include <future>

namespace qorva_agent::bootstrap {

/// The session's write guard: the installation's credential files, the session folder, the
/// loaded project's control files, and `[default] read_only`. Every tool that writes files,
/// the Skill tool's artifacts and the cron road's included, checks with a guard made here.
[[nodiscard]] std::shared_ptr<const qorva_tools::PathGuard>
session_path_guard(const qorva_config::LoadedConfig& config);

/// Built-in plugins validated and registered, on-disk plugins discovered and started through
/// `runtimes`: subprocess and MCP-bridge plugins, and WebAssembly components.
[[nodiscard]] plugins::PluginStep plugin_stage(const qorva_plugin_api::PluginRuntimes& runtimes);

/// The provider the engine talks to, and the session statistics that observe it.
struct ProviderStage {
    /// The primary provider inside the resilient chain, seen through the statistics.
    qorva_providers::SharedProvider provider;
    /// What the self-inspection tools report: the model, token usage, requested tool calls and
    /// failures that passed through the provider.
    std::shared_ptr<backends::SessionStatistics> statistics;
};

/// The provider: a ready one, else the factory's, else one a plugin registered for the
/// configured model ("ollama:<model>"), else the configured one; always inside the chain.
/// Errors: the configured provider could not be built.
[[nodiscard]] std::expected<ProviderStage, qorva_base::Error>
provider_stage(const engine::AgentBuilder& builder, const qorva_config::LoadedConfig& config,
               const plugins::PluginStep& step);

/// What exists before the engine and is shared with it: its settings (the system prompt is
/// filled in once assembled), and the approval state and hook set that the Script tool's steps
/// and the sub-agents use and the engine adopts.
struct SessionGround {
    engine::AgentSettings settings;
    std::shared_ptr<engine::ApprovalSettings> approvals;
    std::shared_ptr<engine::HookSet> hooks;
};

[[nodiscard]] SessionGround session_ground(const qorva_config::LoadedConfig& config);

/// The session's registry with the built-in tools, and what the later tool stages build with.
struct ToolStage {
    std::shared_ptr<qorva_tools::ToolRegistry> registry;
    /// The factories of the main registry (without the sub-agent and Workflow tools, which the
    /// late stage adds over the spawner).
    qorva_tools::ToolFactories factories;
    /// The sub-agents' tools: the factories as they stood before any session-bound tool.
    qorva_tools::ToolFactories child_factories;
    qorva_tools::ToolEnvironment environment;
    /// The file cache, project root, switches and Script step dispatcher of the main registry.
    qorva_tools::MainRegistryOptions options;
    /// The registry's names after the built-in tools, in registration order.
    std::vector<std::string> builtin_tool_names;
};

/// The microphone probe of the session, already looking for an input device on the blocking
/// pool: the built-in tool step asks it whether voice mode exists and waits only for what is left.
[[nodiscard]] std::shared_ptr<backends::AudioInputProbe> start_audio_input_probe(qorva_runtime::Runtime& runtime);

/// The `ffmpeg -version` question of `video_analyze`, asked on the blocking pool when the tool
/// would be offered (ffmpeg on the search path and a vision key): a start that has not asked this
/// ffmpeg before runs the child beside the stages up to the late tools, where
/// `settle_ffmpeg_probe` takes the answer. A remembered answer costs only its lookup. Invalid
/// when nothing was asked.
[[nodiscard]] std::shared_future<bool> start_ffmpeg_probe(qorva_runtime::Runtime& runtime);

/// Waits for the answer of `start_ffmpeg_probe` (none asked: nothing to do) and drops
/// `video_analyze` from the registry and the built-in names when ffmpeg did not answer. Runs
/// before the late stage, whose tool search lists the registry as it then stands.
void settle_ffmpeg_probe(const std::shared_future<bool>& answer, ToolStage& tools);

/// The shared file cache, the empty registry and the built-in tools in their fixed order (a
/// tool whose backend is missing is hidden). With `ffmpeg_asked`, `video_analyze` goes in at its
/// place without asking ffmpeg: `settle_ffmpeg_probe` decides whether it stays.
[[nodiscard]] ToolStage builtin_tool_stage(const qorva_config::LoadedConfig& config,
                                           const std::filesystem::path& project_root,
                                           const ProviderStage& provider, const SessionGround& ground,
                                           std::shared_ptr<backends::AudioInputProbe> audio_input,
                                           bool ffmpeg_asked, qorva_runtime::Runtime& runtime);

/// The plugins' registrations applied, and where the `Cua` tool asks for approval.
struct PluginTools {
    plugins::AppliedRegistrations applied;
    /// Empty until the session's broker exists (filled after the engine is built).
    std::shared_ptr<qorva_cua::ApproverSlot> cua_approvals;
};

/// Plugin tools go in beside the built-in ones, which win a name clash; browser tool
/// specifications become the `Browser` tool, computer-use ones the `Cua` tool. Takes the
/// registrations out of `step`.
[[nodiscard]] PluginTools plugin_tool_stage(plugins::PluginStep& step, qorva_tools::ToolRegistry& registry,
                                            const qorva_config::LoadedConfig& config,
                                            const SessionGround& ground);

/// The configured MCP servers, then those the plugins declared, their tools registered.
[[nodiscard]] McpPasses mcp_stage(const qorva_config::LoadedConfig& config, const PluginTools& plugin_tools,
                                  qorva_tools::ToolRegistry& registry);

/// The assembled system prompt and the user model whose block ends it.
struct SessionPrompt {
    std::string text;
    SessionUserModel user_model;
};

/// The system prompt that lists the skill catalog, with the plugins' rules and the plan-first
/// preference, and the user model's block at its end: for a new session the block the user
/// model gives now, for a resumed one the block it was made with (none when it has none), so
/// that its requests begin as they did.
[[nodiscard]] SessionPrompt prompt_stage(const qorva_config::LoadedConfig& config,
                                         const std::filesystem::path& working_dir, const SkillSetup& skills,
                                         const PluginTools& plugin_tools, const MemoryStep& memory,
                                         const qorva_agent::session::Session* resumed);

/// Registers the `Skill` tool and returns the slot through which its fork skills reach the
/// session's spawner once the late stage has made it.
[[nodiscard]] std::shared_ptr<agents::SpawnerSlot>
skill_tool_stage(qorva_tools::ToolRegistry& registry, const SkillSetup& skills,
                 const std::filesystem::path& working_dir, const qorva_config::LoadedConfig& config,
                 const MemoryStep& memory, qorva_runtime::Runtime& runtime);

/// The agent bus and the sub-agent spawner, and the late tools registered over them.
struct AgentStage {
    agents::SubAgentWiring sub_agents;
    LateTools late;
};

struct AgentStageInputs {
    /// With the assembled system prompt: the spawner copies them.
    const SessionGround& ground;
    const ToolStage& tools;
    qorva_providers::SharedProvider provider;
    const PluginTools& plugin_tools;
    const MemoryStep& memory;
    const qorva_config::LoadedConfig& config;
    std::shared_ptr<const qorva_protocol::OutputSink> sink;
};

[[nodiscard]] AgentStage agent_stage(qorva_tools::ToolRegistry& registry, const AgentStageInputs& inputs,
                                     qorva_runtime::Runtime& runtime);

/// The credentials store; null, with the warning, when it could not be opened.
[[nodiscard]] std::shared_ptr<qorva_config::CredentialsStore>
credentials_stage(const qorva_config::LoadedConfig& config);

/// The engine over the filled registry (resuming the builder's session when it has one); it
/// adopts the approval state and hook set the tools were given.
[[nodiscard]] engine::Engine engine_stage(engine::AgentBuilder& builder, qorva_providers::SharedProvider provider,
                                          SessionGround ground, std::shared_ptr<qorva_tools::ToolRegistry> registry);

/// What the earlier stages prepared for the engine once it exists.
struct EngineParts {
    const qorva_config::LoadedConfig& config;
    const std::string& working_dir;
    const std::vector<std::filesystem::path>& skill_dirs;
    const PluginTools& plugin_tools;
    MemoryStep& memory;
    const SkillSetup& skills;
    const SessionPrompt& prompt;
    const AgentStage& agents;
    /// The builder's `single_message`: no skill watcher.
    bool single_message = false;
};

/// The prepared parts moved into the engine: the plan flag, the plugin hooks, memory, the skill
/// catalog and router, the template router, the skill drafter, the user model, the earlier
/// background tasks, the file watcher and the skill watcher, the session end's learning and the
/// engine's collaborators.
void install_engine_parts(engine::Engine& engine, EngineParts parts, qorva_runtime::Runtime& runtime);

/// The run budget and its watchdog, kept beside the engine.
struct RunGuards {
    budget::BudgetTracker budget;
    std::unique_ptr<cancel::WatchdogGuard> watchdog;
};

/// The approval broker (the `Cua` tool's questions go to it), the session cap, the run budget
/// and its watchdog.
[[nodiscard]] RunGuards install_run_guards(engine::Engine& engine, const qorva_config::LoadedConfig& config,
                                           AgentStage& agents, const PluginTools& plugin_tools,
                                           std::shared_ptr<const qorva_protocol::OutputSink> sink);

/// The process's chat channels, and the engine's send_message over them.
[[nodiscard]] channels::ProcessChannels
channel_stage(engine::Engine& engine, const std::shared_ptr<qorva_config::CredentialsStore>& credentials);

/// The process's cron runner: skill jobs go to the skill handler, slash jobs find no
/// dispatcher, and channel jobs go through the channel manager. Null when the cron store could
/// not be resolved.
[[nodiscard]] std::shared_ptr<qorva_cron::CronRunnerHandle>
cron_stage(qorva_runtime::Runtime& runtime, const SkillSetup& skills, const std::string& working_dir,
           const qorva_config::LoadedConfig& config, const channels::ProcessChannels& chat);

} // namespace qorva_agent::bootstrap
