#pragma once
// The tier databases: one SQLite connection per tier, each behind its own mutex, held together
// as a `TierDbSet` whose session slot can be rebound while the program runs.
//
//     auto set = qorva_memory::db::open_tier_dbs(session_path, project_path, global_path);
//     auto db = qorva_memory::db::conn_for_tier(**set, MemoryTier::Project);
//     if (!db) return std::unexpected(db.error());        // the tier is off this run
//     { auto lock = (*db)->lock(); /* statements on lock.get() */ }
//
// Every statement on a database runs while its lock is held; the lock is never held across a
// wait. The session slot's lock is only held to copy or swap the handle, never together with a
// connection lock. A caller that took a database keeps it alive across a rebind; the replaced
// session database closes when its last holder lets go.
//
// Connections are opened read-write, created when missing, with URI names and no SQLite-level
// mutex; each gets a 5 s busy timeout (another program on the same project may hold the write
// lock for a moment), WAL with synchronous NORMAL, and the migrations (a new file is created
// and migrated without waiting for the disk, or copied whole from a kept image, which waits
// for it once); closing leaves the WAL for the next opener instead
// of folding it in, unless it has grown past a megabyte. Directories that opening creates are
// 0700, database files 0600 (their WAL and shared-memory files take that mode).
//
// A tier whose database the set was opened with but could not open (or whose folder cannot be
// used) is off for the run, alone: `conn_for_tier` refuses it with an error naming the tier and
// the file, readers find nothing in it, and the other tiers work. A database file SQLite finds
// damaged is set aside beside itself and a new one made in its place (`open_or_set_aside`); one
// that holds another program's database is never written to.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <qorva_base/env.hpp>
#include <qorva_memory/memory.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>

struct sqlite3;

