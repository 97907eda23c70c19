/*
 * Wraps POSIX file calls for reading with a size cap, replacing files atomically, making
 * directories and cleaning up after dead processes. A write goes to a temporary file beside its
 * target, which a StagedFile owns until commit renames it into place; dropping it earlier deletes
 * it. The temporary name carries the writer's pid, and the sweep functions later read it back to
 * tell abandoned files from live ones. Paths under the registered private roots get tighter
 * default modes. Failures mostly travel as error codes taken from errno, so that value has to be
 * read before another call can change it.
 */
#include "write_steps.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <iterator>
#include <mutex>
#include <qorva_base/descriptor_reserve.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/pid.hpp>
#include <set>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qorva_base {
namespace {

// Call it straight after the failed call. In a return statement it runs before local destructors,
// so their unlink or close cannot alter the code reported.
std::error_code last_error() {
    return {errno, std::system_category()};
}

// A file descriptor closed on scope exit unless released.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    [[nodiscard]] int get() const { return m_fd; }
    /// Gives the descriptor up to the caller.
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }
    /// Closes now; returns the error of close, if any.
    std::error_code close() {
        // The member is cleared first so that the destructor cannot close the same number again,
        // which might by then belong to another thread's file. EINTR counts as closed, since Linux
        // frees the descriptor even then and a retry could hit a reused one.
        const int fd = m_fd;
        m_fd = -1;
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_error();
        return {};
    }

private:
    int m_fd;
};

/// How temporary files of write_file_atomic begin: ".tmp<pid>-<random>".
constexpr std::string_view kTempPrefix = ".tmp";

// The callback that lists private roots, with the mutex guarding its replacement and copying.
struct PrivateRoots {
    std::mutex mutex;
    PrivateRootsSource source;
};

PrivateRoots& private_roots() {
    // Built on first use, so it also works when called during static initialisation elsewhere.
    static PrivateRoots roots;
    return roots;
}

// Makes a path absolute and folds "." and ".." by text alone, without resolving symbolic links or
// needing the path to exist. An empty result means failure, which callers must test.
std::filesystem::path absolute_lexical(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return {};
    return absolute.lexically_normal();
}

// Compares whole components, not characters: "/a/bc" is not below "/a/b", while "/a/b" and
// "/a/b/c" are. Both paths should already be normalised.
bool at_or_below(const std::filesystem::path& path, const std::filesystem::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d) {
        if (d->empty() && std::next(d) == dir.end()) break; // "a/b/" is "a/b"
        if (p == path.end() || *p != *d) return false;
        ++p;
    }
    return true;
}

} // namespace

// Loops because write may take fewer bytes than offered: if 6 of 10 are taken, the next call gets
// the remaining 4. On an error, some bytes may already have been written.
std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void set_private_roots_source(PrivateRootsSource source) {
    auto& roots = private_roots();
    std::lock_guard lock(roots.mutex);
    roots.source = std::move(source);
}

// Tells whether a path is at or below one of the registered roots. Without a source nothing is
// private. stage_file and ensure_dir use the answer to choose a mode when the caller gave none.
bool is_private_location(const std::filesystem::path& path) {
    PrivateRootsSource source;
    {
        // The callback is copied under the lock but run after it is released, so a slow one holds
        // nobody up and one that registers a new source does not deadlock.
        auto& roots = private_roots();
        std::lock_guard lock(roots.mutex);
        source = roots.source;
    }
    if (!source) return false;
    const auto target = absolute_lexical(path);
    if (target.empty()) return false;
    for (const auto& root : source()) {
        if (root.empty()) continue;
        const auto dir = absolute_lexical(root);
        // A root of "/" is passed over, as it would make the whole file system private.
        if (!dir.empty() && dir != dir.root_path() && at_or_below(target, dir)) return true;
    }
    return false;
}

namespace {

/// open(2), from the reserve too when the caller may draw on it.
int open_file(const char* path, int flags, mode_t mode, Reserve reserve) {
    return reserve == Reserve::Draw ? open_reserved(path, flags, mode) : ::open(path, flags, mode);
}

} // namespace

