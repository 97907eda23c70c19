// Who writes: the index lock and the claims that keep a session to one writer.
#include <qorva_agent/session/store.hpp>
#include "store_internal.hpp"
#include <qorva_base/thread.hpp>

#include <charconv>
#include <csignal>
#include <cstdio>

#include <qorva_base/descriptor_reserve.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/pid.hpp>
#include <qorva_base/ids.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/time.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>

#include <fmt/format.h>
#include <qorva_memory/paths/paths.hpp>
#include <qorva_runtime/pool.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <system_error>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>


namespace qorva_agent::session {

using namespace detail;

// --- the index lock ------------------------------------------------------------------------------

/// The writers of one lock file in this process, waiting their turn.
struct IndexLock::Queue {
    std::mutex mutex;
    std::condition_variable freed;
    bool held = false;           ///< guarded by mutex
    std::uint64_t handovers = 0; ///< guarded by mutex; counts the turns given back

    /// This process's turn at the file, or false once `wait` has passed without the turn
    /// changing hands. The writers ahead are this process's own and each holds the turn for one
    /// update, so while the turn moves the wait goes on: fifty sessions of one server saving at
    /// once must not run into the deadline that is meant for a holder that stopped moving.
    bool take(std::chrono::steady_clock::duration wait) {
        std::unique_lock lock(mutex);
        for (;;) {
            const std::uint64_t seen = handovers;
            if (freed.wait_for(lock, wait, [&] { return !held || handovers != seen; })) {
                if (!held) {
                    held = true;
                    return true;
                }
                continue; // handed over to another waiter: a new wait for the next turn
            }
            return false;
        }
    }
    void give_back() {
        {
            std::lock_guard lock(mutex);
            held = false;
            ++handovers;
        }
        freed.notify_all();
    }