namespace qorva_memory::db {

/// How long a statement waits for another connection's lock before it fails with "database is
/// locked".
inline constexpr int busy_timeout_ms = 5000;

/// The size past which closing a tier database folds its write-ahead log into it.
inline constexpr std::uintmax_t fold_log_above_bytes = 1u << 20;

class TierDb {
public:
    /// Takes ownership of `conn`. With `fold_log_on_close` (a session's database, closed when
    /// its session ends), closing folds the write-ahead log into the database and removes it;
    /// without, only a log grown past `fold_log_above_bytes` is folded in (and emptied).
    TierDb(std::filesystem::path path, sqlite3* conn, bool fold_log_on_close = false);
    ~TierDb();
    TierDb(const TierDb&) = delete;
    TierDb& operator=(const TierDb&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

    /// The connection while the lock lives.
    class Lock {
    public:
        [[nodiscard]] sqlite3* get() const { return m_conn; }

    private:
        friend class TierDb;
        Lock(std::mutex& mutex, sqlite3* conn) : m_lock(mutex), m_conn(conn) {}
        std::unique_lock<std::mutex> m_lock;
        sqlite3* m_conn;
    };
    [[nodiscard]] Lock lock() const { return Lock(m_mutex, m_conn); }

private:
    /// Folds the write-ahead log into the database when it has grown past `fold_log_above_bytes`.
    void fold_grown_log() const;

    std::filesystem::path m_path;
    sqlite3* m_conn;
    bool m_fold_log_on_close;
    mutable std::mutex m_mutex;
};

using SharedTierDb = std::shared_ptr<const TierDb>;

/// Opens (creating directories and the file) and migrates one database. Errors, each naming the
/// file: `Io` for the directory, `Db` for the path or the open, the migration's own errors.
/// With `image_file`, a database that does not exist yet is made from the tier image kept there
/// (`tier_image_file_name`; made and kept when missing, torn or made by another build): whole,
/// flushed to the disk under a temporary name and linked into place only when no other opener
/// has made the file meanwhile, its registry row stamped with its own making. The result is what
/// the migration would have written.
[[nodiscard]] MemoryResult<SharedTierDb> open_tier_db(const std::filesystem::path& path,
                                                      const std::filesystem::path& image_file = {});

/// `open_tier_db`, and when SQLite finds the regular file `path` damaged (malformed, or not a
/// database; never on a lock, permission or I/O error), the file is renamed beside itself
/// ("<name>.broken-<stamp>", its -wal and -shm files with it) and a new database opened in its
/// place; the user is told once, naming both paths. The rename happens under a lock on the
/// folder and only while `path` still names the file that failed: of several runs meeting the
/// same damage one sets it aside, the others open the new file. A rename that fails is told
/// and the error is the open's. `tier` names the database in the line.
[[nodiscard]] MemoryResult<SharedTierDb> open_or_set_aside(const std::filesystem::path& path,
                                                           std::string_view tier,
                                                           const std::filesystem::path& image_file = {});

/// A snapshot of the database at `path` for reading alone: the file and its write-ahead log are
/// copied to a private temporary folder and their records taken into a database in memory, so
/// that nothing beside the file is made or changed (SQLite's own read-only opening makes or
/// writes the -shm file) and the latest records are there. Statements that would write fail.
/// Errors name the file: one that cannot be copied or read, or that is another program's.
[[nodiscard]] MemoryResult<SharedTierDb> open_tier_db_snapshot(const std::filesystem::path& path);

/// Whether the project tier may be written this run. ReadOnly (a read-only session): its
/// database is read from a snapshot when it holds one, never made when it does not, and every
/// write to the tier is refused with `project_read_only_error`.
enum class ProjectAccess { ReadWrite, ReadOnly };

/// What a write to the project tier answers in a read-only session: "memory DB: the project
/// memory is read-only in this session ([default] read_only = true)".
[[nodiscard]] MemoryError project_read_only_error();

/// Whether `error` is that refusal: the program's own writes (session-end records, skill use)
/// skip the tier quietly on it, where a memory tool tells the model.
[[nodiscard]] bool is_project_read_only(const MemoryError& error);

/// What a write to a tier that is off this run answers, e.g. "memory DB: the project memory is
/// off for this run (/p/.quorvel-core/memory/memory.db: file is not a database)"; `cause` is why
/// its database could not be opened, naming the file or folder.
[[nodiscard]] MemoryError tier_off_error(std::string_view tier, const MemoryError& cause);

/// Whether `path` is missing or empty (a database that opening it creates); false for URIs.
[[nodiscard]] bool holds_no_database(const std::filesystem::path& path);

/// How a store opening `path` beside other files runs it: on a thread of its own
/// (`std::launch::async`) when opening creates the database, at the result's first use on the
/// thread that asks for it (`std::launch::deferred`) when the file holds one already.
[[nodiscard]] std::launch opening_policy(const std::filesystem::path& path);

/// The name of the file, in the folder above the sessions' databases, that keeps the image a
/// new session's database is copied from, and the most it may hold.
inline constexpr std::string_view session_image_file_name = "new-session.image";
/// The same for a new global or project database (the migration's schema alone), kept in the
/// same folder.
inline constexpr std::string_view tier_image_file_name = "new-tier.image";
inline constexpr std::size_t max_image_bytes = 16u << 20;

/// What the file of `remembered_image` holds for `image` made as `key` says: a first
/// line with the key and the bytes' sum, then the bytes.
[[nodiscard]] std::string image_record(std::string_view key, std::string_view image);

/// The image a new database (a session's, or a tier's) is copied from: the one `file` keeps when
/// it was made as `key` says (the program, the vector extension, the graph switch) and its bytes
/// still match
/// their sum; otherwise `make()`'s, then kept in `file` (`image_record`, written through
/// a temporary file and a rename, without waiting for the disk) for the next run. Nothing when `make` makes nothing.
[[nodiscard]] std::optional<std::string>
remembered_image(const std::filesystem::path& file, std::string_view key,
                         const std::function<std::optional<std::string>()>& make);

/// Prepares the knowledge-graph tables in a session database; failures are warnings only.
void prepare_graph_tables(const TierDb& db);

/// Opens `path` like a tier database (directories 0700, file 0600, busy timeout) without
/// migrating it. For the audit database.
[[nodiscard]] MemoryResult<sqlite3*> open_private_db(const std::filesystem::path& path);

/// The session database a set opens at the first use of its slot when nothing was bound there
/// before (a run that binds its own session first never opens or creates it).
struct DefaultSession {
    std::filesystem::path path;
    /// Whether opening it also prepares the knowledge-graph tables (failures there are warnings).
    bool graph = false;
};

class TierDbSet {
public:
    /// `project_off`: why the project tier has no database although the set was opened for a
    /// project (`tier_off_error`); without it a missing project database means no project.
    /// `project_writes_refused`: what every project-tier write answers although the tier may be
    /// read (a read-only session).
    TierDbSet(SharedTierDb global, SharedTierDb project, SharedTierDb session,
              std::optional<DefaultSession> default_session = std::nullopt,
              std::optional<MemoryError> project_off = std::nullopt,
              std::optional<MemoryError> project_writes_refused = std::nullopt);

    TierDbSet(const TierDbSet&) = delete;
    TierDbSet& operator=(const TierDbSet&) = delete;
    /// Waits for a session database still being opened.
    ~TierDbSet();

