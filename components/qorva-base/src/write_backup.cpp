// The record and backup of an in-place write, their recovery at start, and the fault points.

#include "write_steps.hpp"

#include <atomic>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <qorva_base/fs.hpp>
#include <qorva_base/pid.hpp>
#include <qorva_base/write_backup.hpp>
#include <set>
#include <unistd.h>
#include <utility>

namespace qorva_base {
namespace {

// Must run before any other call that could change errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}

// The mutex guards everything here except hooked, which is atomic so that fault() can skip the
// lock when no hook is set.
struct Settings {
    std::mutex mutex;
    WriteBackupDirSource dir_source;
    std::shared_ptr<const WriteFaultHook> hook;
    std::atomic<bool> hooked{false};
    /// Canonical path of a partly written file to its backup.
    std::map<std::filesystem::path, std::filesystem::path> partly_written;
};

// Built on first use, so it is ready even for callers that run during static initialisation.
Settings& settings() {
    static Settings s;
    return s;
}

// Paths go into the record as hex, so a newline or space in a file name cannot break its line
// format. from_hex reverses it.
std::string hex_of(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        // The end check catches a pair such as "4g", where parsing succeeds but stops after one
        // digit.
        if (error != std::errc() || end != hex.data() + i + 2) return std::nullopt;
        out += static_cast<char>(value);
    }
    return out;
}

constexpr std::string_view kRecordSuffix = ".record";
// This does not end in ".record", so recovery does not take a half-made record for a finished one.
constexpr std::string_view kNewRecordSuffix = ".record.new";
constexpr std::string_view kBackupSuffix = ".backup";
constexpr std::string_view kRecordHeader = "in-place write 1";

/// This process's start time, read afresh: a forked child is a writer of its own.
std::uint64_t writer_start_time() {
    const auto stat = process_stat(::getpid());
    return stat ? stat->start : 0;
}

/// What a record holds.
struct Record {
    pid_t pid = 0;
    std::uint64_t start = 0;
    std::filesystem::path path;
    std::filesystem::path backup;
    std::uint64_t old_size = 0;
    std::string old_hash;
    std::uint64_t new_size = 0;
    std::string new_hash;
};

// One field per line, key first, each line ended by a newline. parse_record relies on that last
// newline to tell a whole text from a cut one.
std::string record_text(const Record& r, dev_t device, ino_t inode) {
    return fmt::format(
        "{}\npid {} {}\npath {}\ndevice {}\ninode {}\nbackup {}\nold {} {}\nnew {} {}\n",
        kRecordHeader, r.pid, r.start, hex_of(r.path.native()), device, inode,
        hex_of(r.backup.native()), r.old_size, r.old_hash, r.new_size, r.new_hash);
}

// The header must come first; the fields after it may come in any order. Unknown keys are ignored,
// and of a repeated key the first value counts.
std::optional<Record> parse_record(std::string_view text) {
    Record r;
    std::map<std::string, std::string, std::less<>> fields;
    bool first = true;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt; // torn: the rename makes it whole
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (first) {
            if (line != kRecordHeader) return std::nullopt;
            first = false;
            continue;
        }
        const auto space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        fields.emplace(std::string(line.substr(0, space)), std::string(line.substr(space + 1)));
    }
    // Splits a field value at its first space into a number and a word: "12 ab" gives 12 and "ab".
    const auto two = [&](std::string_view key, std::uint64_t& number, std::string& word) {
        const auto it = fields.find(key);
        if (it == fields.end()) return false;
        const auto space = it->second.find(' ');
        if (space == std::string::npos) return false;
        const auto [end, error] =
            std::from_chars(it->second.data(), it->second.data() + space, number);
        if (error != std::errc()) return false;
        word = it->second.substr(space + 1);
        return true;
    };
    std::uint64_t pid = 0;
    std::string start;
    std::string new_hash;
    if (!two("pid", pid, start) || !two("old", r.old_size, r.old_hash) ||
        !two("new", r.new_size, r.new_hash))
        return std::nullopt;
    r.pid = static_cast<pid_t>(pid);
    std::from_chars(start.data(), start.data() + start.size(), r.start);
    const auto path = fields.find("path");
    const auto backup = fields.find("backup");
    if (path == fields.end() || backup == fields.end()) return std::nullopt;
    // An odd digit count or a character that is not hex rejects the whole record, so recovery does
    // not act on a damaged path.
    auto path_bytes = from_hex(path->second);
    auto backup_bytes = from_hex(backup->second);
    if (!path_bytes || !backup_bytes) return std::nullopt;
    r.path = *path_bytes;
    r.backup = *backup_bytes;
    return r;
}

