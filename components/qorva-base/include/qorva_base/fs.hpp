#pragma once
// Atomic file replacement, directories with modes, and capped reads.
//
//     auto done = qorva_base::write_file_atomic(path, text, {.mode =
//     qorva_base::kPrivateFileMode}); if (!done) log(qorva_base::io_error_display(done.error()));
//     // "Permission denied (os error 13)"
//
// write_file_atomic: a reader of `path` sees the old or the new content, never a part; a crash
// leaves one of the two. The bytes go to a new file named ".tmp" plus the writer's process id, a
// "-" and random characters in the same directory ("." when the path has no directory part),
// which is flushed to the disk and then renamed over `path`. Every failure after the temporary
// file exists removes it again, and the error returned is the operating system's error of the
// failing step. A writer killed meanwhile (SIGKILL) leaves its temporary file behind:
// remove_abandoned_temp_files clears those of writers that are gone. No lock is taken: with two
// writers of one path, the last rename wins. With ExistingFile::Kept the file the tools change
// for the model stays what it was (mode, owner, links, attributes); FileReplacement does that in
// pieces.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qorva_base {

/// Files that hold secrets or conversations.
inline constexpr unsigned kPrivateFileMode = 0600;
/// Directories that hold such files.
inline constexpr unsigned kPrivateDirMode = 0700;

/// Where the folders of this program's private state are (its data home, its per-user folder),
/// read at each use so that a change of the environment is seen at once. With a source
/// installed, a file that write_file_atomic writes below one of them and a folder that
/// ensure_dir creates at or below one are private (0600, 0700) when the caller names no mode,
/// whatever the umask. None is installed at first; the program installs its own at start.
using PrivateRootsSource = std::function<std::vector<std::filesystem::path>()>;
void set_private_roots_source(PrivateRootsSource source);

/// True when `path` (made absolute against the current directory, normalised as text) is at or
/// below a folder of the installed source.
[[nodiscard]] bool is_private_location(const std::filesystem::path& path);

/// How much of a replacement is on the disk when write_file_atomic returns.
enum class Flush {
    /// The new content and its rename: the new content survives a power loss.
    Durable,
    /// The new content only, not the rename: after a power loss `path` holds the old or the new
    /// content, each whole. For a save that a later durable save of the same file supersedes.
    ContentOnly,
    /// Nothing waits for the disk: after a power loss `path` may hold the old content, the new
    /// one, or a torn copy. Only for a copy the program can make again and checks when it reads
    /// it.
    None,
};

/// Whether the opens of a call may draw on the descriptors the process keeps aside
/// (descriptor_reserve.hpp): only for state the program must not lose when it runs short, such
/// as a session's answer.
enum class Reserve : bool { No, Draw };

/// Flushes the directory `dir` itself, which makes the renames done in it durable (those of
/// `write_file_atomic` with `Flush::ContentOnly` among them). Best effort: the renames have
/// happened and readers see the new files whatever happens here.
void sync_directory(const std::filesystem::path& dir, Reserve reserve = Reserve::No);

/// Writes all of `bytes` to `fd` at its offset, again after a signal or a short write; the
/// error of the write that failed, if one did.
[[nodiscard]] std::error_code write_all(int fd, std::string_view bytes);

/// What becomes of the file that stands at the path, beyond its content.
enum class ExistingFile {
    /// The new content is a new file: `mode` (or the default mode) and the writer's owner; a link
    /// at the path is replaced by the file.
    Replaced,
    /// The file stays what it is: a link is followed to its last target, which gets the content;
    /// the new file takes the old one's mode, owner, group and extended attributes (its ACL among
    /// them) before it is renamed over it. Where a rename cannot keep the file as it is (it has
    /// other hard links, its owner or group cannot be given to a new file, an attribute cannot be
    /// copied, the folder takes no new file), the content is written into the file itself, but
    /// only once the room for it is reserved and its old content is in a backup with a durable
    /// record (write_backup.hpp), so that a full disk fails before anything changes and a kill
    /// leaves what the next start can name. A file no one may write (no write bit in its mode)
    /// is refused, for root too. `mode` applies to a file that does not exist yet.
    Kept,
};

