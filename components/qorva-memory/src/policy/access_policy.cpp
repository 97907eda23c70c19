#include <qorva_memory/policy/access_policy.hpp>
#include <thread>

#include "store_time.hpp"

#include <qorva_memory/db/sqlite.hpp>
#include <qorva_memory/db/tier_db.hpp>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace qorva_memory {

namespace {

constexpr std::string_view audit_schema = R"sql(
CREATE TABLE IF NOT EXISTS audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts INTEGER NOT NULL,
    token_kind TEXT NOT NULL,
    agent_name TEXT,
    partition TEXT NOT NULL,
    tier TEXT NOT NULL,
    op TEXT NOT NULL,
    decision TEXT NOT NULL,
    reason TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_ts ON audit_log(ts);
CREATE INDEX IF NOT EXISTS idx_audit_decision ON audit_log(decision);
)sql";

constexpr std::string_view invalid_cell_reason = "invalid (partition, tier) combination";

bool cell_exists(MemoryPartition partition, MemoryTier tier) {
    switch (partition) {
    case MemoryPartition::Working:
        return tier == MemoryTier::Session;
    case MemoryPartition::Episodic:
        return true;
    case MemoryPartition::Semantic:
    case MemoryPartition::Procedural:
        return tier != MemoryTier::Session;
    case MemoryPartition::Core:
        return tier == MemoryTier::Global;
    }
    return false;
}

MemoryError denied(MemoryPartition partition, MemoryTier tier, std::string_view reason) {
    return MemoryError::access_denied(std::string(partition_name(partition)),
                                      std::string(tier_name(tier)), std::string(reason));
}

} // namespace

// ---- audit log ----

namespace {

/// The audit logs open in this process, by file and clock: every session of a server records
/// its decisions in the same file, and one connection for all of them makes their inserts wait
/// for one another on the log's own lock, where connections of their own would each poll for
/// SQLite's write lock (and each open the file, switch it to WAL and read its schema).
struct OpenAuditLogs {
    struct Key {
        std::filesystem::path path;
        const qorva_base::Clock* clock;
        auto operator<=>(const Key&) const = default;
    };
    struct Open {
        std::weak_ptr<AuditLog> log;
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::mutex mutex;
    std::map<Key, Open> logs;

