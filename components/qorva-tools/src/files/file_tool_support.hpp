#pragma once
// Input reading and small helpers shared by the file tools (private to qorva-tools).
//
// Tool inputs are read leniently: a member of the wrong JSON type counts as absent.

#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_tools/framework/read_cache.hpp>
#include <qorva_tools/framework/tool.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qorva_tools::file_tool_support {

/// The member `key` when `input` is an object and the member is a string; null otherwise.
[[nodiscard]] const std::string* string_member(const nlohmann::json& input, std::string_view key);

/// The member `key` when it is a JSON integer of at least 0 (not a fraction, an exponent form
/// or a string); nothing otherwise.
[[nodiscard]] std::optional<std::uint64_t> unsigned_member(const nlohmann::json& input,
                                                           std::string_view key);

/// True only for the JSON value true.
[[nodiscard]] bool true_member(const nlohmann::json& input, std::string_view key);

/// The local file system, whose `write` is the one writer of the files the tools change.
[[nodiscard]] const VirtualFs& local_disk();

/// The context's file system; the local one when the context carries none.
[[nodiscard]] const VirtualFs& fs_of(const ToolContext& context);

/// "Missing required parameter: {name}".
[[nodiscard]] ToolOutput missing_parameter(std::string_view name);

/// The guard a tool was built with, or the default one.
[[nodiscard]] const PathGuard& guard_or_default(const std::shared_ptr<const PathGuard>& guard);

/// The guard's `write_question` for the path in the string member `key` of `input`; nothing
/// without one.
[[nodiscard]] std::optional<std::string> write_question_of(const nlohmann::json& input, std::string_view key,
                                                           const std::shared_ptr<const PathGuard>& guard);

/// `qorva_base::io_error_display` of `code`.
[[nodiscard]] std::string os_error_text(std::error_code code);

/// The number of lines of `text` as `Read` counts them (no line after a final line feed).
[[nodiscard]] std::uint64_t count_lines(std::string_view text);

/// `output` with, when an interrupted in-place write left the file of the input's `file_path`
/// neither old nor new (qorva_base/write_backup.hpp), a line telling so after its text.
[[nodiscard]] ToolOutput with_partly_written_note(const nlohmann::json& input, ToolOutput output);

/// What the read cache says of a file the model is about to change.
enum class ReadRule {
    Met,           ///< read (or written) at its current modification time, or no time to compare
    NeverRead,     ///< no entry: never read, evicted
    ChangedOnDisk, ///< changed on disk since the model's last read or write of it
    NoCache,       ///< no cache, or its lock is broken
};

/// Looks `path` up in `cache` (making its entry the most recent) and compares the entry's time
/// with the file's.
[[nodiscard]] ReadRule read_rule(const std::shared_ptr<FileCache>& cache,
                                 const std::filesystem::path& path);

/// "File {file_path} has been modified externally since last read. Read the file again to see
/// the current content before editing."
[[nodiscard]] ToolOutput changed_on_disk(std::string_view file_path);

/// The process's current directory; empty when it cannot be had.
[[nodiscard]] std::filesystem::path current_directory();

/// `path` made absolute against the current directory (unchanged when already absolute).
[[nodiscard]] std::string absolute_text(std::string_view path);

/// Decides, for the paths a search prints, whether the guard's rules deny them: each path is
/// made absolute against the current directory and tested as it is and, when the search root
/// resolves elsewhere (a link), as the same path below the resolved root.
class SearchDenyFilter {
public:
    /// `root` is the search path as the tool was given it (relative or absolute).
    SearchDenyFilter(const PathGuard& guard, std::string_view root);

    [[nodiscard]] bool denies(std::string_view printed_path) const;

private:
    DenyRules m_rules;
    std::string m_cwd;           // with a final "/"
    std::string m_root;          // absolute, normalised
    std::string m_resolved_root; // its canonical form; empty when the same or unresolvable
};

} // namespace qorva_tools::file_tool_support
