/*
 * TestStore opens the tier databases, the audit log and the change logs in that order and hands
 * them to a PartitionRouter, throwing when one of these openings fails. Tests call the router,
 * find the files through the path methods and read them with Inspector, whose errors become test
 * failures and not exceptions. A RecordingObserver can be put into the store's observer slot to
 * collect the router's reports. open_and_write_at_once stands apart from these and races several
 * openings of a database against each other.
 */
#pragma once
// A tiered store in a temporary directory for the tests: real databases, audit log and change
// log, a router on a clock the test controls, and a second connection for inspecting files the
// way an outside reader (the sqlite3 program) would.

#include <qorva_memory/cdc/cdc.hpp>
#include <qorva_memory/db/sqlite.hpp>
#include <qorva_memory/db/tier_db.hpp>
#include <qorva_memory/kg/schema.hpp>
#include <qorva_memory/policy/access_policy.hpp>
#include <qorva_memory/router/router.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

namespace qorva_memory::testing {

/// A connection of its own to `path`, closed with the object.
class Inspector {
public:
    explicit Inspector(const std::filesystem::path& path) {
        // Without SQLITE_OPEN_CREATE a missing file is a test failure instead of a new, empty
        // database that would hide the mistake.
        if (sqlite3_open_v2(path.c_str(), &m_conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << path;
        // Waits up to five seconds for a lock held by the store's own connection before reporting
        // the database as busy.
        sqlite3_busy_timeout(m_conn, 5000);
    }
    ~Inspector() { sqlite3_close_v2(m_conn); }
    Inspector(const Inspector&) = delete;
    Inspector& operator=(const Inspector&) = delete;

    [[nodiscard]] sqlite3* get() const { return m_conn; }

    /// Every row of `sql`, the columns joined by "|" (NULL as "NULL"), like `sqlite3 -list`.
    [[nodiscard]] std::vector<std::string> rows(const std::string& sql) const {
        // On an error the test is marked as failed and the rows read so far are returned, so the
        // caller's comparison still runs.
        std::vector<std::string> out;
        auto stmt = db::Statement::prepare(m_conn, sql);
        if (!stmt) {
            ADD_FAILURE() << sql << ": " << stmt.error().message;
            return out;
        }
        for (;;) {
            auto row = stmt->step();
            if (!row) {
                ADD_FAILURE() << sql << ": " << row.error().message;
                return out;
            }
            // A step has three outcomes: an error, false at the end of the result, or true with a
            // row to read.
            if (!*row) return out;
            std::string line;
            for (int i = 0; i < columns(sql); ++i) {
                if (i > 0) line += '|';
                // A row of main_agent and a null name becomes "main_agent|NULL". A text that reads
                // NULL or contains "|" is not escaped and looks the same.
                line += stmt->column_is_null(i) ? std::string("NULL") : stmt->column_text(i);
            }
            out.push_back(line);
        }
    }

    void exec(const std::string& sql) const {
        if (auto done = db::exec(m_conn, sql); !done) ADD_FAILURE() << sql << ": " << done.error().message;
    }

private:
    // Prepares the statement without stepping it, so asking for the width does not run the SQL
    // again. If preparing fails, the handle stays null, which SQLite counts as zero columns and
    // accepts in finalize.
    [[nodiscard]] int columns(const std::string& sql) const {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(m_conn, sql.c_str(), -1, &stmt, nullptr);
        const int n = sqlite3_column_count(stmt);
        sqlite3_finalize(stmt);
        return n;
    }
    sqlite3* m_conn = nullptr;
};

// A file that cannot be opened gives no lines, just like an empty one. A newline at the end adds
// no extra line.
inline std::vector<std::string> file_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/// Opens a database `runs` times at once, one thread each (`open` with the run's number), and
/// writes one user-model row "k<run>" through each handle; each run's error, empty for none.
template <class Open>
std::vector<std::string> open_and_write_at_once(int runs, Open open) {
    // Sized before the threads start and not grown afterwards, so each thread can write to its own
    // element without a lock.
    std::vector<std::string> errors(static_cast<std::size_t>(runs));
    std::latch start(runs);
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i) {
        // The run number is copied because the loop goes on changing it. The rest is captured by
        // reference, which holds because all threads are joined before the function returns.
        threads.emplace_back([&, i] {
            // Each thread waits here until the last one has arrived, so the openings really
            // overlap. A run that fails later has already been counted and cannot leave the others
            // waiting.
            start.arrive_and_wait();
            auto db = open(i);
            auto& error = errors[static_cast<std::size_t>(i)];
            if (!db) {
                error = db.error().display();
                return;
            }
            auto lock = (*db)->lock();
            // Each run has a key of its own, so three runs write k0, k1 and k2, and an error here
            // does not come from two runs sharing a key.
            if (auto wrote = db::exec(lock.get(), "INSERT INTO user_model (key, value_json, ts) VALUES ('k" +
                                                      std::to_string(i) + "', '1', 1)");
                !wrote)
                error = wrote.error().message;
        });
    }
    for (auto& thread : threads) thread.join();
    return errors;
}

/// The store's files under one temporary directory: B = dir/base, the project at dir/project.
struct TestStore {
    // Has to stay ahead of base and project, whose initialisers read it. It is also destroyed
    // last, after the router, the logs and the databases that use its files.
    qorva_testkit::TempDir dir{"qorva-memory"};
    qorva_testkit::FakeClock clock;
    std::filesystem::path base = dir.path() / "base";
    std::filesystem::path project = dir.path() / "project";
    std::shared_ptr<const db::TierDbSet> databases;
    std::shared_ptr<AuditLog> audit;
    std::shared_ptr<CdcWriter> cdc;
    // Exists before the router, which is given this slot, so a test can set an observer after the
    // store has been built.
    std::shared_ptr<MemoryObserverSlot> observers = std::make_shared<MemoryObserverSlot>();
    std::shared_ptr<const PartitionRouter> router;

