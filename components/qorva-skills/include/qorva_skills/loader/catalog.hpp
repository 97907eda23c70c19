#pragma once
// The skill catalog: every skill the agent can use, one per source path and one per name, the
// earlier source winning.
//
//     auto catalog = qorva_skills::load_catalog(working_dir, extra_dirs, mcp_source);
//
// Order of the sources (highest first): built-in skills (written out by
// `extract_bundled_skills`), MCP skills, the user skill directory, the auto-drafted and the
// home skill folders, the project skill directories (nearest first), the extra roots' skill
// folders, the user command directory, the project command directories. Never fails: a source
// that cannot be read adds nothing.

#include <qorva_base/env.hpp>
#include <qorva_config/project_trust.hpp>
#include <qorva_skills/loader/loader.hpp>
#include <qorva_skills/mcp/mcp.hpp>
#include <qorva_skills/registry/registry.hpp>

#include <filesystem>
#include <vector>

namespace qorva_skills {

/// The catalog entries, in precedence order.
[[nodiscard]] std::vector<SkillSummary>
load_catalog(const std::filesystem::path& start_dir,
             const std::vector<std::filesystem::path>& further_dirs,
             const SkillResourceSource* mcp = nullptr,
             const qorva_base::Environment& env = qorva_base::process_environment());

/// The same, as records (the catalog entries are made from these). The project skill and
/// command directories load through the list of the project folder they belong to
/// (`project_folders`, else `qorva_config::project_folders(start_dir)`): only what it names, from
/// the bytes it hashed, and without hooks unless the user accepted that folder as it is. The
/// home's own `.quorvel-core/` is the user's and keeps its hooks; each further root is a
/// project of its own.
[[nodiscard]] std::vector<SkillRecord>
load_catalog_records(const std::filesystem::path& start_dir,
                     const std::vector<std::filesystem::path>& further_dirs,
                     const SkillResourceSource* mcp = nullptr,
                     const qorva_base::Environment& env = qorva_base::process_environment(),
                     const std::vector<qorva_config::ProjectFolder>* project_folders = nullptr);

/// The skills (or, with `commands`, the commands) of `dir`, D/.quorvel-core/skills or
/// D/.quorvel-core/commands, through the list of D among `folders`; nothing when D is not one of
/// them (and not the home).
[[nodiscard]] std::vector<LoadedSkill>
load_project_folder_dir(const std::filesystem::path& dir, bool commands,
                        const std::vector<qorva_config::ProjectFolder>& folders,
                        const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_skills
