#pragma once
// The git repositories inside a workspace: git runs what their configuration names (filters,
// fsmonitor, hooks) wherever someone works in them later, so a sandboxed command must not
// change that configuration, and a command that makes a new repository is named to the user.
//
//     auto found = qorva_sandbox::workspace_git_entries(workspace);    // cached for the session
//     for (const auto& dot_git : found.entries) ...                     // "<dir>/.git"
//     if (found.cut_short) warn(*found.cut_short);                      // one line, never silence
//
// Where the entries come from:
// - what git itself knows: the gitlinks of the workspace repository's index (submodules, and
//   repositories added as gitlinks, wherever they lie);
// - a walk of the workspace that enters every folder but ".git" itself and links, bounded by
//   `max_searched_folders`; a walk cut short says so.
// Nothing is searched before the first call: a run that starts no command pays nothing.
//
// The walk is made once per workspace and session and kept current by an inotify watch on every
// folder it read: a later call reads the changes queued since (a new folder is watched and
// walked, a new ".git" is an entry), so its cost does not grow with the tree; a folder that went
// or moved, or a queue that overflowed, walks again. Where the watches run out
// (`max_user_watches`), or the walk would take more than its share of them (half:
// `qorva_base::repository_walk_watch_share`; it is said once, in the log), the walk keeps the change time of every folder it read instead, and a
// call stats them all and walks again when one changed (a new entry in it, or a change less than
// a second before the walk, which the file system's clock may not tell apart). The index is
// kept with its own size and time. Safe from any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qorva_sandbox {

/// The most folders the walk enters before it gives up and says so.
inline constexpr std::size_t max_searched_folders = 100000;

/// The ".git" entries (folders or pointer files) at and below a workspace.
struct GitEntrySearch {
    /// Absolute paths of ".git" entries, sorted, without duplicates; the workspace's own
    /// included when it has one.
    std::vector<std::filesystem::path> entries;
    /// Set when the walk stopped before the end: the one line that says so.
    std::optional<std::string> cut_short;

    friend bool operator==(const GitEntrySearch&, const GitEntrySearch&) = default;
};

/// The ".git" entries at and below `workspace` (absolute, resolved), from the sources above, as
/// they are now.
[[nodiscard]] GitEntrySearch workspace_git_entries(const std::filesystem::path& workspace);

/// The walk alone: the ".git" entries below `workspace` found in its first `max_folders`
/// folders, breadth first, entering every folder but ".git" itself and links; `cut_short` says
/// when folders were left.
[[nodiscard]] GitEntrySearch walk_git_entries(const std::filesystem::path& workspace, std::size_t max_folders);

/// Forgets every cached search: the next call looks again.
void renew_git_entries();

/// The paths of the gitlinks (mode 160000) recorded in the index file `index` (versions 2, 3
/// and 4), relative to the working tree; nothing when it is missing or does not read. Hashes of
/// `hash_bytes` bytes (20 for SHA-1, 32 for SHA-256).
[[nodiscard]] std::vector<std::string> index_gitlinks(const std::filesystem::path& index,
                                                      std::size_t hash_bytes = 20);

/// The one line that names a new repository a command left: its path and every program its
/// configuration names (`filter.*.clean`, `core.fsmonitor`, hooks, …), read from its config
/// file without running anything.
[[nodiscard]] std::string new_repository_note(const std::filesystem::path& dot_git);

/// The programs the configuration of the repository whose ".git" is `dot_git` names, as
/// "name=value" (for the hooks: "hooks/<name>"), in file order.
[[nodiscard]] std::vector<std::string> configured_programs(const std::filesystem::path& dot_git);

} // namespace qorva_sandbox
