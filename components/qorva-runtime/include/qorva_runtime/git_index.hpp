#pragma once
// What a repository's index file records, read without running git (a repository's own
// configuration can name programs that any git run in it starts): the paths git tracks, with
// their modes.
//
//     for (const auto& entry : qorva_runtime::git_index_entries(git_dir / "index")) ...
//     if (qorva_runtime::git_index_holds(repository_root, file)) ...   // tracked: it came with the clone
//
// Index versions 2, 3 and 4 (path compression) are read; a file that is missing, longer than
// `max_git_index_bytes` or not an index gives nothing, one that breaks off gives the entries
// before the break.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qorva_runtime {

/// The largest index file read (an index of a few hundred thousand entries is some tens of
/// megabytes).
inline constexpr std::size_t max_git_index_bytes = 256u * 1024u * 1024u;

/// One entry of the index: its path relative to the working tree ('/'-separated) and its mode
/// (0160000 for a gitlink, 0100644 for a plain file, …).
struct GitIndexEntry {
    std::string path;
    std::uint32_t mode = 0;
    friend bool operator==(const GitIndexEntry&, const GitIndexEntry&) = default;
};

/// The entries of the index file `index`, in its order; hashes of `hash_bytes` bytes (20 for
/// SHA-1, 32 for SHA-256).
[[nodiscard]] std::vector<GitIndexEntry> git_index_entries(const std::filesystem::path& index,
                                                           std::size_t hash_bytes = 20);

/// The git folder of the ".git" entry `dot_git`: the folder itself, or the one its pointer file
/// names (a linked worktree, a submodule); nothing without either.
[[nodiscard]] std::optional<std::filesystem::path> git_folder_of(const std::filesystem::path& dot_git);

/// The hash length of the repository whose git folder is `git_dir`: 32 when its configuration
/// sets `objectformat = sha256`, else 20.
[[nodiscard]] std::size_t git_hash_bytes(const std::filesystem::path& git_dir);

/// Whether the index of the repository whose working tree is `worktree` (the folder holding its
/// ".git") records `file`, a path inside that tree (both resolved through links first). False
/// for a file outside the tree, or a repository without an index.
[[nodiscard]] bool git_index_holds(const std::filesystem::path& worktree, const std::filesystem::path& file);

} // namespace qorva_runtime