    [[nodiscard]] const SharedTierDb& global() const { return m_global; }
    /// Null when the set was opened without a project, or its database is off (`project_off`).
    [[nodiscard]] const SharedTierDb& project() const { return m_project; }
    /// What a project-tier write answers while the project's database is off this run.
    [[nodiscard]] const std::optional<MemoryError>& project_off() const { return m_project_off; }
    /// What a project-tier write answers in a read-only session, whose project database (if any)
    /// is for reading only.
    [[nodiscard]] const std::optional<MemoryError>& project_writes_refused() const { return m_project_writes_refused; }
    /// What a session-tier write answers while the slot is empty because the default session
    /// database could not be opened; nothing once a session is bound, or when none failed.
    [[nodiscard]] std::optional<MemoryError> session_off() const;
    /// The bound session database, or null. While a database bound with `bind_session_later`
    /// is still opening, waits for it. With nothing bound, the default session database (if
    /// any) is opened, created when missing, and bound here, once: one that cannot be opened is
    /// told to the user once, naming the file, and the slot stays empty.
    [[nodiscard]] SharedTierDb session() const;
    /// `session()` for a reader that only looks: a default session database whose file holds no
    /// database yet (nothing to read) is neither created nor opened, and null is returned.
    [[nodiscard]] SharedTierDb session_to_read() const;
    /// Puts `db` in the session slot; the old one closes when its last holder lets go.
    void bind_session(SharedTierDb db) const;
    /// Binds the database `opening` yields once it is ready: the first use of the slot waits
    /// for it. When the opening fails, the database bound before stays and the failure is
    /// logged as a warning.
    void bind_session_later(std::future<MemoryResult<SharedTierDb>> opening) const;

private:
    /// Binds a pending opening's database, if there is one, waiting for it.
    void settle_pending_session() const;
    /// Opens and binds the default session database when the slot is still empty.
    void open_default_session() const;
    /// Forgets the default session database: a session of the run's own is bound.
    void drop_default_session() const;

    SharedTierDb m_global;
    SharedTierDb m_project;
    std::optional<MemoryError> m_project_off;
    std::optional<MemoryError> m_project_writes_refused;
    mutable std::shared_mutex m_session_mutex;
    mutable SharedTierDb m_session;
    mutable std::optional<MemoryError> m_session_off; ///< guarded by `m_session_mutex`
    mutable std::mutex m_pending_mutex; ///< held while a pending opening is settled
    mutable std::future<MemoryResult<SharedTierDb>> m_pending;
    mutable std::atomic<bool> m_has_pending{false};
    /// Guarded by `m_pending_mutex`; dropped once a session is bound or it has been opened.
    mutable std::optional<DefaultSession> m_default_session;
    mutable std::atomic<bool> m_has_default{false};
};

/// `error` with the database file named in its text (Db, Migration and Io errors), e.g.
/// "memory DB: /p/.quorvel-core/memory/memory.db: file is not a database".
[[nodiscard]] MemoryError naming_file(MemoryError error, const std::filesystem::path& path);

/// Project, then global, each through `open_or_set_aside`; `session` is the set's default
/// session database (`DefaultSession`, with the graph switch of `env`), opened only at the first
/// use of the session slot that no rebind came before. A session or project database that cannot
/// be opened turns its tier off for the run (`project_off`, `session_off`) and the user is told
/// once on standard error, naming the file; `project_off` turns the project tier off without
/// opening anything (its folder cannot be used). A global database that cannot be opened is the
/// error, nothing open. With `ProjectAccess::ReadOnly` the project database is read from a
/// snapshot (`open_tier_db_snapshot`) when the file holds one and is neither made nor opened
/// otherwise; its writes are refused either way.
[[nodiscard]] MemoryResult<std::shared_ptr<const TierDbSet>>
open_tier_dbs(const std::optional<std::filesystem::path>& session,
              const std::optional<std::filesystem::path>& project,
              const std::filesystem::path& global,
              const qorva_base::Environment& env = qorva_base::process_environment(),
              std::optional<MemoryError> project_off = std::nullopt,
              ProjectAccess project_access = ProjectAccess::ReadWrite);

/// The database of `tier`: the bound session one, the project one, or the global one. A tier
/// the set was opened without (no project, no session bound yet) falls back to the global one;
/// a tier that is off this run is refused with its `tier_off_error`, and the project tier of a
/// read-only session with `project_read_only_error`. Never null. The road of every write.
[[nodiscard]] MemoryResult<SharedTierDb> conn_for_tier(const TierDbSet& set, MemoryTier tier);

/// `conn_for_tier` for a reader: null for a tier that is off (it has nothing to read); the
/// project tier of a read-only session gives its snapshot.
[[nodiscard]] SharedTierDb conn_to_read(const TierDbSet& set, MemoryTier tier);

/// Opens `path`, prepares the knowledge-graph tables in it when the graph is on (failures there
/// are warnings only) and binds it as the session database. The path and its directories are
/// checked and made here (their failures are the error, and the old database stays bound); the
/// database itself is opened and migrated on a thread of its own, so that a new session's
/// schema is written while the session starts, and its first use waits for it
/// (`bind_session_later`).
[[nodiscard]] MemoryResult<void>
rebind_session(const TierDbSet& set, const std::filesystem::path& path,
               const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_memory::db
