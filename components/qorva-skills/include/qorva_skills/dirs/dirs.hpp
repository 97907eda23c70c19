#pragma once
// Where skills and command files live. These functions only compute paths and test which are
// directories (links followed); they read no skill.
//
//     auto project = qorva_skills::project_data_subdir(cwd, "skills");   // nearest first
//     auto user = qorva_skills::user_skills_dir();                       // <data home>/skills
//
// Precedence of the catalog (earlier wins): the user skill directory; the auto-drafted folder,
// then the home skill folder; the project skill directories, nearest first; the extra project
// roots' skill folders; the user command directory; the project command directories.

#include <qorva_base/env.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_skills {

/// The user's home folder: HOME when set and not empty, else the password database's entry.
[[nodiscard]] std::optional<std::filesystem::path>
home_dir(const qorva_base::Environment& env = qorva_base::process_environment());

/// True when `path` (links followed) is a directory; an unreadable path is none.
[[nodiscard]] bool is_directory_followed(const std::filesystem::path& path);

/// The nearest directory from `start` upwards (at most 32, the start included) holding ".git".
[[nodiscard]] std::optional<std::filesystem::path>
find_project_root(const std::filesystem::path& start);

/// `find_project_root`, else the home folder.
[[nodiscard]] std::optional<std::filesystem::path>
find_project_root_or_home(const std::filesystem::path& start,
                          const qorva_base::Environment& env = qorva_base::process_environment());

/// Every existing D/.quorvel-core/NAME from `start` up to the project root (else the home
/// folder, else the file-system root), nearest first.
[[nodiscard]] std::vector<std::filesystem::path>
project_data_subdir(const std::filesystem::path& start, std::string_view name,
                    const qorva_base::Environment& env = qorva_base::process_environment());

/// For each root in order, R/.quorvel-core/skills when it is a directory.
[[nodiscard]] std::vector<std::filesystem::path>
project_skills_dir(const std::vector<std::filesystem::path>& roots);

/// <data home>/skills and <data home>/commands.
[[nodiscard]] std::optional<std::filesystem::path>
user_skills_dir(const qorva_base::Environment& env = qorva_base::process_environment());
[[nodiscard]] std::optional<std::filesystem::path>
user_commands_dir(const qorva_base::Environment& env = qorva_base::process_environment());

/// [BASE/skills/auto, BASE/skills] with BASE = QUORVEL_HOME (empty included) else
/// HOME/.quorvel; empty without either.
[[nodiscard]] std::vector<std::filesystem::path>
auto_skills_dir(const qorva_base::Environment& env = qorva_base::process_environment());

/// The text of `--skills-path`: "User:    {dir}  (exists|not found)", a "Project: …" line per
/// project skill directory (or "Project: <none found>"), and "Legacy:  …" lines for the user
/// command directory when it is a real directory and the project command directories (or
/// "Legacy:  <none found>"). Without a working directory the project lines are left out.
[[nodiscard]] std::string
skills_path_listing(const std::optional<std::filesystem::path>& cwd,
                    const qorva_base::Environment& env = qorva_base::process_environment());

/// True when the two paths have equal components ("a//b", "a/./b" and "a/b" are equal).
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace qorva_skills