/// The backup folder, made private when missing; refused when it is not a folder of this user's
/// alone (the fallback in the shared temporary folder could be another's).
std::expected<int, std::error_code> open_backup_dir(const std::filesystem::path& dir) {
    if (auto made = ensure_dir(dir, kPrivateDirMode); !made) return std::unexpected(made.error());
    // The checks below run on the opened descriptor, not on the path, so they apply to the very
    // folder that is used afterwards. O_NOFOLLOW refuses a symbolic link as the last path
    // component.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    struct stat st {};
    // 0022 covers write permission for group and others.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0) {
        ::close(fd);
        return std::unexpected(std::error_code(EPERM, std::system_category()));
    }
    return fd;
}

std::optional<std::string> read_small(int dir_fd, const std::string& name) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The limit is tested before appending, so the text can pass 64 KiB by at most one buffer.
        if (n <= 0 || text.size() > 64 * 1024) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

/// The writer's pid and start time from an id "<pid>-<start>-<tag>".
std::optional<std::pair<pid_t, std::uint64_t>> writer_of(std::string_view id) {
    const auto dash = id.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto second = id.find('-', dash + 1);
    if (second == std::string_view::npos) return std::nullopt;
    pid_t pid = 0;
    std::uint64_t start = 0;
    if (std::from_chars(id.data(), id.data() + dash, pid).ec != std::errc() ||
        std::from_chars(id.data() + dash + 1, id.data() + second, start).ec != std::errc())
        return std::nullopt;
    return std::pair{pid, start};
}

// Gives one key for a file reached through different names or symbolic links. weakly_canonical
// also accepts a path whose last parts do not exist.
std::filesystem::path canonical_or_self(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(path, error);
    return error ? path : canonical;
}

} // namespace

void set_write_backup_dir_source(WriteBackupDirSource source) {
    std::lock_guard lock(settings().mutex);
    settings().dir_source = std::move(source);
}

std::filesystem::path write_backup_dir() {
    WriteBackupDirSource source;
    {
        std::lock_guard lock(settings().mutex);
        // The source is copied and then called outside the lock, so it may call back into
        // functions that take the same mutex, and a slow one does not hold up others.
        source = settings().dir_source;
    }
    if (source) return source();
    std::error_code error;
    auto tmp = std::filesystem::temp_directory_path(error);
    if (error) tmp = "/tmp";
    return tmp / fmt::format("quorvel-write-backups-{}", ::geteuid());
}

std::string partly_written_text(const PartlyWrittenFile& file) {
    return fmt::format("{} is partly written; its old content is in {}", file.path.string(),
                       file.backup.string());
}

void set_write_fault_hook(WriteFaultHook hook) {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    // Has to be read before the next line moves the hook away. The shared pointer keeps a replaced
    // hook alive for a fault() call that is still running it.
    s.hooked = static_cast<bool>(hook);
    s.hook = hook ? std::make_shared<const WriteFaultHook>(std::move(hook)) : nullptr;
}

std::optional<std::filesystem::path> partly_written_backup(const std::filesystem::path& path) {
    auto& s = settings();
    {
        std::lock_guard lock(s.mutex);
        // Returns early when nothing is recorded, which spares the common case the file system
        // lookups of canonical_or_self.
        if (s.partly_written.empty()) return std::nullopt;
    }
    // Done between the two locks because it touches the disk. The map may change meanwhile, so it
    // is searched afresh.
    const auto key = canonical_or_self(path);
    std::lock_guard lock(s.mutex);
    const auto it = s.partly_written.find(key);
    if (it == s.partly_written.end()) return std::nullopt;
    return it->second;
}

