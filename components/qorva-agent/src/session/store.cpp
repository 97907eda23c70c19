#include <qorva_agent/session/store.hpp>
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

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "qorva_agent::session";

SessionError errno_error(int error) {
    return SessionError::io(std::error_code(error, std::system_category()));
}

/// The whole file, or nothing when it does not exist.
SessionResult<std::optional<std::string>> read_if_exists(const fs::path& path, std::size_t cap) {
    auto text = qorva_base::read_file_capped(path, cap, qorva_base::Reserve::Draw);
    if (text) return std::optional<std::string>(std::move(*text));
    const auto& error = text.error();
    if (error.kind() == qorva_base::FileReadError::Kind::Io &&
        error.code() == std::errc::no_such_file_or_directory) {
        return std::optional<std::string>();
    }
    if (error.kind() == qorva_base::FileReadError::Kind::Io) {
        return std::unexpected(SessionError::io(error.code()));
    }
    return std::unexpected(SessionError::io_text(error.display()));
}

std::string dated_name(qorva_base::SystemTime created_at, std::string_view id,
                       std::string_view extension) {
    std::string name = qorva_base::format_utc_date(created_at);
    name += '_';
    name += id;
    name += extension;
    return name;
}

qorva_base::SystemTime mtime_of(const struct stat& st) {
    return qorva_base::SystemTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

/// Whether `message` is from the user and holds a text block of the user's words with exactly
/// `text` (the reminders the engine put beside them are no words of the user's).
bool user_message_holds(const qorva_types::Message& message, std::string_view text) {
    if (message.role != qorva_types::Role::User) return false;
    return std::any_of(message.content.begin(), message.content.end(), [&](const auto& block) {
        const auto* t = qorva_types::user_words(block);
        return t != nullptr && t->text == text;
    });
}

/// The write-ahead-log line of one user message, with its line feed.
std::string wal_line(std::string_view text, std::span<const std::string> reminders,
                     qorva_base::SystemTime now) {
    std::string line;
    qorva_json::Writer writer(line);
    writer.begin_object();
    writer.key("content");
    writer.write_string(text);
    if (!reminders.empty()) {
        writer.key("reminders");
        writer.begin_array();
        for (const auto& reminder : reminders)
            writer.write_string(reminder);
        writer.end_array();
    }
    writer.key("role");
    writer.write_string("user");
    writer.key("ts");
    writer.write_string(qorva_base::format_rfc3339(now, qorva_base::UtcOffsetStyle::NumericZero));
    writer.end_object();
    line += '\n';
    return line;
}

/// The new text of one earlier tool result: block `block` of message `message`.
struct ResultText {
    std::uint64_t message = 0;
    std::uint64_t block = 0;
    std::string text;

    static const qorva_json::Record<ResultText>& record() {
        static const auto r = qorva_json::Record<ResultText>("ResultText")
                                  .required("message", &ResultText::message)
                                  .required("block", &ResultText::block)
                                  .required("text", &ResultText::text);
        return r;
    }
};

/// One saved round in the log: what it changed in the session whose file has updated_at `base`.
/// "base" and "updated_at" lead the line, so that their stamps are read without parsing the
/// rest (round_line_stamps).
struct RoundLine {
    qorva_base::SystemTime base{};
    qorva_base::SystemTime updated_at{};
    /// The messages from this index on are `messages`.
    std::uint64_t from = 0;
    std::vector<qorva_types::Message> messages;
    std::vector<ResultText> results;
    std::string provider;
    std::string model;
    std::string cwd;
    qorva_types::TokenUsage total_usage;

    static const qorva_json::Record<RoundLine>& record() {
        static const auto r = qorva_json::Record<RoundLine>("RoundLine")
                                  .required("base", &RoundLine::base, qorva_types::rfc3339_codec())
                                  .required("updated_at", &RoundLine::updated_at, qorva_types::rfc3339_codec())
                                  .required("from", &RoundLine::from)
                                  .defaulted("messages", &RoundLine::messages)
                                  .defaulted("results", &RoundLine::results)
                                  .omit_when_empty()
                                  .defaulted("provider", &RoundLine::provider)
                                  .defaulted("model", &RoundLine::model)
                                  .defaulted("cwd", &RoundLine::cwd)
                                  .defaulted("total_usage", &RoundLine::total_usage);
        return r;
    }
};

/// A cleared or shortened tool result is logged by its new text up to this size; a longer
/// change of an earlier message writes the session whole.
constexpr std::size_t kMaxLoggedResultBytes = 4096;

/// Whether `now` differs from `before` only in the text of tool results, each at most
/// kMaxLoggedResultBytes; the changed ones go to `results`.
bool only_results_changed(const qorva_types::Message& now, const qorva_types::Message& before,
                          std::uint64_t index, std::vector<ResultText>& results) {
    if (now.role != before.role || now.timestamp != before.timestamp ||
        now.cache_breakpoint != before.cache_breakpoint || now.stopped != before.stopped ||
        now.content.size() != before.content.size())
        return false;
    for (std::size_t b = 0; b < now.content.size(); ++b) {
        if (now.content[b] == before.content[b]) continue;
        const auto* after = std::get_if<qorva_types::ToolResultBlock>(&now.content[b]);
        const auto* earlier = std::get_if<qorva_types::ToolResultBlock>(&before.content[b]);
        if (after == nullptr || earlier == nullptr || after->tool_use_id != earlier->tool_use_id ||
            after->is_error != earlier->is_error || after->content.size() > kMaxLoggedResultBytes)
            return false;
        results.push_back({index, b, after->content});
    }
    return true;
}

/// What `session` changed against `written` (the disk's copy, whose file has updated_at
/// `base`) as one round line; nothing when only a whole write can say it.
std::optional<RoundLine> round_change(const Session& session, const Session& written,
                                      qorva_base::SystemTime base) {
    if (session.id != written.id || session.schema_version != written.schema_version ||
        session.created_at != written.created_at || session.extra_fields != written.extra_fields ||
        session.messages.size() < written.messages.size())
        return std::nullopt;
    RoundLine line;
    line.base = base;
    line.updated_at = session.updated_at;
    line.from = written.messages.size();
    for (std::size_t i = 0; i < written.messages.size(); ++i) {
        if (session.messages[i] == written.messages[i]) continue;
        if (!only_results_changed(session.messages[i], written.messages[i], i, line.results))
            return std::nullopt;
    }
    line.messages.assign(session.messages.begin() + static_cast<std::ptrdiff_t>(line.from),
                         session.messages.end());
    line.provider = session.provider;
    line.model = session.model;
    line.cwd = session.cwd;
    line.total_usage = session.total_usage;
    return line;
}

/// Applies a round line to the session it follows; false (nothing changed) when the line
/// starts past the session's messages or names a block that is no tool result.
bool apply_round(Session& session, RoundLine line) {
    if (line.from > session.messages.size()) return false;
    for (const auto& result : line.results) {
        const bool kept = result.message < line.from;
        if (!kept || result.block >= session.messages[result.message].content.size() ||
            !std::holds_alternative<qorva_types::ToolResultBlock>(
                session.messages[result.message].content[result.block]))
            return false;
    }
    session.messages.resize(static_cast<std::size_t>(line.from));
    for (auto& result : line.results)
        std::get<qorva_types::ToolResultBlock>(session.messages[result.message].content[result.block])
            .content = std::move(result.text);
    for (auto& message : line.messages) session.messages.push_back(std::move(message));
    session.updated_at = line.updated_at;
    session.provider = std::move(line.provider);
    session.model = std::move(line.model);
    session.cwd = std::move(line.cwd);
    session.total_usage = line.total_usage;
    return true;
}

/// The "base" and "updated_at" stamps at the start of a round line; nothing for other lines.
std::optional<std::pair<qorva_base::SystemTime, qorva_base::SystemTime>>
round_line_stamps(std::string_view line) {
    constexpr std::string_view base_key = R"({"base":")";
    constexpr std::string_view updated_key = R"(","updated_at":")";
    if (!line.starts_with(base_key)) return std::nullopt;
    line.remove_prefix(base_key.size());
    const auto base_end = line.find(updated_key);
    if (base_end == std::string_view::npos) return std::nullopt;
    const auto base = qorva_base::parse_rfc3339(line.substr(0, base_end));
    line.remove_prefix(base_end + updated_key.size());
    const auto updated_end = line.find('"');
    if (!base || updated_end == std::string_view::npos) return std::nullopt;
    const auto updated = qorva_base::parse_rfc3339(line.substr(0, updated_end));
    if (!updated) return std::nullopt;
    return std::pair{*base, *updated};
}