    static OpenAuditLogs& instance() {
        static OpenAuditLogs open;
        return open;
    }
};

} // namespace

MemoryResult<std::shared_ptr<AuditLog>> AuditLog::open(const std::filesystem::path& path,
                                                       const qorva_base::Clock& clock) {
    auto& open = OpenAuditLogs::instance();
    std::lock_guard lock(open.mutex);
    const OpenAuditLogs::Key key{path.lexically_normal(), &clock};
    // Only while the file is still the one the connection has open: a log deleted or replaced
    // meanwhile is opened anew.
    struct stat now {};
    const bool exists = ::stat(path.c_str(), &now) == 0;
    if (auto it = open.logs.find(key); it != open.logs.end()) {
        if (auto log = it->second.log.lock(); log && exists && now.st_dev == it->second.device &&
                                              now.st_ino == it->second.inode)
            return log;
        open.logs.erase(it);
    }
    auto opened = open_new(path, clock);
    if (!opened) return opened;
    // Logs nobody holds any more leave the table as new ones come.
    std::erase_if(open.logs, [](const auto& entry) { return entry.second.log.expired(); });
    if (struct stat st {}; ::stat(path.c_str(), &st) == 0)
        open.logs[key] = OpenAuditLogs::Open{*opened, st.st_dev, st.st_ino};
    return opened;
}

MemoryResult<std::shared_ptr<AuditLog>> AuditLog::open_new(const std::filesystem::path& path,
                                                           const qorva_base::Clock& clock) {
    const bool fresh = db::holds_no_database(path);
    auto conn = db::open_private_db(path);
    if (!conn) return std::unexpected(db::naming_file(conn.error(), path));
    std::shared_ptr<AuditLog> log(new AuditLog(path, *conn, clock));
    // A new log is switched to WAL and given its table without waiting for the disk (as a new
    // tier database is): it holds no decision yet.
    const std::string_view sync = fresh ? "PRAGMA synchronous = OFF" : "PRAGMA synchronous = NORMAL";
    if (auto set = db::exec(*conn, sync); !set)
        return std::unexpected(db::naming_file(MemoryError::db(set.error()), path));
    // Every decision is one insert: in the default rollback journal with full sync each would
    // wait for four flushes to the disk (journal, database, directory). WAL with NORMAL sync
    // keeps the log consistent after a crash; only the last decisions before a power loss can
    // be lost. The log is not folded into the database when it closes either (that would flush
    // twice more at every exit): the next opener reads it as it is, and SQLite folds it in once
    // it has grown.
    // The switch to WAL answers "database is locked" at once, without the busy handler, while
    // another run opens the same new file: it is tried again within the busy handler's time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(db::busy_timeout_ms);
    auto wal = db::exec(*conn, "PRAGMA journal_mode = WAL");
    while (!wal && ((wal.error().code & 0xff) == SQLITE_BUSY || (wal.error().code & 0xff) == SQLITE_LOCKED) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        wal = db::exec(*conn, "PRAGMA journal_mode = WAL");
    }
    if (!wal) return std::unexpected(db::naming_file(MemoryError::db(wal.error()), path));
    (void)sqlite3_db_config(*conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // The first opener of every run reads the whole log back to index it (a 4 MB log at
    // SQLite's default of 1000 pages took milliseconds of each start): folded in every 250 pages
    // and cut back to 1 MiB when folded, it stays a read of about a megabyte at most.
    // The fold runs after the insert that grew the log past that, outside the log's lock
    // (`insert`): run inside the commit, as SQLite's own automatic fold does, it would keep every
    // session that shares the connection waiting while it writes and flushes the database.
    sqlite3_wal_hook(*conn, &AuditLog::note_log_frames, log.get());
    (void)db::exec(*conn, "PRAGMA journal_size_limit = 1048576");
    if (auto made = db::exec(*conn, audit_schema); !made)
        return std::unexpected(db::naming_file(MemoryError::db(made.error()), path));
    if (fresh) {
        if (auto normal = db::exec(*conn, "PRAGMA synchronous = NORMAL"); !normal)
            return std::unexpected(db::naming_file(MemoryError::db(normal.error()), path));
    }
    return log;
}

int AuditLog::note_log_frames(void* log, sqlite3*, const char*, int frames) {
    if (frames >= kFoldLogAfterFrames) static_cast<AuditLog*>(log)->m_fold_due.store(true);
    return SQLITE_OK;
}

void AuditLog::fold_log() const {
    std::unique_lock folding(m_fold_mutex, std::try_to_lock);
    if (!folding.owns_lock()) return; // another holder is folding it right now
    if (!m_folder) {
        auto opened = db::open_private_db(m_path);
        if (!opened) return;
        m_folder = *opened;
        // A connection learns that the file is in WAL once it has read it.
        (void)db::exec(m_folder, "PRAGMA journal_mode = WAL");
        (void)db::exec(m_folder, "PRAGMA journal_size_limit = 1048576");
    }
    // Passive: it waits for no writer, and the next insert after a complete fold starts the log
    // from its beginning again (cut back to the size limit).
    (void)sqlite3_wal_checkpoint_v2(m_folder, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

AuditLog::~AuditLog() {
    m_insert.reset();
    if (m_folder) sqlite3_close_v2(m_folder);
    sqlite3_close_v2(m_conn);
}

namespace {

/// The outermost batch open on this thread, if any. A plain pointer on purpose: a thread-local
/// object with a destructor registers it at its first use, and that registration waits for
/// any library the program is loading at that moment (libcurl, for several milliseconds).
thread_local AuditLog::Batch* t_open_batch = nullptr;

} // namespace

AuditLog::Batch::Batch(const AuditLog& log) : m_log(nullptr) {
    if (t_open_batch) return; // an enclosing batch (of this log or another) goes on as it is
    t_open_batch = this;
    m_log = &log;
}

AuditLog::Batch::~Batch() {
    if (!m_log) return;
    t_open_batch = nullptr;
    if (!m_rows.empty()) m_log->insert_all(m_rows);
}

void AuditLog::insert_all(const std::vector<AuditRow>& rows) const {
    if (rows.size() == 1) {
        (void)insert(rows.front());
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        bool written = db::exec(m_conn, "BEGIN IMMEDIATE").has_value();
        for (const auto& row : rows) {
            if (!written) break;
            written = insert_row(row).has_value();
        }
        if (written) written = db::exec(m_conn, "COMMIT").has_value();
        if (!written) {
            (void)db::exec(m_conn, "ROLLBACK");
            // One row that cannot be written does not take the others with it.
            for (const auto& row : rows) (void)insert_row(row);
        }
    }
    if (m_fold_due.exchange(false)) fold_log();
}

void AuditLog::record(const CallerToken& caller, std::string_view partition,
                      std::string_view tier, std::string_view op, std::string_view decision,
                      std::string_view reason) const {
    AuditRow row;
    row.ts = unix_now(*m_clock);
    row.token_kind = std::string(caller.kind_name());
    if (caller.kind() == CallerToken::Kind::SubAgent) row.agent_name = caller.agent_name();
    row.partition = std::string(partition);
    row.tier = std::string(tier);
    row.op = std::string(op);
    row.decision = std::string(decision);
    row.reason = std::string(reason);
    if (t_open_batch && t_open_batch->m_log == this) {
        t_open_batch->m_rows.push_back(std::move(row));
        return;
    }
    (void)insert(row);
}

MemoryResult<void> AuditLog::insert(const AuditRow& row) const {
    auto written = insert_locked(row);
    if (m_fold_due.exchange(false)) fold_log();
    return written;
}

MemoryResult<void> AuditLog::insert_locked(const AuditRow& row) const {
    std::lock_guard lock(m_mutex);
    return insert_row(row);
}

MemoryResult<void> AuditLog::insert_row(const AuditRow& row) const {
    // Prepared once for the log's life: every memory operation of every session records a row.
    if (!m_insert) {
        auto prepared = db::Statement::prepare(
            m_conn, "INSERT INTO audit_log (ts, token_kind, agent_name, partition, tier, op, decision, "
                    "reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        if (!prepared)
            return std::unexpected(MemoryError::text(MemoryError::Kind::AuditLog, prepared.error().message));
        m_insert.emplace(std::move(*prepared));
    }
    auto* stmt = &*m_insert;
    stmt->reset();
    stmt->bind_int64(1, row.ts)
        .bind_text(2, row.token_kind)
        .bind_optional_text(3, row.agent_name)
        .bind_text(4, row.partition)
        .bind_text(5, row.tier)
        .bind_text(6, row.op)
        .bind_text(7, row.decision)
        .bind_text(8, row.reason);
    auto done = stmt->run();
    stmt->reset();
    if (!done) {
        // A failed statement (its binds included) is not kept for the next row.
        m_insert.reset();
        return std::unexpected(MemoryError::text(MemoryError::Kind::AuditLog, done.error().message));
    }
    return {};
}

MemoryResult<std::map<std::string, std::uint64_t>>
AuditLog::op_counts_since(std::uint64_t window_secs) const {
    const std::int64_t now = unix_now(*m_clock);
    // now − window, saturating at the lower limit of a signed 64-bit number. `now` is never
    // negative, so the distance down to that limit fits in 64 unsigned bits, and any result
    // above the limit comes out exactly from the modular difference.
    const std::uint64_t to_limit = static_cast<std::uint64_t>(now) + (std::uint64_t{1} << 63);
    const std::int64_t since =
        window_secs >= to_limit
            ? std::numeric_limits<std::int64_t>::min()
            : static_cast<std::int64_t>(static_cast<std::uint64_t>(now) - window_secs);
    std::lock_guard lock(m_mutex);
    auto stmt = db::Statement::prepare(
        m_conn, "SELECT op, COUNT(*) FROM audit_log WHERE ts >= ?1 GROUP BY op");
    if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
    stmt->bind_int64(1, since);
    std::map<std::string, std::uint64_t> counts;
    auto read = stmt->for_each_row([&](const db::Statement& row) {
        counts[row.column_text(0)] = static_cast<std::uint64_t>(row.column_int64(1));
    });
    if (!read) return std::unexpected(MemoryError::db(read.error()));
    return counts;
}

MemoryResult<std::map<std::string, std::uint64_t>>
audit_op_counts_since(const AuditLog& audit, std::uint64_t window_secs) {
    return audit.op_counts_since(window_secs);
}

// ---- policy ----

MemoryResult<void> validate_memory_cell(MemoryPartition partition, MemoryTier tier) {
    if (cell_exists(partition, tier)) return {};
    return std::unexpected(denied(partition, tier, invalid_cell_reason));
}

AccessPolicy::AccessPolicy(std::shared_ptr<const AuditLog> audit) : m_audit(std::move(audit)) {}

bool AccessPolicy::granted(const CallerToken& caller, std::string_view op,
                           MemoryPartition partition, MemoryTier tier) const {
    const auto it = m_scopes.find({caller.agent_name(), std::string(op)});
    if (it == m_scopes.end()) return false;
    return std::find(it->second.begin(), it->second.end(), Cell{partition, tier}) !=
           it->second.end();
}

MemoryResult<void> AccessPolicy::check_memory_read(const CallerToken& caller,
                                                   MemoryPartition partition,
                                                   MemoryTier tier) const {
    const auto part = partition_name(partition);
    const auto tier_text = tier_name(tier);
    auto record = [&](std::string_view decision, std::string_view reason) {
        if (m_audit) m_audit->record(caller, part, tier_text, "read", decision, reason);
    };
    if (!cell_exists(partition, tier)) {
        record("deny", "invalid cell");
        return std::unexpected(denied(partition, tier, invalid_cell_reason));
    }
    bool allowed = false;
    switch (caller.kind()) {
    case CallerToken::Kind::System:
        allowed = true;
        break;
    case CallerToken::Kind::MainAgent:
        allowed = partition != MemoryPartition::Core;
        break;
    case CallerToken::Kind::SubAgent:
        allowed = granted(caller, "read", partition, tier);
        break;
    }
    if (!allowed) {
        record("deny", "no read scope");
        return std::unexpected(denied(partition, tier, "no read scope"));
    }
    record("allow", "policy");
    return {};
}

MemoryResult<void> AccessPolicy::check_memory_write(const CallerToken& caller,
                                                    MemoryPartition partition,
                                                    MemoryTier tier) const {
    const auto part = partition_name(partition);
    const auto tier_text = tier_name(tier);
    auto record = [&](std::string_view decision, std::string_view reason) {
        if (m_audit) m_audit->record(caller, part, tier_text, "write", decision, reason);
    };
    if (!cell_exists(partition, tier)) {
        record("deny", "invalid cell");
        return std::unexpected(denied(partition, tier, invalid_cell_reason));
    }
    if (partition == MemoryPartition::Core && caller.kind() != CallerToken::Kind::System) {
        record("deny", "P5 system-only");
        return std::unexpected(denied(partition, tier, "P5 user_model requires SystemToken"));
    }
    if (caller.kind() == CallerToken::Kind::SubAgent &&
        !granted(caller, "write", partition, tier)) {
        record("deny", "no write scope");
        return std::unexpected(denied(partition, tier, "no write scope"));
    }
    record("allow", "policy");
    return {};
}

} // namespace qorva_memory
