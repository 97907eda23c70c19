// FileReplacement: a file's new content in one step, the file kept what it is.

#include "write_steps.hpp"

#include <qorva_base/link_target.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <qorva_base/fs.hpp>
#include <qorva_base/write_backup.hpp>
#include <sodium.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qorva_base {
namespace {

using write_steps::open_step;
using write_steps::random_tag;
using write_steps::step;
using write_steps::write_step;

/// A file whose mode gives no one the right to write it: refused for every user, root too,
/// though root's access checks would pass.
class ReadOnlyFileCategory : public std::error_category {
public:
    [[nodiscard]] const char* name() const noexcept override { return "read-only file"; }
    [[nodiscard]] std::string message(int value) const override {
        return fmt::format("read-only file (mode {:04o})", static_cast<unsigned>(value) & 07777);
    }
};

std::error_code read_only_file(mode_t mode) {
    static const ReadOnlyFileCategory category;
    // The mode alone could be 0, which is no error; the high bit keeps it one.
    return {static_cast<int>((mode & 07777) | 0x10000), category};
}

/// The absolute path of `name` in the open folder `dir_fd`, for the in-place write's record.
std::filesystem::path path_in(int dir_fd, const std::string& name) {
    std::string target(4096, '\0');
    const auto link = fmt::format("/proc/self/fd/{}", dir_fd);
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return name;
    target.resize(static_cast<std::size_t>(n));
    return std::filesystem::path(target) / name;
}

std::error_code os_error(int code) {
    return {code, std::system_category()};
}

std::error_code last_error() {
    return os_error(errno);
}

/// The replacements alive in the process, which its ways out wait for.
struct WritesInProgress {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t count = 0;
};

WritesInProgress& writes_in_progress() {
    static WritesInProgress writes;
    return writes;
}

void hold_exit() {
    auto& writes = writes_in_progress();
    std::lock_guard lock(writes.mutex);
    ++writes.count;
}

void release_exit() {
    auto& writes = writes_in_progress();
    std::lock_guard lock(writes.mutex);
    if (writes.count > 0 && --writes.count == 0) writes.idle.notify_all();
}

/// `path` with every link followed to the last target, which need not exist (a dangling link
/// names the file to create).
std::expected<std::filesystem::path, std::error_code> follow_links(std::filesystem::path path) {
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return path;
            return std::unexpected(last_error());
        }
        if (!S_ISLNK(st.st_mode)) return path;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return std::unexpected(last_error());
        if (static_cast<std::size_t>(n) >= target.size()) return std::unexpected(os_error(ENAMETOOLONG));
        target.resize(static_cast<std::size_t>(n));
        const std::filesystem::path next(target);
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return std::unexpected(os_error(ELOOP));
}

/// Copies every extended attribute of `from` to `to` (the ACL is one); false when one cannot be
/// read or set, so that the caller keeps the file instead of losing it.
bool copy_attributes(int from, int to) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    if (size == 0) return true;
    std::string names(static_cast<std::size_t>(size), '\0');
    size = ::flistxattr(from, names.data(), names.size());
    if (size < 0) return false;
    names.resize(static_cast<std::size_t>(size));
    std::string value;
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.c_str() + at;
        at += std::char_traits<char>::length(name) + 1;
        const ssize_t length = ::fgetxattr(from, name, nullptr, 0);
        if (length < 0) return false;
        value.resize(static_cast<std::size_t>(length));
        const ssize_t got = ::fgetxattr(from, name, value.data(), value.size());
        if (got < 0) return false;
        // The security label of a new file comes from the policy; a writer may not set it.
        if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0 &&
            std::string_view(name) != "security.selinux")
            return false;
    }
    return true;
}

} // namespace

std::expected<std::filesystem::path, std::error_code>
file_behind_links(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    // "x.py/" and "x.py/." name x.py.
    while (!at.has_filename() || at.filename() == ".") {
        if (at == at.parent_path()) return at;
        at = at.parent_path();
    }
    auto last = follow_links(std::move(at));
    if (!last) return std::unexpected(last.error());
    std::error_code error;
    const auto name = last->filename();
    if (name.empty() || name == "." || name == "..") {
        auto whole = std::filesystem::weakly_canonical(*last, error); // a link to a folder
        if (error) return std::unexpected(error);
        return whole;
    }
    auto folder = std::filesystem::weakly_canonical(last->parent_path(), error);
    if (error) return std::unexpected(error);
    return folder / name;
}

bool wait_for_file_writes(std::chrono::milliseconds limit) {
    auto& writes = writes_in_progress();
    std::unique_lock lock(writes.mutex);
    return writes.idle.wait_for(lock, limit, [&] { return writes.count == 0; });
}

std::string process_temp_name(std::string_view tag) {
    return process_temp_path({}, tag).filename().string();
}