// Makes a finished rename in this directory survive a crash, as far as the file system allows. It
// is best effort: the rename has already happened, so failures are not reported.
void sync_directory(const std::filesystem::path& dir, Reserve reserve) {
    const int fd = open_file(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, reserve);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Takes ownership of a temporary file that already exists. A non-empty m_temp means there is still
// a file to delete or rename.
StagedFile::StagedFile(std::filesystem::path target, std::filesystem::path temp)
    : m_target(std::move(target)), m_temp(std::move(temp)) {}

// A moved-from path has an unspecified value, so m_temp is explicitly emptied; otherwise the old
// object could delete the file now owned by the new one.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : m_target(std::move(other.m_target)), m_temp(std::exchange(other.m_temp, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        // The file held so far was never committed, so it goes before the other one is taken over.
        if (!m_temp.empty()) (void)::unlink(m_temp.c_str());
        m_target = std::move(other.m_target);
        m_temp = std::exchange(other.m_temp, {});
    }
    return *this;
}

StagedFile::~StagedFile() {
    if (!m_temp.empty()) (void)::unlink(m_temp.c_str());
}

// Renames the temporary file over the target, so readers see either the old content or the new,
// never a part. It works once: a second call, or one on a moved-from object, returns EINVAL. After
// a failed rename the temporary file is removed as well, so a retry needs a new stage_file.
std::expected<void, std::error_code> StagedFile::commit() {
    if (m_temp.empty()) return std::unexpected(std::error_code(EINVAL, std::system_category()));
    const auto temp = std::exchange(m_temp, {});
    if (::rename(temp.c_str(), m_target.c_str()) != 0) {
        // Saved before unlink, which may overwrite errno.
        const auto code = last_error();
        (void)::unlink(temp.c_str());
        return std::unexpected(code);
    }
    return {};
}

// Writes the bytes to a new temporary file next to the target and returns it uncommitted; the
// target stays untouched until commit. Any failure after creation closes and deletes the temporary
// file.
std::expected<StagedFile, std::error_code> stage_file(const std::filesystem::path& target,
                                                      std::string_view bytes, std::optional<unsigned> mode,
                                                      Flush flush, Reserve reserve) {
    std::filesystem::path dir = target.parent_path();
    // A bare name such as "a.txt" has no parent path, so the current directory is meant.
    if (dir.empty()) dir = ".";

    // A new temporary file in the same directory, so that the rename stays on one volume.
    if (!mode && is_private_location(target)) mode = kPrivateFileMode;
    // With a mode, the file starts as 0600 and fchmod then sets the exact value, free of the
    // umask. Without one, 0666 less the umask applies, as for an ordinary new file.
    const mode_t create_mode = mode ? 0600 : 0666;
    std::filesystem::path temp;
    int raw_fd = -1;
    // O_EXCL refuses a name that exists, symbolic links included, so no foreign file is opened. A
    // clash draws a new tag, up to 64 times; another error ends the attempt at once.
    for (int attempt = 0; attempt < 64 && raw_fd < 0; ++attempt) {
        temp = process_temp_path(dir, write_steps::random_tag());
        raw_fd = open_file(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode, reserve);
        if (raw_fd < 0 && errno != EEXIST) return std::unexpected(last_error());
    }
    if (raw_fd < 0) return std::unexpected(std::error_code(EEXIST, std::system_category()));
    Fd fd(raw_fd);
    // Removes the temporary file on every way out until it is handed over.
    StagedFile staged(target, temp);

    // The mode is set before any byte is written, so secrets are never readable by others.
    if (mode && ::fchmod(fd.get(), static_cast<mode_t>(*mode)) != 0) return std::unexpected(last_error());
    if (auto code = write_all(fd.get(), bytes)) return std::unexpected(code);
    // Flushed before the rename can happen, or a crash might leave the new name pointing at
    // incomplete content.
    if (flush != Flush::None && ::fsync(fd.get()) != 0) return std::unexpected(last_error());
    // Closed by hand rather than by the destructor because some file systems report a failed write
    // only here.
    if (auto code = fd.close()) return std::unexpected(code);
    return staged;
}


