#pragma once
// The safety net of a file written in place (FileReplacement's Way::InPlace): before the first
// byte of the file changes, its whole old content is copied to a backup and a record of the write
// (the file's path and identity, the backup's path, the sizes and hashes of the old and the new
// content) is made durable, both in a folder of the program's own; once the file holds the new
// content they go. A failure in between writes the old content back. A kill leaves the record
// behind, which the next start reads:
//
//     qorva_base::set_write_backup_dir_source([] { return data_home / "write-backups"; });
//     for (const auto& left : qorva_base::recover_in_place_writes())
//         warn(qorva_base::partly_written_text(left));   // "/p is partly written; its old …"
//
// A record whose file now holds its old or its new content is dropped with its backup; the others
// stay, and `partly_written_backup` names their backups to the tools that read or edit the file.
// A record of a writer that still runs is left alone.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_base {

/// The folder of the records and backups, read at each in-place write. Without a source (a
/// library use without the program), "quorvel-write-backups-<uid>" in the system's temporary
/// folder.
using WriteBackupDirSource = std::function<std::filesystem::path()>;
void set_write_backup_dir_source(WriteBackupDirSource source);
[[nodiscard]] std::filesystem::path write_backup_dir();

/// A file an interrupted in-place write left neither old nor new, and the backup that holds its
/// old content whole.
struct PartlyWrittenFile {
    std::filesystem::path path;
    std::filesystem::path backup;
    friend bool operator==(const PartlyWrittenFile&, const PartlyWrittenFile&) = default;
};

/// "{path} is partly written; its old content is in {backup}".
[[nodiscard]] std::string partly_written_text(const PartlyWrittenFile& file);

/// Reads the records in `write_backup_dir()` (only that folder): drops those whose file holds its
/// old or new content, with their backups, and the backups and half-made records that a writer
/// killed before its record was durable left (the file was not touched yet); returns the rest,
/// in name order, and remembers them for `partly_written_backup`. Records of live writers are
/// skipped. An unreadable or absent folder gives nothing.
std::vector<PartlyWrittenFile> recover_in_place_writes();

/// The backup of `path` (compared after following links) when a record of this process's start
/// or a failed write of this process left the file partly written; nothing otherwise.
[[nodiscard]] std::optional<std::filesystem::path>
partly_written_backup(const std::filesystem::path& path);

/// Fault injection for the tests of the writers: the hook is called at every step a replacement
/// takes, with the step's name ("before open file", "half pwrite file", "after fsync backup",
/// "before rename record", …), and makes the step fail with the errno it returns (0: no fault).
/// A "before" fault fails the call without making it, an "after" fault after it took effect, a
/// "half" fault after half of a write. One hook for the process; an empty one removes it.
using WriteFaultHook = std::function<int(std::string_view step)>;
void set_write_fault_hook(WriteFaultHook hook);

} // namespace qorva_base