/// What appending to a log met.
enum class Appended { Yes, OverLimit };

/// Appends `line` (with its line feed) to the log at `path`, created 0600 when missing, and
/// flushes it to the disk; OverLimit (nothing written) when the log would grow past `limit`
/// bytes. A log whose last line was torn gets its line feed first, so the new line stays whole;
/// a write that fails leaves the log as it was.
SessionResult<Appended> append_log_line(const fs::path& path, std::string_view line, std::uint64_t limit) {
    const int fd = qorva_base::open_reserved(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_error(errno));
    std::string bytes;
    struct stat st {};
    const bool sized = ::fstat(fd, &st) == 0;
    const std::uint64_t size = sized ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (size + line.size() > limit) {
        ::close(fd);
        return Appended::OverLimit;
    }
    if (size > 0) {
        // A line torn by a crash must not swallow this one.
        char last = '\n';
        if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') bytes += '\n';
    }
    bytes += line;
    if (!write_all(fd, bytes) || ::fdatasync(fd) != 0) {
        const int error = errno;
        // A part of the line (a full disk) is taken back, so the log holds whole lines only.
        if (sized && ::ftruncate(fd, st.st_size) == 0) (void)::fdatasync(fd);
        ::close(fd);
        return std::unexpected(errno_error(error));
    }
    if (::close(fd) != 0) return std::unexpected(errno_error(errno));
    return Appended::Yes;
}

/// 00:00:00 UTC of a "%Y-%m-%d" date, when the text is one.
std::optional<qorva_base::SystemTime> parse_date(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789-") != std::string_view::npos) {
        return std::nullopt;
    }
    auto t = qorva_base::parse_plain_datetime_utc(std::string(text) + "T00:00:00");
    if (!t) return std::nullopt;
    return *t;
}

} // namespace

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

// --- the store -----------------------------------------------------------------------------------

SessionStore::SessionStore(fs::path directory, std::uint64_t max_sessions,
                           const qorva_base::Clock& clock)
    : m_directory(std::move(directory)), m_max_sessions(max_sessions), m_clock(&clock) {
    // The answer a turn received is written even when the process has run out of descriptors
    // meanwhile: the store's files may draw on the few kept aside.
    qorva_base::keep_descriptor_reserve();
}

SessionResult<void> SessionStore::ensure_directory() const {
    if (auto made = qorva_base::ensure_dir(m_directory, qorva_base::kPrivateDirMode); !made) {
        return std::unexpected(SessionError::io(made.error()));
    }
    return {};
}

void SessionStore::prune_memory_databases_in(fs::path dir) {
    m_memory_dir = std::move(dir);
    m_orphans_swept = std::make_shared<std::atomic<bool>>(false);
}

void SessionStore::delete_memory_database(std::string_view id) const {
    if (!m_memory_dir) return;
    const std::string stem = qorva_memory::project_slug(id);
    for (std::string_view suffix : {".db", ".db-wal", ".db-shm"})
        (void)::unlink((*m_memory_dir / (stem + std::string(suffix))).c_str());
}

void SessionStore::delete_orphan_memory_databases(const std::vector<SessionMeta>& kept) const {
    if (!m_memory_dir || m_orphans_swept->exchange(true)) return;
    std::unordered_set<std::string> named;
    for (const auto& entry : kept) named.insert(qorva_memory::project_slug(entry.id));
    // A session that has not reached the index yet (its process is starting, or saving right
    // now) already has its database: one written to lately is left alone.
    const auto now = m_clock->now_system();
    auto recent = [&](const fs::path& file) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) return false;
        const auto written = std::chrono::system_clock::time_point(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        return now - std::chrono::time_point_cast<std::chrono::system_clock::duration>(written) <
               kEmptySessionMaxAge;
    };
    std::error_code ec;
    for (fs::directory_iterator it(*m_memory_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!name.ends_with(".db")) continue;
        const std::string id = name.substr(0, name.size() - 3);
        // Only names a session id gives: the boot database and anything else stay.
        if (!validate_session_id(id) || named.contains(id)) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        if (recent(it->path()) || recent(fs::path(it->path().native() + "-wal"))) continue;
        delete_memory_database(id);
    }
}

void SessionStore::remove_abandoned_temp_files() const {
    if (const auto removed = qorva_base::remove_abandoned_temp_files(m_directory); removed > 0) {
        QLOG_INFO(kLogTarget, "removed temporary files of writers that were killed",
                  {{"directory", m_directory.string()}, {"count", static_cast<std::uint64_t>(removed)}});
    }
}

fs::path SessionStore::wal_path(const fs::path& directory, const Session& session) {
    return directory / dated_name(session.created_at, session.id, ".wal");
}

fs::path SessionStore::session_path(const Session& session) const {
    return m_directory / dated_name(session.created_at, session.id, ".json");
}

std::optional<fs::path> SessionStore::find_by_suffix(std::string_view id,
                                                     std::string_view extension) const {
    const std::string suffix = "_" + std::string(id) + std::string(extension);
    std::error_code ec;
    fs::directory_iterator it(m_directory, ec);
    if (ec) return std::nullopt;
    std::optional<std::string> first;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        std::string name = it->path().filename().string();
        if (name.size() < suffix.size() || !name.ends_with(suffix)) continue;
        if (!first || name < *first) first = std::move(name);
    }
    if (!first) return std::nullopt;
    return m_directory / *first;
}

// --- session files -------------------------------------------------------------------------------

