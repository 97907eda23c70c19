#pragma once
// The session store: the conversations of one session directory, their index, and their
// write-ahead logs.
//
//     qorva_agent::session::SessionStore store(settings.session_directory, settings.max_sessions);
//     auto session = store.create_session("anthropic", "claude-x", cwd, std::nullopt);   // expected
//     SessionOnDisk disk;
//     store.save_whole(*session, disk);             // its first message
//     store.append_user_message(*session, text);   // at the start of a later turn
//     ... run a tool round, copy the conversation into `session`, set updated_at ...
//     store.save_round(*session, disk);             // appends what the round added to the log
//     store.save_whole(*disk.written, disk);        // at the run's end: the file holds it all
//     auto again = store.load_session("latest");
//
// Files, all directly in the directory (created 0700 with its missing parents):
//   index.json          {"sessions": [SessionMeta...]}, written only under the index lock
//   index.lock          exists while a writer holds the lock; holds its process id and "\n"
//   <date>_<id>.json    a session file; <date> is created_at in UTC as YYYY-MM-DD
//   <date>_<id>.wal     its write-ahead log: one {"content",["reminders",]"role","ts"} line per
//                       user message, and one {"base","updated_at","from",...} line per saved
//                       round (save_round)
//   <id>.json, <id>.wal the undated names of older stores; loads and rebuilds still find them
// Every file is written 0600 (they hold conversations), the JSON files through a temporary file
// and a rename. Every operation is synchronous; the store keeps no state beyond its directory,
// max_sessions and clock, and may be shared between threads.
//
// The index lock: index_lock.hpp; what the disk holds of a session a process writes:
// on_disk.hpp.

#include <qorva_agent/session/index_lock.hpp>
#include <qorva_agent/session/on_disk.hpp>
#include <qorva_agent/session/session.hpp>

#include <qorva_base/clock.hpp>
#include <qorva_base/fs.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qorva_runtime {
class Runtime;
}

namespace qorva_agent::session {

namespace detail {
struct IndexEntry;
}

/// Whether a whole write also prunes the index (see `SessionStore::save`).
enum class Pruning { Skip, Run };

/// An entry without messages is pruned once it is this old.
inline constexpr std::chrono::seconds kEmptySessionMaxAge{300};

/// Where each id stands in `entries` (its first entry when it has more than one): the join of
/// the index with the session files, one look per session.
[[nodiscard]] std::unordered_map<std::string, std::size_t>
positions_by_id(const std::vector<SessionMeta>& entries);

class SessionStore {
public:
    /// `clock` stamps sessions and log lines and times the lock; it must outlive the store.
    SessionStore(std::filesystem::path directory, std::uint64_t max_sessions,
                 const qorva_base::Clock& clock = qorva_base::system_clock());

    [[nodiscard]] const std::filesystem::path& directory() const { return m_directory; }
    [[nodiscard]] std::uint64_t max_sessions() const { return m_max_sessions; }

    /// A new session (version 1, created_at and updated_at now, no messages), not yet written.
    /// A requested identifier is validated, claimed for this process (`<dir>/<id>.claim`, which
    /// holds its process id, made at once) and refused with DuplicateId when another live
    /// process holds the claim or the index lists it; the first successful save lets the claim
    /// go, and a claim whose process is gone is taken over. Otherwise a random one of 12
    /// lower-case hexadecimal digits is made.
    [[nodiscard]] SessionResult<Session> create_session(std::string provider, std::string model,
                                                        std::string cwd,
                                                        std::optional<std::string> requested_id) const;

    /// The session that `reference` names: "latest" (the index's last entry) or an identifier.
    /// Reads its file (first `*_<id>.json` in name order, else `<id>.json`), raises a version-0
    /// session to 1 (empty provider and model become "unknown") and writes it back, and adds
    /// the user messages of its write-ahead log. A session whose file is gone is rebuilt from its
    /// log (recover_from_wal). Takes no lock.
    [[nodiscard]] SessionResult<Session> load_session(std::string_view reference) const;
    /// The same, recording in `read` what the disk held (see SessionOnDisk), for the writer
    /// that goes on with the session: its saves then check that the file is still that one.
    [[nodiscard]] SessionResult<Session> load_session(std::string_view reference, SessionOnDisk& read) const;

