#pragma once
// The skill steps of the bootstrap: the catalog with the built-in skills, the registry and the
// router, the `Skill` tool, the system prompt's listing, and the watcher.

#include <qorva_agent/engine/engine.hpp>
#include <qorva_config/loader.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_plugin_api/registry/contributions.hpp>
#include <qorva_skills/bundled/bundled.hpp>
#include <qorva_skills/registry/registry.hpp>
#include <qorva_tools/registry.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qorva_cli {

struct SkillSetup {
    std::shared_ptr<qorva_skills::SkillRegistry> registry;
    std::shared_ptr<qorva_agent::engine::SkillRouter> router;
    std::shared_ptr<const std::vector<qorva_agent::engine::SkillEntry>> entries;
    /// The system prompt's "skills" section; empty when no skill is visible to the model.
    std::string prompt_section;
};

/// Resets the built-in skills, adds the plugins' skills to them, loads the catalog for
/// `working_dir`, and builds the registry and the seeded router.
[[nodiscard]] SkillSetup setup_skills(const std::filesystem::path& working_dir,
                                      const std::vector<qorva_plugin_api::PluginSkill>& plugin_skills);

/// A plugin's skill as a built-in one.
[[nodiscard]] qorva_skills::BundledSkill plugin_skill_to_bundled(const qorva_plugin_api::PluginSkill& skill);

/// The `Skill` tool over the setup's registry, with the configured permission policy.
[[nodiscard]] std::unique_ptr<qorva_tools::Tool> make_skill_tool(const SkillSetup& setup,
                                                                 const std::filesystem::path& working_dir,
                                                                 const qorva_config::LoadedConfig& config);

/// `prompt` with the skills section after it (two line breaks between).
[[nodiscard]] std::optional<std::string> with_skills_section(std::optional<std::string> prompt,
                                                             const std::string& section);

/// Starts the skills watcher on the skill directories that exist and keeps it, with the task
/// that logs each catalog change, among the engine's background tasks.
void start_skill_watcher(qorva_agent::engine::Engine& engine, qorva_runtime::Runtime& runtime,
                         const std::filesystem::path& working_dir);

} // namespace qorva_cli