// Replaces a file's content in one step. ExistingFile::Kept goes through FileReplacement;
// otherwise the sequence is stage, rename, and for Flush::Durable a sync of the directory. A flush
// setting other than None syncs the file's data, but only Durable also syncs the directory entry,
// which must come after the rename.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       const AtomicWriteOptions& options) {
    if (options.existing == ExistingFile::Kept) {
        auto replacement = FileReplacement::begin(path, options);
        if (!replacement) return std::unexpected(replacement.error());
        if (auto code = replacement->write(bytes)) return std::unexpected(code);
        return replacement->commit();
    }
    auto staged = stage_file(path, bytes, options.mode, options.flush, options.reserve);
    if (!staged) return std::unexpected(staged.error());
    if (auto renamed = staged->commit(); !renamed) return renamed;
    if (options.flush == Flush::Durable) {
        const auto dir = path.parent_path();
        sync_directory(dir.empty() ? std::filesystem::path(".") : dir, options.reserve);
    }
    return {};
}

// Builds names such as ".tmp4242-" plus the tag for pid 4242. The sweep functions parse this
// shape, so a change here must be made there too.
std::filesystem::path process_temp_path(const std::filesystem::path& dir, std::string_view tag) {
    return dir / (std::string(kTempPrefix) + std::to_string(::getpid()) + "-" + std::string(tag));
}

// Accepts ".tmp", at least one digit, a dash and exactly 12 ASCII letters or digits:
// ".tmp42-abcDEF123456" passes, ".tmp42-abc" does not. Temporary files with other tags are left
// alone by the stricter sweep.
bool is_writer_temp_name(std::string_view name) {
    if (!name.starts_with(kTempPrefix)) return false;
    name.remove_prefix(kTempPrefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0) return false;
    for (const char c : name.substr(0, dash))
        if (c < '0' || c > '9') return false;
    const auto tag = name.substr(dash + 1);
    if (tag.size() != 12) return false;
    for (const char c : tag)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

namespace {

/// Deletes the entries of `dir` that `sweeps` takes (given the name after ".tmp" up to the dash,
/// as a pid, and the entry) once their writer process is gone.
std::size_t sweep_temp_files(
    const std::filesystem::path& dir,
    const std::function<bool(std::string_view, const std::filesystem::path&)>& sweeps) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // A directory that is missing or unreadable has nothing to sweep and is not an error.
    if (ec) return 0;
    std::size_t removed = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // The callback receives the whole file name, prefix included.
        if (!name.starts_with(kTempPrefix) || !sweeps(name, it->path())) continue;
        const std::string_view rest = std::string_view(name).substr(kTempPrefix.size());
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos || dash == 0) continue;
        pid_t pid = 0;
        const auto [end, err] = std::from_chars(rest.data(), rest.data() + dash, pid);
        // The digits must fill the whole stretch up to the dash. "12x" stops early, a number too
        // large for pid_t sets err, and zero or less does not name a single process; such entries
        // stay.
        if (err != std::errc() || end != rest.data() + dash || pid <= 0) continue;
        // ESRCH only: a writer that lives (or a process we may not signal) keeps its file.
        if (process_exists(pid)) continue;
        // Counts only what was really deleted; unlink fails on a directory, which therefore stays.
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

} // namespace

// The stricter sweep: the name must match the writer's full pattern, and the entry must be a
// regular file owned by the effective user. lstat looks at a symbolic link itself, so links are
// skipped.
std::size_t remove_abandoned_writer_temp_files(const std::filesystem::path& dir) {
    const uid_t self = ::geteuid();
    return sweep_temp_files(dir, [self](std::string_view name, const std::filesystem::path& path) {
        struct stat st {};
        return is_writer_temp_name(name) && ::lstat(path.c_str(), &st) == 0 &&
               S_ISREG(st.st_mode) && st.st_uid == self;
    });
}

// The broad sweep: whatever has the prefix, a pid and a dash qualifies, whichever tag, type or
// owner it has. It suits directories where no one else uses such names.
std::size_t remove_abandoned_temp_files(const std::filesystem::path& dir) {
    return sweep_temp_files(dir,
                            [](std::string_view, const std::filesystem::path&) { return true; });
}