    static std::shared_ptr<Queue> of(const fs::path& lock_path) {
        static std::mutex guard;
        static std::map<fs::path, std::shared_ptr<Queue>> queues; // one per session directory
        std::lock_guard lock(guard);
        auto& queue = queues[lock_path.lexically_normal()];
        if (!queue) queue = std::make_shared<Queue>();
        return queue;
    }
};

IndexLock::IndexLock(fs::path path, std::shared_ptr<Queue> queue)
    : m_path(std::move(path)), m_queue(std::move(queue)) {}

IndexLock::IndexLock(IndexLock&& other) noexcept
    : m_path(std::exchange(other.m_path, {})), m_queue(std::move(other.m_queue)) {}

IndexLock& IndexLock::operator=(IndexLock&& other) noexcept {
    if (this != &other) {
        release();
        m_path = std::exchange(other.m_path, {});
        m_queue = std::move(other.m_queue);
    }
    return *this;
}

IndexLock::~IndexLock() { release(); }

void IndexLock::release() {
    if (!m_path.empty()) {
        (void)::unlink(m_path.c_str()); // a lock that cannot be deleted goes stale and is broken later
        m_path.clear();
    }
    if (auto queue = std::exchange(m_queue, nullptr)) queue->give_back();
}

namespace {

/// Who a lock or claim file says holds it: "<pid>\n", and in a claim a second line with the
/// holder's start time ("<start>\n", as qorva_base::process_stat gives it). A claim of the older
/// one-line form has start 0: only whether its process exists tells. The claim of a session
/// held open (`SessionStore::hold_session`) has a third line naming what holds it.
struct Holder {
    pid_t pid = 0;
    std::uint64_t start = 0;
    std::string holds; ///< the third line; empty for a plain claim or a lock
};

/// The longest description of a holder a claim keeps.
constexpr std::size_t kMaxHolderText = 200;

/// The holder a lock or claim file names; nothing when it cannot be read or names none.
std::optional<Holder> holder_of(const fs::path& lock_path) {
    const int fd = qorva_base::open_reserved(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[64 + kMaxHolderText] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 1 || text[n - 1] != '\n') return std::nullopt;
    const char* const end = text + n;
    Holder holder;
    const auto pid = std::from_chars(text, end, holder.pid);
    if (pid.ec != std::errc() || *pid.ptr != '\n' || holder.pid <= 0) return std::nullopt;
    const char* rest = pid.ptr + 1;
    if (rest == end) return holder;
    const auto start = std::from_chars(rest, end, holder.start);
    if (start.ec != std::errc() || *start.ptr != '\n') return std::nullopt;
    if (start.ptr + 1 == end) return holder;
    const std::string_view holds(start.ptr + 1, static_cast<std::size_t>(end - start.ptr - 2));
    if (holds.empty() || holds.find('\n') != std::string_view::npos) return std::nullopt;
    holder.holds = std::string(holds);
    return holder;
}

/// Whether the holder has ended, or its id now names another process. A file that names no
/// start time (the index lock, an older claim) is gone only once no process has its id: this
/// process's own id then may be another thread's hold of the file.
bool is_gone(const Holder& holder) {
    if (holder.start == 0) return !qorva_base::process_exists(holder.pid);
    return !qorva_base::process_still_runs(holder.pid, holder.start);
}

/// The same of the holder the file names; false when it names none.
bool holder_is_gone(const fs::path& lock_path) {
    const auto holder = holder_of(lock_path);
    return holder && is_gone(*holder);
}

/// Whether the holder is this process (with its start time, when the file gives one).
bool is_this_process(const Holder& holder) {
    return holder.pid == ::getpid() && (holder.start == 0 || holder.start == qorva_base::own_start_time());
}

/// The same of the holder the file names; false when it names none.
bool held_by_this_process(const fs::path& lock_path) {
    const auto holder = holder_of(lock_path);
    return holder && is_this_process(*holder);
}

/// "<pid>\n": what the index lock holds (other copies of the program read it so).
std::string lock_content() { return std::to_string(::getpid()) + "\n"; }

/// "<pid>\n<start>\n": what a claim holds, so that a reused id is not taken for its holder.
std::string claim_content() { return lock_content() + std::to_string(qorva_base::own_start_time()) + "\n"; }

/// A file of this taker's own that holds this process's id, ready to be hard-linked to the
/// lock's name: the lock then never exists without the id in it. A holder killed between
/// creating an empty lock file and writing its id would otherwise leave a lock nobody can tell
/// is abandoned until it goes stale. It is a process temporary, so that the start-up sweep
/// removes one left by a kill; it is written once per acquisition, so a wait polls with a link
/// alone.
class LockCandidate {
public:
    LockCandidate(const fs::path& lock_path, std::string content)
        : m_path(qorva_base::process_temp_path(lock_path.parent_path(), lock_path.filename().string())),
          m_id(std::move(content)) {
        // One taker per lock in this process at a time (the queue), so the name is this taker's.
        const int fd = qorva_base::open_reserved(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            m_error = errno;
            m_path.clear();
            return;
        }
        // The write's own cause (a full disk is ENOSPC, not an I/O fault).
        if (!write_all(fd, m_id)) m_error = errno;
        if (::close(fd) != 0 && m_error == 0) m_error = errno;
        if (m_error != 0) {
            (void)::unlink(m_path.c_str());
            m_path.clear();
        }
    }
    ~LockCandidate() {
        if (!m_path.empty()) (void)::unlink(m_path.c_str());
    }
    LockCandidate(const LockCandidate&) = delete;
    LockCandidate& operator=(const LockCandidate&) = delete;

