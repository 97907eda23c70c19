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

/// The same, as records (the catalog entries are made from these).
[[nodiscard]] std::vector<SkillRecord>
load_catalog_records(const std::filesystem::path& start_dir,
                     const std::vector<std::filesystem::path>& further_dirs,
                     const SkillResourceSource* mcp = nullptr,
                     const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_skills