    /// Deletes the temporary files that writers of this directory killed mid-write left
    /// behind (qorva_base::remove_abandoned_temp_files).
    void remove_abandoned_temp_files() const;

    /// Makes pruning take each session's memory database along: `<dir>/<slug of id>.db` with its
    /// `-wal` and `-shm` go with the session's files, and the first pruning in `dir` of this
    /// process also removes the databases in `dir` named like a session id that no index entry
    /// names and that nothing wrote to for 300 s (left by sessions pruned before). Without this
    /// call pruning touches the session directory only.
    void prune_memory_databases_in(std::filesystem::path dir);

    /// Makes `save` and `save_with_entry` write the session file on `runtime`'s blocking pool,
    /// whose idle threads take it, rather than on a thread started for it; `runtime` must
    /// outlive the saves. A save whose file no pool thread has begun by the time it needs it
    /// writes the file itself, so a busy or stopping pool only costs the overlap. Null: a
    /// thread of its own again.
    void write_files_on(qorva_runtime::Runtime* runtime) { m_file_runtime = runtime; }

    /// Writes the session file and, in one hold of the index lock, its index entry and the
    /// pruning: entries without messages created 300 s or more ago, then the oldest created
    /// beyond max_sessions, each with both dated files, which are deleted once the index
    /// without them has replaced the old one. The session being saved is never
    /// pruned. The session file is written and flushed before the lock is taken, as
    /// save_with_entry does; a failure of the session file is the error returned, a failure of
    /// the index leaves the session file in place. The saves of one directory in this process
    /// that wait for the lock at the same time share one hold and one write of the index (as do
    /// `update_index` calls); each returns once its entry is on the disk. An index that the
    /// entries would leave byte for byte as it is is not written again.
    [[nodiscard]] SessionResult<void> save(const Session& session) const;

    /// What `save_with_entry` met: the session file's outcome and its index entry's.
    struct SaveOutcome {
        SessionResult<void> file;
        SessionResult<void> index;
    };

    /// `save_session`, then `update_index`, with `flush` as each gives it, except that the
    /// session file is written on another thread while this one waits its turn at the index
    /// (with `flush` Durable, the session file's rename is made durable by the flush of the
    /// directory after the index's). The index lock is taken only once that file is written. The index that holds the new entry replaces the old one
    /// only once the session file has replaced its own, so that after a crash at any point the
    /// index never names a file that is not there: an entry whose file could not be written is
    /// left out (an error of the index) unless an older file of the session is there.
    [[nodiscard]] SaveOutcome save_with_entry(const Session& session,
                                              qorva_base::Flush flush = qorva_base::Flush::Durable) const;

    /// `save_with_entry` (with pruning when `pruning` says so) that records in `disk` what it
    /// wrote; once both are written and `flush` is Durable, the log goes, its lines being in the
    /// file. Before it replaces the file it checks that the file is the one `disk` saw: one that
    /// another program wrote meanwhile is read again and joined (its turns as saved, then this
    /// session's own), or, when the two cannot be joined (either history was replaced, or the
    /// file does not read), this session is written as a new one; nothing of either is dropped,
    /// and `disk.notices` says what was done.
    [[nodiscard]] SaveOutcome save_whole(const Session& session, SessionOnDisk& disk,
                                         qorva_base::Flush flush = qorva_base::Flush::Durable,
                                         Pruning pruning = Pruning::Skip) const;
    /// The first write of a session's first turn: its file whole (durable, with the check of
    /// save_whole), its index entry and the pruning (when `pruning` says so) left to the save
    /// at the turn's end, so that the turn makes one pass over the index. A run killed in
    /// between leaves a file that no entry lists yet, which listings and `--continue` enter
    /// first (`reenter_sessions`).
    [[nodiscard]] SessionResult<void> save_first_file(const Session& session, SessionOnDisk& disk,
                                                      Pruning pruning = Pruning::Run) const;
    /// Writes what `disk` holds whole (`written`, with the check of save_whole): the file then
    /// holds the lines of its log. Nothing when it holds nothing.
    [[nodiscard]] SaveOutcome save_written(SessionOnDisk& disk) const;