// Creates a directory with its missing parents and succeeds if it is already there. An existing
// directory keeps its mode, even when one is given.
std::expected<void, std::error_code> ensure_dir(const std::filesystem::path& path,
                                                std::optional<unsigned> mode) {
    if (path.empty()) return std::unexpected(std::error_code(ENOENT, std::system_category()));

    // Walk up to the first existing ancestor, then create downwards.
    std::vector<std::filesystem::path> missing;
    // With "/x" present, "/x/a/b" collects "/x/a/b" and then "/x/a". The walk stops at an existing
    // directory, at the empty parent of a relative path, or at a root that is its own parent.
    std::filesystem::path current = path;
    while (!current.empty()) {
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return std::unexpected(std::error_code(ENOTDIR, std::system_category()));
            break;
        }
        // Only absence justifies going further up; a denied access, for instance, is reported as
        // it is.
        if (errno != ENOENT) return std::unexpected(last_error());
        missing.push_back(current);
        std::filesystem::path parent = current.parent_path();
        if (parent == current) break;
        current = std::move(parent);
    }

    // Backwards through the list, so that parents are made before their children.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Decided anew for each directory: parents above a private root get the ordinary mode, the
        // root and what lies below it the private one.
        std::optional<unsigned> dir_mode = mode;
        if (!dir_mode && is_private_location(*it)) dir_mode = kPrivateDirMode;
        const auto create_mode = static_cast<mode_t>(dir_mode.value_or(0777));
        // A trailing separator yields an empty last component ("a/b/" has "a/b" as parent and
        // the same directory); creating it twice is harmless.
        if (::mkdir(it->c_str(), create_mode) != 0) {
            if (errno != EEXIST) return std::unexpected(last_error());
            struct stat st {};
            if (::stat(it->c_str(), &st) != 0) return std::unexpected(last_error());
            if (!S_ISDIR(st.st_mode))
                return std::unexpected(std::error_code(ENOTDIR, std::system_category()));
            continue; // made by someone else meanwhile: keep its mode
        }
        // mkdir applies the umask, so a requested mode is set again exactly. Without one, 0777
        // less the umask stands.
        if (dir_mode && ::chmod(it->c_str(), create_mode) != 0) return std::unexpected(last_error());
    }
    return {};
}

std::expected<void, std::error_code> set_file_mode(const std::filesystem::path& path,
                                                   unsigned mode) {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(last_error());
    return {};
}

std::string FileReadError::display() const {
    if (m_kind == Kind::TooLarge) return fmt::format("file is larger than {} bytes", m_max_bytes);
    if (m_kind == Kind::NotRegular) return fmt::format("not a regular file ({})", m_what);
    return io_error_display(m_code);
}

namespace {

// Returns string literals, so the pointer stays valid for as long as an error may hold it.
const char* file_type_text(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

// Reads a whole file of at most max_bytes; a longer one is an error, not a shortened result. With
// regular_only, open_found_file refuses FIFOs and devices and `reserve` has no effect; otherwise
// these are read up to the same cap.
std::expected<std::string, FileReadError> read_capped(const std::filesystem::path& path,
                                                      std::size_t max_bytes, Reserve reserve,
                                                      bool regular_only) {
    int raw = -1;
    if (regular_only) {
        auto opened = open_found_file(path);
        if (!opened) return std::unexpected(opened.error());
        raw = *opened;
    } else {
        raw = open_file(path.c_str(), O_RDONLY | O_CLOEXEC, 0, reserve);
    }
    Fd fd(raw);
    if (fd.get() < 0) return std::unexpected(FileReadError::io(last_error()));

    // Asks the open descriptor, not the path, so the answer concerns the very file that is read
    // even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileReadError::io(last_error()));
    if (S_ISDIR(st.st_mode)) {
        return std::unexpected(FileReadError::io(std::error_code(EISDIR, std::system_category())));
    }
    // Rejects an oversized file before reading it. The loop still checks, as a file may grow and
    // other kinds do not report a usable size.
    if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        return std::unexpected(FileReadError::too_large(max_bytes));
    }

    std::string out;
    if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    while (true) {
        // Ask for one byte beyond the cap at most, to see whether the file goes on.
        const std::size_t left = max_bytes - out.size();
        const std::size_t want = left < sizeof buffer ? left + 1 : sizeof buffer;
        const ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(FileReadError::io(last_error()));
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) return std::unexpected(FileReadError::too_large(max_bytes));
    }
    return out;
}

} // namespace

std::expected<std::string, FileReadError> read_file_capped(const std::filesystem::path& path,
                                                           std::size_t max_bytes, Reserve reserve) {
    return read_capped(path, max_bytes, reserve, false);
}

// Warns once per path for the life of the process, however often the path is met. The lock covers
// only the set, not the output.
void tell_not_regular(const std::filesystem::path& path, unsigned mode) {
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        std::lock_guard lock(mutex);
        if (!said.insert(path.string()).second) return;
    }
    write_standard_error(fmt::format("{} is not a regular file ({}): skipped\n", path.string(),
                                     file_type_text(static_cast<mode_t>(mode))));
}