SessionResult<void> SessionStore::save_session(const Session& session, qorva_base::Flush flush) const {
    if (auto made = ensure_directory(); !made) return made;
    const std::string text = session.to_json();
    const fs::path path = session_path(session);
    if (auto written = qorva_base::write_file_atomic(path, text,
                                                     {.mode = qorva_base::kPrivateFileMode, .flush = flush, .reserve = qorva_base::Reserve::Draw});
        !written) {
        return std::unexpected(SessionError::io(written.error()).with_context("session file " + path.string()));
    }
    return {};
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

SessionResult<Session> SessionStore::create_session(std::string provider, std::string model,
                                                    std::string cwd,
                                                    std::optional<std::string> requested_id) const {
    std::string id;
    if (requested_id) {
        if (auto valid = validate_session_id(*requested_id); !valid) {
            return std::unexpected(valid.error());
        }
        // The claim first, then the index: a run that saves and lets its claim go in between is
        // then found in the index.
        if (auto claimed = claim_id(*requested_id); !claimed) return std::unexpected(claimed.error());
        auto entries = load_index();
        const bool listed = entries && std::ranges::any_of(*entries, [&](const SessionMeta& entry) {
                                return entry.id == *requested_id;
                            });
        if (!entries || listed) {
            release_claim(*requested_id);
            if (!entries) return std::unexpected(entries.error());
            return std::unexpected(SessionError::duplicate_id(*requested_id));
        }
        id = std::move(*requested_id);
    } else {
        id = qorva_base::Uuid::new_v4().to_simple_string().substr(0, 12);
    }
    Session session;
    session.schema_version = kSchemaVersion;
    session.id = std::move(id);
    session.created_at = m_clock->now_system();
    session.updated_at = m_clock->now_system();
    session.provider = std::move(provider);
    session.model = std::move(model);
    session.cwd = std::move(cwd);
    return session;
}

SessionResult<Session> SessionStore::load_session(std::string_view reference) const {
    return load(reference, nullptr);
}

SessionResult<Session> SessionStore::load_session(std::string_view reference, SessionOnDisk& read) const {
    return load(reference, &read);
}

SessionResult<Session> SessionStore::load(std::string_view reference, SessionOnDisk* read) const {
    if (reference != "latest") {
        if (auto valid = validate_session_id(reference); !valid) return std::unexpected(valid.error());
    }
    auto entries = load_index();
    if (!entries) return std::unexpected(entries.error());

    const SessionMeta* entry = nullptr;
    if (reference == "latest") {
        if (entries->empty()) return std::unexpected(SessionError::no_sessions());
        entry = &entries->back();
        // The id names files below: one that is not a session id never reaches a path.
        if (auto valid = validate_session_id(entry->id); !valid) return std::unexpected(valid.error());
    } else {
        for (const auto& e : *entries) {
            if (e.id == reference) {
                entry = &e;
                break;
            }
        }
        if (entry == nullptr) {
            auto rebuilt = recover_from_wal(reference, std::nullopt);
            if (!rebuilt) return std::unexpected(rebuilt.error());
            if (!*rebuilt) return std::unexpected(SessionError::not_found(reference));
            return std::move(**rebuilt);
        }
    }

    const std::string id = entry->id;
    const fs::path legacy_file = m_directory / (id + ".json");
    const fs::path file = find_by_suffix(id, ".json").value_or(legacy_file);
    // Whoever reads the error must learn which file it is about.
    const auto in_file = [&file](const SessionError& error) {
        return error.with_context("session file " + file.string());
    };
    auto text = read_if_exists(file, kMaxSessionFileBytes);
    if (!text) return std::unexpected(in_file(text.error()));
    if (!*text) {
        auto rebuilt = recover_from_wal(id, *entry);
        if (!rebuilt) return std::unexpected(rebuilt.error());
        if (!*rebuilt) return std::unexpected(SessionError::missing_files(id));
        return std::move(**rebuilt);
    }

    auto session = Session::from_json(**text);
    if (!session) return std::unexpected(in_file(session.error()));

    const bool raised = session->schema_version == 0;
    if (raised) {
        session->schema_version = kSchemaVersion;
        if (session->provider.empty()) session->provider = "unknown";
        if (session->model.empty()) session->model = "unknown";
    }
    const auto file_updated_at = session->updated_at;
    if (auto replayed = replay_wal(*session); !replayed) return std::unexpected(replayed.error());
    // An older store's undated log may hold messages of the same session too.
    const fs::path legacy_log = m_directory / (id + ".wal");
    bool legacy_lines = false;
    if (legacy_log != wal_path(m_directory, *session)) {
        struct stat st {};
        legacy_lines = ::stat(legacy_log.c_str(), &st) == 0;
        if (auto replayed = replay_file(*session, legacy_log, file_updated_at); !replayed) {
            return std::unexpected(replayed.error());
        }
    }
    if (raised) {
        if (auto saved = save_session(*session); !saved) {
            QLOG_WARN(kLogTarget, "could not rewrite an upgraded session file",
                      {{"id", id}, {"error", saved.error().display()}});
        }
    }
    if (read != nullptr) {
        // What this writer goes on from: its saves check that the file is still this one.
        *read = SessionOnDisk{};
        read->written = *session;
        read->directory = m_directory;
        read->base = file_updated_at;
        read->file_bytes = (**text).size();
        // The file and its log give the session as loaded, and the next round's line follows
        // them both: only what lies elsewhere (an upgraded file written here, an older store's
        // log) needs the file written whole first.
        read->loaded = raised || legacy_lines;
        read->seen = file_seen(*session);
    }
    return std::move(*session);
}

SessionResult<std::optional<Session>>
SessionStore::recover_from_wal(std::string_view id, const std::optional<SessionMeta>& entry) const {
    std::optional<fs::path> log = find_by_suffix(id, ".wal");
    if (!log) {
        fs::path legacy = m_directory / (std::string(id) + ".wal");
        std::error_code ec;
        if (!fs::exists(legacy, ec)) return std::optional<Session>();
        log = std::move(legacy);
    }

    const std::string stem = log->stem().string();
    std::optional<qorva_base::SystemTime> dated;
    if (auto cut = stem.find('_'); cut != std::string::npos) dated = parse_date(stem.substr(0, cut));

    const auto now = m_clock->now_system();
    Session session;
    session.schema_version = kSchemaVersion;
    session.id = std::string(id);
    session.created_at = dated ? *dated : (entry ? entry->created_at : now);
    session.updated_at = entry ? entry->updated_at : now;
    session.provider = "unknown";
    session.model = entry ? entry->model : "unknown";
    session.extra_fields.emplace(std::string(kRecoveredFromWal), true);

    // The file found is the one replayed, whatever its name says; nothing of the session is on
    // disk, so every line counts.
    if (auto replayed = replay_file(session, *log, std::nullopt); !replayed) {
        return std::unexpected(replayed.error());
    }
    if (auto saved = save_session(session); !saved) {
        QLOG_WARN(kLogTarget, "could not write a session rebuilt from its log",
                  {{"id", session.id}, {"error", saved.error().display()}});
    }
    if (auto indexed = update_index(session); !indexed) {
        QLOG_WARN(kLogTarget, "could not index a session rebuilt from its log",
                  {{"id", session.id}, {"error", indexed.error().display()}});
    }
    return std::optional<Session>(std::move(session));
}

// --- the index -----------------------------------------------------------------------------------

namespace {

/// The index file's text (nothing when it does not exist) and its entries.
struct ReadIndex {
    std::optional<std::string> text;
    std::vector<SessionMeta> entries;
};

/// What tells one index file from another without reading it: its identity, size and times.
struct IndexStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t bytes = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    friend bool operator==(const IndexStamp&, const IndexStamp&) = default;
};

/// The stamp of the file at `path`; nothing when it cannot be had (no file).
std::optional<IndexStamp> index_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const auto ns = [](const struct timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
    };
    return IndexStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

/// The index of one directory as this process last read or wrote it, with the stamp the file
/// had then: a read of the same file while it keeps that stamp is answered from here, so that
/// a prompt of a server that keeps thousands of sessions does not parse the index again for
/// each step. Every writer of the index renames a new file over it, which changes the stamp.
class IndexCache {
public:
    static IndexCache& of(const fs::path& index_path) {
        static std::mutex guard;
        static std::map<fs::path, std::unique_ptr<IndexCache>> caches; // one per directory
        std::lock_guard lock(guard);
        auto& cache = caches[index_path.lexically_normal()];
        if (!cache) cache = std::make_unique<IndexCache>();
        return *cache;
    }

    std::optional<ReadIndex> find(const IndexStamp& stamp) const {
        std::lock_guard lock(m_mutex);
        if (!m_index || m_stamp != stamp) return std::nullopt;
        return *m_index;
    }
    void keep(const IndexStamp& stamp, ReadIndex index) {
        std::lock_guard lock(m_mutex);
        m_stamp = stamp;
        m_index = std::move(index);
    }
    void forget() {
        std::lock_guard lock(m_mutex);
        m_index.reset();
    }

private:
    mutable std::mutex m_mutex;
    IndexStamp m_stamp;               ///< guarded by m_mutex
    std::optional<ReadIndex> m_index; ///< guarded by m_mutex
};

SessionResult<ReadIndex> read_index(const fs::path& path) {
    // Whoever reads the error must learn which file is broken: it is never rewritten for them.
    const auto in_index = [&path](const SessionError& error) {
        return error.with_context("session index " + path.string());
    };
    auto& cache = IndexCache::of(path);
    const auto before = index_stamp(path);
    if (before) {
        if (auto known = cache.find(*before)) return std::move(*known);
    }
    auto text = read_if_exists(path, kMaxIndexFileBytes);
    if (!text) return std::unexpected(in_index(text.error()));
    if (!*text) return ReadIndex{};
    auto index = SessionIndex::from_json(**text);
    if (!index) return std::unexpected(in_index(index.error()));
    ReadIndex read{std::move(*text), std::move(index->sessions)};
    // Kept only when the file did not change while it was read.
    if (before && index_stamp(path) == before) {
        cache.keep(*before, read);
    } else {
        cache.forget();
    }
    return read;
}

/// Remembers `bytes` (of `entries`) as the index this process has just renamed into place.
/// Called with the index lock held: no writer can have replaced it since.
void remember_written_index(const fs::path& path, std::string bytes, std::vector<SessionMeta> entries) {
    auto& cache = IndexCache::of(path);
    if (const auto stamp = index_stamp(path)) {
        cache.keep(*stamp, ReadIndex{std::move(bytes), std::move(entries)});
    } else {
        cache.forget();
    }
}

} // namespace

SessionResult<std::vector<SessionMeta>> SessionStore::load_index() const {
    auto read = read_index(index_path());
    if (!read) return std::unexpected(read.error());
    return std::move(read->entries);
}

namespace {

/// A failure to read the index that says nothing of the file: it may read the next time.
bool passing_failure(const SessionError& error) {
    if (error.kind() != SessionError::Kind::Io || !error.code()) return false;
    const int code = error.code().value();
    return code == EMFILE || code == ENFILE || code == ENOMEM || code == EAGAIN || code == EINTR;
}

/// "20261229T010203Z": the UTC second of `time`, usable in a file name.
std::string compact_utc_stamp(qorva_base::SystemTime time) {
    return qorva_base::compact_utc_stamp(std::chrono::time_point_cast<std::chrono::system_clock::duration>(time));
}

/// Renames `path` beside itself as "<name>.broken-<stamp>" (then "-2", "-3", …), never over
/// another file; the new path.
SessionResult<fs::path> rename_aside(const fs::path& path, const std::string& stamp) {
    auto aside = qorva_base::rename_aside_broken(path, stamp);
    if (!aside) return std::unexpected(errno_error(aside.error().value()));
    return *aside;
}

/// The identifier a session file's name gives: "<date>_<id>.json" or "<id>.json".
std::optional<std::string> id_of_session_file(std::string_view name) {
    if (!name.ends_with(".json")) return std::nullopt;
    std::string_view stem = name.substr(0, name.size() - 5);
    if (auto cut = stem.find('_'); cut != std::string_view::npos) {
        if (!parse_date(stem.substr(0, cut))) return std::nullopt;
        stem = stem.substr(cut + 1);
    }
    if (!validate_session_id(stem)) return std::nullopt;
    return std::string(stem);
}

} // namespace