    /// Saves what `session` changed since `disk` by one line appended to its log (flushed to
    /// the disk), then its index entry with `flush`: the messages past those on disk, the new
    /// text of earlier tool results (what micro-compaction clears), and the header. The line has
    /// no "content" member, so a reader that knows only user-message lines passes it over. The
    /// session is written whole instead (`save_whole`, durable) when `disk` holds nothing of it
    /// in this store's directory,
    /// when the log would outgrow the file, or when the history was replaced (fewer messages,
    /// or an earlier message changed otherwise); and, with the check of save_whole, when the
    /// file is no longer the one `disk` saw (a round line would follow a file that is gone).
    /// With `copy`, `session` is that revision of a save copy: when the disk took the revision
    /// before from it, only the messages it replaced are compared with the disk's.
    [[nodiscard]] SaveOutcome save_round(const Session& session, SessionOnDisk& disk,
                                         qorva_base::Flush flush = qorva_base::Flush::Durable,
                                         const CopyRevision* copy = nullptr) const;

    /// Writes the session file `<date>_<id>.json` alone. Leaves updated_at, the index and the
    /// log alone. `flush` says whether the new file's rename is waited for too (see
    /// qorva_base::Flush): a save between two durable ones need not be.
    [[nodiscard]] SessionResult<void> save_session(const Session& session,
                                                   qorva_base::Flush flush = qorva_base::Flush::Durable) const;

    /// Rebuilds a session from its log `*_<id>.wal` (first in name order) or `<id>.wal`, reading
    /// the file found; created_at from a date before the name's first "_", else from `entry`,
    /// else now. Marks it "recovered_from_wal", writes its file and index entry (failures
    /// ignored). Nothing when no log exists.
    [[nodiscard]] SessionResult<std::optional<Session>>
    recover_from_wal(std::string_view id, const std::optional<SessionMeta>& entry) const;

    /// The entries of `index.json` in file order; empty when the file does not exist. A file that
    /// cannot be read or decoded is an error, never an empty index.
    [[nodiscard]] SessionResult<std::vector<SessionMeta>> load_index() const;

    /// Makes a broken index usable again without losing a session: when `index.json` exists but
    /// cannot be read or decoded, it is renamed beside itself ("index.json.broken-<UTC time>",
    /// never over another file) and a new index is written from the session files of the
    /// directory, oldest created first; all under the index lock, after reading the index again
    /// (another run may have mended it meanwhile). Nothing when the index reads, is missing, or
    /// failed for a passing reason (no descriptor or memory left). Errors: the lock's, the
    /// rename's or the new index's write; the broken file then stays where it was.
    [[nodiscard]] SessionResult<std::optional<IndexMend>> mend_index() const;

    /// Enters into the index, under its lock, every session file of the directory that no entry
    /// lists or whose entry is stale (another update time, message count, model or summary
    /// than the file's): what a run left that was killed, or could not take the lock, between
    /// its session file and its entry. New entries go at the end, oldest created first; stale
    /// ones are replaced in place. Files that cannot be read are left where they are. Cheap when
    /// nothing is amiss: an entry whose file gives the same update time near its start is taken
    /// as current, and no lock is taken. Returns how many entries it wrote. Errors: the index's
    /// read, the lock's, the write's.
    [[nodiscard]] SessionResult<std::size_t> reenter_sessions() const;

    /// Every session file of the directory by id (named "<date>_<id>.json" or "<id>.json"):
    /// the file a load reads for it, listed in the index or not.
    [[nodiscard]] std::map<std::string, std::filesystem::path> session_files() const;

    /// Why the session file at `path` cannot be read as a session ("session file <path>: …"),
    /// or nothing when it reads.
    [[nodiscard]] static std::optional<SessionError> unreadable_file(const std::filesystem::path& path);

    /// Sets aside a session whose file cannot be read, so that it stands in no one's way and
    /// nothing of it is lost: under the index lock, its index entry goes, then its write-ahead
    /// log is renamed to "<name>.broken-<UTC time>" (then "-2", "-3", …: never over another
    /// file), then its file (the one a load reads) likewise with the same time. A kill at any
    /// step leaves no entry without its file and no log without its file. NotFound when it has
    /// no file; errors of the lock, the index's write and the file's rename.
    [[nodiscard]] SessionResult<SetAside> set_aside_session(std::string_view id) const;

    /// Drops, under the index lock, every index entry whose session has neither a file nor a
    /// log in the directory (what an older run killed while setting a session aside left), and
    /// returns their ids in index order; nothing is locked or written when there are none.
    /// Errors: the index's read, the lock's, the write's.
    [[nodiscard]] SessionResult<std::vector<std::string>> drop_entries_without_files() const;