// First sweeps leftovers that have no record, then compares each recorded file with its old and
// new hashes. An id carrying this process's own pid counts as abandoned, so this must run before
// the process starts in-place writes of its own.
std::vector<PartlyWrittenFile> recover_in_place_writes() {
    std::vector<PartlyWrittenFile> left;
    const auto dir = write_backup_dir();
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return left;
    std::set<std::string> records;
    std::vector<std::string> others;
    // closedir closes the descriptor it was given, so the listing gets a duplicate and dir_fd
    // stays open for the unlink and open calls below.
    if (DIR* listing = ::fdopendir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0))) {
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name.ends_with(kRecordSuffix)) {
                records.insert(name.substr(0, name.size() - kRecordSuffix.size()));
            } else if (name.ends_with(kBackupSuffix) || name.ends_with(kNewRecordSuffix)) {
                others.push_back(name);
            }
        }
        ::closedir(listing);
    }
    // A pid can be reused after its process ends, so the start time must match too. An id that
    // cannot be parsed counts as not alive.
    const auto alive = [](std::string_view id) {
        const auto writer = writer_of(id);
        return writer && writer->first != ::getpid() &&
               process_still_runs(writer->first, writer->second);
    };
    // A backup or half-made record without its record: the writer died before the file changed.
    for (const auto& name : others) {
        // Ids hold digits, letters and dashes, so the first dot begins the suffix.
        const std::string id = name.substr(0, name.find('.'));
        // A backup that has a record is left to the next loop, which may still need it. A
        // half-made record goes on to the sweep either way.
        if (records.contains(id) && name.ends_with(kBackupSuffix)) continue;
        if (!alive(id)) (void)::unlinkat(dir_fd, name.c_str(), 0);
    }
    for (const auto& id : records) {
        if (alive(id)) continue;
        const auto text = read_small(dir_fd, id + std::string(kRecordSuffix));
        const auto record = text ? parse_record(*text) : std::nullopt;
        const auto drop = [&] {
            (void)::unlinkat(dir_fd, (id + std::string(kRecordSuffix)).c_str(), 0);
            (void)::unlinkat(dir_fd, (id + std::string(kBackupSuffix)).c_str(), 0);
        };
        if (!record) {
            // A record is renamed into place whole; one that does not read is not one of ours.
            continue;
        }
        // O_NONBLOCK keeps the open from hanging if a FIFO now has this path.
        const int fd = ::open(record->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        std::uint64_t size = 0;
        const std::string hash = fd >= 0 ? write_steps::hash_of_file(fd, &size) : std::string();
        if (fd >= 0) ::close(fd);
        // An empty hash means the file could not be read; an empty file still hashes to 64 digits.
        const bool old = !hash.empty() && size == record->old_size && hash == record->old_hash;
        const bool now = !hash.empty() && size == record->new_size && hash == record->new_hash;
        // The file is wholly old or wholly new, so nothing is left to repair and the backup can
        // go.
        if (old || now) {
            drop();
            continue;
        }
        // A mix of both contents, a later edit, or a missing or unreadable file ends here. Record
        // and backup stay on disk, so the next start reports the file again.
        PartlyWrittenFile file{record->path, record->backup};
        write_steps::remember_partly_written(file.path, file.backup);
        left.push_back(std::move(file));
    }
    ::fsync(dir_fd);
    ::close(dir_fd);
    return left;
}