SessionResult<std::optional<IndexMend>> SessionStore::mend_index() const {
    auto first = load_index();
    if (first || passing_failure(first.error())) return std::optional<IndexMend>();
    auto lock = locked_index();
    if (!lock) return std::unexpected(lock.error());
    // Read again under the lock: another run may have mended it, or rewritten it whole.
    auto again = load_index();
    if (again || passing_failure(again.error())) return std::optional<IndexMend>();

    IndexMend mend;
    mend.cause = again.error().display();
    auto aside = rename_aside(index_path(), compact_utc_stamp(m_clock->now_system()));
    if (!aside) return std::unexpected(aside.error().with_context("session index " + index_path().string()));
    mend.set_aside = std::move(*aside);

    const auto files = session_files();
    std::vector<SessionMeta> entries;
    for (const auto& [id, path] : files) {
        auto session = read_with_log(path, id);
        if (!session) {
            mend.unreadable.push_back(path);
            continue;
        }
        entries.push_back(meta_of(*session));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const SessionMeta& a, const SessionMeta& b) {
        return a.created_at < b.created_at;
    });
    std::sort(mend.unreadable.begin(), mend.unreadable.end());
    mend.sessions = entries.size();
    if (auto written = write_index(std::move(entries)); !written) {
        // Nothing rebuilt: the broken file goes back, for the next run to try again.
        (void)::rename(mend.set_aside.c_str(), index_path().c_str());
        return std::unexpected(written.error());
    }
    // The caller tells the user, in the way its run mode talks to them.
    QLOG_DEBUG(kLogTarget, "rebuilt a session index that could not be read",
              {{"cause", mend.cause},
               {"set_aside", mend.set_aside.string()},
               {"sessions", static_cast<std::uint64_t>(mend.sessions)},
               {"unreadable", static_cast<std::uint64_t>(mend.unreadable.size())}});
    return std::optional<IndexMend>(std::move(mend));
}

std::map<std::string, fs::path> SessionStore::session_files() const {
    // For each id the file a load reads: the first dated name in name order, else the undated.
    std::map<std::string, fs::path> files;
    std::error_code ec;
    std::vector<fs::path> names;
    for (fs::directory_iterator it(m_directory, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.push_back(it->path());
    std::sort(names.begin(), names.end());
    for (const auto& path : names) {
        const std::string name = path.filename().string();
        auto id = id_of_session_file(name);
        if (!id) continue;
        const bool dated = name.find('_') != std::string::npos;
        if (auto known = files.find(*id); known != files.end()) {
            const bool known_dated = known->second.filename().string().find('_') != std::string::npos;
            if (known_dated || !dated) continue;
        }
        std::error_code type_error;
        if (!fs::is_regular_file(path, type_error)) continue;
        files.insert_or_assign(std::move(*id), path);
    }
    return files;
}

namespace {

/// The "updated_at" of a session file as its writer puts it near the start (a top-level key of
/// the pretty form, fourth of the record); nothing when the start holds no such line.
std::optional<qorva_base::SystemTime> updated_at_near_start(const fs::path& path) {
    constexpr std::size_t kHead = 4096;
    const int fd = qorva_base::open_reserved(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string head(kHead, '\0');
    const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    head.resize(static_cast<std::size_t>(n));
    constexpr std::string_view key = "\n  \"updated_at\": \"";
    const auto at = head.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto begin = at + key.size();
    const auto end = head.find('"', begin);
    if (end == std::string::npos) return std::nullopt;
    auto time = qorva_base::parse_rfc3339(std::string_view(head).substr(begin, end - begin));
    if (!time) return std::nullopt;
    return *time;
}

} // namespace

std::unordered_map<std::string, std::size_t> positions_by_id(const std::vector<SessionMeta>& entries) {
    std::unordered_map<std::string, std::size_t> positions;
    positions.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) positions.emplace(entries[i].id, i);
    return positions;
}

SessionResult<std::size_t> SessionStore::reenter_sessions() const {
    const auto files = session_files();
    if (files.empty()) return std::size_t{0};
    // The files whose entry is missing or names another update; a file that says nothing near
    // its start is looked at whole.
    // A session whose log holds rounds is as new as its log's last round that follows the file.
    const auto log_of = [](const fs::path& file) -> std::optional<fs::path> {
        fs::path log = file;
        log.replace_extension(".wal");
        struct stat st {};
        if (::stat(log.c_str(), &st) != 0) return std::nullopt;
        return log;
    };
    const auto logged_update = [&](const fs::path& file, std::optional<qorva_base::SystemTime> file_updated)
        -> std::optional<qorva_base::SystemTime> {
        const auto log = log_of(file);
        if (!log || !file_updated) return file_updated;
        auto text = read_if_exists(*log, kMaxWalFileBytes);
        if (!text || !*text) return file_updated;
        std::optional<qorva_base::SystemTime> last = file_updated;
        std::string_view rest = **text;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            if (end == std::string_view::npos) break; // a torn last line is no round
            if (const auto stamps = round_line_stamps(rest.substr(0, end)); stamps && stamps->first == *file_updated)
                last = stamps->second;
            rest.remove_prefix(end + 1);
        }
        return last;
    };
    // The index and the files are joined by id (`positions` of `entries`), one look each.
    auto unlisted = [&](const std::vector<SessionMeta>& entries,
                        const std::unordered_map<std::string, std::size_t>& positions) {
        std::vector<std::pair<std::string, fs::path>> out;
        for (const auto& [id, path] : files) {
            const auto entry = positions.find(id);
            if (entry != positions.end() &&
                logged_update(path, updated_at_near_start(path)) == entries[entry->second].updated_at)
                continue;
            out.emplace_back(id, path);
        }
        return out;
    };
    auto listed = load_index();
    if (!listed) return std::unexpected(listed.error());
    if (unlisted(*listed, positions_by_id(*listed)).empty()) return std::size_t{0};

    auto lock = locked_index();
    if (!lock) return std::unexpected(lock.error());
    // Again under the lock: a writer may have entered them meanwhile.
    auto current = read_index(index_path());
    if (!current) return std::unexpected(current.error());
    auto entries = std::move(current->entries);
    std::vector<SessionMeta> added;
    std::size_t mended = 0;
    const auto positions = positions_by_id(entries);
    for (const auto& [id, path] : unlisted(entries, positions)) {
        auto session = read_with_log(path, id);
        // One that cannot be read stays as it is: a load that meets it sets it aside.
        if (!session) continue;
        SessionMeta meta = meta_of(*session);
        const auto entry = positions.find(id);
        if (entry == positions.end()) {
            added.push_back(std::move(meta));
        } else if (entries[entry->second] != meta) {
            entries[entry->second] = std::move(meta);
            ++mended;
        }
    }
    if (added.empty() && mended == 0) return std::size_t{0};
    std::stable_sort(added.begin(), added.end(),
                     [](const SessionMeta& a, const SessionMeta& b) { return a.created_at < b.created_at; });
    const std::size_t count = added.size() + mended;
    for (auto& meta : added) entries.push_back(std::move(meta));
    if (auto written = write_index(std::move(entries)); !written) return std::unexpected(written.error());
    QLOG_DEBUG(kLogTarget, "entered sessions again that the index missed or had stale",
               {{"directory", m_directory.string()}, {"count", static_cast<std::uint64_t>(count)}});
    return count;
}

std::optional<SessionError> SessionStore::unreadable_file(const fs::path& path) {
    const auto in_file = [&path](const SessionError& error) {
        return error.with_context("session file " + path.string());
    };
    auto text = read_if_exists(path, kMaxSessionFileBytes);
    if (!text) return in_file(text.error());
    if (!*text) return std::nullopt;
    auto session = Session::from_json(**text);
    if (!session) return in_file(session.error());
    return std::nullopt;
}

SessionResult<SetAside> SessionStore::set_aside_session(std::string_view id) const {
    if (auto valid = validate_session_id(id); !valid) return std::unexpected(valid.error());
    auto lock = locked_index();
    if (!lock) return std::unexpected(lock.error());
    const std::string stamp = compact_utc_stamp(m_clock->now_system());
    const auto found = [&](std::string_view extension) -> std::optional<fs::path> {
        if (auto dated = find_by_suffix(id, extension)) return dated;
        fs::path legacy = m_directory / (std::string(id) + std::string(extension));
        struct stat st {};
        if (::lstat(legacy.c_str(), &st) == 0) return legacy;
        return std::nullopt;
    };
    auto file = found(".json");
    if (!file) return std::unexpected(SessionError::not_found(id));
    // The steps go in the order that leaves a usable directory wherever a kill stops them: the
    // entry first (an unlisted file is never the one `--continue` takes, and the next load that
    // meets it sets it aside again), the log next (a log left alone would rebuild a session of
    // its last turns only), the file last.
    auto current = read_index(index_path());
    if (!current) return std::unexpected(current.error());
    auto entries = std::move(current->entries);
    const auto before = entries.size();
    std::erase_if(entries, [&id](const SessionMeta& e) { return e.id == id; });
    if (entries.size() != before) {
        if (auto written = write_index(std::move(entries)); !written) return std::unexpected(written.error());
    }
    SetAside out;
    out.file = *file;
    // Its log holds messages of the same conversation: it goes with the file, so that a new
    // session of the id does not take them up.
    if (auto log = found(".wal")) {
        if (auto moved = rename_aside(*log, stamp)) {
            out.wal_aside = std::move(*moved);
        } else {
            QLOG_WARN(kLogTarget, "could not set aside the log of an unreadable session",
                      {{"path", log->string()}, {"error", moved.error().display()}});
        }
    }
    auto aside = rename_aside(*file, stamp);
    if (!aside) return std::unexpected(aside.error().with_context("session file " + file->string()));
    out.aside = std::move(*aside);
    return out;
}

namespace {

/// The ids of the directory's session files and logs ("<date>_<id>.json", "<id>.wal", …).
std::set<std::string> ids_on_disk(const fs::path& directory) {
    std::set<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.ends_with(".wal")) name.replace(name.size() - 4, 4, ".json");
        if (auto id = id_of_session_file(name)) ids.insert(std::move(*id));
    }
    return ids;
}

} // namespace

