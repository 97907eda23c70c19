#pragma once
// The fixed sets of tools that each kind of registry receives, in their fixed order: the
// engine's main registry, the core registry behind the `Script` tool, a sub-agent's registry and
// the registry of the built-in MCP server.
//
// The registration functions do not know how to build any tool: they take one factory per tool
// kind (`ToolFactories`). A kind without a factory is not registered; a factory may also decline
// by returning null (its backend could not be set up). Whether a backend-dependent tool is
// offered at all is decided from an injected `ToolEnvironment`, never from the process directly.
//
//     qorva_tools::ToolFactories factories;
//     factories.set(ToolKind::Read, [](const ToolBuildContext& c) {
//         return std::make_unique<ReadTool>(c.file_state);
//     });
//     auto env = qorva_tools::ToolEnvironment::from_process();
//     qorva_tools::ToolRegistry registry;
//     // Script's steps go through the agent's tool executor; without this, no Script.
//     options.script_dispatcher = [&](std::shared_ptr<const qorva_tools::ToolRegistry> core) {
//         return qorva_agent::make_script_dispatcher({.tools = std::move(core), ...});
//     };
//     auto build = qorva_tools::fill_main_registry(registry, factories, env, options);

#include <qorva_base/clock.hpp>
#include <qorva_base/env.hpp>
#include <qorva_tools/framework/catalog.hpp>
#include <qorva_tools/framework/registry.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_memory {
class Memory;
} // namespace qorva_memory

namespace qorva_tools {

class FileCache;
class ToolDispatcher;

/// The file-state handle that `Read`, `Write` and `Edit` of one registry share; may be absent.
using FileStateHandle = std::shared_ptr<FileCache>;
/// The plan-mode flag that `EnterPlanMode` and `ExitPlanMode` of one registry share.
using PlanModeFlag = std::shared_ptr<std::atomic<bool>>;

/// The lookups of the program's surroundings that decide which backend-dependent tools are
/// offered. A lookup that is not set answers "absent" / false.
struct ToolEnvironment {
    /// The environment variables; not owned, must outlive every use. Null: none is set.
    const qorva_base::Environment* variables = nullptr;
    /// Whether a program of this name can be started from the search path.
    std::function<bool(std::string_view program)> program_on_path;
    /// Whether the machine has a default audio input device.
    std::function<bool()> audio_input_available;