struct AtomicWriteOptions {
    /// The permission bits of the new file, exactly (the umask does not apply); absent: 0600
    /// below a private folder (`is_private_location`), else 0666 less the umask, like any new
    /// file. The bytes are written only after the mode is set.
    std::optional<unsigned> mode;
    Flush flush = Flush::Durable;
    ExistingFile existing = ExistingFile::Replaced;
    /// With ExistingFile::Replaced: whether its opens may draw on the reserve.
    Reserve reserve = Reserve::No;
};

/// The options of a durable replacement that keeps the file what it is (ExistingFile::Kept);
/// `new_file_mode` for a file that does not exist yet.
[[nodiscard]] inline AtomicWriteOptions kept_file(std::optional<unsigned> new_file_mode = std::nullopt) {
    return {.mode = new_file_mode, .flush = Flush::Durable, .existing = ExistingFile::Kept};
}

/// Replaces the content of `path` with `bytes` atomically (see above).
[[nodiscard]] std::expected<void, std::error_code>
write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                  const AtomicWriteOptions& options = {});

/// A replacement of one file's content that keeps the file what it is (ExistingFile::Kept),
/// written in pieces: begin, write as often as needed, commit. Until the commit the target is as
/// it was; destroyed without a commit (or after a failed one) nothing of the new content is left
/// but, after a kill, the temporary file beside the target, named as `process_temp_path` names
/// it. While one is alive, `wait_for_file_writes` holds the process's exit back.
class FileReplacement {
public:
    /// How the content reached the file.
    enum class Way {
        Renamed, ///< a new file, renamed over the old one (or a file that did not exist)
        InPlace, ///< written into the file itself after its room was reserved
    };

    /// Replaces the file at `path`, links followed to their last target (ELOOP after 40).
    [[nodiscard]] static std::expected<FileReplacement, std::error_code>
    begin(const std::filesystem::path& path, const AtomicWriteOptions& options = {});
    /// Replaces the entry `name` of the open folder `dir_fd` (not taken over), never following a
    /// link: a link there fails with ELOOP, a folder with EISDIR.
    [[nodiscard]] static std::expected<FileReplacement, std::error_code>
    begin_at(int dir_fd, const std::string& name, const AtomicWriteOptions& options = {});

    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&& other) = delete;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    ~FileReplacement();

    /// Appends `bytes` to the new content; the error of the failing write (the target is still
    /// as it was). Bound for an in-place write, the content is held in memory until the commit,
    /// which reserves its room before it changes the file.
    [[nodiscard]] std::error_code write(std::string_view bytes);
    /// Makes the new content the file's. In place, the whole old content goes to a backup with a
    /// durable record first (write_backup.hpp), and a failure after the file began to change
    /// writes it back. On failure the target is as it was unless `target_changed()`: then the
    /// old content could not be put back and `backup_path()` holds it.
    [[nodiscard]] std::expected<void, std::error_code> commit();

    /// Whether a file stood at the target when the replacement began.
    [[nodiscard]] bool replaced_existing() const { return m_existed; }
    [[nodiscard]] Way way() const { return m_way; }
    /// After a failed commit: whether the target is no longer as it was (an in-place write that
    /// failed and whose old content could not be written back).
    [[nodiscard]] bool target_changed() const { return m_target_changed; }
    /// With `target_changed()`: the backup that holds the file's whole old content.
    [[nodiscard]] const std::optional<std::filesystem::path>& backup_path() const {
        return m_backup;
    }

private:
    FileReplacement() = default;
    void discard();
    [[nodiscard]] std::expected<void, std::error_code> commit_in_place();

    int m_dir_fd = -1;
    std::string m_name;
    std::string m_temp_name; ///< empty when writing in place or once renamed
    int m_temp_fd = -1;
    std::string m_pending; ///< the content, held for an in-place write
    bool m_existed = false;
    Way m_way = Way::Renamed;
    Flush m_flush = Flush::Durable;
    bool m_target_changed = false;
    std::optional<std::filesystem::path> m_backup;
    bool m_holds_exit = false;
};

/// Waits until no FileReplacement is alive, at most `limit`; true when none is. The process's
/// ways out (Ctrl-C, SIGTERM, the end of a run) call it so that a write in progress finishes.
bool wait_for_file_writes(std::chrono::milliseconds limit);

