#pragma once
// Trust given to a project's configuration as the user accepted it: the data home's
// `trusted-projects.json` keeps, for each project folder the user trusted, the SHA-256 of its
// configuration (`project_config_digest`). A project whose configuration is new or changed
// since then loads as untrusted until the user accepts it again (`quorvel-core trust [DIR]`, or
// the question of the terminal UI at its start).
//
//     auto state = qorva_config::project_content_state(root, env);
//     if (state != qorva_config::ProjectContent::Accepted) warn(untrusted_content_warning(root));
//     auto done = qorva_config::record_project_trust(root, env);   // after the user accepted
//
// The file is {"projects": {"<folder>": "<sha256 hex>", …}}, written 0600 through a temporary
// file and a rename; the sandbox masks it, so a command there can neither read nor change it.
// Folders are absolute and resolved through links.

#include <qorva_base/env.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qorva_config {

/// `trusted-projects.json` in the data home of `env`.
[[nodiscard]] std::filesystem::path
trusted_projects_path(const qorva_base::Environment& env = qorva_base::process_environment());

/// The files of `project_root` whose content its trust covers, relative to it, in the order the
/// digest reads them: `.quorvel-core.toml`, `.quorvel-core/config.toml`, then every regular file
/// below `.quorvel-core/skills`, `.quorvel-core/agents` and `.quorvel-core/plugins` (links not
/// followed), each folder's files sorted by their relative path's bytes. At most 4096 files.
[[nodiscard]] std::vector<std::filesystem::path> project_trust_files(const std::filesystem::path& project_root);

/// The SHA-256 (lower-case hex) over each file of `project_trust_files`: its relative path, a
/// NUL, its size in decimal, a NUL, its bytes. A file that cannot be read (or is over 16 MiB)
/// gives its error text instead.
[[nodiscard]] std::expected<std::string, std::string> project_config_digest(const std::filesystem::path& project_root);

/// How a project's configuration stands against what the user accepted.
enum class ProjectContent {
    None,     ///< it has none of the files the trust covers
    Accepted, ///< its digest is the one recorded for its folder
    New,      ///< its folder has no record
    Changed,  ///< changed since its folder's record, or unreadable
};
[[nodiscard]] ProjectContent
project_content_state(const std::filesystem::path& project_root,
                      const qorva_base::Environment& env = qorva_base::process_environment());

/// Records the digest of `project_root`'s configuration now as accepted, keeping the other
/// records. Errors: the text of the step that failed (the file unreadable or not a record, the
/// digest, the write).
[[nodiscard]] std::expected<void, std::string>
record_project_trust(const std::filesystem::path& project_root,
                     const qorva_base::Environment& env = qorva_base::process_environment());

/// What accepting a project would turn on, as the `trust` command and the terminal UI's question
/// show it.
struct ProjectTrustReview {
    std::filesystem::path folder; ///< absolute, resolved
    /// The trust-gated settings its configuration file sets (the names the load's warning
    /// uses: "hooks", "mcp.servers", …), in the load's order.
    std::vector<std::string> settings;
    /// The files the trust covers (`project_trust_files`).
    std::vector<std::filesystem::path> files;
};
/// The review of `project_root`; fails with the parse error's text when its file does not parse.
[[nodiscard]] std::expected<ProjectTrustReview, std::string>
review_project_trust(const std::filesystem::path& project_root,
                     const qorva_base::Environment& env = qorva_base::process_environment());
/// The review as lines, each ending in a line feed:
///   "Trusting /p turns on, as its files are now:\n"
///   "  settings: hooks, mcp.servers\n"   (or "  settings: none\n")
///   "  files: .quorvel-core.toml, .quorvel-core/skills/x/SKILL.md\n"
[[nodiscard]] std::string render_project_trust_review(const ProjectTrustReview& review);

/// The one warning line of a project whose configuration waits for the user's acceptance.
[[nodiscard]] std::string untrusted_content_warning(const std::filesystem::path& project_root);

} // namespace qorva_config