    /// The files that set_aside_session made of the session `id`'s file
    /// ("<name>.json.broken-…"), in name order.
    [[nodiscard]] std::vector<std::filesystem::path> set_aside_files(std::string_view id) const;

    /// Writes the session's entry under the index lock: replaces the entry with its id in place,
    /// or appends it.
    [[nodiscard]] SessionResult<void> update_index(const Session& session,
                                                   qorva_base::Flush flush = qorva_base::Flush::Durable) const;

    /// Appends one line {"content": text, "reminders": [...], "role": "user", "ts": now
    /// ("+00:00")} to the session's log ("reminders" only when there are any: the system
    /// reminders the message holds after the user's text), creating the directory and the log
    /// when missing, and flushes it to the disk. A log whose last line was torn (no line feed)
    /// gets its line feed first, so the new line stays whole.
    [[nodiscard]] SessionResult<void>
    append_user_message(const Session& session, std::string_view text,
                        std::span<const std::string> reminders = {}) const;

    /// Replays the session's log (wal_path) over `session` in line order. A round line
    /// (save_round) whose base is the file's updated_at sets the messages from its index on,
    /// the tool results it names, the header and updated_at; others are passed over (a log
    /// that a later whole write made redundant). A user-message line adds the user message the
    /// session does not hold yet, one text block stamped with the time of the call. A line written after
    /// the session's last save (its "ts" later than updated_at) stands for a new message unless
    /// a message added after that save already answers for it; an older line adds nothing when
    /// a user message already holds its text. A line that is not valid UTF-8 or not valid JSON,
    /// anywhere in the log, is passed over with a warning that names the file and the line, and
    /// the whole lines around it are replayed; other unusable lines are passed over quietly. The
    /// log stays in place: the next successful save makes it redundant.
    [[nodiscard]] SessionResult<void> replay_wal(Session& session) const;

    /// Deletes the session's log; a failure (a missing file too) is ignored.
    void remove_wal(const Session& session) const;

    /// `<dir>/<date>_<id>.wal`.
    [[nodiscard]] static std::filesystem::path wal_path(const std::filesystem::path& directory,
                                                        const Session& session);
    /// `<dir>/<date>_<id>.json` of this store.
    [[nodiscard]] std::filesystem::path session_path(const Session& session) const;
    [[nodiscard]] std::filesystem::path index_path() const { return m_directory / "index.json"; }
    [[nodiscard]] std::filesystem::path lock_path() const { return m_directory / "index.lock"; }
    /// One writer per session: takes the session `id`'s claim (`<dir>/<id>.claim`: this
    /// process's id and start time, and `holds`, what holds it, such as "acp serve session
    /// <id>") for as long as this process has it open; the saves leave it in place and
    /// `let_go_of_session` removes it. A claim of this process (the id it asked for, an earlier
    /// hold) becomes this hold. Held, naming the holder and its process, while another live
    /// process holds it; a claim whose process is gone (or whose id is another process's now)
    /// is taken over, however old or new it is: a terminal UI holds a session for hours. The
    /// claim is a small file, no descriptor stays open: a server holds thousands of sessions.
    [[nodiscard]] SessionResult<void> hold_session(std::string_view id, std::string_view holds) const;
    /// Removes the session `id`'s claim when this process holds it.
    void let_go_of_session(std::string_view id) const;
    /// Whether a live process (this one or another) holds the session `id` by its claim: a
    /// session held open, or a requested id before its first save. Pruning passes over it.
    [[nodiscard]] bool held_open(std::string_view id) const;

    /// `<dir>/<id>.claim`: the requested id's claim until the session's first save, or the
    /// claim of a session held open (`hold_session`) until it is let go.
    [[nodiscard]] std::filesystem::path claim_path(std::string_view id) const {
        return m_directory / (std::string(id) + ".claim");
    }

private:
    [[nodiscard]] SessionResult<void> ensure_directory() const;

