#pragma once
// The git settings that keep a repository's own configuration from naming programs to run:
// shared by the Git tool (which runs git in the sandbox) and the host's own git runs in the
// workspace (the swarm's worktrees, the changed-files check), so both hold the same list.
//
//     auto status = qorva_runtime::host_git(repo, {"status", "--porcelain=v1", "-z"});
//     if (!status) return fail(status.error());
//     auto output = qorva_runtime::run(status->stdout_capture(), cancel);

#include <qorva_runtime/process.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_runtime {

using GitSetting = std::pair<std::string, std::string>;

/// The settings every git run gets, whatever the repository's configuration says: no hook, no
/// fsmonitor program, no pager, no operation going on into the submodules.
[[nodiscard]] std::span<const GitSetting> git_fixed_settings();

/// What a configuration setting that names a program to run is replaced with, or nothing for a
/// setting that runs nothing. `name` is as `git config --list` gives it.
[[nodiscard]] std::optional<std::string_view> git_neutral_value(std::string_view name);

/// Which scopes of a listing the overrides are taken from: the repository's own files (local
/// and worktree, with what they include), or every scope (a submodule's file, which is its own
/// repository's local one however it was listed).
enum class GitListedScope { RepositoryOnly, Any };

/// The settings of `listing` (what `git config --list --name-only --includes --show-scope -z`
/// printed) in the scopes `which` takes that name a program, each with its neutral value.
[[nodiscard]] std::vector<GitSetting> git_repository_overrides(std::string_view listing, GitListedScope which);

/// The folder a one-line pointer file of git names after `prefix` ("gitdir:" in a ".git" file,
/// nothing in "commondir"), relative to `base` when it is relative, resolved as far as it
/// exists; nothing when the file is missing, longer than a line of 4096 bytes or names nothing.
[[nodiscard]] std::optional<std::filesystem::path> git_pointed_folder(const std::filesystem::path& file,
                                                                      std::string_view prefix,
                                                                      const std::filesystem::path& base);

/// Nothing when git may be run in `dir` on the host; otherwise why not. A main repository's git
/// folder holds no "commondir" (git would take another folder's configuration from it), and a
/// linked worktree's points at the repository that holds it in its "worktrees" folder.
[[nodiscard]] std::optional<std::string> git_folder_fault(const std::filesystem::path& dir);

/// git with `args` in `dir` on the host, with the fixed settings and the neutral value of every
/// program the repository's own configuration names (passed through GIT_CONFIG_COUNT after any
/// the environment already passes, so they win over the files). It never enters a nested
/// repository or submodule: `diff.ignoreSubmodules=all` and `status.submoduleSummary=false`
/// are passed the same way, and `status` and `diff` get `--ignore-submodules=all`
/// right after the subcommand. stdin, stdout and stderr are the builder's defaults. An error
/// when `git_folder_fault` finds one.
[[nodiscard]] std::expected<ProcessBuilder, std::string> host_git(const std::filesystem::path& dir,
                                                                  std::vector<std::string> args);

/// One entry of `git status --porcelain=v1 -z`: names come as their bytes, never quoted.
struct GitStatusEntry {
    std::string status; ///< the two status letters ("??", " M", "R ")
    std::string path;   ///< the path in the working tree
    std::string from;   ///< for a rename or copy, the path it came from; else empty
    friend bool operator==(const GitStatusEntry&, const GitStatusEntry&) = default;
};

/// The entries of what `git status --porcelain=v1 -z` printed, in git's order: each a NUL-ended
/// record "XY path", a rename or copy followed by a record holding its old path. The "## "
/// branch record of `--branch` and records too short to hold a path are left out.
[[nodiscard]] std::vector<GitStatusEntry> git_status_entries(std::string_view output);

/// An entry as its line of `git status --porcelain` without -z reads ("R  old -> new"), but with
/// every name as the tools print it (`qorva_base::name_as_text`), never quoted; no line feed.
[[nodiscard]] std::string git_status_line(const GitStatusEntry& entry);

} // namespace qorva_runtime
