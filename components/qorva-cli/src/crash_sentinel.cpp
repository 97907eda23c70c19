#include <qorva_cli/crash_sentinel.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/pid.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qorva_cli {

namespace {

namespace fs = std::filesystem;

/// The home directory as the system reports it: HOME, else the user database.
std::optional<fs::path> home_dir(const qorva_base::Environment& env) {
    if (auto home = env.get("HOME"); home && !home->empty()) return fs::path(*home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] != '\0')
        return fs::path(result->pw_dir);
    return std::nullopt;
}

std::error_code error_of(int error) { return {error, std::system_category()}; }
std::error_code last_error() { return error_of(errno); }

/// More than any number of holders a home sees at once.
constexpr std::size_t kMaxMarkerBytes = 64 * 1024;

/// One running program named by the marker.
struct Holder {
    pid_t pid = 0;
    std::uint64_t start = 0; ///< start time in clock ticks since boot; 0 when unknown

    friend bool operator==(const Holder&, const Holder&) = default;
};

const Holder& this_process() {
    static const Holder self = [] {
        return Holder{::getpid(), qorva_base::own_start_time()};
    }();
    return self;
}

/// Whether `holder` names a process that still runs. This process's id with another start
/// time (or none known) is an earlier run's, whose id was reused.
bool still_runs(const Holder& holder) { return qorva_base::process_still_runs(holder.pid, holder.start); }

std::string holder_line(const Holder& holder) {
    return std::to_string(holder.pid) + " " + std::to_string(holder.start);
}

/// The holders the marker's text names; lines that name none are passed over.
std::vector<Holder> holders_in(std::string_view text) {
    std::vector<Holder> holders;
    const auto lines = qorva_base::split(text, "\n");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto parts = qorva_base::split(qorva_base::trim(lines[i]), " ");
        if (parts.size() != 2) continue;
        Holder holder;
        const auto pid = parts[0];
        const auto start = parts[1];
        if (std::from_chars(pid.data(), pid.data() + pid.size(), holder.pid).ec != std::errc() ||
            std::from_chars(start.data(), start.data() + start.size(), holder.start).ec !=
                std::errc() ||
            holder.pid <= 0)
            continue;
        holders.push_back(holder);
    }
    return holders;
}

std::string marker_text(const std::vector<Holder>& holders) {
    std::string text(kCrashSentinelContent);
    text += '\n';
    for (const auto& holder : holders) text += holder_line(holder) + "\n";
    return text;
}

/// The marker opened and flocked, checked to be the file that stands at its path (a holder
/// that removed it between our open and our lock leaves us a file nobody else sees).
class LockedMarker {
public:
    enum class Open { Existing, CreateMissing };

    /// ENOENT when the marker is missing and `open` is Existing; EISDIR (or the open's error)
    /// when something other than a regular file stands there.
    static std::expected<LockedMarker, std::error_code> lock(const fs::path& path, Open open,
                                                             int operation) {
        const int access = operation == LOCK_SH ? O_RDONLY : O_RDWR;
        for (int attempt = 0; attempt < 16; ++attempt) {
            // Non-blocking, so that a named pipe at the path cannot hold the start up.
            int flags = access | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
            if (open == Open::CreateMissing) flags |= O_CREAT;
            const int fd = ::open(path.c_str(), flags, 0600);
            if (fd < 0) return std::unexpected(last_error());
            LockedMarker marker(fd);
            struct stat opened {};
            if (::fstat(fd, &opened) != 0) return std::unexpected(last_error());
            if (S_ISDIR(opened.st_mode)) return std::unexpected(error_of(EISDIR));
            if (!S_ISREG(opened.st_mode)) return std::unexpected(error_of(EINVAL));
            int locked = 0;
            while ((locked = ::flock(fd, operation)) != 0 && errno == EINTR) {
            }
            if (locked != 0) return std::unexpected(last_error());
            struct stat named {};
            if (::stat(path.c_str(), &named) != 0) {
                if (errno == ENOENT) continue; // removed meanwhile: open what stands there now
                return std::unexpected(last_error());
            }
            if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) continue;
            return marker;
        }
        return std::unexpected(error_of(EAGAIN));
    }

    LockedMarker(LockedMarker&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    LockedMarker& operator=(LockedMarker&&) = delete;
    LockedMarker(const LockedMarker&) = delete;
    LockedMarker& operator=(const LockedMarker&) = delete;
    ~LockedMarker() {
        if (m_fd >= 0) ::close(m_fd); // closing lets the lock go
    }

    std::expected<std::string, std::error_code> read() const {
        std::string text(kMaxMarkerBytes, '\0');
        std::size_t used = 0;
        while (used < text.size()) {
            const ssize_t n = ::pread(m_fd, text.data() + used, text.size() - used,
                                      static_cast<off_t>(used));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(last_error());
            }
            if (n == 0) break;
            used += static_cast<std::size_t>(n);
        }
        text.resize(used);
        return text;
    }

    /// The file's whole content becomes `text`.
    std::error_code replace(std::string_view text) const {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::pwrite(m_fd, text.data() + done, text.size() - done,
                                       static_cast<off_t>(done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            done += static_cast<std::size_t>(n);
        }
        if (::ftruncate(m_fd, static_cast<off_t>(text.size())) != 0) return last_error();
        return {};
    }

private:
    explicit LockedMarker(int fd) : m_fd(fd) {}
    int m_fd;
};