    /// The index lock of this directory; an I/O failure names the lock file.
    [[nodiscard]] SessionResult<IndexLock> locked_index() const;
    /// Takes the claim of `id` (see create_session); DuplicateId when a live process holds it.
    [[nodiscard]] SessionResult<void> claim_id(std::string_view id) const;
    /// Removes the claim of `id` when this process holds it.
    void release_claim(std::string_view id) const;
    struct PendingEntry;
    struct IndexCommits;
    /// A session file being written beside its entry's way into the index: the outcome of its
    /// write, and where it goes.
    struct FileInFlight {
        std::shared_future<SessionResult<void>> written;
        std::filesystem::path path;
        /// Runs the write on the calling thread when nobody has begun it; nothing otherwise.
        /// Called before waiting for `written`.
        std::function<void()> take_over;
        /// The outcome, once the write is over (taken over first when nobody began it).
        [[nodiscard]] const SessionResult<void>& wait() const {
            if (take_over) take_over();
            return written.get();
        }
    };
    /// The session file on a thread of its own, then its entry (pruning when `pruning`) in this
    /// thread; see save_with_entry.
    [[nodiscard]] SaveOutcome write_file_and_entry(const Session& session, bool pruning,
                                                   qorva_base::Flush flush) const;
    /// Puts `meta` in the index (pruning it when `pruning`) together with the entries other
    /// writers of this directory in this process are waiting to write, and returns once the
    /// index that holds it has replaced the old one (with `flush` Durable, once its directory
    /// was flushed too). With `file`, the new index is renamed only once that file's write is
    /// over, and the entry is left out when it failed and no older file is there.
    [[nodiscard]] SessionResult<void> commit_entry(SessionMeta meta, bool pruning, qorva_base::Flush flush,
                                                   std::optional<FileInFlight> file = std::nullopt) const;
    /// One hold of the lock and one write of the index for every entry of `batch`; the
    /// directory is flushed afterwards when any of them asked for it.
    [[nodiscard]] SessionResult<void>
    write_entries(const std::vector<std::shared_ptr<PendingEntry>>& batch) const;
    /// The entries pruning keeps (those named in `saved` always); the others go to `dropped`.
    /// Deletes nothing: the files of the dropped go only once an index without them is in
    /// place (delete_pruned). Called with the lock held.
    [[nodiscard]] std::vector<std::shared_ptr<const detail::IndexEntry>>
    prune(std::vector<std::shared_ptr<const detail::IndexEntry>> entries,
          const std::unordered_set<std::string>& saved, std::vector<SessionMeta>& dropped) const;
    /// Deletes the files of the `dropped` entries (both dated files, the memory database), then
    /// the orphan memory databases that no entry of `kept` names (prune_memory_databases_in).
    void delete_pruned(const std::vector<SessionMeta>& dropped,
                       const std::vector<std::shared_ptr<const detail::IndexEntry>>& kept) const;
    [[nodiscard]] SessionResult<void> write_index(std::vector<SessionMeta> entries,
                                                  qorva_base::Flush flush = qorva_base::Flush::Durable) const;
    /// The session of the file at `path` with its log replayed; nothing when it cannot be
    /// read or is not the session `id`.
    [[nodiscard]] std::optional<Session> read_with_log(const std::filesystem::path& path,
                                                       std::string_view id) const;
    /// Whether a whole write writes the index entry with the file or leaves it to the next save.
    enum class Entry { Now, Deferred };
    /// load_session, recording in `read` when it is given.
    [[nodiscard]] SessionResult<Session> load(std::string_view reference, SessionOnDisk* read) const;
    /// Forgets what `disk` knew of another session than `id`: the checks and joins are of one.
    static void forget_other_session(SessionOnDisk& disk, std::string_view id);
    /// A session as its file holds it: the caller's own, or a copy made where it differs.
    class WrittenView {
    public:
        explicit WrittenView(const Session& same) : m_same(&same) {}
        explicit WrittenView(Session&& changed) : m_changed(std::move(changed)) {}
        [[nodiscard]] const Session& operator*() const { return m_changed ? *m_changed : *m_same; }
        [[nodiscard]] const Session* operator->() const { return &**this; }
        /// The session to keep: the copy, or a copy of the caller's own.
        [[nodiscard]] Session take() && { return m_changed ? std::move(*m_changed) : *m_same; }