// Opens a path for reading only if it leads to a regular file, and hands the descriptor to the
// caller, who must close it. Directories give EISDIR; other kinds are announced by
// tell_not_regular and returned as not_regular.
std::expected<int, FileReadError> open_found_file(const std::filesystem::path& path) {
    // Opening a FIFO waits for a writer, and a terminal device may become the controlling one.
    Fd fd(open_file(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0, Reserve::No));
    struct stat st {};
    if (fd.get() < 0) {
        // A device may refuse to open at all (a terminal the run does not have): it is still
        // not a file.
        const std::error_code error = last_error();
        // Where the path leads to a regular file, a directory or nothing, the error saved from
        // open is returned instead.
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            tell_not_regular(path, st.st_mode);
            return std::unexpected(FileReadError::not_regular(file_type_text(st.st_mode)));
        }
        return std::unexpected(FileReadError::io(error));
    }
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileReadError::io(last_error()));
    if (S_ISDIR(st.st_mode))
        return std::unexpected(FileReadError::io(std::error_code(EISDIR, std::system_category())));
    if (!S_ISREG(st.st_mode)) {
        tell_not_regular(path, st.st_mode);
        return std::unexpected(FileReadError::not_regular(file_type_text(st.st_mode)));
    }
    // O_NONBLOCK was needed just for the open; it is cleared so that the caller gets an ordinary
    // descriptor.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status >= 0) (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
    return fd.release();
}

std::expected<std::string, FileReadError> read_found_file_capped(const std::filesystem::path& path,
                                                                 std::size_t max_bytes) {
    return read_capped(path, max_bytes, Reserve::No, true);
}

// Adds the number for operating system errors: ENOENT reads "No such file or directory (os error
// 2)". Codes of other categories show their message alone.
std::string io_error_display(std::error_code code) {
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        return fmt::format("{} (os error {})", code.message(), code.value());
    }
    return code.message();
}

// True for a single path component that stays in its directory when appended to it. A NUL is
// refused because C calls would cut the name there.
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::expected<ScopedTempDir, std::error_code> ScopedTempDir::create(std::string_view prefix) {
    std::error_code error;
    const auto base = std::filesystem::temp_directory_path(error);
    if (error) return std::unexpected(error);
    // mkdtemp overwrites the six X in place, so the string must be writable and afterwards holds
    // the real name. The directory is created with mode 0700.
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
    return ScopedTempDir(std::filesystem::path(pattern));
}

// Empties the source, so that one object alone removes the directory.
ScopedTempDir::ScopedTempDir(ScopedTempDir&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}

ScopedTempDir::~ScopedTempDir() {
    if (m_path.empty()) return;
    // A destructor cannot report a failure, so leftovers are tolerated.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

// Gives 16 characters for four-digit years, without colons, so it fits in file names: the epoch is
// 19700101T000000Z.
std::string compact_utc_stamp(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    const auto n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return std::string(text, n);
}

// Renames only if the destination does not exist. On false, errno tells why, with EEXIST for a
// taken name; rename_aside_broken depends on that.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system that cannot promise it: the same test, with a short window.
    struct stat st {};
    // lstat also finds a dangling symbolic link, which rename would replace.
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// The first try has no number: "db.broken-S" for n = 1, "db.broken-S-2" for n = 2.
std::filesystem::path broken_aside_path(const std::filesystem::path& path, const std::string& stamp, int n) {
    std::filesystem::path aside = path;
    aside += ".broken-" + stamp + (n == 1 ? "" : "-" + std::to_string(n));
    return aside;
}

// Moves a file out of the way under the first free name and returns that name. Only a taken name
// leads to another try; after 100 of them the result is EEXIST.
std::expected<std::filesystem::path, std::error_code> rename_aside_broken(const std::filesystem::path& path,
                                                                          const std::string& stamp) {
    for (int n = 1;; ++n) {
        std::filesystem::path aside = broken_aside_path(path, stamp, n);
        if (rename_no_replace(path, aside)) return aside;
        if (errno != EEXIST || n == 100) return std::unexpected(std::error_code(errno, std::generic_category()));
    }
}

} // namespace qorva_base