    [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
    /// Set and not blank (White_Space only counts as blank).
    [[nodiscard]] bool has_value(std::string_view name) const;
    [[nodiscard]] bool has_program(std::string_view program) const;
    [[nodiscard]] bool has_audio_input() const;

    /// The process environment and a search of its PATH for an executable file; no audio input
    /// probe (the caller sets one).
    [[nodiscard]] static ToolEnvironment from_process();
};

/// Whether `program` names an executable file: directly when it holds a "/", else in one of the
/// directories of `search_path` (colon-separated; an empty entry is the current directory).
[[nodiscard]] bool find_on_search_path(std::string_view program, std::string_view search_path);

/// How the `Spawn` tool lists the agent definitions; the value is the byte the tool is handed.
enum class AgentListing : std::uint8_t {
    Full = 0,  ///< ten agent definitions or fewer
    Brief = 3, ///< more than ten
};

/// What a factory may need to build its tool. Members a kind does not use are left empty.
struct ToolBuildContext {
    const ToolEnvironment& environment;
    /// `Read`, `Write`, `Edit`: the registry's shared handle (absent in the sub-agent and
    /// MCP-server registries).
    FileStateHandle file_state;
    /// `RepoMap`: the root it is bound to.
    std::filesystem::path project_root;
    /// `Script`: the step dispatcher over the core registry that the caller built
    /// (`MainRegistryOptions::script_dispatcher`).
    std::shared_ptr<ToolDispatcher> dispatcher;
    /// `EnterPlanMode`, `ExitPlanMode`: the flag both share.
    PlanModeFlag plan_mode;
    /// `session_search`, `record_episode`, `assert_fact`: the engine's one memory handle (null:
    /// they work on a null memory).
    std::shared_ptr<const qorva_memory::Memory> memory = nullptr;
    /// `Spawn`: how it lists the agent definitions.
    AgentListing spawn_listing_mode = AgentListing::Full;
};

using ToolFactory = std::function<std::unique_ptr<Tool>(const ToolBuildContext& context)>;

/// One factory per tool kind.
class ToolFactories {
public:
    ToolFactories& set(ToolKind kind, ToolFactory factory);
    [[nodiscard]] bool has(ToolKind kind) const;
    /// The kind's tool; null when the kind has no factory or the factory declined.
    [[nodiscard]] std::unique_ptr<Tool> build(ToolKind kind, const ToolBuildContext& context) const;

private:
    std::map<ToolKind, ToolFactory> m_factories;
};

/// The three limits `Jsonl` is built with in every registry, in constructor order; what each
/// governs belongs to that tool.
inline constexpr std::array<std::uint64_t, 3> jsonl_limits{50000, 2000, 2000};

/// One environment setting: the variable's name and its value.
struct EnvSetting {
    std::string name;
    std::string value;
    friend bool operator==(const EnvSetting&, const EnvSetting&) = default;
};

/// The PostgreSQL connection setting: the first of `DATABASE_URL`, `POSTGRES_URL`,
/// `PG_CONN_STRING` that is set, even when its value is empty (the backend then rejects it).
[[nodiscard]] std::optional<EnvSetting> postgres_connection_setting(const ToolEnvironment& env);

/// Whether the environment holds what `kind`'s backend needs before the tool is offered:
/// - `postgres_schema`: a connection setting (above);
/// - `vision_analyze`: one of `ANTHROPIC_API_KEY`, `OPENAI_API_KEY`, `GEMINI_API_KEY`;
/// - `transcribe_audio`: `GROQ_API_KEY` or `OPENAI_API_KEY`;
/// - `text_to_speech`: `OPENAI_API_KEY` or `ELEVENLABS_API_KEY`;
/// - `image_generate`: one of `OPENAI_API_KEY`, `FAL_API_KEY`, `GEMINI_API_KEY`, `HF_API_KEY`
///   (the keyless public fallback is off in the bootstrap);
/// - the five `meet_*` tools: `GOOGLE_CLIENT_ID` and `GOOGLE_CLIENT_SECRET`;
/// - `homeassistant`: `HASS_URL` and `HASS_TOKEN`;
/// - `discord_server`: `DISCORD_BOT_TOKEN`;
/// - `voice_mode`: a default audio input device;
/// - `video_analyze`: the program `ffmpeg` on the search path and the vision requirement.
/// Keys count when set and not blank. Every other kind needs nothing here (its factory may still
/// decline, as `cronjob` does when the cron store path cannot be resolved).
[[nodiscard]] bool backend_requirement_met(ToolKind kind, const ToolEnvironment& env);

enum class RepoMapSwitch { Off, On };

/// The core registry behind the `Script` tool: `Read`, `Write`, `Edit` (sharing `file_state`),
/// `Bash`, `Grep`, `Glob`, and `RepoMap` bound to `project_root` when the switch is on.
[[nodiscard]] std::shared_ptr<ToolRegistry>
register_core_tools(const ToolFactories& factories, FileStateHandle file_state,
                    const std::filesystem::path& project_root, RepoMapSwitch repo_map,
                    const qorva_base::Clock& clock = qorva_base::system_clock());

/// A sub-agent's registry: of `Read`, `Write`, `Edit`, `Bash`, `Grep`, `Glob`, in this order,
/// each whose name occurs in `allowed_tools` (exact comparison); other names are ignored. An
/// empty list gives `Read`, `Grep`, `Glob`. The file tools get no file-state handle.
[[nodiscard]] std::unique_ptr<ToolRegistry>
build_sub_agent_registry(const ToolFactories& factories, std::span<const std::string> allowed_tools,
                         const qorva_base::Clock& clock = qorva_base::system_clock());

/// The names of the tools `build_sub_agent_registry` gives for `allowed_tools`, in its order.
[[nodiscard]] std::vector<std::string> sub_agent_tool_names(std::span<const std::string> allowed_tools);

/// The built-in MCP server's registry: `Read`, `Grep`, `Glob`, each without a file-state handle.
[[nodiscard]] std::unique_ptr<ToolRegistry>
build_mcp_serve_registry(const ToolFactories& factories,
                         const qorva_base::Clock& clock = qorva_base::system_clock());
/// The names the built-in MCP server serves, in order.
[[nodiscard]] std::span<const std::string_view> mcp_serve_tool_names();

/// The bootstrap's switches that gate tools of the main registry.
struct MainRegistrySwitches {
    bool repo_map = true;      ///< `RepoMap` in the main and the core registry
    bool memory_tools = false; ///< `record_episode`, `assert_fact`
    bool plan_mode = false;    ///< `EnterPlanMode`, `ExitPlanMode`
    bool script = false;       ///< `Script` and its core registry
};

/// Builds the dispatcher that runs the `Script` tool's steps on `core_registry`. The dispatcher
/// must carry every step through the caller's tool executor (approval gate, hooks, breaker,
/// time limit, result cap) exactly like a call the model makes; this component cannot, so it
/// never builds one itself. Null: no `Script`.
using ScriptDispatcherBuilder = std::function<std::shared_ptr<ToolDispatcher>(
    std::shared_ptr<const ToolRegistry> core_registry)>;

struct MainRegistryOptions {
    /// The engine's file-state handle, shared by `Read`, `Write` and `Edit` of the main and the
    /// core registry.
    FileStateHandle file_state;
    std::filesystem::path project_root;
    MainRegistrySwitches switches;
    /// The `Script` tool's step dispatcher over the core registry; without it (or when it
    /// answers null) no `Script` and no core registry exist, whatever the switch says.
    ScriptDispatcherBuilder script_dispatcher;
    /// The flag `EnterPlanMode` and `ExitPlanMode` share, when the caller (the engine) reads it
    /// too; null: a new one.
    PlanModeFlag plan_mode_flag;
};

struct MainRegistryBuild {
    /// The registry's names after the built-in tools.
    std::vector<std::string> builtin_tool_names;
    /// The core registry behind `Script`; null when `Script` was not registered.
    std::shared_ptr<ToolRegistry> core_registry;
};

/// The built-in tools of the main registry in their fixed order, from `Read` to `RepoMap`:
/// the file and conversation tools, the code, data and cloud tools (`postgres_schema` only with
/// a connection setting), the integration and media tools (each only when its backend
/// requirement is met), then `video_analyze`, the two status tools, `cronjob` and `RepoMap`
/// (when its switch is on).
void register_builtin_tools(ToolRegistry& registry, const ToolFactories& factories,
                            const ToolEnvironment& env, const MainRegistryOptions& options);

/// The tools registered once skills, memory and the agent registry exist: `Skill`,
/// `session_search`, `record_episode` and `assert_fact` (memory switch), `Spawn`, `Workflow`,
/// `Delegate`, `EnterPlanMode` and `ExitPlanMode` (plan-mode switch, one shared flag).
void register_agent_tools(ToolRegistry& registry, const ToolFactories& factories,
                          const ToolEnvironment& env, const MainRegistryOptions& options);

/// With the `Script` switch on, a `Script` factory and a `script_dispatcher` builder: builds the
/// core registry, has the builder make the step dispatcher over it, and registers the `Script`
/// tool built with that dispatcher. Returns the core registry, or null when no `Script` was
/// registered.
std::shared_ptr<ToolRegistry> register_script_tool(ToolRegistry& registry,
                                                   const ToolFactories& factories,
                                                   const ToolEnvironment& env,
                                                   const MainRegistryOptions& options);

/// Registers `ToolSearch` over the registry's definitions at this moment; tools registered later
/// are not searchable.
void register_tool_search(ToolRegistry& registry);

/// Registers what `kind`'s factory builds from `context`, when the kind has a factory and its
/// backend requirement is met; nothing otherwise (a declining factory or an unavailable tool is
/// left out by the registry).
void offer_tool(ToolRegistry& registry, const ToolFactories& factories, ToolKind kind,
                const ToolBuildContext& context);

/// The main registry without plugins or MCP servers, in order: built-in tools, the name
/// snapshot, agent tools, `Script`, `ToolSearch`. The bootstrap runs these steps itself, with
/// the plugin and MCP tools between the snapshot and the agent tools; the later `send_message`
/// replacement is the caller's (`ToolRegistry::register_replacing`).
MainRegistryBuild fill_main_registry(ToolRegistry& registry, const ToolFactories& factories,
                                     const ToolEnvironment& env,
                                     const MainRegistryOptions& options);

} // namespace qorva_tools