SessionResult<std::vector<std::string>> SessionStore::drop_entries_without_files() const {
    const auto orphans = [this](const std::vector<SessionMeta>& entries) {
        std::vector<std::string> out;
        if (entries.empty()) return out;
        const auto ids = ids_on_disk(m_directory);
        for (const auto& entry : entries)
            if (!ids.contains(entry.id)) out.push_back(entry.id);
        return out;
    };
    auto listed = load_index();
    if (!listed) return std::unexpected(listed.error());
    if (orphans(*listed).empty()) return std::vector<std::string>();
    auto lock = locked_index();
    if (!lock) return std::unexpected(lock.error());
    // Again under the lock: a writer may have saved one of them meanwhile.
    auto current = read_index(index_path());
    if (!current) return std::unexpected(current.error());
    auto entries = std::move(current->entries);
    auto dropped = orphans(entries);
    if (dropped.empty()) return dropped;
    std::erase_if(entries, [&dropped](const SessionMeta& e) {
        return std::find(dropped.begin(), dropped.end(), e.id) != dropped.end();
    });
    if (auto written = write_index(std::move(entries)); !written) return std::unexpected(written.error());
    return dropped;
}

std::vector<fs::path> SessionStore::set_aside_files(std::string_view id) const {
    std::vector<fs::path> out;
    const std::string dated = "_" + std::string(id) + ".json.broken-";
    const std::string legacy = std::string(id) + ".json.broken-";
    std::error_code ec;
    for (fs::directory_iterator it(m_directory, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(legacy) || name.find(dated) != std::string::npos) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

SessionResult<void> SessionStore::update_index(const Session& session, qorva_base::Flush flush) const {
    if (auto made = ensure_directory(); !made) return made;
    auto indexed = commit_entry(meta_of(session), false, flush);
    if (indexed) release_claim(session.id);
    return indexed;
}

namespace {

/// The session's entry put in its place: the first entry with its id replaced, or appended.
void upsert_entry(std::vector<SessionMeta>& entries, SessionMeta meta) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const SessionMeta& e) { return e.id == meta.id; });
    if (it != entries.end()) {
        *it = std::move(meta);
    } else {
        entries.push_back(std::move(meta));
    }
}

} // namespace

SessionResult<void> SessionStore::write_index(std::vector<SessionMeta> entries,
                                              qorva_base::Flush flush) const {
    SessionIndex index{std::move(entries)};
    std::string bytes = index.to_json();
    if (auto written = qorva_base::write_file_atomic(index_path(), bytes,
                                                     {.mode = qorva_base::kPrivateFileMode, .flush = flush, .reserve = qorva_base::Reserve::Draw});
        !written) {
        IndexCache::of(index_path()).forget();
        return std::unexpected(
            SessionError::io(written.error()).with_context("session index " + index_path().string()));
    }
    remember_written_index(index_path(), std::move(bytes), std::move(index.sessions));
    return {};
}

SessionResult<IndexLock> SessionStore::locked_index() const {
    auto lock = acquire_index_lock(lock_path(), *m_clock);
    // A waiting writer's timeout is the lock's own text; a failure to make the file names it.
    if (!lock && lock.error().kind() == SessionError::Kind::Io)
        return std::unexpected(lock.error().with_context("session index lock " + lock_path().string()));
    return lock;
}

// --- group commit of index entries ----------------------------------------------------------------

/// One index entry waiting to be written, and what became of it.
struct SessionStore::PendingEntry {
    SessionMeta meta;
    const SessionStore* store; ///< whose settings prune; lives while its saver waits
    bool pruning;
    bool durable;
    std::optional<FileInFlight> file; ///< the session file the entry waits for, if any
    std::optional<SessionError> left_out; ///< why the entry was kept out of the index
    std::optional<SessionResult<void>> result; ///< guarded by the group's mutex
};

/// The index writers of one directory in this process. The first that finds nobody writing
/// writes every entry waiting at that moment in one hold of the lock and one write of the index;
/// the others sleep until theirs is written. Fifty sessions of a server saving at once thus make
/// a few index writes instead of fifty one after another, each waiting for the disk.
struct SessionStore::IndexCommits {
    std::mutex mutex;
    std::condition_variable written;
    std::vector<std::shared_ptr<PendingEntry>> pending; ///< guarded by mutex
    bool writing = false;                                ///< guarded by mutex

    static std::shared_ptr<IndexCommits> of(const fs::path& lock_path) {
        static std::mutex guard;
        static std::map<fs::path, std::shared_ptr<IndexCommits>> groups; // one per directory
        std::lock_guard lock(guard);
        auto& group = groups[lock_path.lexically_normal()];
        if (!group) group = std::make_shared<IndexCommits>();
        return group;
    }
};

SessionResult<void> SessionStore::commit_entry(SessionMeta meta, bool pruning, qorva_base::Flush flush,
                                               std::optional<FileInFlight> file) const {
    auto group = IndexCommits::of(lock_path());
    auto mine = std::make_shared<PendingEntry>(PendingEntry{std::move(meta), this, pruning,
                                                            flush == qorva_base::Flush::Durable,
                                                            std::move(file), std::nullopt, std::nullopt});
    std::unique_lock lock(group->mutex);
    group->pending.push_back(mine);
    for (;;) {
        if (mine->result) return std::move(*mine->result);
        if (!group->writing) {
            group->writing = true;
            auto batch = std::exchange(group->pending, {});
            lock.unlock();
            auto outcome = write_entries(batch);
            lock.lock();
            // An index that could not be written says why; one that was written without an
            // entry says why that entry is not in it.
            for (auto& entry : batch) {
                if (outcome && entry->left_out) {
                    entry->result = std::unexpected(*entry->left_out);
                } else {
                    entry->result = outcome;
                }
            }
            group->writing = false;
            group->written.notify_all();
            continue;
        }
        group->written.wait(lock);
    }
}

