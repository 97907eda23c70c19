// FileReplacement: a file's new content in one step, the file kept what it is.

#include <qorva_base/fs.hpp>
#include <qorva_base/link_target.hpp>

#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qorva_base {
namespace {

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

std::string random_tag() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    if (sodium_init() < 0) std::abort();
    std::string out(12, 'x');
    for (char& c : out)
        c = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
    return out;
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
        out.m_temp_fd = ::openat(out.m_dir_fd, out.m_temp_name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
        if (out.m_temp_fd >= 0) break;
        const int error = errno;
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
        // After the owner: a change of owner clears the set-user-id and set-group-id bits.
        if (kept) kept = ::fchmod(out.m_temp_fd, old.st_mode & 07777) == 0;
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
      m_temp_name(std::exchange(other.m_temp_name, {})), m_temp_fd(std::exchange(other.m_temp_fd, -1)),
      m_pending(std::move(other.m_pending)), m_existed(other.m_existed), m_way(other.m_way),
      m_flush(other.m_flush), m_target_changed(other.m_target_changed), m_holds_exit(std::exchange(other.m_holds_exit, false)) {}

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
    return write_all(m_temp_fd, bytes);
}

std::expected<void, std::error_code> FileReplacement::commit() {
    if (m_dir_fd < 0) return std::unexpected(os_error(EINVAL));
    if (m_way == Way::Renamed) {
        if (m_temp_fd < 0) return std::unexpected(os_error(EINVAL));
        if (m_flush != Flush::None && ::fsync(m_temp_fd) != 0) {
            const auto code = last_error();
            discard();
            return std::unexpected(code);
        }
        if (::close(std::exchange(m_temp_fd, -1)) != 0 && errno != EINTR) {
            const auto code = last_error();
            discard();
            return std::unexpected(code);
        }
        if (::renameat(m_dir_fd, m_temp_name.c_str(), m_dir_fd, m_name.c_str()) != 0) {
            const auto code = last_error();
            discard();
            return std::unexpected(code);
        }
        m_temp_name.clear();
        if (m_flush == Flush::Durable) (void)::fsync(m_dir_fd);
        return {};
    }

    const int fd = ::openat(m_dir_fd, m_name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(last_error());
    const auto fail = [fd](std::error_code code) {
        ::close(fd);
        return std::unexpected(code);
    };
    // The room first: a full disk fails here, before the first byte of the file changes.
    if (!m_pending.empty() &&
        ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(m_pending.size())) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        return fail(last_error());
    std::string_view rest = m_pending;
    off_t at = 0;
    m_target_changed = true;
    while (!rest.empty()) {
        const ssize_t n = ::pwrite(fd, rest.data(), rest.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    if (::ftruncate(fd, static_cast<off_t>(m_pending.size())) != 0) return fail(last_error());
    if (m_flush != Flush::None && ::fsync(fd) != 0) return fail(last_error());
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
    m_pending = std::string();
    m_target_changed = false;
    return {};
}

} // namespace qorva_base