    private:
        const Session* m_same = nullptr;
        std::optional<Session> m_changed;
    };
    /// `session` as its file holds it: the turns `disk` joined in put back in their places,
    /// and the id of the session it moved to; nothing when its history no longer leads to the
    /// joined turns (it was replaced). A session with neither is not copied: a round's save
    /// costs what the round added, not the session's length.
    [[nodiscard]] static std::optional<WrittenView> as_written(const Session& session, const SessionOnDisk& disk);
    /// What the file of `session` is now (SessionOnDisk::FileSeen).
    [[nodiscard]] SessionOnDisk::FileSeen file_seen(const Session& session) const;
    /// Whether the file of `view` is another than `disk` saw: it must be read again first.
    [[nodiscard]] bool changed_on_disk(const Session& view, const SessionOnDisk& disk) const;
    /// `view` joined with the file another writer left (its turns as saved, then those `view`
    /// added since `disk.written`), recording the join in `disk`; nothing when they cannot be
    /// joined.
    [[nodiscard]] std::optional<Session> join_with_disk(const Session& view, SessionOnDisk& disk) const;
    /// The whole write of `view` (the session as its file is to hold it) with the check.
    [[nodiscard]] SaveOutcome write_whole(Session view, SessionOnDisk& disk, qorva_base::Flush flush,
                                          Pruning pruning, Entry entry = Entry::Now) const;
    /// Writes `own` as a new session (a new id, created now), the session it began as left to
    /// the other writer, and tells why in `disk.notices`.
    [[nodiscard]] SaveOutcome write_as_new_session(Session own, SessionOnDisk& disk, std::string_view why,
                                                   qorva_base::Flush flush, Pruning pruning,
                                                   Entry entry = Entry::Now) const;
    /// The write itself, recording it in `disk`; with `entry` Deferred, the file alone.
    [[nodiscard]] SaveOutcome write_and_record(const Session& view, SessionOnDisk& disk, qorva_base::Flush flush,
                                               Pruning pruning, Entry entry = Entry::Now) const;
    /// `pruning`, or the pruning a deferred entry still owes.
    [[nodiscard]] static bool prunes(Pruning pruning, const SessionOnDisk& disk) {
        return pruning == Pruning::Run || (disk.entry_pending && disk.prune_pending);
    }
    [[nodiscard]] SessionResult<void> replay_file(Session& session,
                                                  const std::filesystem::path& log,
                                                  std::optional<qorva_base::SystemTime> baseline) const;
    [[nodiscard]] std::optional<std::filesystem::path>
    find_by_suffix(std::string_view id, std::string_view extension) const;

    /// Deletes the memory database of the session `id` (prune_memory_databases_in).
    void delete_memory_database(std::string_view id) const;
    /// Deletes the memory databases no entry of `kept` names (prune_memory_databases_in).
    void delete_orphan_memory_databases(
        const std::vector<std::shared_ptr<const detail::IndexEntry>>& kept) const;

    std::filesystem::path m_directory;
    std::uint64_t m_max_sessions;
    const qorva_base::Clock* m_clock;
    std::optional<std::filesystem::path> m_memory_dir;
    /// Set once the orphans of m_memory_dir were looked for; shared by every store of this
    /// process that prunes in that directory.
    std::shared_ptr<std::atomic<bool>> m_orphans_swept;
    /// Where the session file is written beside the index (write_files_on); null: a thread of
    /// its own.
    qorva_runtime::Runtime* m_file_runtime = nullptr;
};

/// A session this process holds open for writing (`SessionStore::hold_session`) for as long as
/// the object lives; moving it hands the hold on. The claim is a small file beside the session,
/// no descriptor stays open.
class SessionClaim {
public:
    /// Holds the session `id` of `store` as `holds`; Held while another live process has it.
    [[nodiscard]] static SessionResult<SessionClaim> take(const SessionStore& store, std::string id,
                                                          std::string_view holds);
    SessionClaim(SessionClaim&& other) noexcept;
    SessionClaim& operator=(SessionClaim&& other) noexcept;
    SessionClaim(const SessionClaim&) = delete;
    SessionClaim& operator=(const SessionClaim&) = delete;
    /// Lets the session go (`SessionStore::let_go_of_session`).
    ~SessionClaim();

    [[nodiscard]] const std::string& id() const { return m_id; }

private:
    SessionClaim(const SessionStore& store, std::string id) : m_store(store), m_id(std::move(id)) {}
    std::optional<SessionStore> m_store; ///< empty once moved from
    std::string m_id;
};

} // namespace qorva_agent::session
