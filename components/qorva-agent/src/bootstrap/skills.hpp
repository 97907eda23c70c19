#pragma once
// The skill steps of the bootstrap: the catalog with the built-in skills and its priority order,
// the registry and the seeded router, the system prompt with its skills listing, the `Skill`
// tool, the skill drafter and the watcher.

#include <qorva_agent/agents/handles.hpp>
#include <qorva_agent/engine/engine.hpp>
#include <qorva_agent/bootstrap/memory_step.hpp>
#include <qorva_config/loader.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_plugin_api/registry/contributions.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_skills/bundled/bundled.hpp>
#include <qorva_skills/registry/registry.hpp>
#include <qorva_tools/framework/registry.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_mcp {
class McpManager;
} // namespace qorva_mcp

namespace qorva_agent::bootstrap {

struct SkillInputs {
    std::filesystem::path working_dir;
    /// Further directories whose ".quorvel-core/skills" folders are read.
    std::vector<std::filesystem::path> extra_dirs;
    std::vector<qorva_plugin_api::PluginSkill> plugin_skills;
    /// The configured servers' manager, whose `skill://` resources join the catalog; may be null.
    std::shared_ptr<qorva_mcp::McpManager> mcp;
    /// The memory step's outcome: the procedure read of the priority order and the prompt store.
    const MemoryStep* memory = nullptr;
    /// `[memory] enabled`: only then do recorded outcomes reorder the catalog.
    bool memory_enabled = false;
    /// Whether the run's project is trusted: only then do the hooks of a skill read after the
    /// start take effect.
    qorva_config::ProjectTrust project_trust = qorva_config::ProjectTrust::Untrusted;
    /// The project folders the configuration's load read (each decided on its own record);
    /// null: read them again.
    std::shared_ptr<const std::vector<qorva_config::ProjectFolder>> project_folders;
};

struct SkillSetup {
    std::shared_ptr<qorva_skills::SkillRegistry> registry;
    std::shared_ptr<qorva_agent::engine::SkillRouter> router;
    std::shared_ptr<const std::vector<qorva_agent::engine::SkillEntry>> entries;
};

/// Resets the built-in skills, adds the plugins' skills to them, loads the catalog, warns about
/// shadowed directory skills, orders the catalog by recorded outcomes, and builds the registry
/// and the router seeded from the prompt store and the catalog order.
[[nodiscard]] SkillSetup setup_skills(const SkillInputs& inputs);

/// The line a plugin's skill named `name` is refused with when one of `user_entries` (the
/// entries of the user's, the project's and the extra skill folders, each with its folder) has
/// that name; nothing when none has.
[[nodiscard]] std::optional<std::string>
plugin_skill_refusal(std::string_view name, const std::vector<std::pair<std::string, std::string>>& user_entries);

/// A plugin's skill as a built-in one.
[[nodiscard]] qorva_skills::BundledSkill plugin_skill_to_bundled(const qorva_plugin_api::PluginSkill& skill);

/// The session's system prompt: the configured prompt among the built sections (instructions,
/// memory, TOON, the skills listing, plugin rules), then the plan-first preference when asked.
[[nodiscard]] std::string session_system_prompt(const qorva_config::LoadedConfig& config,
                                                const std::filesystem::path& working_dir,
                                                const std::vector<qorva_agent::engine::SkillEntry>& skills,
                                                const std::vector<qorva_plugin_api::PluginRule>& rules);

/// The `Skill` tool over the setup's registry, with the configured permission policy and the
/// session's write guard for its artifacts; with the
/// memory store wired, each use is credited to the skill's procedure on `runtime`; fork skills
/// run through the spawner that `fork_spawner` holds at the time of the call.
[[nodiscard]] std::unique_ptr<qorva_tools::Tool>
make_skill_tool(const SkillSetup& setup, const std::filesystem::path& working_dir, const qorva_config::LoadedConfig& config,
                const MemoryStep& memory, qorva_runtime::Runtime& runtime,
                std::shared_ptr<const qorva_tools::PathGuard> guard,
                std::shared_ptr<const qorva_agent::agents::SpawnerSlot> fork_spawner = nullptr);

/// Gives the engine a skill drafter when the memory step left a session-tier store.
void install_skill_drafter(qorva_agent::engine::EngineState& engine, const MemoryStep& memory);

/// Starts the skills watcher on the skill directories that exist and keeps it, with the task
/// that logs each catalog change, among the engine's background tasks.
void start_skill_watcher(qorva_agent::engine::EngineState& engine, qorva_runtime::Runtime& runtime,
                         const std::filesystem::path& working_dir,
                         const std::vector<std::filesystem::path>& extra_dirs);

} // namespace qorva_agent::bootstrap