    /// Makes the lock, or returns why not (EEXIST: it is held).
    int take(const fs::path& lock_path) const {
        if (m_error != 0) return m_error;
        if (::link(m_path.c_str(), lock_path.c_str()) == 0) return 0;
        const int error = errno;
        if (error != EPERM && error != EOPNOTSUPP && error != EXDEV) return error;
        // A file system without hard links: an exclusive create, with the short window in which
        // the file is still empty.
        const int fd = qorva_base::open_reserved(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return errno;
        const int written = write_all(fd, m_id) ? 0 : errno;
        ::close(fd);
        // A lock that could not say whose it is would only wait out its age.
        if (written != 0) (void)::unlink(lock_path.c_str());
        return written;
    }

private:
    fs::path m_path;
    std::string m_id; ///< the holder's lines (lock_content, claim_content)
    int m_error = 0;
};

} // namespace

namespace {

std::mutex g_notice_mutex;
std::function<void(std::string_view)> g_lock_wait_notice; ///< guarded by g_notice_mutex; empty: stderr

void say_lock_wait(const fs::path& lock_path) {
    const auto holder = holder_of(lock_path);
    const std::string line = fmt::format(
        "quorvel-core: waiting for the session index lock {} ({}); a lock is taken over once it "
        "is {} s old",
        lock_path.string(),
        holder ? fmt::format("held by process {}", holder->pid) : std::string("its holder is not known"),
        kIndexLockStaleAfter.count());
    std::function<void(std::string_view)> notice;
    {
        std::lock_guard lock(g_notice_mutex);
        notice = g_lock_wait_notice;
    }
    if (notice) {
        notice(line);
    } else {
        qorva_base::write_standard_error(line + "\n");
    }
}

} // namespace

void set_index_lock_wait_notice(std::function<void(std::string_view)> notice) {
    std::lock_guard lock(g_notice_mutex);
    g_lock_wait_notice = std::move(notice);
}

SessionResult<IndexLock> acquire_index_lock(const fs::path& lock_path, const qorva_base::Clock& clock) {
    const auto began = clock.now_steady();
    // The turn in this process first; then the file, which another process may hold.
    auto queue = IndexLock::Queue::of(lock_path);
    if (!queue->take(kIndexLockDeadline)) return std::unexpected(SessionError::lock_timeout(kIndexLockDeadline));
    IndexLock held(fs::path(), queue); // gives the turn back on every way out below
    // The file's own wait outlasts the age at which a lock found now would be abandoned.
    const auto deadline = clock.now_steady() + kIndexLockDeadline;
    bool said = false;
    const LockCandidate candidate(lock_path, lock_content());
    for (;;) {
        const int error = candidate.take(lock_path);
        if (error == 0) {
            held.m_path = lock_path;
            return held;
        }
        if (error == EINTR) continue;
        if (error != EEXIST) return std::unexpected(errno_error(error));

        struct stat st {};
        if (::stat(lock_path.c_str(), &st) == 0) {
            const auto age = clock.now_system() - mtime_of(st); // a future time: negative, not old
            // A holder that was killed (a crash, kill -9) leaves its lock behind: when the
            // process it names no longer exists, the lock is abandoned whatever its age, so the
            // run after a crash does not lose its session's place in the index.
            // An empty lock is one whose holder died before writing its id (only possible on a
            // file system without hard links, or from an older version): a live holder writes
            // it at once, so one still empty after a second is abandoned.
            const bool empty_too_long = st.st_size == 0 && age > kEmptyIndexLockAbandonedAfter;
            if (age > kIndexLockStaleAfter || empty_too_long || holder_is_gone(lock_path)) {
                // Abandoned by a holder that ended without releasing it: break it and retry at
                // once. A lock that cannot be deleted is waited on like a live one, so the
                // deadline still bounds the wait.
                if (::unlink(lock_path.c_str()) == 0 || errno == ENOENT) continue;
            }
        }
        const auto now = clock.now_steady();
        if (now > deadline) return std::unexpected(SessionError::lock_timeout(kIndexLockDeadline));
        // A holder only reads, changes and writes the index: a wait this long is worth a word.
        if (!said && now - began >= kIndexLockNoticeAfter) {
            said = true;
            say_lock_wait(lock_path);
        }
        std::this_thread::sleep_for(kIndexLockPoll);
    }
}
SessionResult<void> SessionStore::claim_id(std::string_view id) const {
    if (auto made = ensure_directory(); !made) return made;
    const fs::path claim = claim_path(id);
    const LockCandidate candidate(claim, claim_content());
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int error = candidate.take(claim);
        if (error == 0) return {};
        if (error == EINTR) continue;
        if (error != EEXIST) return std::unexpected(errno_error(error));
        // A claim of this process is its own (a session made again before its first save); one
        // whose process is gone was left by a run that ended without saving, or was killed.
        if (held_by_this_process(claim)) return {};
        if (!holder_is_gone(claim)) return std::unexpected(SessionError::duplicate_id(std::string(id)));
        if (::unlink(claim.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error(errno));
    }
    return std::unexpected(SessionError::duplicate_id(std::string(id)));
}

void SessionStore::release_claim(std::string_view id) const {
    const fs::path claim = claim_path(id);
    // A session held open keeps its claim past its saves, until the holder lets go.
    const auto holder = holder_of(claim);
    if (holder && holder->holds.empty() && is_this_process(*holder)) (void)::unlink(claim.c_str());
}

SessionResult<void> SessionStore::hold_session(std::string_view id, std::string_view holds) const {
    if (auto made = ensure_directory(); !made) return made;
    std::string named(qorva_base::truncate_to_code_points(holds, kMaxHolderText / 4));
    std::replace(named.begin(), named.end(), '\n', ' ');
    if (qorva_base::trim(named).empty()) named = "quorvel-core";
    const std::string content = claim_content() + named + "\n";
    const fs::path claim = claim_path(id);
    const LockCandidate candidate(claim, content);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int error = candidate.take(claim);
        if (error == 0) return {};
        if (error == EINTR) continue;
        if (error != EEXIST) return std::unexpected(errno_error(error));
        const auto holder = holder_of(claim);
        if (holder && is_this_process(*holder)) {
            // This process's own claim (of the id it asked for, or an earlier hold): it now says
            // what holds the session.
            if (auto written = qorva_base::write_file_atomic(claim, content, {.mode = qorva_base::kPrivateFileMode, .reserve = qorva_base::Reserve::Draw});
                !written)
                return std::unexpected(SessionError::io(written.error()));
            return {};
        }
        if (!holder || !is_gone(*holder)) {
            // A claim that cannot be read is taken as held: only its holder's end frees it.
            return std::unexpected(SessionError::held(id, holder && !holder->holds.empty() ? holder->holds : "another run",
                                                      holder ? holder->pid : 0));
        }
        // Its holder ended without letting go (killed, or ended at once by a signal).
        if (::unlink(claim.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error(errno));
    }
    return std::unexpected(SessionError::held(id, "another run", 0));
}

bool SessionStore::held_open(std::string_view id) const {
    if (!validate_session_id(id)) return false; // never build a path from a foreign id
    // A claim that cannot be read is taken as held, as hold_session takes it; only a missing
    // one, or one whose process is gone, leaves the session to pruning.
    const fs::path claim = claim_path(id);
    if (::access(claim.c_str(), F_OK) != 0) return false;
    const auto holder = holder_of(claim);
    return !holder || !is_gone(*holder);
}

void SessionStore::let_go_of_session(std::string_view id) const {
    const fs::path claim = claim_path(id);
    if (held_by_this_process(claim)) (void)::unlink(claim.c_str());
}

SessionResult<SessionClaim> SessionClaim::take(const SessionStore& store, std::string id, std::string_view holds) {
    if (auto held = store.hold_session(id, holds); !held) return std::unexpected(held.error());
    return SessionClaim(store, std::move(id));
}

SessionClaim::SessionClaim(SessionClaim&& other) noexcept
    : m_store(std::exchange(other.m_store, std::nullopt)), m_id(std::move(other.m_id)) {}

SessionClaim& SessionClaim::operator=(SessionClaim&& other) noexcept {
    if (this == &other) return *this;
    if (m_store) m_store->let_go_of_session(m_id);
    m_store = std::exchange(other.m_store, std::nullopt);
    m_id = std::move(other.m_id);
    return *this;
}

SessionClaim::~SessionClaim() {
    if (m_store) m_store->let_go_of_session(m_id);
}

} // namespace qorva_agent::session