/// The first half of write_file_atomic: the new content, whole and flushed to the disk, in its
/// temporary file beside `target`, waiting to be renamed over it. Writers of several files whose
/// renames must come in a given order flush them side by side, then rename them in that order.
/// Destroyed without a commit, it removes its temporary file and `target` stays as it was.
class StagedFile {
public:
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    [[nodiscard]] const std::filesystem::path& target() const { return m_target; }
    /// Renames the new content over the target; on failure the temporary file is removed. The
    /// rename reaches the disk with a flush of the directory (sync_directory), which is the
    /// caller's to make. A second commit fails with EINVAL.
    [[nodiscard]] std::expected<void, std::error_code> commit();

private:
    friend std::expected<StagedFile, std::error_code>
    stage_file(const std::filesystem::path&, std::string_view, std::optional<unsigned>, Flush, Reserve);
    StagedFile(std::filesystem::path target, std::filesystem::path temp);
    std::filesystem::path m_target;
    std::filesystem::path m_temp; ///< empty once committed or removed
};

/// Writes `bytes` to a new temporary file beside `target` with `mode` (as AtomicWriteOptions
/// says) and flushes it, unless `flush` is None; the error of the failing step, with nothing
/// left behind.
[[nodiscard]] std::expected<StagedFile, std::error_code>
stage_file(const std::filesystem::path& target, std::string_view bytes,
           std::optional<unsigned> mode = std::nullopt, Flush flush = Flush::Durable, Reserve reserve = Reserve::No);

/// The name of a file of this process's own in `dir` that remove_abandoned_temp_files deletes
/// once the process is gone: ".tmp", the process id, "-" and `tag`. write_file_atomic names its
/// temporary files so; other writers that may be killed mid-way use it to be swept the same way.
[[nodiscard]] std::filesystem::path process_temp_path(const std::filesystem::path& dir, std::string_view tag);
/// The file name alone of `process_temp_path`.
[[nodiscard]] std::string process_temp_name(std::string_view tag);

/// Deletes the temporary files of write_file_atomic in `dir` whose writer process no longer
/// exists; files of live writers (and of a reused process id) are left alone. Returns how many
/// were deleted; an unreadable directory deletes none.
std::size_t remove_abandoned_temp_files(const std::filesystem::path& dir);

/// Whether `name` is exactly what write_file_atomic and FileReplacement name their temporary
/// files: ".tmp", a process id, "-" and 12 letters and digits.
[[nodiscard]] bool is_writer_temp_name(std::string_view name);

/// In a folder of the user's (not one of the program's), the stricter sweep: deletes only regular
/// files named as `is_writer_temp_name` says, owned by this user, whose writer is gone; how many.
std::size_t remove_abandoned_writer_temp_files(const std::filesystem::path& dir);

/// Creates `path` and every missing parent. Directories that this call creates get `mode`
/// exactly (the umask does not apply) when it is given, else 0700 at or below a private folder
/// (`is_private_location`), else 0777 less the umask; existing directories keep their mode. Fails with ENOTDIR when `path` or a parent exists and is not a
/// directory.
[[nodiscard]] std::expected<void, std::error_code>
ensure_dir(const std::filesystem::path& path, std::optional<unsigned> mode = std::nullopt);

/// Sets the permission bits of `path` exactly.
[[nodiscard]] std::expected<void, std::error_code> set_file_mode(const std::filesystem::path& path,
                                                                 unsigned mode);

/// Why a capped read failed.
class FileReadError {
public:
    enum class Kind {
        Io,         ///< opening or reading failed; `code()` holds the OS error
        TooLarge,   ///< the file holds more than the cap
        NotRegular, ///< not a regular file (a FIFO, a device, a socket); `code()` holds no error
    };