std::expected<FileReplacement, std::error_code> FileReplacement::begin(const std::filesystem::path& path,
                                                                       const AtomicWriteOptions& options) {
    auto target = options.existing == ExistingFile::Kept ? follow_links(path) : std::expected<std::filesystem::path, std::error_code>(path);
    if (!target) return std::unexpected(target.error());
    std::filesystem::path dir = target->parent_path();
    if (dir.empty()) dir = ".";
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return std::unexpected(last_error());
    AtomicWriteOptions own = options;
    if (!own.mode && is_private_location(*target)) own.mode = kPrivateFileMode;
    auto begun = begin_at(dir_fd, target->filename().string(), own);
    ::close(dir_fd);
    return begun;
}

std::expected<FileReplacement, std::error_code> FileReplacement::begin_at(int dir_fd, const std::string& name,
                                                                          const AtomicWriteOptions& options) {
    if (!is_plain_file_name(name)) return std::unexpected(os_error(EINVAL));
    FileReplacement out;
    out.m_flush = options.flush;
    out.m_name = name;
    out.m_dir_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (out.m_dir_fd < 0) return std::unexpected(last_error());
    hold_exit();
    out.m_holds_exit = true;

    struct stat old {};
    if (::fstatat(out.m_dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(old.st_mode)) {
            if (options.existing == ExistingFile::Kept) return std::unexpected(os_error(ELOOP));
        } else if (S_ISDIR(old.st_mode)) {
            return std::unexpected(os_error(EISDIR));
        } else {
            out.m_existed = true;
        }
    } else if (errno != ENOENT) {
        return std::unexpected(last_error());
    }
    const bool keep = options.existing == ExistingFile::Kept && out.m_existed;
    if (keep && !S_ISREG(old.st_mode)) return std::unexpected(os_error(EINVAL));
    if (keep && (old.st_mode & 0222) == 0) return std::unexpected(read_only_file(old.st_mode));
    // A file its user may not write stays so, though a rename in its folder could replace it.
    if (keep && ::faccessat(out.m_dir_fd, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(last_error());

    // Another name for the same file would keep the old content after a rename.
    if (keep && old.st_nlink > 1) {
        out.m_way = Way::InPlace;
        return out;
    }

    // A new file that takes the old one's mode is made private first, so nothing of the new
    // content is ever readable by more users than the old one was.
    const mode_t create_mode = keep || options.mode ? 0600 : 0666;
    for (int attempt = 0; attempt < 64 && out.m_temp_fd < 0; ++attempt) {
        out.m_temp_name = process_temp_name(random_tag());
        out.m_temp_fd =
            open_step("open temp", out.m_dir_fd, out.m_temp_name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
        if (out.m_temp_fd >= 0) break;
        const int error = errno;
        // An "after" fault leaves the file made; it is not ours to keep.
        if (error != EEXIST) (void)::unlinkat(out.m_dir_fd, out.m_temp_name.c_str(), 0);
        out.m_temp_name.clear();
        if (error == EEXIST) continue;
        // A folder the user may not create files in still lets them change a file they may write.
        if (keep && (error == EACCES || error == EPERM)) {
            out.m_way = Way::InPlace;
            return out;
        }
        return std::unexpected(os_error(error));
    }
    if (out.m_temp_fd < 0) return std::unexpected(os_error(EEXIST));

    if (keep) {
        struct stat made {};
        bool kept = ::fstat(out.m_temp_fd, &made) == 0;
        if (kept && (made.st_uid != old.st_uid || made.st_gid != old.st_gid))
            kept = ::fchown(out.m_temp_fd, old.st_uid, old.st_gid) == 0;
        if (kept) {
            const int original = ::openat(out.m_dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            kept = original >= 0 && copy_attributes(original, out.m_temp_fd);
            if (original >= 0) ::close(original);
        }
        // After the owner: a change of owner clears the set-user-id and set-group-id bits. A
        // file system without modes (FAT) refuses the call, yet gives every file the same bits:
        // when the new file already has the old one's, nothing is lost by the rename.
        if (kept &&
            step("fchmod temp", [&] { return ::fchmod(out.m_temp_fd, old.st_mode & 07777); }) != 0)
            kept = ::fstat(out.m_temp_fd, &made) == 0 &&
                   (made.st_mode & 07777) == (old.st_mode & 07777) && made.st_uid == old.st_uid &&
                   made.st_gid == old.st_gid;
        if (!kept) {
            out.discard();
            out.m_way = Way::InPlace;
            return out;
        }
    } else if (options.mode && ::fchmod(out.m_temp_fd, static_cast<mode_t>(*options.mode)) != 0) {
        return std::unexpected(last_error());
    }
    return out;
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : m_dir_fd(std::exchange(other.m_dir_fd, -1)), m_name(std::move(other.m_name)),
      m_temp_name(std::exchange(other.m_temp_name, {})),
      m_temp_fd(std::exchange(other.m_temp_fd, -1)), m_pending(std::move(other.m_pending)),
      m_existed(other.m_existed), m_way(other.m_way), m_flush(other.m_flush),
      m_target_changed(other.m_target_changed), m_backup(std::move(other.m_backup)),
      m_holds_exit(std::exchange(other.m_holds_exit, false)) {}

void FileReplacement::discard() {
    if (m_temp_fd >= 0) ::close(std::exchange(m_temp_fd, -1));
    if (!m_temp_name.empty()) (void)::unlinkat(m_dir_fd, std::exchange(m_temp_name, {}).c_str(), 0);
}

FileReplacement::~FileReplacement() {
    discard();
    if (m_dir_fd >= 0) ::close(m_dir_fd);
    if (m_holds_exit) release_exit();
}

std::error_code FileReplacement::write(std::string_view bytes) {
    if (m_way == Way::InPlace) {
        m_pending.append(bytes);
        return {};
    }
    if (m_temp_fd < 0) return os_error(EBADF);
    return write_step("temp", m_temp_fd, bytes, -1);
}

std::expected<void, std::error_code> FileReplacement::commit() {
    if (m_dir_fd < 0) return std::unexpected(os_error(EINVAL));
    if (m_way == Way::Renamed) {
        if (m_temp_fd < 0) return std::unexpected(os_error(EINVAL));
        if (m_flush != Flush::None && step("fsync temp", [&] { return ::fsync(m_temp_fd); }) != 0) {
            const auto code = last_error();
            discard();
            return std::unexpected(code);
        }
        struct stat made {};
        (void)::fstat(m_temp_fd, &made);
        if (::close(std::exchange(m_temp_fd, -1)) != 0 && errno != EINTR) {
            const auto code = last_error();
            discard();
            return std::unexpected(code);
        }
        if (step("rename temp", [&] {
                return ::renameat(m_dir_fd, m_temp_name.c_str(), m_dir_fd, m_name.c_str());
            }) != 0) {
            const auto code = last_error();
            // What stands at the path decides: a rename that took effect though it reported a
            // failure left the new content, whole and flushed.
            struct stat now {};
            const bool renamed =
                made.st_ino != 0 &&
                ::fstatat(m_dir_fd, m_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                now.st_ino == made.st_ino && now.st_dev == made.st_dev;
            if (!renamed) {
                discard();
                return std::unexpected(code);
            }
        }
        m_temp_name.clear();
        if (m_flush == Flush::Durable) (void)::fsync(m_dir_fd);
        return {};
    }

    return commit_in_place();
}

std::expected<void, std::error_code> FileReplacement::commit_in_place() {
    // open → room → backup and record (durable) → write → truncate → flush → drop the record.
    // The file's own descriptor reads the old content for the backup.
    const int fd = open_step("open file", m_dir_fd, m_name.c_str(),
                             O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(last_error());
    const auto fail = [fd](std::error_code code) {
        ::close(fd);
        return std::unexpected(code);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(last_error());
    if (!S_ISREG(st.st_mode)) return fail(os_error(EINVAL));
    // The room first: a full disk fails here, before the first byte of the file changes.
    if (!m_pending.empty() &&
        step("fallocate file",
             [&] {
                 return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0,
                                    static_cast<off_t>(m_pending.size()));
             }) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        return fail(last_error());
    auto journal = write_steps::InPlaceJournal::open(fd, st, path_in(m_dir_fd, m_name), m_pending);
    if (!journal) return fail(journal.error());

    m_target_changed = true;
    auto code = write_step("file", fd, m_pending, 0);
    // A file that grew to its new size needs no truncation, which some file systems (FAT under
    // FUSE) refuse for a growing file.
    if (!code && static_cast<std::uint64_t>(st.st_size) > m_pending.size() &&
        step("ftruncate file",
             [&] { return ::ftruncate(fd, static_cast<off_t>(m_pending.size())); }) != 0)
        code = last_error();
    if (!code && m_flush != Flush::None && step("fsync file", [&] { return ::fsync(fd); }) != 0)
        code = last_error();
    if (code) {
        if (journal->restore(fd)) {
            m_target_changed = false;
        } else {
            m_backup = journal->backup_path();
            write_steps::remember_partly_written(path_in(m_dir_fd, m_name), *m_backup);
            journal->keep();
        }
        return fail(code);
    }
    // The bytes are written and flushed: what close says no longer changes what the file holds.
    (void)::close(fd);
    journal->finish();
    m_pending = std::string();
    m_target_changed = false;
    return {};
}

} // namespace qorva_base
