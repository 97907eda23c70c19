#pragma once
// The bootstrap: turns the loaded configuration and a run mode's builder into one ready engine
// for a session, together with the run guards the run mode keeps beside it.
//
//     qorva_agent::engine::AgentBuilder builder = agent_builder(config, cwd_text, sink);
//     builder.plugin_runtimes = program_runtimes;     // what starts on-disk plugins
//     auto boot = qorva_agent::bootstrap::bootstrap_engine(std::move(builder), config, runtime);
//     if (!boot) return std::unexpected(boot.error());
//     qorva_agent::engine::Engine& engine = boot->engine;
//
// No optional part stops it: a part that is not available in this build or fails is logged as a
// warning (target "qorva_agent::bootstrap") and left out. Only a provider that cannot be built
// at all ends the start-up, since no session can run without one. Each stage's duration is
// logged at debug level ("bootstrap stage finished", fields `stage` and `elapsed_us`).

#include <qorva_agent/budget/budget.hpp>
#include <qorva_agent/engine/builder.hpp>
#include <qorva_agent/engine/engine.hpp>
#include <qorva_agent/engine/watchdog.hpp>
#include <qorva_agent/plugins/apply.hpp>
#include <qorva_agent/slash/handles.hpp>
#include <qorva_base/error.hpp>
#include <qorva_channels/manager/manager.hpp>
#include <qorva_observability/observability.hpp>
#include <qorva_config/loader.hpp>
#include <qorva_cua/tool/approval.hpp>
#include <qorva_plugin_api/registry/scoped_registry.hpp>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_providers/provider.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qorva_config {
class CredentialsStore;
} // namespace qorva_config

namespace qorva_cron {
class CronRunnerHandle;
} // namespace qorva_cron

namespace qorva_runtime {
class Runtime;
} // namespace qorva_runtime

namespace qorva_mcp {
class McpManager;
} // namespace qorva_mcp

