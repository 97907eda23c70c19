#pragma once
// The file-system access that tools reach through their `ToolContext`.
//
//     const auto& fs = *context.fs;                       // the local disk in every context
//     auto bytes = fs.read("/srv/app/main.rs");          // expected<std::string, VfsError>
//     if (!bytes)
//         return ToolOutput::error("Failed to read file …: " + bytes.error().display());
//     (void)fs.write("/srv/app/new/dir/out.txt", "x");   // creates new/ and dir/ first
//
// Every operation is a blocking call on the calling thread (tools run on the blocking pool);
// `LocalFs` keeps no state, so one handle serves any number of threads at once.
//
// Reading whole files is bounded: `read` (and `read_regular_file`) take only regular files of
// at most `max_file_read_bytes`, so a FIFO, a device such as /dev/zero or a multi-gigabyte log
// is refused with an error instead of blocking or exhausting memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qorva_tools {

/// The largest file that `read`, `Read` and `Edit` load whole: 64 MiB.
inline constexpr std::size_t max_file_read_bytes = std::size_t{64} * 1024 * 1024;

/// Why reading a whole file failed.
class FileLoadError {
public:
    enum class Kind {
        Io,         ///< opening, inspecting or reading failed; `code()` holds the OS error
        NotRegular, ///< a FIFO, socket or device (a directory is Io with EISDIR)
        TooLarge,   ///< larger than the cap
    };

    static FileLoadError io(std::error_code code) { return {Kind::Io, code, 0}; }
    /// `file_type` is the st_mode type bits of what stands at the path (S_IFIFO, …).
    static FileLoadError not_regular(unsigned file_type = 0) {
        return {Kind::NotRegular, {}, 0, file_type};
    }
    static FileLoadError too_large(std::size_t max_bytes) {
        return {Kind::TooLarge, {}, max_bytes};
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::error_code code() const { return m_code; }
    /// Io: the OS error's text ("No such file or directory (os error 2)"); NotRegular:
    /// "not a regular file" and what it is instead ("not a regular file but a named pipe
    /// (FIFO)"); TooLarge: "file is larger than {max} bytes".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const FileLoadError&, const FileLoadError&) = default;

private:
    FileLoadError(Kind kind, std::error_code code, std::size_t max_bytes, unsigned file_type = 0)
        : m_kind(kind), m_code(code), m_max_bytes(max_bytes), m_file_type(file_type) {}

    Kind m_kind;
    std::error_code m_code;
    std::size_t m_max_bytes;
    unsigned m_file_type;
};

/// The one test of what a path a tool was given to read names, links followed: a regular file
/// or a folder passes; anything else (a named pipe, a device such as /dev/zero, a socket) is
/// refused with FileLoadError::not_regular, because reading it may never end or never answer.
/// A path that cannot be inspected passes: the tool meets that error in its own words.
[[nodiscard]] std::optional<FileLoadError> refuse_special_file(const std::filesystem::path& path);

/// The whole content of the regular file at `path` (links followed). The file is opened without
/// blocking and inspected through the open descriptor, so a FIFO put in its place between a check
/// and the open cannot stall the call. A directory fails with EISDIR. Never reads more than
/// `max_bytes` + 1 bytes.
[[nodiscard]] std::expected<std::string, FileLoadError>
read_regular_file(const std::filesystem::path& path, std::size_t max_bytes = max_file_read_bytes);

/// Receives a file's bytes as they are read; answers false when it needs no more.
using FilePieceSink = std::function<bool(std::string_view piece)>;

/// The most bytes `read_regular_file_in_pieces` hands over at once: 256 KiB.
inline constexpr std::size_t file_piece_bytes = std::size_t{256} * 1024;

/// The regular file at `path` handed to `on_piece` as it is read, in pieces of at most
/// `file_piece_bytes`, until its end or until `on_piece` answers false; only one piece is held
/// at a time. Refuses what `read_regular_file` refuses, before the first piece, and a file that
/// grows past `max_bytes` while it is read. Returns the file's size as it was opened.
[[nodiscard]] std::expected<std::uint64_t, FileLoadError>
read_regular_file_in_pieces(const std::filesystem::path& path, std::size_t max_bytes,
                            const FilePieceSink& on_piece);

/// The error of a `VirtualFs` operation. `LocalFs` produces only `Io`.
class VfsError {
public:
    enum class Kind {
        Io,             ///< the operating system refused; "io error: {text}"
        OutsideSandbox, ///< "path {path} is outside sandbox root {root}"
        NotFound,       ///< "path {path} not found"
    };

    /// An OS error, shown as `qorva_base::io_error_display` shows it.
    static VfsError io(std::error_code code);
    /// An I/O failure described by `text` (no OS error behind it, or a load refusal).
    static VfsError io_text(std::string text, std::error_code code = {});
    static VfsError outside_sandbox(std::filesystem::path path, std::filesystem::path root);
    static VfsError not_found(std::filesystem::path path);

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The OS error behind an `Io` failure; empty when there is none.
    [[nodiscard]] std::error_code code() const { return m_code; }
    [[nodiscard]] std::string display() const;
    /// An `Io` failure's own text, without the "io error: " of `display`.
    [[nodiscard]] const std::string& io_text() const { return m_text; }

private:
    VfsError(Kind kind, std::string text, std::filesystem::path path, std::filesystem::path root,
             std::error_code code)
        : m_kind(kind), m_text(std::move(text)), m_path(std::move(path)), m_root(std::move(root)),
          m_code(code) {}

