/*
 * Reads members out of JSON tool input, picks the file system and path guard a tool works with,
 * and decides whether a file may be changed or a printed path must be hidden. The member readers
 * answer a missing or mistyped value with null, nothing or false, and the write question and the
 * partly-written note build on them. The read rule weighs a cached stamp against the file on disk.
 * The search filter fixes its directory and root when built, then tests each path in several
 * spellings against the deny rules.
 */
#include "files/file_tool_support.hpp"

#include <qorva_base/fs.hpp>
#include <qorva_base/write_backup.hpp>
#include <sys/stat.h>

namespace qorva_tools::file_tool_support {

const std::string* string_member(const nlohmann::json& input, std::string_view key) {
    if (!input.is_object()) {
        return nullptr;
    }
    const auto found = input.find(key);
    if (found == input.end() || !found->is_string()) {
        return nullptr;
    }
    // Points into `input`, so it is good only while that JSON value lives unchanged.
    return found->get_ptr<const std::string*>();
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& input, std::string_view key) {
    if (!input.is_object()) {
        return std::nullopt;
    }
    const auto found = input.find(key);
    if (found == input.end()) {
        return std::nullopt;
    }
    // Tested before the signed case: a value above the int64 maximum would come out negative there
    // and be dropped.
    if (found->is_number_unsigned()) {
        return found->get<std::uint64_t>();
    }
    if (found->is_number_integer()) {
        const auto value = found->get<std::int64_t>();
        if (value >= 0) {
            return static_cast<std::uint64_t>(value);
        }
    }
    return std::nullopt;
}

bool true_member(const nlohmann::json& input, std::string_view key) {
    if (!input.is_object()) {
        return false;
    }
    const auto found = input.find(key);
    // The order matters: `found` may be read only once it is known not to be the end, and
    // `get<bool>` throws on another type.
    return found != input.end() && found->is_boolean() && found->get<bool>();
}

const VirtualFs& local_disk() {
    static const LocalFs local;
    return local;
}

const VirtualFs& fs_of(const ToolContext& context) {
    if (context.fs) {
        return *context.fs;
    }
    return local_disk();
}

ToolOutput missing_parameter(std::string_view name) {
    return ToolOutput::error("Missing required parameter: " + std::string(name));
}

const PathGuard& guard_or_default(const std::shared_ptr<const PathGuard>& guard) {
    // With a guard given, the reference lasts only as long as something still owns that guard.
    return guard ? *guard : default_path_guard();
}

std::optional<std::string> write_question_of(const nlohmann::json& input, std::string_view key,
                                             const std::shared_ptr<const PathGuard>& guard) {
    const auto* path = string_member(input, key);
    if (path == nullptr) return std::nullopt;
    return guard_or_default(guard).write_question(*path);
}

std::string os_error_text(std::error_code code) {
    return qorva_base::io_error_display(code);
}

std::uint64_t count_lines(std::string_view text) {
    std::uint64_t lines = 0;
    for (char c : text) {
        if (c == '\n') {
            ++lines;
        }
    }
    // Counts a last line that has no line feed: "a\nb" has one line feed and gives 2, "a\n" stays
    // at 1, and empty text gives 0.
    if (!text.empty() && text.back() != '\n') {
        ++lines;
    }
    return lines;
}

ToolOutput with_partly_written_note(const nlohmann::json& input, ToolOutput output) {
    const auto* file_path = string_member(input, "file_path");
    if (file_path == nullptr) {
        return output;
    }
    const auto backup = qorva_base::partly_written_backup(*file_path);
    if (!backup) {
        return output;
    }
    output.output += "\n\nNote: " + qorva_base::partly_written_text({*file_path, *backup}) +
                     " (an earlier write was interrupted)";
    return output;
}

ReadRule read_rule(const std::shared_ptr<FileCache>& cache, const std::filesystem::path& path) {
    if (!cache) {
        return ReadRule::NoCache;
    }
    // The entry is copied out: the comparison may read the file, which the lock never spans.
    const auto entry = cache->with_entries([&](FileCacheEntries& entries) {
        const auto* found = entries.get(path);
        return found != nullptr ? std::optional<CachedRead>(stamp_of(*found)) : std::nullopt;
    });
    // The outer optional is empty when the cache gave no answer, the inner one when it holds no
    // entry for `path`. The outer must be tested first, since the next test reads through it.
    if (!entry) {
        return ReadRule::NoCache;
    }
    if (!*entry) {
        return ReadRule::NeverRead;
    }
    return file_state_since(**entry, path) == FileState::Changed ? ReadRule::ChangedOnDisk
                                                                 : ReadRule::Met;
}

ToolOutput changed_on_disk(std::string_view file_path) {
    return ToolOutput::error("File " + std::string(file_path) +
                             " has been modified externally since last read. Read the file again "
                             "to see the current content before editing.");
}

std::filesystem::path current_directory() {
    // The error_code overload turns a failure, such as a deleted directory, into an empty path
    // instead of an exception.
    std::error_code error;
    auto cwd = std::filesystem::current_path(error);
    return error ? std::filesystem::path() : cwd;
}

std::string absolute_text(std::string_view path) {
    if (!path.empty() && path.front() == '/') {
        return std::string(path);
    }
    auto cwd = current_directory().native();
    if (cwd.empty()) {
        return std::string(path);
    }
    // Avoids a double slash when the directory is "/". With "/w", "../x" becomes "/w/../x": dot
    // segments stay for the caller to normalise.
    if (cwd.back() != '/') {
        cwd += '/';
    }
    cwd += path;
    return cwd;
}

SearchDenyFilter::SearchDenyFilter(const PathGuard& guard, std::string_view root)
    : m_rules(guard.rules()), m_cwd(current_directory().native()) {
    // An unknown directory becomes "/", so relative paths are then tested from the root. The empty
    // test comes first because `back()` needs a character.
    if (m_cwd.empty() || m_cwd.back() != '/') {
        m_cwd += '/';
    }
    m_root = normalize_lexically(absolute_text(root)).native();
    std::error_code error;
    // `canonical` fails for a root that does not exist; the resolved root then stays empty and
    // `denies` skips its last test.
    auto resolved = std::filesystem::canonical(m_root, error);
    if (!error && resolved.native() != m_root) {
        m_resolved_root = resolved.native();
    }
}

bool SearchDenyFilter::denies(std::string_view printed_path) const {
    std::string absolute;
    if (!printed_path.empty() && printed_path.front() == '/') {
        absolute = printed_path;
    } else {
        absolute = m_cwd;
        absolute += printed_path;
    }
    // Dot segments go first, so that "a/../b" meets the rules as "b".
    const auto normal = normalize_lexically(absolute);
    if (m_rules.denies(normal)) {
        return true;
    }
    // A link, or a hard link, to a control file is the control file.
    std::error_code error;
    if (const auto resolved = std::filesystem::canonical(normal, error);
        !error && resolved != normal && m_rules.denies(resolved)) {
        return true;
    }
    // `stat` follows links, so device and inode are those of the target. Only regular files pass
    // their real link count; a directory's count is commonly above 1 without any hard link to it.
    if (struct stat info {}; ::stat(normal.c_str(), &info) == 0 &&
                             m_rules.control_rule_of(
                                 static_cast<std::uint64_t>(info.st_dev),
                                 static_cast<std::uint64_t>(info.st_ino),
                                 S_ISREG(info.st_mode) ? info.st_nlink : 1)) {
        return true;
    }
    if (m_resolved_root.empty()) {
        return false;
    }
    const std::string& text = normal.native();
    // The character after the root must be a slash or the end: for root "/w/src", "/w/src/a" is
    // below it but "/w/src2/a" is not.
    const bool below_root =
        m_root == "/" ||
        (text.starts_with(m_root) && (text.size() == m_root.size() || text[m_root.size()] == '/'));
    if (!below_root) {
        return false;
    }
    const auto rest = m_root == "/" ? std::string_view(text).substr(1)
                                    : std::string_view(text).substr(m_root.size());
    // With root "/w/link" resolving to "/data/real", "/w/link/a" is tested as "/data/real/a".
    // Unlike the canonical form above, this keeps links below the root unresolved and works for
    // paths that no longer exist.
    std::string rebased = m_resolved_root;
    if (!rest.empty() && rest.front() != '/') {
        rebased += '/';
    }
    rebased += rest;
    return m_rules.denies(normalize_lexically(rebased));
}

} // namespace qorva_tools::file_tool_support
