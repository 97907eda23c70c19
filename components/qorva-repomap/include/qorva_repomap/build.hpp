#pragma once
// Building the repository map: walk the project, read each file, and record its language, line
// count, size and (for Rust, TypeScript and JavaScript) the declarations and imports found.
//
//     auto index = qorva_repomap::build_repo_map("/src/app", {}, cancel);
//     if (index) std::string text = qorva_repomap::render_repo_map(*index);
//
// The walk is ripgrep's file listing (`rg --files --hidden`): ignore files are honoured as git
// does inside a repository (`.gitignore`, `.ignore`, git's exclude and global ignore files and
// those of parent directories), hidden entries are kept (a `.git` directory is walked like any
// other), and only regular files are listed. Files are read on several threads while the
// listing is still arriving; the result is sorted by relative path, component by component.
//
// Per file: over `max_file_bytes` it is listed as other with 0 lines and is not read; content
// that is not UTF-8 is other with 0 lines; over `max_file_lines` lines it keeps its language and
// count and nothing else. Files that vanish or cannot be read are left out.
//
// Blocking: callers run it on a thread that may block. `cancel` is checked between files; a
// cancelled build stops and answers the Cancelled error.

#include <qorva_base/clock.hpp>
#include <qorva_repomap/repo_index.hpp>
#include <qorva_runtime/cancel.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace qorva_repomap {

struct RepoMapOptions {
    std::uint64_t max_file_bytes = 5242880;
    std::uint64_t max_file_lines = 50000;
    bool respect_ignore_files = true;
    /// The file lister; a test may name another ripgrep.
    std::string ripgrep = "rg";
    /// Reader threads at most (besides the caller's, which reads once the listing is complete).
    unsigned max_readers = 16;
    /// Files whose first line must not appear (credential files): given the root joined with
    /// the relative path, true leaves `first` unset. Called on the reader threads, at once.
    std::function<bool(const std::filesystem::path& full)> withhold_first_line = {};
};

class RepoMapError {
public:
    enum class Kind {
        RootNotAccessible, ///< the root cannot be made canonical
        Walker,            ///< the file listing could not be made
        Io,                ///< a file could not be read where the caller needs it
        Cancelled,         ///< the caller's token was cancelled during the build
    };

    RepoMapError(Kind kind, std::string path, std::string detail)
        : m_kind(kind), m_path(std::move(path)), m_detail(std::move(detail)) {}

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// "repo root not accessible: <path>: <error>", "walker error: <error>", "io error at
    /// <path>: <error>" or "repo map build cancelled".
    [[nodiscard]] std::string display() const;

private:
    Kind m_kind;
    std::string m_path;
    std::string m_detail;
};

[[nodiscard]] std::expected<RepoIndex, RepoMapError>
build_repo_map(const std::filesystem::path& root, const RepoMapOptions& options,
               const qorva_runtime::CancelToken& cancel,
               const qorva_base::Clock& clock = qorva_base::system_clock());

/// Frees the records of a map, those of a large one on several threads (a map of a large tree
/// is some hundred thousand allocations).
void release_repo_map(RepoIndex&& index);

/// Lines as the map counts them: pieces ended by line feeds, a final line feed adding none.
[[nodiscard]] std::uint64_t count_lines(std::string_view text);

} // namespace qorva_repomap
