/*
 * Reads, writes, lists and removes files on the local disk behind the VirtualFs interface, with
 * failures returned as values. A read opens the path once, checks type and size on the open
 * descriptor, and then takes the bytes in pieces under a limit that is counted again as they
 * arrive. A write makes the parent folders, clears leftover temporary files the first time it
 * meets a folder, and swaps the contents in through a replacement that is begun, written and
 * committed in that order. Each failed step is worded to tell the caller what state the target is
 * in.
 */
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <qorva_base/fs.hpp>
#include <qorva_base/write_backup.hpp>
#include <qorva_tools/framework/vfs.hpp>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qorva_tools {
namespace {

// Has to run right after the failed call, before another library call can overwrite errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

/// Closes a descriptor when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    // Two owners of one number would close it twice, and by the second time it could belong to
    // another file. With no move either, open_regular() hands the object on in a unique_ptr.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    [[nodiscard]] int get() const { return m_fd; }
    /// Closes now and reports the close's own failure (which can carry a delayed write error).
    [[nodiscard]] std::error_code close() {
        const int fd = std::exchange(m_fd, -1);
        if (fd >= 0 && ::close(fd) != 0) {
            return last_error();
        }
        return {};
    }

private:
    int m_fd;
};

// Keeps the wording of the load error together with its code, so the text can name a FIFO or a
// size limit that a bare code could not.
VfsError from_load_error(const FileLoadError& error) {
    return VfsError::io_text(error.display(), error.code());
}

} // namespace

// ---- whole-file reads ----

std::string FileLoadError::display() const {
    switch (m_kind) {
    case Kind::Io:
        return qorva_base::io_error_display(m_code);
    case Kind::NotRegular:
        // What it is tells the reader why it cannot be read whole: a pipe or a device has no end.
        switch (m_file_type) {
        case S_IFIFO: return "not a regular file but a named pipe (FIFO)";
        case S_IFSOCK: return "not a regular file but a socket";
        case S_IFCHR: return "not a regular file but a character device";
        case S_IFBLK: return "not a regular file but a block device";
        default: return "not a regular file";
        }
    case Kind::TooLarge:
        return fmt::format("file is larger than {} bytes", m_max_bytes);
    }
    return qorva_base::io_error_display(m_code);
}

namespace {

/// What a file of this type is refused with, when it is neither a regular file nor a folder.
std::optional<FileLoadError> special_type_refusal(mode_t mode) {
    // Folders pass here because the callers treat them differently: open_regular() reports EISDIR
    // itself, and refuse_special_file() lets them through.
    if (S_ISREG(mode) || S_ISDIR(mode)) return std::nullopt;
    return FileLoadError::not_regular(mode & S_IFMT);
}

} // namespace

// Checks a path by type without opening it. stat follows links, so a link to a device is refused
// like the device. An empty result means only that there is no refusal: a missing or unreachable
// path gives it too, and the error is left to whatever opens the path next.
std::optional<FileLoadError> refuse_special_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return special_type_refusal(info.st_mode);
}

namespace {

/// The regular file at `path` opened for reading, with its size: the refusals of
/// `read_regular_file` before a byte is read.
std::expected<std::pair<std::unique_ptr<FileDescriptor>, std::uint64_t>, FileLoadError>
open_regular(const std::filesystem::path& path, std::size_t max_bytes) {
    // O_NONBLOCK keeps the open itself from waiting for a writer when the path is a FIFO; the
    // type is then checked on the descriptor, so nothing can be swapped in between.
    auto fd = std::make_unique<FileDescriptor>(
        ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd->get() < 0) {
        return std::unexpected(FileLoadError::io(last_error()));
    }
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) {
        return std::unexpected(FileLoadError::io(last_error()));
    }
    // Opening a folder read-only succeeds on POSIX systems, so it has to be refused here, with the
    // code that a read would give.
    if (S_ISDIR(info.st_mode)) {
        return std::unexpected(FileLoadError::io(std::error_code(EISDIR, std::generic_category())));
    }
    if (auto refused = special_type_refusal(info.st_mode)) {
        return std::unexpected(std::move(*refused));
    }
    // A file of exactly max_bytes is accepted: with a limit of 10, size 10 passes and 11 is
    // refused. A size reported as 0 proves nothing, so read_pieces() keeps its own count.
    if (info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > max_bytes) {
        return std::unexpected(FileLoadError::too_large(max_bytes));
    }
    // Non-blocking mode was wanted for the open only; it is cleared for the reads that follow, and
    // a failure to clear it is ignored.
    const int flags = ::fcntl(fd->get(), F_GETFL);
    if (flags >= 0) {
        (void)::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    // A negative size is raised to 0 before the cast, which would otherwise turn it into a huge
    // number.
    return std::pair{std::move(fd), static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0))};
}