    enum class Tiers { All, NoSession, NoProject };

    explicit TestStore(Tiers tiers = Tiers::All) {
        std::optional<std::filesystem::path> session_path;
        std::optional<std::filesystem::path> project_path;
        // A path left empty leaves its tier out. The global path is passed in each case.
        if (tiers != Tiers::NoSession) session_path = session_db();
        if (tiers != Tiers::NoProject) project_path = project_db();
        auto opened = db::open_tier_dbs(session_path, project_path, global_db());
        if (!opened) throw std::runtime_error(opened.error().display());
        databases = *opened;
        // The graph tables of the session database, as the bootstrap makes them.
        if (const auto session = databases->session()) {
            // Held for the two calls that make the tables and released at the end of the block,
            // before the router is built.
            auto lock = session->lock();
            (void)ensure_kg_schema(lock.get());
            (void)ensure_kg_staleness_table(lock.get());
        }
        auto log = AuditLog::open(base / "memory" / "audit.db", clock);
        if (!log) throw std::runtime_error(log.error().display());
        audit = *log;
        auto writer = CdcWriter::open(changelog("session"), changelog("project"),
                                      changelog("global"), clock);
        if (!writer) throw std::runtime_error(writer.error().display());
        cdc = *writer;
        // The audit log reaches the router through the access policy. The session key "boot"
        // matches the file name in session_db().
        router = std::make_shared<const PartitionRouter>(
            RouterParts{std::make_shared<const AccessPolicy>(audit), databases, cdc}, "boot",
            observers, clock);
    }

    [[nodiscard]] std::filesystem::path global_db() const { return base / "memory" / "memory.db"; }
    [[nodiscard]] std::filesystem::path session_db() const {
        return base / "memory" / "sessions" / "boot.db";
    }
    [[nodiscard]] std::filesystem::path project_db() const {
        return project / ".quorvel-core" / "memory" / "memory.db";
    }
    // For "session" this gives base/memory/changelog/session.changelog.jsonl, the layout that
    // opening the real store produces.
    [[nodiscard]] std::filesystem::path changelog(std::string_view tier) const {
        return base / "memory" / "changelog" / (std::string(tier) + ".changelog.jsonl");
    }
};

/// Records every report.
class RecordingObserver final : public MemoryOpObserver {
public:
    // The latency is left out of the line because it varies from run to run, and tests compare the
    // reports exactly.
    void on_op(std::string_view op, std::string_view partition, std::string_view tier,
               std::uint64_t, bool success) override {
        std::lock_guard lock(m_mutex);
        m_reports.push_back(std::string(op) + "|" + std::string(partition) + "|" +
                            std::string(tier) + "|" + (success ? "ok" : "failed"));
    }
    // Returns a copy made under the lock, so reports that arrive later do not change a list being
    // compared.
    [[nodiscard]] std::vector<std::string> reports() const {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_reports;
};

} // namespace qorva_memory::testing