/// Takes this process's lines off the marker; removes the file when no line is left. Lines of
/// holders that are gone stay: they are the next start's to report.
std::expected<void, std::error_code> remove_this_process(const fs::path& path) {
    auto marker = LockedMarker::lock(path, LockedMarker::Open::Existing, LOCK_EX);
    if (!marker) {
        if (marker.error() == std::errc::no_such_file_or_directory) return {};
        return std::unexpected(marker.error());
    }
    auto text = marker->read();
    if (!text) return std::unexpected(text.error());
    auto holders = holders_in(*text);
    std::erase_if(holders, [](const Holder& h) { return h.pid == this_process().pid; });
    if (holders.empty()) {
        // Removed while locked: a waiter finds the name gone and opens afresh.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
        return {};
    }
    if (auto error = marker->replace(marker_text(holders))) return std::unexpected(error);
    return {};
}

} // namespace

fs::path crash_sentinel_path(const qorva_base::Environment& env) {
    if (auto home = env.get("QUORVEL_HOME")) return fs::path(*home) / kCrashSentinelName;
    if (auto home = home_dir(env)) return *home / ".quorvel" / kCrashSentinelName;
    return fs::path(".") / ".quorvel" / kCrashSentinelName;
}

bool sentinel_present(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec) return false;
    return status.type() != fs::file_type::not_found;
}

bool left_by_crash(const fs::path& path) {
    if (!sentinel_present(path)) return false;
    auto marker = LockedMarker::lock(path, LockedMarker::Open::Existing, LOCK_SH);
    if (!marker) {
        // Gone meanwhile: its holder ended cleanly. Anything else there is a marker that tells
        // nothing of its holders.
        return marker.error() != std::errc::no_such_file_or_directory;
    }
    auto text = marker->read();
    if (!text) return true;
    const auto holders = holders_in(*text);
    return holders.empty() || !std::all_of(holders.begin(), holders.end(), still_runs);
}

std::string crash_sentinel_holder_line() { return holder_line(this_process()); }

void release_crash_sentinel(const fs::path& path) { (void)remove_this_process(path); }

std::expected<CrashSentinel, std::error_code> CrashSentinel::arm(const fs::path& path) {
    if (path.has_parent_path()) {
        // Made through the shared helper, which keeps the program's own folders private.
        if (auto made = qorva_base::ensure_dir(path.parent_path()); !made) return std::unexpected(made.error());
    }
    auto marker = LockedMarker::lock(path, LockedMarker::Open::CreateMissing, LOCK_EX);
    if (!marker) return std::unexpected(marker.error());
    auto text = marker->read();
    if (!text) return std::unexpected(text.error());
    // Holders that are gone were reported by this start's check; those that run keep their
    // lines, ahead of this process's.
    auto others = holders_in(*text);
    std::erase_if(others, [](const Holder& h) { return h.pid == this_process().pid || !still_runs(h); });
    auto holders = others;
    holders.push_back(this_process());
    if (auto error = marker->replace(marker_text(holders))) {
        // A full disk: what the others had fits where it stood; with no others nothing stays.
        if (others.empty())
            (void)::unlink(path.c_str());
        else
            (void)marker->replace(marker_text(others));
        return std::unexpected(error);
    }
    return CrashSentinel(path);
}

CrashSentinel::CrashSentinel(CrashSentinel&& other) noexcept
    : m_path(std::move(other.m_path)), m_armed(std::exchange(other.m_armed, false)),
      m_uncaught(other.m_uncaught) {}

CrashSentinel& CrashSentinel::operator=(CrashSentinel&& other) noexcept {
    if (this != &other) {
        if (m_armed) (void)disarm();
        m_path = std::move(other.m_path);
        m_armed = std::exchange(other.m_armed, false);
        m_uncaught = other.m_uncaught;
    }
    return *this;
}

CrashSentinel::~CrashSentinel() {
    if (std::uncaught_exceptions() > m_uncaught) return; // a fault is unwinding: keep the marker
    (void)disarm();
}

std::expected<void, std::error_code> CrashSentinel::disarm() {
    if (!m_armed) return {};
    if (!sentinel_present(m_path)) {
        m_armed = false;
        return {};
    }
    if (auto removed = remove_this_process(m_path); !removed) return removed;
    m_armed = false;
    return {};
}

std::string local_hostname(std::string_view fallback, const qorva_base::Environment& env) {
    return qorva_base::env_non_empty(env, "HOSTNAME").value_or(std::string(fallback));
}

} // namespace qorva_cli