/// The bytes of `fd`, opened by `open_regular`, handed to `on_piece` until the end or until it
/// answers false; a file that grows past `max_bytes` meanwhile is refused.
std::expected<void, FileLoadError> read_pieces(const FileDescriptor& fd, std::size_t max_bytes,
                                               const FilePieceSink& on_piece) {
    // One buffer serves every read, so the view given to on_piece is valid only during that call;
    // a sink that keeps bytes must copy them.
    std::vector<char> buffer(file_piece_bytes);
    std::uint64_t used = 0;
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0) {
            // A signal interrupted the read before any byte came, so it is simply tried again.
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(FileLoadError::io(last_error()));
        }
        if (got == 0) {
            break;
        }
        used += static_cast<std::uint64_t>(got);
        // Counted before the piece is handed on, so the sink never gets more than max_bytes. With
        // a limit of 10 and pieces of 8 and 4, the first is delivered, then the total of 12 is
        // refused. A sink may therefore have seen the start of a file whose read ends in an error.
        if (used > max_bytes) {
            return std::unexpected(FileLoadError::too_large(max_bytes)); // it grew meanwhile
        }
        // A sink that answers false ends the read early, and that counts as success.
        if (!on_piece(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
            break;
        }
    }
    return {};
}

} // namespace

std::expected<std::uint64_t, FileLoadError>
read_regular_file_in_pieces(const std::filesystem::path& path, std::size_t max_bytes,
                            const FilePieceSink& on_piece) {
    auto opened = open_regular(path, max_bytes);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    if (auto read = read_pieces(*opened->first, max_bytes, on_piece); !read) {
        return std::unexpected(std::move(read.error()));
    }
    // This is the size seen when the file was opened, not the number of bytes delivered. It can be
    // 0 for a file under /proc that did deliver pieces, and it is the full size when the sink
    // stopped early.
    return opened->second;
}

std::expected<std::string, FileLoadError> read_regular_file(const std::filesystem::path& path,
                                                            std::size_t max_bytes) {
    auto opened = open_regular(path, max_bytes);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    std::string bytes;
    // The size is a hint only: files under /proc report 0, and a file may grow while it is read.
    bytes.reserve(static_cast<std::size_t>(opened->second));
    // This sink never stops early, so the caller gets the whole file or an error, never a part.
    auto read = read_pieces(*opened->first, max_bytes, [&bytes](std::string_view piece) {
        bytes.append(piece);
        return true;
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return bytes;
}

// ---- VfsError ----

VfsError VfsError::io(std::error_code code) {
    return {Kind::Io, qorva_base::io_error_display(code), {}, {}, code};
}

// Lets the message say more than the code does, while callers can still get at the code.
VfsError VfsError::io_text(std::string text, std::error_code code) {
    return {Kind::Io, std::move(text), {}, {}, code};
}

VfsError VfsError::outside_sandbox(std::filesystem::path path, std::filesystem::path root) {
    return {Kind::OutsideSandbox, {}, std::move(path), std::move(root), {}};
}

VfsError VfsError::not_found(std::filesystem::path path) {
    return {Kind::NotFound, {}, std::move(path), {}, {}};
}

std::string VfsError::display() const {
    switch (m_kind) {
    case Kind::Io:
        return "io error: " + m_text;
    case Kind::OutsideSandbox:
        return fmt::format("path {} is outside sandbox root {}", m_path.string(), m_root.string());
    case Kind::NotFound:
        return fmt::format("path {} not found", m_path.string());
    }
    return "io error: " + m_text;
}

// ---- VirtualFs ----

std::expected<std::uint64_t, VfsError> VirtualFs::read_in_pieces(const std::filesystem::path& path,
                                                                const FilePieceSink& on_piece) const {
    // The fallback for a file system without a piecewise read of its own: the whole file is loaded
    // and handed over as one piece. The sink's answer does not matter, since nothing follows. An
    // empty file still produces one empty piece here, whereas LocalFs makes no call for it.
    auto bytes = read(path);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    (void)on_piece(*bytes);
    return bytes->size();
}

// ---- LocalFs ----

std::expected<std::uint64_t, VfsError> LocalFs::read_in_pieces(const std::filesystem::path& path,
                                                              const FilePieceSink& on_piece) const {
    auto size = read_regular_file_in_pieces(path, max_file_read_bytes, on_piece);
    if (!size) {
        return std::unexpected(from_load_error(size.error()));
    }
    return *size;
}

std::expected<std::string, VfsError> LocalFs::read(const std::filesystem::path& path) const {
    auto bytes = read_regular_file(path);
    if (!bytes) {
        return std::unexpected(from_load_error(bytes.error()));
    }
    return std::move(*bytes);
}

std::expected<void, VfsError> LocalFs::write(const std::filesystem::path& path,
                                             std::string_view contents) const {
    const auto parent = path.parent_path();
    // A bare file name has no parent part, so there is no folder to make. Folders made here stay
    // in place even when the write after them fails.
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) {
            return std::unexpected(VfsError::io(error));
        }
    }
    return replace_file_contents(path, contents);
}