    Kind m_kind;
    std::string m_text;
    std::filesystem::path m_path;
    std::filesystem::path m_root;
    std::error_code m_code;
};

struct VfsMetadata {
    std::uint64_t len = 0;
    bool is_dir = false;

    friend bool operator==(const VfsMetadata&, const VfsMetadata&) = default;
};

/// File-system access of a tool call. Shared between threads; every operation copies what it
/// needs from its arguments before it works.
class VirtualFs {
public:
    virtual ~VirtualFs() = default;

    /// The whole contents of a regular file of at most `max_file_read_bytes`.
    [[nodiscard]] virtual std::expected<std::string, VfsError>
    read(const std::filesystem::path& path) const = 0;
    /// The same file handed to `on_piece` as it is read (see `read_regular_file_in_pieces`),
    /// for a reader that keeps only what it makes of the bytes; returns the file's size. By
    /// default `read` whole and handed over in one piece.
    [[nodiscard]] virtual std::expected<std::uint64_t, VfsError>
    read_in_pieces(const std::filesystem::path& path, const FilePieceSink& on_piece) const;
    /// Creates the missing parent directories, then makes `contents` the file's content in one
    /// step; a failure leaves the file as it was and says so.
    [[nodiscard]] virtual std::expected<void, VfsError> write(const std::filesystem::path& path,
                                                              std::string_view contents) const = 0;
    /// True for an existing file or directory (links followed), false for a missing one; any
    /// other failure to look (a parent without search permission) is an error.
    [[nodiscard]] virtual std::expected<bool, VfsError>
    exists(const std::filesystem::path& path) const = 0;
    /// Every entry of the directory as the directory joined with the entry's name, in the order
    /// the system lists them, without "." and "..".
    [[nodiscard]] virtual std::expected<std::vector<std::filesystem::path>, VfsError>
    read_dir(const std::filesystem::path& path) const = 0;
    /// Deletes the file.
    [[nodiscard]] virtual std::expected<void, VfsError>
    remove_file(const std::filesystem::path& path) const = 0;
    /// Size in bytes and whether it is a directory, links followed.
    [[nodiscard]] virtual std::expected<VfsMetadata, VfsError>
    metadata(const std::filesystem::path& path) const = 0;
};

/// The implementation over the local disk. It holds no state: every handle is interchangeable.
class LocalFs final : public VirtualFs {
public:
    [[nodiscard]] std::expected<std::string, VfsError>
    read(const std::filesystem::path& path) const override;
    [[nodiscard]] std::expected<std::uint64_t, VfsError>
    read_in_pieces(const std::filesystem::path& path, const FilePieceSink& on_piece) const override;
    [[nodiscard]] std::expected<void, VfsError> write(const std::filesystem::path& path,
                                                      std::string_view contents) const override;
    [[nodiscard]] std::expected<bool, VfsError>
    exists(const std::filesystem::path& path) const override;
    [[nodiscard]] std::expected<std::vector<std::filesystem::path>, VfsError>
    read_dir(const std::filesystem::path& path) const override;
    [[nodiscard]] std::expected<void, VfsError>
    remove_file(const std::filesystem::path& path) const override;
    [[nodiscard]] std::expected<VfsMetadata, VfsError>
    metadata(const std::filesystem::path& path) const override;
};

/// The one writer of the files that tools change for the model (`LocalFs::write`, archive
/// members, checkpoints put back): `contents` becomes the content of `path` in one step
/// (`qorva_base::write_file_atomic` with `ExistingFile::Kept`), the file keeping its mode, owner,
/// group, extended attributes and ACL, a link followed to its target, a hard-linked file written
/// in place once its room is reserved and its old content backed up (qorva_base/write_backup.hpp).
/// A kill leaves the old content or the new one, or a backup with its record that the next start
/// names (and at most a temporary file beside it, which the first write in that folder in a run
/// removes); a failure leaves the file as it was, and the error's text ends "; {path} is as it
/// was" ("; {path} was not created" for a new file), or, when an in-place write's old content
/// could not be put back, "; {path} is partly written; its old content is in {backup}". The
/// parent folder must exist. A file that does not exist yet is made with `new_file_mode`
/// (0666 less the umask when absent).
[[nodiscard]] std::expected<void, VfsError>
replace_file_contents(const std::filesystem::path& path, std::string_view contents,
                      std::optional<unsigned> new_file_mode = std::nullopt);

/// The error of a write that left `path` as it was: the OS error's text, then
/// "; {path} is as it was".
[[nodiscard]] VfsError unchanged_after(std::error_code code, const std::filesystem::path& path);

/// A fresh handle to the local file system.
[[nodiscard]] std::shared_ptr<VirtualFs> local_fs();

} // namespace qorva_tools