namespace {

/// Whether the write of a session file that an entry waits for left a file there: its own, or,
/// when it failed, an older one of the same session.
bool file_in_place(const std::optional<SessionResult<void>>& written, const fs::path& path) {
    if (!written || written->has_value()) return true;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

SessionResult<void>
SessionStore::write_entries(const std::vector<std::shared_ptr<PendingEntry>>& batch) const {
    const bool durable = std::ranges::any_of(batch, [](const auto& e) { return e->durable; });
    // The session files reach the disk before the lock is taken: a holder that waited for a
    // flush while others waited for it made the lock the bottleneck of every run at once. An
    // entry whose file failed is left out unless an older file of the session is there.
    for (const auto& entry : batch) {
        if (!entry->file || entry->left_out) continue;
        const auto& written = entry->file->wait();
        if (file_in_place(written, entry->file->path)) continue;
        entry->left_out = SessionError::io_text(
            fmt::format("left out, since its session file {} could not be written: {}",
                        entry->file->path.string(), written.error().display()));
    }
    SessionResult<void> outcome = [&]() -> SessionResult<void> {
        auto held = locked_index();
        if (!held) return std::unexpected(held.error());
        auto current = read_index(index_path());
        if (!current) return std::unexpected(current.error());
        // The new index from the one on the disk and the entries not left out, with what each
        // pruning store dropped from it.
        std::vector<std::pair<const SessionStore*, std::vector<SessionMeta>>> pruned;
        auto entries = current->entries;
        std::unordered_set<std::string> saved;
        for (const auto& entry : batch) {
            if (entry->left_out) continue;
            upsert_entry(entries, entry->meta);
            saved.insert(entry->meta.id);
        }
        // Pruning by each set of settings the savers brought (the stores of one directory
        // share theirs as a rule); every session of the batch is kept.
        std::vector<const SessionStore*> pruned_by;
        for (const auto& entry : batch) {
            if (!entry->pruning || entry->left_out) continue;
            const bool same = std::ranges::any_of(pruned_by, [&](const SessionStore* other) {
                return other->m_max_sessions == entry->store->m_max_sessions &&
                       other->m_memory_dir == entry->store->m_memory_dir;
            });
            if (same) continue;
            pruned_by.push_back(entry->store);
            auto& dropped = pruned.emplace_back(entry->store, std::vector<SessionMeta>{}).second;
            entries = entry->store->prune(std::move(entries), saved, dropped);
        }
        std::vector<SessionMeta> kept = entries;
        std::string bytes = SessionIndex{std::move(entries)}.to_json();
        // An index the entries leave byte for byte as it is is not written again. The rename is
        // made durable once the lock is let go, so that each holder makes the others wait for
        // one flush, not two.
        if (!current->text || bytes != *current->text) {
            auto staged = qorva_base::stage_file(index_path(), bytes, qorva_base::kPrivateFileMode,
                                                       qorva_base::Flush::Durable, qorva_base::Reserve::Draw);
            if (!staged)
                return std::unexpected(
                    SessionError::io(staged.error()).with_context("session index " + index_path().string()));
            if (auto renamed = staged->commit(); !renamed) {
                IndexCache::of(index_path()).forget();
                return std::unexpected(
                    SessionError::io(renamed.error()).with_context("session index " + index_path().string()));
            }
        }
        // The pruned sessions' files go once no index in place names them: a crash before this
        // point leaves them listed and whole, after it unlisted.
        for (const auto& [store, dropped] : pruned) store->delete_pruned(dropped, kept);
        // The next reader of this process takes the index from here while the file keeps it.
        remember_written_index(index_path(), std::move(bytes), std::move(kept));
        return {};
    }();
    // The session files were renamed before their entries came here: whatever became of the
    // index, one flush of the directory puts them on the disk too.
    if (durable) qorva_base::sync_directory(m_directory, qorva_base::Reserve::Draw);
    return outcome;
}

namespace {

/// A session file's write that runs once, on the first thread to ask for it.
struct OnceWrite {
    std::atomic<bool> begun{false};
    std::function<SessionResult<void>()> body;
    std::promise<SessionResult<void>> outcome;

    void run() {
        if (begun.exchange(true)) return;
        try {
            outcome.set_value(body());
        } catch (...) {
            outcome.set_exception(std::current_exception());
        }
    }
};

} // namespace

SessionStore::SaveOutcome SessionStore::write_file_and_entry(const Session& session, bool pruning,
                                                             qorva_base::Flush flush) const {
    if (auto made = ensure_directory(); !made) return {made, made};
    // The session file's content goes to the disk on a thread of its own while this one writes
    // the index's, so that the two flushes overlap (they share the file system's journal
    // commit) instead of following each other. Its rename is made durable by the flush of the
    // directory after the index's.
    const auto file_flush = flush == qorva_base::Flush::Durable ? qorva_base::Flush::ContentOnly : flush;
    FileInFlight file{.written = {}, .path = session_path(session), .take_over = {}};
    // The thread that writes the file when there is no runtime, and where it leaves the outcome;
    // joined before the call returns, so that `session` and the promise outlive it.
    std::promise<SessionResult<void>> written_promise;
    std::thread writer;
    if (m_file_runtime != nullptr) {
        // The write goes to whichever comes first: an idle pool thread, or this thread once it
        // needs the outcome. Either way this call waits for it, so `session` outlives it.
        auto write = std::make_shared<OnceWrite>();
        write->body = [this, &session, file_flush] { return save_session(session, file_flush); };
        file.written = write->outcome.get_future().share();
        file.take_over = [write] { write->run(); };
        (void)m_file_runtime->spawn_blocking([write] { write->run(); });
    } else {
        file.written = written_promise.get_future().share();
        if (auto started = qorva_base::start_thread(
                [this, &session, file_flush, &written_promise] { written_promise.set_value(save_session(session, file_flush)); }))
            writer = std::move(*started);
        else // no thread to be had (the process is short of them): the file is written here
            written_promise.set_value(save_session(session, file_flush));
    }
    auto indexed = commit_entry(meta_of(session), pruning, flush, file);
    // Listed in the index, the id needs its claim no longer.
    if (indexed) release_claim(session.id);
    auto written = file.wait();
    if (writer.joinable()) writer.join();
    return {std::move(written), std::move(indexed)};
}

SessionStore::SaveOutcome SessionStore::save_with_entry(const Session& session, qorva_base::Flush flush) const {
    return write_file_and_entry(session, false, flush);
}

SessionResult<void> SessionStore::save(const Session& session) const {
    auto saved = write_file_and_entry(session, true, qorva_base::Flush::Durable);
    if (!saved.file) return saved.file;
    return saved.index;
}

void SessionStore::delete_pruned(const std::vector<SessionMeta>& dropped,
                                 const std::vector<SessionMeta>& kept) const {
    for (const auto& entry : dropped) {
        if (!validate_session_id(entry.id)) continue; // never build a path from a foreign id
        (void)::unlink((m_directory / dated_name(entry.created_at, entry.id, ".json")).c_str());
        (void)::unlink((m_directory / dated_name(entry.created_at, entry.id, ".wal")).c_str());
        delete_memory_database(entry.id);
    }
    delete_orphan_memory_databases(kept);
}

std::vector<SessionMeta> SessionStore::prune(std::vector<SessionMeta> entries,
                                             const std::unordered_set<std::string>& saved,
                                             std::vector<SessionMeta>& dropped) const {
    auto drop = [&](SessionMeta& entry) { dropped.push_back(std::move(entry)); };
    // Exempt from both passes below: the sessions being saved, whose turns have just been
    // written, and every session a live process holds open, whose engine may be let go while
    // it idles and built again from its file. Asked last, it reads a claim only for an entry
    // that would go.
    const auto exempt = [&](const SessionMeta& entry) { return saved.contains(entry.id) || held_open(entry.id); };

    const auto now = m_clock->now_system();
    std::vector<SessionMeta> kept;
    kept.reserve(entries.size());
    for (auto& entry : entries) {
        const auto age = now - entry.created_at; // a future created_at: negative, i.e. new
        if (entry.message_count != 0 || age < kEmptySessionMaxAge || exempt(entry)) {
            kept.push_back(std::move(entry));
        } else {
            drop(entry);
        }
    }

    if (kept.size() > m_max_sessions) {
        std::stable_sort(kept.begin(), kept.end(), [](const SessionMeta& a, const SessionMeta& b) {
            return a.created_at < b.created_at;
        });
        std::size_t excess = kept.size() - static_cast<std::size_t>(m_max_sessions);
        std::vector<SessionMeta> remaining;
        remaining.reserve(kept.size());
        for (auto& entry : kept) {
            if (excess > 0 && !exempt(entry)) {
                drop(entry);
                --excess;
            } else {
                remaining.push_back(std::move(entry));
            }
        }
        kept = std::move(remaining);
    }
    return kept;
}

// --- the write-ahead log -------------------------------------------------------------------------

SessionResult<void>
SessionStore::append_user_message(const Session& session, std::string_view text,
                                  std::span<const std::string> reminders) const {
    if (auto made = ensure_directory(); !made) return made;
    auto appended = append_log_line(wal_path(m_directory, session),
                                    wal_line(text, reminders, m_clock->now_system()),
                                    std::numeric_limits<std::uint64_t>::max());
    if (!appended) return std::unexpected(appended.error());
    return {};
}

void SessionStore::remove_wal(const Session& session) const {
    (void)::unlink(wal_path(m_directory, session).c_str());
}

SessionResult<void> SessionStore::replay_wal(Session& session) const {
    return replay_file(session, wal_path(m_directory, session), session.updated_at);
}

SessionResult<void> SessionStore::replay_file(Session& session, const fs::path& log,
                                              std::optional<qorva_base::SystemTime> baseline) const {
    struct stat st {};
    if (::stat(log.c_str(), &st) != 0) return {}; // no log: nothing to add
    auto read = read_if_exists(log, kMaxWalFileBytes);
    if (!read) return std::unexpected(read.error());
    if (!*read) return {};
    const std::string& bytes = **read;

    // Cut into lines; the last one may lack its line feed.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) {
            lines.emplace_back(bytes.data() + start, bytes.size() - start);
            break;
        }
        lines.emplace_back(bytes.data() + start, end - start);
        start = end + 1;
    }
    const bool last_terminated = !bytes.empty() && bytes.back() == '\n';

