#pragma once
// Project instruction files for the system prompt (AGENTS.md in the data home and on the way
// from the project root down to the working directory, with their `@` imports expanded), and
// the context files that `project-context` prints.
//
//     auto files = qorva_agent::bootstrap::collect_project_instructions(cwd);
//     std::string section = qorva_agent::bootstrap::render_project_instructions(files);   // "" when none
//
//     auto context = qorva_agent::bootstrap::find_context_files(cwd);      // QUORVEL.md, AGENTS.md, ...
//     if (context) if (auto text = qorva_agent::bootstrap::join_context_files(*context)) print(*text);
//
// Imports are confined: an imported file must resolve (after following links) inside the scope
// root — for a project file its project (`project_import_root`: the repository it lies in, else
// its own folder, never the home folder or one above it), for the global file the data home —
// or be one of the user-level instruction files the program reads from its data home, and pass
// the file tools' path guard. Any other import is dropped with one warning line naming it. A
// project's AGENTS.md (a repository's, or an archive's unpacked in ~/Downloads) therefore cannot
// pull a key or token file of the machine into the prompt that goes to the provider.

#include <qorva_base/error.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_tools {
class PathGuard;
} // namespace qorva_tools

namespace qorva_agent::bootstrap {

struct InstructionFile {
    std::filesystem::path path;
    std::string text; ///< after import expansion
    bool is_global = false;

    friend bool operator==(const InstructionFile&, const InstructionFile&) = default;
};

/// Where the imports of one top-level file may lead.
struct ImportScope {
    /// Imports must resolve inside this directory (compared after canonicalisation); none: only
    /// the files of `also_allowed`.
    std::optional<std::filesystem::path> root;
    /// The guard every import must pass; the file tools' default guard when null.
    const qorva_tools::PathGuard* guard = nullptr;
    /// Files that may be imported wherever they lie (compared after canonicalisation): the
    /// user-level instruction files.
    std::vector<std::filesystem::path> also_allowed{};
    /// Gets the line naming each import dropped for where it leads ("Warning: dropped the
    /// import …"); when null the line goes to the log and, once per process, to standard error.
    std::function<void(std::string_view)> dropped{};
};

/// The project of the instruction file at `path` for its imports: the nearest folder from the
/// file's own upwards (at most 32 levels) holding an entry `.git`, else the file's folder; a
/// candidate that is the home folder or lies above it does not count (a home kept as a
/// repository of dotfiles is no project), so that a file in the home folder has none.
[[nodiscard]] std::optional<std::filesystem::path> project_import_root(const std::filesystem::path& path);

/// The deepest import level that is still expanded.
inline constexpr int kMaxImportDepth = 4;

/// The global AGENTS.md of the data home first (when it loads), then the project files from
/// the outermost directory down to `cwd`. Never fails; unreadable or empty files are left out.
[[nodiscard]] std::vector<InstructionFile>
collect_project_instructions(const std::filesystem::path& cwd,
                             const qorva_tools::PathGuard* guard = nullptr);

/// The files the data home's AGENTS.md takes in through its imports as
/// `collect_project_instructions` expands it now (checked against the file tools' default guard),
/// by their resolved paths; the file itself is not among them. Nothing is reported about an
/// import that is dropped. For the file tools, which ask before a write to any of them
/// (`qorva_tools::set_instruction_imports_source`).
[[nodiscard]] std::vector<std::filesystem::path> global_instruction_imports();

/// The file with its imports expanded, or nothing when it cannot be read, is empty after
/// trimming, or has no parent directory.
[[nodiscard]] std::optional<InstructionFile>
load_instruction_file(const std::filesystem::path& path, bool is_global, const ImportScope& scope);

/// Expands the `@` import lines of `text` (see the file comment); `included` holds the
/// canonical paths already taken in.
[[nodiscard]] std::string expand_instruction_imports(std::string_view text,
                                                     const std::filesystem::path& base, int depth,
                                                     std::set<std::filesystem::path>& included,
                                                     const ImportScope& scope);

/// The header and one block per file, joined by blank lines; "" for no files.
[[nodiscard]] std::string render_project_instructions(const std::vector<InstructionFile>& files);

/// The nearest directory from `cwd` upwards (at most 32 levels) holding an entry `.git`; else
/// the user's profile directory (HOME, else the user database); else `cwd`.
[[nodiscard]] std::filesystem::path find_project_root_or_home(const std::filesystem::path& cwd);

struct ContextFile {
    std::filesystem::path path;
    std::string content;

    friend bool operator==(const ContextFile&, const ContextFile&) = default;
};

/// QUORVEL.md, AGENTS.md, .quorvel/context.md and CLAUDE.md in `start` and each ancestor, each
/// file once (by canonical path). The first read error other than not-found ends the search.
[[nodiscard]] std::expected<std::vector<ContextFile>, qorva_base::Error>
find_context_files(const std::filesystem::path& start);

/// "# {path}\n\n{content}" plus one "\n" when the content does not end in one, plus "\n", per
/// file; nothing for an empty list.
[[nodiscard]] std::optional<std::string> join_context_files(const std::vector<ContextFile>& files);

} // namespace qorva_agent::bootstrap