    static FileReadError io(std::error_code code) { return FileReadError(Kind::Io, code, 0); }
    static FileReadError too_large(std::size_t max_bytes) {
        return FileReadError(Kind::TooLarge, {}, max_bytes);
    }
    static FileReadError not_regular(std::string what) {
        FileReadError error(Kind::NotRegular, {}, 0);
        error.m_what = std::move(what);
        return error;
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::error_code code() const { return m_code; }
    [[nodiscard]] std::size_t max_bytes() const { return m_max_bytes; }
    /// Io: the OS error's text as `io_error_display` gives it; TooLarge:
    /// "file is larger than {max_bytes} bytes"; NotRegular: "not a regular file (a FIFO)".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const FileReadError&, const FileReadError&) = default;

private:
    FileReadError(Kind kind, std::error_code code, std::size_t max_bytes)
        : m_kind(kind), m_code(code), m_max_bytes(max_bytes) {}

    Kind m_kind;
    std::error_code m_code;
    std::size_t m_max_bytes;
    std::string m_what; ///< NotRegular: what the file is ("a FIFO")
};

/// The whole content of `path` when it holds at most `max_bytes` bytes; TooLarge otherwise
/// (found by the size and by reading, so a growing file or a pipe is capped too). Never reads
/// more than max_bytes + 1 bytes.
[[nodiscard]] std::expected<std::string, FileReadError>
read_file_capped(const std::filesystem::path& path, std::size_t max_bytes, Reserve reserve = Reserve::No);

/// read_file_capped of a file the program finds on its own at start-up in places others may share
/// (the project, its parents, a team folder): instruction and context files, the project's
/// configuration, skills, plugin manifests, project memory. Only a regular file is read: the
/// file is opened without waiting (O_NONBLOCK, O_NOCTTY) and checked with fstat, so a FIFO or a
/// device planted under such a name cannot hang the run or take its terminal. Anything else
/// but a directory gives NotRegular, and standard error is told once per run and path:
/// "<path> is not a regular file (a FIFO): skipped". A directory gives the Io error EISDIR.
[[nodiscard]] std::expected<std::string, FileReadError>
read_found_file_capped(const std::filesystem::path& path, std::size_t max_bytes);
/// The descriptor (close-on-exec, blocking, the caller closes it) of a file found the same way,
/// for a reader that reads it in its own manner; the same errors and notice.
[[nodiscard]] std::expected<int, FileReadError> open_found_file(const std::filesystem::path& path);
/// Tells standard error, once per run and path, that `path` (whose st_mode is `mode`) is not a
/// regular file and is skipped: for a walk that meets such an entry by its listing.
void tell_not_regular(const std::filesystem::path& path, unsigned mode);

/// The text of an OS error the way it is shown to users: "No such file or directory (os error 2)".
/// Errors of other categories give their message alone.
[[nodiscard]] std::string io_error_display(std::error_code code);

/// A new private folder (mode 0700, unique name "<prefix>-XXXXXX") in the system's temporary
/// directory, removed with everything in it when the object goes.
class ScopedTempDir {
public:
    [[nodiscard]] static std::expected<ScopedTempDir, std::error_code> create(std::string_view prefix);
    ScopedTempDir(ScopedTempDir&& other) noexcept;
    ScopedTempDir& operator=(ScopedTempDir&&) = delete;
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;
    ~ScopedTempDir();

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    explicit ScopedTempDir(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

/// "20261229T010203Z": the UTC second of `time` (nanoseconds since the epoch), usable in a
/// file name.
[[nodiscard]] std::string compact_utc_stamp(std::chrono::system_clock::time_point time);

/// Renames `from` to `to` unless `to` exists; false with errno when it does (EEXIST) or the
/// rename failed.
[[nodiscard]] bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

/// The `n`-th name (from 1) a file set aside beside `path` takes: "<name>.broken-<stamp>", then
/// "<name>.broken-<stamp>-2", "-3", …
[[nodiscard]] std::filesystem::path broken_aside_path(const std::filesystem::path& path, const std::string& stamp,
                                                      int n);

/// Sets a file that cannot be read aside: renames `path` beside itself as
/// "<name>.broken-<stamp>" (then "-2", "-3", …), never over another file; the new path.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code>
rename_aside_broken(const std::filesystem::path& path, const std::string& stamp);

/// True when `name` names exactly one entry of a directory and never a path out of it: not empty,
/// not "." or "..", no "/" and no NUL byte. For file names built from outside text (ids, labels).
[[nodiscard]] bool is_plain_file_name(std::string_view name);

} // namespace qorva_base