    // Lines that answer for messages already in the session are matched one to one against
    // the user messages of the file added after the last save (replays that were saved since).
    // Messages that round lines set answer for no user line: a user line before its round is
    // replaced by the round's own copy of the message. The session changes only once the whole
    // log was read.
    Session replayed = session;
    const std::size_t existing = replayed.messages.size();
    std::vector<bool> matched(existing, false);
    auto added_after_save = [&](const qorva_types::Message& m) {
        return m.timestamp && (!baseline || *m.timestamp > *baseline);
    };
    // Round lines follow a file: where there is none (a rebuild), they have nothing to follow.
    std::size_t from_file = existing;

    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool is_last = i + 1 == lines.size();
        std::string_view line = lines[i];
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A line torn by a failed write or a crash costs that line alone: the whole lines
        // around it are still the session's turns.
        auto skip = [&](std::string_view reason) {
            QLOG_WARN(kLogTarget,
                      is_last && !last_terminated ? "skipping the torn last line of a write-ahead log"
                                                  : "skipping an unusable line of a write-ahead log",
                      {{"path", log.string()}, {"line", static_cast<std::uint64_t>(i + 1)}, {"reason", reason}});
        };
        if (!qorva_base::is_valid_utf8(line)) {
            skip("not UTF-8");
            continue;
        }
        line = qorva_base::trim(line);
        if (line.empty()) continue;
        if (const auto stamps = round_line_stamps(line)) {
            if (!baseline || stamps->first != *baseline) continue; // follows another write
            auto round = qorva_json::read<RoundLine>(line);
            if (!round) {
                skip("not a JSON round line");
                continue;
            }
            if (!apply_round(replayed, std::move(*round))) {
                QLOG_WARN(kLogTarget, "skipping a round of a write-ahead log that its file does not lead to",
                          {{"path", log.string()}, {"line", static_cast<std::uint64_t>(i + 1)}});
                continue;
            }
            from_file = std::min(from_file, replayed.messages.size());
            continue;
        }
        auto value = qorva_json::parse(line);
        if (!value || !value->is_object()) {
            skip("not a JSON object");
            continue;
        }
        const auto content = value->find("content");
        if (content == value->end() || !content->is_string()) continue;
        const auto& text = content->get_ref<const std::string&>();

        std::optional<qorva_base::SystemTime> ts;
        if (auto t = value->find("ts"); t != value->end() && t->is_string()) {
            if (auto parsed = qorva_base::parse_rfc3339(t->get_ref<const std::string&>())) ts = *parsed;
        }
        const bool after_save = !baseline || (ts && *ts > *baseline);

        bool present = false;
        if (after_save) {
            for (std::size_t m = 0; m < std::min(from_file, replayed.messages.size()); ++m) {
                if (!matched[m] && added_after_save(replayed.messages[m]) &&
                    user_message_holds(replayed.messages[m], text)) {
                    matched[m] = true;
                    present = true;
                    break;
                }
            }
        } else {
            present = std::any_of(replayed.messages.begin(), replayed.messages.end(),
                                  [&](const qorva_types::Message& m) { return user_message_holds(m, text); });
        }
        if (present) continue;

        qorva_types::Message message = qorva_types::Message::text(qorva_types::Role::User, text);
        // The turn's reminders ride after the user's words, as the conversation held them.
        if (auto reminders = value->find("reminders");
            reminders != value->end() && reminders->is_array()) {
            for (const auto& reminder : *reminders)
                if (reminder.is_string())
                    message.content.emplace_back(
                        qorva_types::TextBlock{reminder.get<std::string>()});
        }
        message.timestamp = m_clock->now_system();
        replayed.messages.push_back(std::move(message));
    }
    session = std::move(replayed);
    return {};
}

std::optional<Session> SessionStore::read_with_log(const fs::path& path, std::string_view id) const {
    auto text = read_if_exists(path, kMaxSessionFileBytes);
    if (!text || !*text) return std::nullopt;
    auto session = Session::from_json(**text);
    if (!session || session->id != id) return std::nullopt;
    // A log that cannot be read leaves the file's own state: the load that meets it says why.
    (void)replay_wal(*session);
    return std::move(*session);
}

// --- saving by rounds ----------------------------------------------------------------------------