namespace qorva_agent::bootstrap {

/// The log target of the bootstrap's events.
inline constexpr std::string_view kBootstrapLogTarget = "qorva_agent::bootstrap";

/// The engine's settings from the loaded configuration: the one place where the one becomes the
/// other.
[[nodiscard]] qorva_agent::engine::AgentSettings
settings_from_config(const qorva_config::LoadedConfig& config);

/// What a session's sub-agents are built from, for a run of agents without a session (the
/// `workflow run` command): the file tools under the session's protected paths, and Bash.
[[nodiscard]] qorva_tools::ToolFactories sub_agent_tool_factories(const qorva_config::LoadedConfig& config);

/// The builder of the line prompt and one-shot modes: the configured provider's name, the
/// working directory and the sink; no session, no ready provider, no factory.
[[nodiscard]] qorva_agent::engine::AgentBuilder
agent_builder(const qorva_config::LoadedConfig& config, std::string working_dir,
              std::shared_ptr<const qorva_protocol::OutputSink> sink);

/// Asks, ahead of the process's next bootstrap, the `ffmpeg -version` question that the
/// bootstrap would otherwise ask at its start (see `video_analyze`): for a front end that knows
/// early that it will bootstrap an engine. That bootstrap takes the answer; nothing is asked when
/// the tool would not be offered (no ffmpeg on the search path or no vision key).
void ask_ffmpeg_ahead(qorva_runtime::Runtime& runtime);

/// What the bootstrap hands back: the engine and what the run mode keeps beside it.
struct BootstrapResult {
    qorva_agent::engine::Engine engine;
    /// The validated built-in plugins' names, in validation order.
    std::vector<std::string> plugin_names;
    /// The provider chain the engine talks to.
    qorva_providers::SharedProvider provider;
    /// The run budget, shared with the watchdog.
    qorva_agent::budget::BudgetTracker budget;
    /// The budget watchdog's thread; cancelled and joined when the output goes away.
    std::unique_ptr<qorva_agent::cancel::WatchdogGuard> watchdog;
    /// The credentials store; null when it could not be opened.
    std::shared_ptr<qorva_config::CredentialsStore> credentials;
    /// Channels registered in the process's channel manager.
    std::size_t channels_registered = 0;
    /// The process's channel manager (shared with the send_message transport, the cron handler
    /// and other sessions of this process).
    std::shared_ptr<qorva_channels::SharedChannelManager> channel_manager;
    /// The names in the tool registry after the built-in tools, in registration order.
    std::vector<std::string> tool_names;
    /// Whether plugins named "quorvel-browser" and "quorvel-cua" were validated.
    bool browser_plugin = false;
    bool computer_use_plugin = false;
    /// What the plugins contributed beyond tools: hooks (already in the engine's hook set),
    /// agents, skills, rules and MCP servers for the steps that take them.
    qorva_agent::plugins::AppliedRegistrations plugins;
    /// The loaded on-disk plugins, for `/plugin list`.
    std::shared_ptr<const qorva_agent::slash::PluginRegistry> plugin_handles;
    /// The session's skill catalog, for `/skill`.
    std::shared_ptr<const qorva_agent::slash::SkillRegistry> skill_registry;
    /// The plugins' scoped registry: registered providers and the health table.
    std::shared_ptr<qorva_plugin_api::ScopedRegistry> plugin_registry;
    /// The process's cron runner (shared with other sessions of this process); null when the
    /// cron store could not be resolved.
    std::shared_ptr<qorva_cron::CronRunnerHandle> cron_runner;
    /// The MCP managers of the session (configured servers, then plugin servers); the run
    /// modes shut them down when they end.
    std::vector<std::shared_ptr<qorva_mcp::McpManager>> mcp_managers;
    /// The configured servers' manager (the skill catalog reads resources through it).
    std::shared_ptr<qorva_mcp::McpManager> primary_mcp;
    /// Whether `mcp_managers` is not empty.
    bool mcp_active = false;
    /// Whether the plugins' registration yielded any contribution.
    bool plugin_contributions = false;
    /// Where the `Cua` tool asks for approval: the session's broker; a front end that shows no
    /// approval requests puts its own question here.
    std::shared_ptr<qorva_cua::ApproverSlot> cua_approvals;
};

/// What a front end hands the bootstrap: the configuration and working directory of the
/// session, where its events go, and what it supplies instead of the bootstrap's own choice.
struct BootstrapParams {
    qorva_config::LoadedConfig config;
    std::string cwd;
    /// Further directories whose ".quorvel-core/skills" join the skill catalog and the watcher.
    std::vector<std::filesystem::path> extra_skill_dirs;
    /// A session to resume; absent for a fresh one.
    std::optional<qorva_agent::session::Session> resumed_session;
    /// What the disk held of it when it was loaded (see AgentBuilder::resumed_disk).
    std::optional<qorva_agent::session::SessionOnDisk> resumed_disk;
    std::shared_ptr<const qorva_protocol::OutputSink> sink;
    /// The primary provider when present; nothing is built then.
    qorva_providers::SharedProvider provider;
    /// Asked for a provider when `provider` is absent.
    qorva_agent::engine::AgentBuilder::ProviderFactory provider_factory;
    /// Watches every memory operation of the session.
    std::shared_ptr<qorva_memory::MemoryOpObserver> memory_observer;
    /// Where memory operations are traced, when anywhere.
    std::shared_ptr<const qorva_observability::TraceSink> trace_sink;
    /// What starts on-disk plugins; null: every start answers that the runtime is not
    /// available in this build.
    std::shared_ptr<const qorva_plugin_api::PluginRuntimes> plugin_runtimes;
};

/// Builds the session's engine from `params` (see the file comment); the tool calls and
/// orchestration graphs run on `runtime`, which must outlive the engine.
[[nodiscard]] std::expected<BootstrapResult, qorva_base::Error>
bootstrap_engine(BootstrapParams params, qorva_runtime::Runtime& runtime);

/// Builds the session's engine (see the file comment); the tool calls and orchestration graphs
/// run on `runtime`, which must outlive the engine. Memory operations are traced to
/// `trace_sink` when there is one. Errors: the provider could not be built.
[[nodiscard]] std::expected<BootstrapResult, qorva_base::Error>
bootstrap_engine(qorva_agent::engine::AgentBuilder builder,
                 const qorva_config::LoadedConfig& config, qorva_runtime::Runtime& runtime,
                 std::shared_ptr<const qorva_observability::TraceSink> trace_sink = nullptr);

} // namespace qorva_agent::bootstrap