namespace {

/// The first write in a folder in a run clears the temporary files that killed writers left
/// there (a kill between making one and its rename), which `git add -A` would stage.
void sweep_folder_once(const std::filesystem::path& path) {
    // Shared by all threads for the whole run. Folders are remembered as they are spelled, so "a"
    // and "./a" are swept once each.
    static std::mutex mutex;
    static std::set<std::filesystem::path> swept;
    auto dir = path.parent_path();
    if (dir.empty()) {
        dir = ".";
    }
    {
        // The lock covers only the set, so a slow sweep of one folder does not hold up writes in
        // another. The folder is marked before it is swept, so a sweep that fails is not tried
        // again.
        std::lock_guard lock(mutex);
        if (!swept.insert(dir).second) {
            return;
        }
    }
    (void)qorva_base::remove_abandoned_writer_temp_files(dir);
}

// Words a failure according to whether there was a file before: an existing one is reported as
// unchanged, a new one as not created.
VfsError not_written(std::error_code code, const std::filesystem::path& path, bool existed) {
    if (existed) {
        return unchanged_after(code, path);
    }
    return VfsError::io_text(
        fmt::format("{}; {} was not created", qorva_base::io_error_display(code), path.string()),
        code);
}

} // namespace

std::expected<void, VfsError> replace_file_contents(const std::filesystem::path& path,
                                                    std::string_view contents,
                                                    std::optional<unsigned> new_file_mode) {
    sweep_folder_once(path);
    struct stat info {};
    // Looked up before the replacement begins, because the error texts below describe the state
    // from before the write.
    const bool existed = ::stat(path.c_str(), &info) == 0;
    auto replacement = qorva_base::FileReplacement::begin(
        path, qorva_base::kept_file(new_file_mode));
    if (!replacement) {
        return std::unexpected(not_written(replacement.error(), path, existed));
    }
    if (auto error = replacement->write(contents)) {
        return std::unexpected(not_written(error, path, existed));
    }
    // Commit is the step that can leave the target changed and still fail. When it did and there
    // is a backup, the message names both files instead of saying that nothing happened.
    if (auto committed = replacement->commit(); !committed) {
        if (replacement->target_changed() && replacement->backup_path()) {
            return std::unexpected(VfsError::io_text(
                fmt::format("{}; {}", qorva_base::io_error_display(committed.error()),
                            qorva_base::partly_written_text({path, *replacement->backup_path()})),
                committed.error()));
        }
        return std::unexpected(not_written(committed.error(), path, existed));
    }
    return {};
}

// Checks nothing itself: the caller must already know that the file was left alone, since the text
// promises it.
VfsError unchanged_after(std::error_code code, const std::filesystem::path& path) {
    return VfsError::io_text(
        fmt::format("{}; {} is as it was", qorva_base::io_error_display(code), path.string()),
        code);
}

std::expected<bool, VfsError> LocalFs::exists(const std::filesystem::path& path) const {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        return true;
    }
    // Only ENOENT means a plain no. Other failures, such as a folder that may not be searched,
    // leave the question open and are returned as errors. stat follows links, so a link whose
    // target is gone counts as not existing.
    if (errno == ENOENT) {
        return false;
    }
    return std::unexpected(VfsError::io(last_error()));
}

std::expected<std::vector<std::filesystem::path>, VfsError>
LocalFs::read_dir(const std::filesystem::path& path) const {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return std::unexpected(VfsError::io(last_error()));
    }
    std::vector<std::filesystem::path> entries;
    while (true) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it is cleared before every call.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            // Saved before closedir, which may change errno. On a failure the entries collected so
            // far are dropped rather than returned as if complete.
            const int error = errno;
            ::closedir(dir);
            if (error != 0) {
                return std::unexpected(
                    VfsError::io(std::error_code(error, std::generic_category())));
            }
            // The entries come in the order the system gives them, unsorted.
            return entries;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        entries.push_back(path / name);
    }
}

// Removes the name itself: for a symbolic link the link goes and its target stays.
std::expected<void, VfsError> LocalFs::remove_file(const std::filesystem::path& path) const {
    if (::unlink(path.c_str()) != 0) {
        return std::unexpected(VfsError::io(last_error()));
    }
    return {};
}

std::expected<VfsMetadata, VfsError> LocalFs::metadata(const std::filesystem::path& path) const {
    // Follows links, so the size and the folder flag are those of the target.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::unexpected(VfsError::io(last_error()));
    }
    return VfsMetadata{.len = static_cast<std::uint64_t>(info.st_size),
                       .is_dir = S_ISDIR(info.st_mode)};
}

} // namespace qorva_tools