namespace {

/// Whether two messages are the same turn as far as a join can tell: the same role, time and
/// number of blocks. What a writer changes in place (a cleared tool result, the producer of a
/// thinking block) leaves them the same; a replaced history does not.
bool same_turn(const qorva_types::Message& a, const qorva_types::Message& b) {
    return a.role == b.role && a.timestamp == b.timestamp && a.content.size() == b.content.size();
}

/// Whether `messages` begin with the turns of `prefix`.
bool leads_with(const std::vector<qorva_types::Message>& messages, const std::vector<qorva_types::Message>& prefix,
                std::size_t count) {
    if (messages.size() < count || prefix.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (!same_turn(messages[i], prefix[i])) return false;
    return true;
}

/// A session id of 12 lower-case hexadecimal digits, as a new session gets.
std::string new_session_id() { return qorva_base::Uuid::new_v4().to_simple_string().substr(0, 12); }

} // namespace

std::optional<SessionStore::WrittenView> SessionStore::as_written(const Session& session, const SessionOnDisk& disk) {
    const bool moved = disk.moved_from && session.id == *disk.moved_from && disk.written;
    const std::string& id = moved ? disk.written->id : session.id;
    const bool joins = !disk.joined.empty() && disk.written && id == disk.written->id;
    if (!moved && !joins) return WrittenView(session);
    Session view = session;
    if (moved) {
        view.id = disk.written->id;
        view.created_at = disk.written->created_at;
    }
    if (!joins) return WrittenView(std::move(view));
    std::vector<qorva_types::Message> messages;
    messages.reserve(session.messages.size());
    std::size_t from = 0;
    for (const auto& join : disk.joined) {
        if (join.at > session.messages.size()) return std::nullopt;
        messages.insert(messages.end(), session.messages.begin() + static_cast<std::ptrdiff_t>(from),
                        session.messages.begin() + static_cast<std::ptrdiff_t>(join.at));
        messages.insert(messages.end(), join.turns.begin(), join.turns.end());
        from = join.at;
    }
    const std::size_t joined_end = messages.size();
    messages.insert(messages.end(), session.messages.begin() + static_cast<std::ptrdiff_t>(from),
                    session.messages.end());
    // The history before the last joined turns must be the one they were joined to.
    if (!leads_with(messages, disk.written->messages, joined_end)) return std::nullopt;
    view.messages = std::move(messages);
    return WrittenView(std::move(view));
}

SessionOnDisk::FileSeen SessionStore::file_seen(const Session& session) const {
    const fs::path path = session_path(session);
    SessionOnDisk::FileSeen seen;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return seen;
    seen.exists = true;
    seen.device = static_cast<std::uint64_t>(st.st_dev);
    seen.inode = static_cast<std::uint64_t>(st.st_ino);
    seen.bytes = static_cast<std::uint64_t>(st.st_size);
    seen.updated_at = updated_at_near_start(path);
    return seen;
}

bool SessionStore::changed_on_disk(const Session& view, const SessionOnDisk& disk) const {
    // Nothing seen yet (a new session's first write), or another session: nothing to check.
    if (!disk.seen || !disk.written || disk.written->id != view.id || disk.directory != m_directory) return false;
    const auto now = file_seen(view);
    // A file that went (pruned, set aside) is written again: nothing of another writer is lost.
    if (!now.exists) return false;
    return now != *disk.seen;
}

std::optional<Session> SessionStore::join_with_disk(const Session& view, SessionOnDisk& disk) const {
    // The file alone: the lines of the log are this writer's own (the user's words of the turn
    // being saved, its rounds), which `view` holds already.
    auto text = read_if_exists(session_path(view), kMaxSessionFileBytes);
    if (!text || !*text) return std::nullopt;
    auto current = Session::from_json(**text);
    if (!current || current->id != view.id) return std::nullopt;
    const auto& before = disk.written->messages;
    const std::size_t shared = before.size();
    // Both sides must have only added to what both last had.
    if (!leads_with(current->messages, before, shared) || !leads_with(view.messages, before, shared))
        return std::nullopt;
    Session joined = view;
    joined.messages = current->messages;
    const std::size_t theirs = current->messages.size() - shared;
    joined.messages.insert(joined.messages.end(), view.messages.begin() + static_cast<std::ptrdiff_t>(shared),
                           view.messages.end());
    if (theirs > 0) {
        // Where they stand in this writer's own session: past its messages of that moment.
        std::size_t joined_before = 0;
        for (const auto& join : disk.joined) joined_before += join.turns.size();
        disk.joined.push_back({shared - joined_before,
                               std::vector<qorva_types::Message>(current->messages.begin() + static_cast<std::ptrdiff_t>(shared),
                                                                 current->messages.end())});
        disk.notices.push_back(fmt::format(
            "session {} was saved by another run meanwhile: its {} new message{} are kept in the session, before "
            "this run's",
            view.id, theirs, theirs == 1 ? "" : "s"));
    }
    return joined;
}

SessionStore::SaveOutcome SessionStore::write_and_record(const Session& view, SessionOnDisk& disk,
                                                         qorva_base::Flush flush, Pruning pruning, Entry entry) const {
    SaveOutcome outcome;
    if (entry == Entry::Deferred) {
        outcome = {save_session(view, flush), SessionResult<void>()};
    } else {
        outcome = write_file_and_entry(view, prunes(pruning, disk), flush);
    }
    if (!outcome.file) return outcome; // the file on disk and its log are as they were
    if (entry == Entry::Deferred) {
        disk.prune_pending = disk.prune_pending || pruning == Pruning::Run;
        disk.entry_pending = true;
    } else if (outcome.index) {
        disk.entry_pending = false;
        disk.prune_pending = false;
    }
    disk.written = view;
    disk.directory = m_directory;
    disk.base = view.updated_at;
    disk.loaded = false;
    disk.seen = file_seen(view);
    disk.file_bytes = disk.seen->bytes;
    // The log goes only once the file that holds its lines is sure to be on the disk: a power
    // loss could otherwise keep the log's removal and undo the file's rename. A log left
    // behind is harmless: its rounds follow an older file, and loading adds only the user
    // lines the file lacks; the run's end writes the file again to take it away.
    const bool removable = flush == qorva_base::Flush::Durable && outcome.index;
    if (removable) remove_wal(view);
    disk.log_pending = !removable;
    return outcome;
}

SessionResult<void> SessionStore::save_first_file(const Session& session, SessionOnDisk& disk, Pruning pruning) const {
    auto found = as_written(session, disk);
    if (!found) return save_whole(session, disk, qorva_base::Flush::Durable, pruning).file;
    auto& view = *found;
    forget_other_session(disk, view->id);
    return write_whole(std::move(view).take(), disk, qorva_base::Flush::Durable, pruning, Entry::Deferred).file;
}

SessionStore::SaveOutcome SessionStore::write_whole(Session view, SessionOnDisk& disk, qorva_base::Flush flush,
                                                    Pruning pruning, Entry entry) const {
    if (!changed_on_disk(view, disk)) return write_and_record(view, disk, flush, pruning, entry);
    if (auto joined = join_with_disk(view, disk)) return write_and_record(*joined, disk, flush, pruning, entry);
    // The two cannot be joined: this writer's turns go to a new session, and the file stays
    // the other writer's.
    return write_as_new_session(std::move(view), disk, "was changed by another run meanwhile in a way this run's "
                                                       "turns cannot be joined with",
                                flush, pruning, entry);
}

SessionStore::SaveOutcome SessionStore::write_as_new_session(Session own, SessionOnDisk& disk, std::string_view why,
                                                             qorva_base::Flush flush, Pruning pruning,
                                                             Entry entry) const {
    const std::string from = disk.moved_from.value_or(own.id);
    const std::string left = disk.written ? disk.written->id : own.id;
    // The log of the session it leaves holds this writer's own lines (the words of the turn
    // being saved): they go with it into the new session's file.
    const fs::path left_log = wal_path(m_directory, own);
    own.id = new_session_id();
    own.created_at = m_clock->now_system();
    disk.seen.reset();
    disk.joined.clear();
    disk.moved_from = from;
    disk.notices.push_back(fmt::format("session {0} {2}: this run's conversation is saved as the new session {1} "
                                       "(--resume {1}), and {0} keeps what the other run saved",
                                       left, own.id, why));
    auto outcome = write_and_record(own, disk, flush, pruning, entry);
    if (outcome.file && outcome.index && flush == qorva_base::Flush::Durable) (void)::unlink(left_log.c_str());
    return outcome;
}

void SessionStore::forget_other_session(SessionOnDisk& disk, std::string_view id) {
    if (!disk.written || disk.written->id == id) return;
    disk.seen.reset();
    disk.joined.clear();
    disk.moved_from.reset();
}

SessionStore::SaveOutcome SessionStore::save_whole(const Session& session, SessionOnDisk& disk,
                                                   qorva_base::Flush flush, Pruning pruning) const {
    auto found = as_written(session, disk);
    // This writer replaced its history (a compaction) after turns of another were joined in:
    // written over them, the file would lose them, so its own goes to a new session.
    if (!found)
        return write_as_new_session(session, disk, "holds turns of another run that this run's conversation no longer "
                                                   "leads to",
                                    flush, pruning);
    forget_other_session(disk, (*found)->id);
    return write_whole(std::move(*found).take(), disk, flush, pruning);
}

SessionStore::SaveOutcome SessionStore::save_written(SessionOnDisk& disk) const {
    if (!disk.written) return {SessionResult<void>(), SessionResult<void>()};
    // A file written ahead of its entry gets the entry with this write.
    return write_whole(*disk.written, disk, qorva_base::Flush::Durable, Pruning::Skip);
}

SessionStore::SaveOutcome SessionStore::save_round(const Session& session, SessionOnDisk& disk,
                                                   qorva_base::Flush flush) const {
    auto found = as_written(session, disk);
    if (!found) return save_whole(session, disk);
    auto& view = *found;
    // Another session in the same records: the one before keeps its messages in its file.
    if (disk.written && disk.written->id != view->id && disk.log_pending && disk.directory == m_directory)
        (void)save_written(disk);
    forget_other_session(disk, view->id);
    if (!disk.written || disk.directory != m_directory || disk.loaded || disk.written->id != view->id)
        return write_whole(std::move(view).take(), disk, qorva_base::Flush::Durable, Pruning::Skip);
    // A round line follows the file it was made against: another one there is read first.
    if (changed_on_disk(*view, disk)) return write_whole(std::move(view).take(), disk, qorva_base::Flush::Durable, Pruning::Skip);
    auto change = round_change(*view, *disk.written, disk.base);
    if (!change) return write_whole(std::move(view).take(), disk, qorva_base::Flush::Durable, Pruning::Skip);
    std::string line = qorva_json::write(*change);
    line += '\n';
    // The log stays within the file's size (and its reader's cap): past that, the file is
    // written whole and the log goes, so a round costs about what it added.
    const std::uint64_t limit = std::min<std::uint64_t>(disk.file_bytes, kMaxWalFileBytes);
    if (auto made = ensure_directory(); !made) return {made, {}};
    auto appended = append_log_line(wal_path(m_directory, *view), line, limit);
    if (!appended) return {std::unexpected(appended.error().with_context("write-ahead log " +
                                                                         wal_path(m_directory, *view).string())),
                           {}};
    if (*appended == Appended::OverLimit) return write_whole(std::move(view).take(), disk, qorva_base::Flush::Durable, Pruning::Skip);
    (void)apply_round(*disk.written, std::move(*change));
    disk.log_pending = true;
    auto indexed = commit_entry(meta_of(*view), prunes(Pruning::Skip, disk), flush);
    if (indexed) {
        release_claim(view->id);
        disk.entry_pending = false;
        disk.prune_pending = false;
    }
    return {SessionResult<void>(), std::move(indexed)};
}

} // namespace qorva_agent::session
