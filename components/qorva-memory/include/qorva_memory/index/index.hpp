#pragma once
// The file-based memory beside the databases: a project's directory of Markdown files that the
// model writes with its ordinary file tools, with the index `MEMORY.md` (one line per memory)
// and topic files that open with a YAML front matter (name, description, type).
//
//     std::string section = qorva_memory::auto_memory_prompt_section(
//         *qorva_memory::project_auto_memory_dir(project_root));   // the system prompt's part
//     auto files = qorva_memory::scan_memory_files(dir);           // newest first, at most 200
//     if (qorva_memory::auto_memorize_consented()) remember(facts);
//
// Nothing here creates the directory; an unreadable index reads as empty, and the consent check
// consents when it cannot read its file.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <qorva_base/clock.hpp>
#include <qorva_base/env.hpp>
#include <qorva_memory/memory.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_memory {

enum class MemoryType : std::uint8_t { User, Feedback, Project, Reference };

/// "user", "feedback", "project" or "reference".
[[nodiscard]] std::string_view memory_type_name(MemoryType type);

/// A topic file's front matter; every key optional, other keys ignored.
struct MemoryFrontmatter {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<MemoryType> type;

    friend bool operator==(const MemoryFrontmatter&, const MemoryFrontmatter&) = default;
};

/// The YAML of a front-matter block, read strictly: a key given twice, a `type` outside the four
/// names (exact case), or a value of the wrong kind is an error (its text).
[[nodiscard]] std::expected<MemoryFrontmatter, std::string>
parse_memory_frontmatter(std::string_view yaml);

struct MemoryIndex {
    std::string content;
    std::size_t line_count = 0;  ///< of the trimmed input
    std::size_t byte_length = 0; ///< of the trimmed input
    bool truncated = false;

    friend bool operator==(const MemoryIndex&, const MemoryIndex&) = default;
};

/// The limits of the index shown in the system prompt.
inline constexpr std::size_t max_index_lines = 200;
inline constexpr std::size_t max_index_bytes = 25000;

/// The trimmed text, cut to 200 lines and 25,000 bytes (at a line end where one lies within
/// them) with a warning that says which limit was passed.
[[nodiscard]] MemoryIndex load_memory_index(std::string_view text);

/// The system prompt's "# auto memory" section for `dir`: what the memory is, how to keep it,
/// and the loaded `MEMORY.md` (or a line saying it is empty). Never fails.
[[nodiscard]] std::string auto_memory_prompt_section(const std::filesystem::path& dir);

struct MemoryFileEntry {
    std::string file_name;
    std::filesystem::path path;
    std::optional<std::string> description;
    qorva_base::SystemTime modified;
    std::optional<MemoryType> memory_type;

    friend bool operator==(const MemoryFileEntry&, const MemoryFileEntry&) = default;
};

/// The `.md` files under `dir` except `MEMORY.md` (directory links followed, each directory
/// walked once), with the front matter of their first 30 lines, newest first, at most 200.
/// Files that cannot be opened, read or dated are left out. Errors: `Io` when a directory that
/// exists cannot be listed; a missing `dir` gives the empty list.
[[nodiscard]] MemoryResult<std::vector<MemoryFileEntry>>
scan_memory_files(const std::filesystem::path& dir);

/// False when `QUORVEL_AUTO_MEMORIZE` is "off" in any ASCII case; otherwise the consent file
/// `auto-memorize.consent` in the configuration home.
[[nodiscard]] bool
auto_memorize_consented(const qorva_base::Environment& env = qorva_base::process_environment());

/// False when the file holds (trimmed, ASCII lower-cased) "no", "off", "false", "optout",
/// "opt-out" or "disable"; true otherwise, and when it is missing or unreadable.
[[nodiscard]] bool read_auto_memorize_consent(const std::filesystem::path& path);

} // namespace qorva_memory
