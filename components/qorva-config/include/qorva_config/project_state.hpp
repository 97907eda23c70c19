#pragma once
// The project's own folder of program state, `<project>/.quorvel-core`: its memory databases,
// reports and the like. The program keeps them out of the project's history: a folder it makes
// for them carries a `.gitignore` of "*", so `git add -A` (the Git tool's add_all too) never
// commits them.
//
//     if (auto made = qorva_config::ensure_project_state_dir(root, "memory"); !made) ...
//     // <root>/.quorvel-core/memory exists; when this call made <root>/.quorvel-core, it holds
//     // .gitignore with "*"

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace qorva_config {

/// `<project_root>/.quorvel-core`.
[[nodiscard]] std::filesystem::path project_state_dir(const std::filesystem::path& project_root);

/// Makes `<project_root>/.quorvel-core` and then `sub` below it (when not empty), each 0700 and
/// only when missing. A folder this call makes gets a `.gitignore` of "*" (written through a
/// temporary file); one that exists already is left as it is, since the user may keep files
/// there for the team (project configuration, skills). Fails with the system's error when a
/// folder cannot be made or its `.gitignore` cannot be written.
[[nodiscard]] std::expected<void, std::error_code>
ensure_project_state_dir(const std::filesystem::path& project_root, std::string_view sub = {});

} // namespace qorva_config
