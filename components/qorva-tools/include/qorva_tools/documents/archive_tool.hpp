#pragma once
// `Archive`: the model lists and unpacks zip and tar archives (plain or gzip-compressed); it
// never creates or changes one.
//
//     qorva_tools::archive::ArchiveTool tool(guard);
//     tool.execute({{"action", "list"}, {"archive_path", "/tmp/a.zip"}});
//     // {"2 entries:\n  docs/ (dir)\n  docs/a.txt (12 bytes)", false}
//     tool.execute({{"action", "extract"}, {"archive_path", "/tmp/a.tgz"}, {"dest_dir",
//     "/tmp/out"}});
//     // {"Extracted 1 file(s) to /tmp/out", false}
//
// The kind comes from the file name alone (".zip", ".tar", ".tar.gz"/".tgz", any letter case)
// and the reader accepts only that format, so the contents never choose it. Entry names are read
// by Windows path rules on every host (both slashes separate, drive and share prefixes count):
// traversal, absolute and prefixed names are refused, and everything is written below the
// destination, component by component without following any link that already exists there.
// Every member is listed and checked (its name and, in the tool, the write guard where it lands)
// before the first byte is written: one refusal refuses the whole archive.
// Links, devices and every other entry type are written as plain files with the entry's data;
// permissions, owners and times in the archive are not applied. An entry stops the extraction
// once it has written more than 512 MiB (whatever its header says), the whole extraction once it
// has written more than 4 GiB; what was written before such a failure stays.
//
// libarchive is opened at the first call that needs it; without it the call fails with a text
// that names the Debian package.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_tools::archive {

enum class ArchiveKind { Zip, Tar, TarGz };

/// One row of a listing: the name as stored, the uncompressed size, whether it is a directory.
struct ArchiveEntry {
    std::string name;
    std::uint64_t size = 0;
    bool is_dir = false;

    friend bool operator==(const ArchiveEntry&, const ArchiveEntry&) = default;
};

/// The most bytes one entry may write.
inline constexpr std::uint64_t max_entry_bytes = 536870912;
/// The most bytes one extraction may write.
inline constexpr std::uint64_t max_total_bytes = 4294967296;

struct ExtractLimits {
    std::uint64_t entry_bytes = max_entry_bytes;
    std::uint64_t total_bytes = max_total_bytes;
};

/// The kind named by the path's file name (lower-cased); nothing for any other name.
[[nodiscard]] std::optional<ArchiveKind> detect_archive_kind(const std::filesystem::path& path);

/// Where entry `name` goes below `destination`, or the refusal cause ("entry name contains null
/// byte: …", "refused archive entry with absolute path: …", "… with root/prefix component: …",
/// "… with `..` traversal: …", "… escaping destination: …"), the name debug-quoted.
[[nodiscard]] std::expected<std::filesystem::path, std::string>
resolve_entry_path(const std::filesystem::path& destination, std::string_view name);

/// Every entry in archive order, or the cause ("cannot open archive: …", "not a valid zip
/// archive: …", "corrupt zip entry {i}: …", "corrupt tar entry: …", "invalid tar entry path: …").
[[nodiscard]] std::expected<std::vector<ArchiveEntry>, std::string>
list_archive(const std::filesystem::path& archive, ArchiveKind kind);

/// Decides whether one member may be written where it lands (its path below the destination);
/// the refusal's text otherwise.
using MemberCheck = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

/// Unpacks every entry below `destination` (created, with its parents, once every member has
/// passed); the number of files written, or the cause of the first failure. The archive is opened
/// once: every member is listed and put through `check` (when given) before anything is written,
/// and one refusal ("refused archive member {name}: {why}") refuses the whole archive; the members
/// are then read again from the same open file, and a member that was not checked, in its place,
/// ends the extraction. Each member's content replaces a file already there in one step, the
/// file keeping what it is (`replace_file_contents`, no link followed: a link in the way fails);
/// the paths of the files replaced so are added to `replaced` when given. Each member is written
/// under the bytes of its name as the archive holds them, UTF-8 or not. `before_write`, when
/// given, is told each file's path right before it is written (so that the file watcher knows
/// the write for the program's own).
[[nodiscard]] std::expected<std::uint64_t, std::string>
extract_archive(const std::filesystem::path& archive, ArchiveKind kind,
                const std::filesystem::path& destination, const ExtractLimits& limits = {},
                const MemberCheck& check = {},
                std::vector<std::filesystem::path>* replaced = nullptr,
                const std::function<void(const std::filesystem::path&)>& before_write = {});

class ArchiveTool final : public CatalogTool {
public:
    /// A null `guard` means the default guard.
    explicit ArchiveTool(std::shared_ptr<const PathGuard> guard = nullptr);

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// An extraction passes the write guard for `dest_dir` and every member, with the context's
    /// `asked`.
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;
    /// "Archive {action}: {archive_path}", "?" for a value that is not a string.
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;
    [[nodiscard]] std::optional<std::string> question_in_every_mode(const nlohmann::json& input) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input, const ToolContext& context) const;

    std::shared_ptr<const PathGuard> m_guard;
};

} // namespace qorva_tools::archive
