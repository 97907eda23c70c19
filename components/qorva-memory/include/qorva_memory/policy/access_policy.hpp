#pragma once
// Who may read and write which partition in which tier, and the audit log in which every
// decision, allowed or refused, becomes one row of `audit_log` in `audit.db`.
//
//     auto audit = qorva_memory::AuditLog::open(*qorva_memory::audit_db_path());
//     qorva_memory::AccessPolicy policy(*audit);
//     if (auto ok = policy.check_memory_read(CallerToken::main_agent(), MemoryPartition::Episodic,
//                                            MemoryTier::Project); !ok) return ok.error();
//
// The cells that exist: working only in the session tier, episodic in all three, semantic and
// procedural in project and global, core only in global. The system caller may do anything in a
// valid cell; the main agent anything but the core (the user model); a sub-agent only what its
// scope grants, and no grants are made, so every sub-agent request is refused. An audit row that
// cannot be written is lost silently; the decision stands.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <qorva_base/clock.hpp>
#include <qorva_memory/db/sqlite.hpp>
#include <qorva_memory/memory.hpp>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace qorva_memory {

/// One row of `audit_log`.
struct AuditRow {
    std::int64_t ts = 0;
    std::string token_kind;
    std::optional<std::string> agent_name;
    std::string partition;
    std::string tier;
    std::string op;
    std::string decision;
    std::string reason;

    friend bool operator==(const AuditRow&, const AuditRow&) = default;
};

class AuditLog {
public:
    /// Creates the parent directories (0700) and the file (0600) and the table with its two
    /// indexes. Errors: `Io` for the directory, `Db` for the file or the table. While a log
    /// opened on the same file with the same clock is still held in this process (and the file
    /// is still the one it opened), that log is returned: all its holders share one connection.
    [[nodiscard]] static MemoryResult<std::shared_ptr<AuditLog>>
    open(const std::filesystem::path& path, const qorva_base::Clock& clock = qorva_base::system_clock());

    ~AuditLog();
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

    /// While one lives on a thread, the rows that thread `record`s on this log wait in memory,
    /// each stamped when it was recorded, and are written in one transaction, in their order,
    /// when the outermost one ends: the checks of one memory operation cost one commit instead of
    /// one each. Rows recorded on another log, or by another thread, are written as before.
    class Batch {
    public:
        explicit Batch(const AuditLog& log);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        friend class AuditLog;
        const AuditLog* m_log; ///< null when an enclosing batch writes the rows
        std::vector<AuditRow> m_rows;
    };

    /// Writes one row stamped with the current time; a failure is dropped.
    void record(const CallerToken& caller, std::string_view partition, std::string_view tier,
                std::string_view op, std::string_view decision, std::string_view reason) const;
    /// Writes `row`. Errors: `AuditLog` with SQLite's text.
    [[nodiscard]] MemoryResult<void> insert(const AuditRow& row) const;
    /// Rows per `op` whose time is at least now − `window_secs` (saturating). Errors: `Db`.
    [[nodiscard]] MemoryResult<std::map<std::string, std::uint64_t>>
    op_counts_since(std::uint64_t window_secs) const;

private:
    /// `open` with a connection of its own.
    [[nodiscard]] static MemoryResult<std::shared_ptr<AuditLog>>
    open_new(const std::filesystem::path& path, const qorva_base::Clock& clock);
    AuditLog(std::filesystem::path path, sqlite3* conn, const qorva_base::Clock& clock)
        : m_path(std::move(path)), m_conn(conn), m_clock(&clock) {}

    std::filesystem::path m_path;
    sqlite3* m_conn;
    const qorva_base::Clock* m_clock;
    mutable std::mutex m_mutex;
    mutable std::optional<db::Statement> m_insert; ///< guarded by m_mutex
    /// The write-ahead log is folded into the database once it holds this many frames.
    static constexpr int kFoldLogAfterFrames = 250;
    /// SQLite's commit hook: notes that the log is due to be folded.
    static int note_log_frames(void* log, sqlite3* conn, const char* database, int frames);
    /// Folds the log on a connection of its own, unless another thread is folding it already.
    void fold_log() const;
    [[nodiscard]] MemoryResult<void> insert_locked(const AuditRow& row) const;
    /// The row through the kept statement; `m_mutex` is held.
    [[nodiscard]] MemoryResult<void> insert_row(const AuditRow& row) const;
    /// Writes `rows` in one transaction; should that fail, each on its own (a failure dropped).
    void insert_all(const std::vector<AuditRow>& rows) const;
    mutable std::atomic<bool> m_fold_due{false};
    mutable std::mutex m_fold_mutex;
    mutable sqlite3* m_folder = nullptr; ///< guarded by m_fold_mutex
};

/// The engine's per-turn counts (a window of 86,400 seconds).
[[nodiscard]] MemoryResult<std::map<std::string, std::uint64_t>>
audit_op_counts_since(const AuditLog& audit, std::uint64_t window_secs);

/// AccessDenied "invalid (partition, tier) combination" for a cell that does not exist.
[[nodiscard]] MemoryResult<void> validate_memory_cell(MemoryPartition partition, MemoryTier tier);

class AccessPolicy {
public:
    /// A (partition, tier) cell a sub-agent may be granted.
    using Cell = std::pair<MemoryPartition, MemoryTier>;

    /// The policy with an empty sub-agent scope table.
    explicit AccessPolicy(std::shared_ptr<const AuditLog> audit);

    /// Records the decision, then allows or returns AccessDenied.
    [[nodiscard]] MemoryResult<void> check_memory_read(const CallerToken& caller,
                                                       MemoryPartition partition,
                                                       MemoryTier tier) const;
    [[nodiscard]] MemoryResult<void> check_memory_write(const CallerToken& caller,
                                                        MemoryPartition partition,
                                                        MemoryTier tier) const;

    [[nodiscard]] const std::shared_ptr<const AuditLog>& audit() const { return m_audit; }

private:
    [[nodiscard]] bool granted(const CallerToken& caller, std::string_view op,
                               MemoryPartition partition, MemoryTier tier) const;

    std::shared_ptr<const AuditLog> m_audit;
    /// (sub-agent name, "read" or "write") to the cells granted; nothing fills it.
    std::map<std::pair<std::string, std::string>, std::vector<Cell>> m_scopes;
};

} // namespace qorva_memory