namespace write_steps {

std::string random_tag() {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // sodium_init may be called repeatedly; just a negative result is a failure.
    if (sodium_init() < 0) std::abort();
    std::string out(12, 'x');
    for (char& c : out)
        c = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
    return out;
}

// Returns 0 to go on, or an error number that the step reports as if its system call had failed.
// The hook sees names such as "before pwrite backup".
int fault(std::string_view when, std::string_view what) {
    auto& s = settings();
    if (!s.hooked.load(std::memory_order_relaxed)) return 0;
    std::shared_ptr<const WriteFaultHook> hook;
    {
        std::lock_guard lock(s.mutex);
        hook = s.hook;
    }
    if (!hook) return 0;
    // Called without the lock, so a hook may block or replace itself without deadlock.
    return (*hook)(fmt::format("{} {}", when, what));
}

// Behaves like openat, with -1 and errno on failure. After an "after" fault the file may exist
// although the call reports an error, so cleanup must not depend on success here.
int open_step(std::string_view what, int dir_fd, const char* name, int flags, mode_t mode) {
    if (const int code = fault("before", what)) {
        errno = code;
        return -1;
    }
    const int fd = ::openat(dir_fd, name, flags, mode);
    if (fd < 0) return fd;
    if (const int code = fault("after", what)) {
        ::close(fd);
        // Set after the close, which could itself change errno.
        errno = code;
        return -1;
    }
    return fd;
}

// A negative offset writes at the descriptor's current position, any other with pwrite at that
// offset. The error comes back as the result, not through errno.
std::error_code write_step(std::string_view what, int fd, std::string_view bytes, off_t offset) {
    const std::string_view call = offset < 0 ? "write" : "pwrite";
    const std::string name = fmt::format("{} {}", call, what);
    if (const int code = fault("before", name)) return {code, std::system_category()};
    // Repeats after short writes and interrupts until the piece is out. It advances the shared
    // offset, so the second half continues where the first ended.
    const auto put = [&](std::string_view piece) -> std::error_code {
        while (!piece.empty()) {
            const ssize_t n = offset < 0 ? ::write(fd, piece.data(), piece.size())
                                         : ::pwrite(fd, piece.data(), piece.size(), offset);
            if (n < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            piece.remove_prefix(static_cast<std::size_t>(n));
            if (offset >= 0) offset += n;
        }
        return {};
    };
    // Writing in two parts lets a fault strike with the data half written: five bytes go out as
    // two and then three.
    const std::size_t half = bytes.size() / 2;
    if (auto code = put(bytes.substr(0, half))) return code;
    if (const int code = fault("half", name)) return {code, std::system_category()};
    if (auto code = put(bytes.substr(half))) return code;
    if (const int code = fault("after", name)) return {code, std::system_category()};
    return {};
}

// Finishes the hash state, so it is to be called once, after the last add().
std::string Hasher::hex() {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&m_state, digest);
    return hex_of(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Uses pread, so the descriptor's own position does not move. On a read error it returns an empty
// string and leaves size untouched.
std::string hash_of_file(int fd, std::uint64_t* size) {
    Hasher hasher;
    std::string buffer(1 << 16, '\0');
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        if (n == 0) break;
        hasher.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        at += n;
    }
    if (size != nullptr) *size = static_cast<std::uint64_t>(at);
    return hasher.hex();
}

void remember_partly_written(const std::filesystem::path& path,
                             const std::filesystem::path& backup) {
    auto key = canonical_or_self(path);
    std::lock_guard lock(settings().mutex);
    // A later backup for the same file replaces the earlier entry.
    settings().partly_written[std::move(key)] = backup;
}

std::expected<InPlaceJournal, std::error_code>
InPlaceJournal::open(int file_fd, const struct stat& st, const std::filesystem::path& path,
                     std::string_view new_content) {
    InPlaceJournal journal;
    journal.m_dir = write_backup_dir();
    auto dir_fd = open_backup_dir(journal.m_dir);
    if (!dir_fd) return std::unexpected(dir_fd.error());
    journal.m_dir_fd = *dir_fd;
    const std::uint64_t start = writer_start_time();
    journal.m_id = fmt::format("{}-{}-{}", ::getpid(), start, write_steps::random_tag());
    // Set before the first file is created, so that every early return below lets the destructor
    // remove whatever exists by then.
    journal.m_live = true;
    const std::string backup_name = journal.m_id + std::string(kBackupSuffix);
    // O_EXCL makes an existing name an error, so another write's backup is not overwritten.
    journal.m_backup_fd = open_step("open backup", journal.m_dir_fd, backup_name.c_str(),
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (journal.m_backup_fd < 0) return std::unexpected(last_error());

    // The whole old content, hashed as it is copied; its room first, so that a full disk stops
    // here rather than part-way.
    if (st.st_size > 0 &&
        step("fallocate backup",
             [&] { return ::fallocate(journal.m_backup_fd, 0, 0, st.st_size); }) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        return std::unexpected(last_error());
    Hasher old_hash;
    std::string buffer(1 << 20, '\0');
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(file_fd, buffer.data(), buffer.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
        old_hash.add(piece);
        if (auto code = write_step("backup", journal.m_backup_fd, piece, at))
            return std::unexpected(code);
        at += n;
    }
    // The size comes from the bytes copied, not from st_size, so it agrees with the hash even if
    // the file changed length after it was examined.
    journal.m_old_size = static_cast<std::uint64_t>(at);
    journal.m_old_hash = old_hash.hex();
    // The backup must be on disk before a record can point to it.
    if (step("fsync backup", [&] { return ::fsync(journal.m_backup_fd); }) != 0)
        return std::unexpected(last_error());

    Hasher new_hash;
    new_hash.add(new_content);
    const Record record{.pid = ::getpid(),
                        .start = start,
                        .path = path,
                        .backup = journal.backup_path(),
                        .old_size = journal.m_old_size,
                        .old_hash = journal.m_old_hash,
                        .new_size = new_content.size(),
                        .new_hash = new_hash.hex()};
    const std::string record_name = journal.m_id + std::string(kRecordSuffix);
    const std::string new_record_name = journal.m_id + std::string(kNewRecordSuffix);
    const int record_fd = open_step("open record", journal.m_dir_fd, new_record_name.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (record_fd < 0) return std::unexpected(last_error());
    // From here the first error is kept in code and later steps are skipped, so that record_fd is
    // closed on every path.
    auto code = write_step("record", record_fd, record_text(record, st.st_dev, st.st_ino), -1);
    if (!code && step("fsync record", [&] { return ::fsync(record_fd); }) != 0) code = last_error();
    ::close(record_fd);
    // A rename within one folder is atomic, so a reader finds either no record or a whole one.
    if (!code && step("rename record", [&] {
                     return ::renameat(journal.m_dir_fd, new_record_name.c_str(), journal.m_dir_fd,
                                       record_name.c_str());
                 }) != 0)
        code = last_error();
    // Syncing the files does not make their names durable; the folder needs its own sync for the
    // backup's entry and the rename.
    if (!code && step("fsync folder", [&] { return ::fsync(journal.m_dir_fd); }) != 0)
        code = last_error();
    if (code) return std::unexpected(code);
    return journal;
}

// The source is left with descriptors of -1 and m_live false, so its destructor neither closes nor
// deletes what now belongs to the new object.
InPlaceJournal::InPlaceJournal(InPlaceJournal&& other) noexcept
    : m_dir_fd(std::exchange(other.m_dir_fd, -1)), m_dir(std::move(other.m_dir)),
      m_id(std::move(other.m_id)), m_backup_fd(std::exchange(other.m_backup_fd, -1)),
      m_old_size(other.m_old_size), m_old_hash(std::move(other.m_old_hash)),
      m_live(std::exchange(other.m_live, false)) {}

InPlaceJournal::~InPlaceJournal() {
    // Has to come before the closes, because drop() unlinks relative to m_dir_fd.
    if (m_live) drop();
    if (m_backup_fd >= 0) ::close(m_backup_fd);
    if (m_dir_fd >= 0) ::close(m_dir_fd);
}

std::filesystem::path InPlaceJournal::backup_path() const {
    return m_dir / (m_id + std::string(kBackupSuffix));
}

// Failures are ignored, because whatever stays behind is looked at again by
// recover_in_place_writes at a later start.
void InPlaceJournal::drop() {
    m_live = false;
    // The record first: a backup without its record is swept at the next start, a record
    // without its backup would name a file that is not there.
    (void)step("unlink record", [&] {
        return ::unlinkat(m_dir_fd, (m_id + std::string(kRecordSuffix)).c_str(), 0);
    });
    (void)::unlinkat(m_dir_fd, (m_id + std::string(kNewRecordSuffix)).c_str(), 0);
    (void)step("unlink backup", [&] {
        return ::unlinkat(m_dir_fd, (m_id + std::string(kBackupSuffix)).c_str(), 0);
    });
}

// Afterwards the old content can no longer be restored from this journal.
void InPlaceJournal::finish() {
    drop();
}

// Leaves record and backup on disk; the destructor then just closes the descriptors. A later start
// finds them through the record.
void InPlaceJournal::keep() {
    m_live = false;
}

// Copies the backup over the file and returns true only if the file then hashes to the old
// content. On false m_live is left as it was, so a caller that wants the backup to outlive this
// object must call keep().
bool InPlaceJournal::restore(int file_fd) {
    std::string buffer(1 << 20, '\0');
    off_t at = 0;
    bool written = true;
    // With an empty old file the loop is skipped, and the truncation below does all the work.
    while (written && static_cast<std::uint64_t>(at) < m_old_size) {
        const ssize_t n = ::pread(m_backup_fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        // Reaching the end before m_old_size means the backup is too short, which counts as a
        // failure.
        if (n <= 0) {
            written = false;
            break;
        }
        written = !write_step("file (restore)", file_fd,
                              std::string_view(buffer.data(), static_cast<std::size_t>(n)), at);
        at += n;
    }
    if (written) {
        struct stat st {};
        // Overwriting does not shorten a file: with 100 old bytes and 150 now present, the last 50
        // must be cut off.
        if (::fstat(file_fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) != m_old_size)
            (void)step("ftruncate file (restore)",
                       [&] { return ::ftruncate(file_fd, static_cast<off_t>(m_old_size)); });
        (void)step("fsync file (restore)", [&] { return ::fsync(file_fd); });
    }
    // Whatever the calls said, the bytes decide.
    std::uint64_t size = 0;
    // Reads the whole file again, so a failed sync or truncation matters only if the content is
    // wrong.
    const auto hash = hash_of_file(file_fd, &size);
    if (hash.empty() || size != m_old_size || hash != m_old_hash) return false;
    drop();
    return true;
}

} // namespace write_steps
} // namespace qorva_base
