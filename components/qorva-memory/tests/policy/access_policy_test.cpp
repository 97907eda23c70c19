/*
 * Checks who may read or write which memory partition in which tier, and that the decisions reach
 * the audit log. The policy takes a caller, a partition and a tier, decides, and hands a row to an
 * AuditLog, whose SQLite file the tests read back over a connection of their own. The first tests
 * cover the rules and the row per decision. The later ones cover the log itself: counting over a
 * time window, refused rows, batches, the write-ahead log, sharing between holders, and errors on
 * opening.
 */
#include <qorva_memory/policy/access_policy.hpp>

#include "store_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qorva_memory {
namespace {

using testing::Inspector;

// The order matters: the cell table below is indexed by position in this array and the next one,
// so a reordering here must be repeated in its rows.
constexpr MemoryPartition all_partitions[] = {MemoryPartition::Working, MemoryPartition::Episodic,
                                              MemoryPartition::Semantic,
                                              MemoryPartition::Procedural, MemoryPartition::Core};
constexpr MemoryTier all_tiers[] = {MemoryTier::Session, MemoryTier::Project, MemoryTier::Global};

// A policy writing to an audit log in a temporary directory. Members are destroyed in reverse
// order, so the policy and the log go before the clock and the directory they depend on.
struct Fixture {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock;
    std::shared_ptr<AuditLog> audit;
    std::unique_ptr<AccessPolicy> policy;

    Fixture() {
        auto opened = AuditLog::open(dir.path() / "m" / "audit.db", clock);
        // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed open throws,
        // which fails the test.
        if (!opened) throw std::runtime_error(opened.error().display());
        audit = *opened;
        policy = std::make_unique<AccessPolicy>(audit);
    }

    [[nodiscard]] std::vector<std::string> rows() const {
        Inspector db(audit->path());
        // Ordered by id, the rows come in the order they were written, even where the fake clock
        // gave several of them the same ts.
        return db.rows("SELECT ts, token_kind, agent_name, partition, tier, op, decision, reason "
                       "FROM audit_log ORDER BY id");
    }
};

TEST(AccessPolicy, DecisionsAndTheirAuditRows) {
    struct Case {
        const char* name;
        CallerToken caller;
        bool write;
        MemoryPartition partition;
        MemoryTier tier;
        // The full text of the refusal, or nothing when access is allowed.
        std::optional<std::string> error;
        // The one audit row expected. Its reason is worded separately from the error: the row says
        // "invalid cell" where the caller reads "invalid (partition, tier) combination", so a
        // change to one text does not change the other.
        std::string row;
    };
    // The fake clock starts at 2026-01-01T00:00:00Z.
    const Case cases[] = {
        {"main agent reads episodes", CallerToken::main_agent(), false, MemoryPartition::Episodic,
         MemoryTier::Project, std::nullopt,
         "1767225600|main_agent|NULL|episodic|project|read|allow|policy"},
        {"main agent may not read the user model", CallerToken::main_agent(), false,
         MemoryPartition::Core, MemoryTier::Global,
         "memory access denied: partition=core tier=global reason=no read scope",
         "1767225600|main_agent|NULL|core|global|read|deny|no read scope"},
        {"main agent may not write the user model", CallerToken::main_agent(), true,
         MemoryPartition::Core, MemoryTier::Global,
         "memory access denied: partition=core tier=global reason=P5 user_model requires "
         "SystemToken",
         "1767225600|main_agent|NULL|core|global|write|deny|P5 system-only"},
        {"the system writes the user model", CallerToken::system(), true, MemoryPartition::Core,
         MemoryTier::Global, std::nullopt,
         "1767225600|system|NULL|core|global|write|allow|policy"},
        {"the user model lives in the global tier only", CallerToken::system(), true,
         MemoryPartition::Core, MemoryTier::Project,
         "memory access denied: partition=core tier=project reason=invalid (partition, tier) "
         "combination",
         "1767225600|system|NULL|core|project|write|deny|invalid cell"},
        {"working items live in the session tier only", CallerToken::system(), false,
         MemoryPartition::Working, MemoryTier::Global,
         "memory access denied: partition=working tier=global reason=invalid (partition, tier) "
         "combination",
         "1767225600|system|NULL|working|global|read|deny|invalid cell"},
        {"a sub-agent has no read scope", CallerToken::sub_agent("researcher"), false,
         MemoryPartition::Episodic, MemoryTier::Session,
         "memory access denied: partition=episodic tier=session reason=no read scope",
         "1767225600|sub_agent|researcher|episodic|session|read|deny|no read scope"},
        {"nor a write scope", CallerToken::sub_agent("researcher"), true,
         MemoryPartition::Semantic, MemoryTier::Project,
         "memory access denied: partition=semantic tier=project reason=no write scope",
         "1767225600|sub_agent|researcher|semantic|project|write|deny|no write scope"},
        {"main agent writes facts", CallerToken::main_agent(), true, MemoryPartition::Semantic,
         MemoryTier::Global, std::nullopt,
         "1767225600|main_agent|NULL|semantic|global|write|allow|policy"},
    };
    for (const auto& c : cases) {
        // A new fixture per case keeps the log empty beforehand, so comparing with a single row
        // also proves that the decision was not logged twice.
        Fixture f;
        auto result = c.write ? f.policy->check_memory_write(c.caller, c.partition, c.tier)
                              : f.policy->check_memory_read(c.caller, c.partition, c.tier);
        if (c.error) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().kind(), MemoryError::Kind::AccessDenied) << c.name;
            EXPECT_EQ(result.error().display(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(result) << c.name;
        }
        // Checked for refusals as well as grants, since a denied access leaves its row too.
        EXPECT_EQ(f.rows(), std::vector<std::string>{c.row}) << c.name;
    }
}

// Tests the cell rule without a caller. Of the 15 pairs 9 are valid, and the others are refused
// even to the system, as the table above shows for core in the project tier.
TEST(AccessPolicy, CellTable) {
    // Rows: partitions P1..P5; columns: session, project, global.
    const bool allowed[5][3] = {{true, false, false},
                                {true, true, true},
                                {false, true, true},
                                {false, true, true},
                                {false, false, true}};
    for (int p = 0; p < 5; ++p) {
        for (int t = 0; t < 3; ++t) {
            EXPECT_EQ(validate_memory_cell(all_partitions[p], all_tiers[t]).has_value(),
                      allowed[p][t])
                << p << "," << t;
        }
    }
}

TEST(AccessPolicy, EveryDecisionIsOneRow) {
    Fixture f;
    std::size_t decisions = 0;
    for (auto partition : all_partitions) {
        for (auto tier : all_tiers) {
            for (const auto& caller : {CallerToken::system(), CallerToken::main_agent(),
                                       CallerToken::sub_agent("x")}) {
                (void)f.policy->check_memory_read(caller, partition, tier);
                (void)f.policy->check_memory_write(caller, partition, tier);
                // Five partitions, three tiers and three callers make 45 rounds of one read and
                // one write, so 90 rows are expected. The results are ignored, because here the
                // rows count and not the answers.
                decisions += 2;
            }
        }
    }
    EXPECT_EQ(f.rows().size(), decisions);
    // The clock has not moved, so a window of 0 seconds still takes in all the rows.
    auto counts = audit_op_counts_since(*f.audit, 0);
    ASSERT_TRUE(counts);
    EXPECT_EQ(*counts, (std::map<std::string, std::uint64_t>{{"read", decisions / 2},
                                                            {"write", decisions / 2}}));
}

TEST(AuditLog, CountWindows) {
    Fixture f;
    (void)f.policy->check_memory_read(CallerToken::main_agent(), MemoryPartition::Episodic,
                                      MemoryTier::Project);
    // Puts the read 10 seconds before the write, so that the windows below can separate them.
    f.clock.advance(std::chrono::seconds(10));
    (void)f.policy->check_memory_write(CallerToken::main_agent(), MemoryPartition::Episodic,
                                       MemoryTier::Project);
    using Counts = std::map<std::string, std::uint64_t>;
    EXPECT_EQ(audit_op_counts_since(*f.audit, 0), (Counts{{"write", 1}}));
    // The window includes its far edge: 10 seconds reach back exactly to the read.
    EXPECT_EQ(audit_op_counts_since(*f.audit, 10), (Counts{{"read", 1}, {"write", 1}}));
    // The largest possible window is longer than the time since the epoch, so computing its start
    // must not wrap round to a later time and lose rows.
    EXPECT_EQ(audit_op_counts_since(*f.audit, UINT64_MAX), (Counts{{"read", 1}, {"write", 1}}));
}

TEST(AuditLog, RowsThatCannotBeWrittenLeaveTheDecisionsAsTheyWere) {
    Fixture f;
    {
        // The audit table refuses rows (as a read-only or full file would).
        Inspector db(f.audit->path());
        // A trigger belongs to the database and not to a connection, so it also stops the inserts
        // of the log that is already open.
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, "
                "'attempt to write a readonly database'); END");
    }
    // The policy does not turn a failed audit write into a refusal, nor a refusal into something
    // else: the read is still allowed and the write still fails with AccessDenied.
    EXPECT_TRUE(f.policy->check_memory_read(CallerToken::main_agent(), MemoryPartition::Episodic,
                                            MemoryTier::Project));
    auto refused = f.policy->check_memory_write(CallerToken::main_agent(), MemoryPartition::Core,
                                                MemoryTier::Global);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), MemoryError::Kind::AccessDenied);
    EXPECT_TRUE(f.rows().empty());
    // Called directly, insert does report the failure, with SQLite's own message. It is the policy
    // that carries on without it.
    auto inserted = f.audit->insert(AuditRow{1, "system", std::nullopt, "core", "global", "read",
                                             "allow", "policy"});
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().display(), "audit log: attempt to write a readonly database");
}

TEST(AuditLog, ABatchWritesItsRowsTogetherWhenItEndsEachAsRecorded) {
    struct Case {
        const char* name;
        bool refuse_one; // a trigger refuses the row of the denied write
        // What the batch itself adds when it ends, in the order of the decisions.
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"all written", false,
         {"1767225600|episodic|project|read|allow", "1767225605|core|global|write|deny",
          "1767225610|semantic|project|read|allow"}},
        {"a refused row takes no other with it", true,
         {"1767225600|episodic|project|read|allow", "1767225610|semantic|project|read|allow"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.refuse_one) {
            Inspector db(f.audit->path());
            // Refuses denied rows alone, so that one row in the middle of the batch fails between
            // two that can be written.
            db.exec("CREATE TRIGGER refuse BEFORE INSERT ON audit_log WHEN new.decision = 'deny' BEGIN "
                    "SELECT RAISE(ABORT, 'refused'); END");
        }
        auto read = [&] {
            // Opens a new connection each time, so it sees what has really been written and not
            // what the batch still holds.
            return Inspector(f.audit->path()).rows("SELECT ts, partition, tier, op, decision FROM audit_log ORDER BY id");
        };
        {
            AuditLog::Batch batch(*f.audit);
            // Destroyed before the outer batch, as locals go in reverse order; its end must not
            // write the rows.
            const AuditLog::Batch inner(*f.audit); // nested: the outer one writes
            EXPECT_TRUE(f.policy->check_memory_read(CallerToken::main_agent(), MemoryPartition::Episodic,
                                                    MemoryTier::Project));
            f.clock.advance(std::chrono::seconds(5));
            // Decided at 5 seconds past the start and denied: this is the row that the trigger
            // refuses in the second case.
            EXPECT_FALSE(f.policy->check_memory_write(CallerToken::main_agent(), MemoryPartition::Core,
                                                      MemoryTier::Global));
            f.clock.advance(std::chrono::seconds(5));
            // Another thread's decision is not held back by this thread's batch.
            std::thread([&] {
                (void)f.policy->check_memory_read(CallerToken::system(), MemoryPartition::Core, MemoryTier::Global);
            }).join();
            // The main agent's read and denied write are still held back, so the other thread's
            // row is the first in the file.
            EXPECT_EQ(read(), std::vector<std::string>{"1767225610|core|global|read|allow"});
            EXPECT_TRUE(f.policy->check_memory_read(CallerToken::main_agent(), MemoryPartition::Semantic,
                                                    MemoryTier::Project));
            // Still one row: the decision just made on this thread has joined the batch.
            EXPECT_EQ(read().size(), 1u);
        }
        // The other thread's row leads because it was written first, although its time is the
        // latest. The batched rows follow with the times of their decisions, 1767225600 and
        // 1767225605 among them, not the time at which the batch ended.
        std::vector<std::string> expected = {"1767225610|core|global|read|allow"};
        expected.insert(expected.end(), c.kept.begin(), c.kept.end());
        // In the second case the denied row is missing while the one after it is there, so a
        // refused row neither undoes nor stops the rest.
        EXPECT_EQ(read(), expected);
        // After the batch, rows are written one by one again.
        EXPECT_TRUE(f.policy->check_memory_read(CallerToken::main_agent(), MemoryPartition::Episodic,
                                                MemoryTier::Global));
        EXPECT_EQ(read().size(), expected.size() + 1);
    }
}

// The inner scope ends the first log before the second is opened. SQLite normally folds in and
// deletes the write-ahead log when the last connection closes, so finding the file afterwards
// shows that this step is left out.
TEST(AuditLog, DecisionsGoToAWriteAheadLogThatTheNextOpenerReads) {
    qorva_testkit::TempDir dir;
    const auto path = dir.path() / "audit.db";
    {
        auto first = AuditLog::open(path);
        ASSERT_TRUE(first) << first.error().display();
        ASSERT_TRUE((*first)->insert(AuditRow{7, "system", std::nullopt, "core", "global", "read", "allow", "policy"}));
    }
    // Closing does not fold the log into the database file; the rows are there all the same.
    EXPECT_TRUE(std::filesystem::exists(path.string() + "-wal"));
    auto second = AuditLog::open(path);
    ASSERT_TRUE(second) << second.error().display();
    Inspector db(path);
    // WAL mode is recorded in the database file, so a separate connection reports it too.
    EXPECT_EQ(db.rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(db.rows("SELECT ts, op FROM audit_log"), std::vector<std::string>{"7|read"});
}

TEST(AuditLog, TheWriteAheadLogStaysAboutAMegabyteAcrossManyRuns) {
    qorva_testkit::TempDir dir;
    const auto path = dir.path() / "audit.db";
    // Runs of a few decisions each, as one-shot runs leave them.
    for (int run = 0; run < 150; ++run) {
        // The log goes out of scope at the end of the run, so the next one opens the file afresh
        // and finds the write-ahead log left behind.
        auto log = AuditLog::open(path);
        ASSERT_TRUE(log) << log.error().display();
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE((*log)->insert(AuditRow{run, "system", std::nullopt, "core",
                                                "global", "read", "allow", "policy"}));
    }
    // Since closing does not fold the log in, it would grow with each run unless something else
    // bounds it. The limit is 1200 KiB, or 1,228,800 bytes, and the count below shows that no row
    // was lost in keeping to it: 150 runs of 10 make 1500.
    EXPECT_LE(std::filesystem::file_size(path.string() + "-wal"), 1200U * 1024U);
    Inspector db(path);
    EXPECT_EQ(db.rows("SELECT count(*) FROM audit_log"), std::vector<std::string>{"1500"});
}

TEST(AuditLog, HoldersOfOneFileShareAConnectionAndLoseNoRow) {
    // The sessions of a server each open the log: while one holds it, the others get the same
    // log, and fifty of them recording at once lose nothing.
    qorva_testkit::TempDir dir;
    const auto path = dir.path() / "audit.db";
    // Held until the end of the test, so there is a live log to share whenever a thread opens the
    // path.
    auto first = AuditLog::open(path);
    ASSERT_TRUE(first) << first.error().display();
    constexpr int kSessions = 50;
    constexpr int kRows = 20;
    std::vector<std::thread> sessions;
    std::atomic<int> shared{0};
    std::atomic<int> failed{0};
    for (int t = 0; t < kSessions; ++t) {
        // The thread number is captured by value because the loop changes it; the rest is captured
        // by reference and outlives the threads, which are joined below. Failures are counted in
        // atomics and checked after the join.
        sessions.emplace_back([&, t] {
            auto log = AuditLog::open(path);
            if (!log) {
                ++failed;
                return;
            }
            // The same pointer means the same log object, not merely the same file.
            if (log->get() == first->get()) ++shared;
            for (int i = 0; i < kRows; ++i)
                if (!(*log)->insert(AuditRow{t, "system", std::nullopt, "core", "global", "read", "allow", "policy"}))
                    ++failed;
        });
    }
    for (auto& session : sessions) session.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(shared.load(), kSessions);
    // 50 sessions of 20 rows make 1000.
    EXPECT_EQ(Inspector(path).rows("SELECT count(*) FROM audit_log"),
              std::vector<std::string>{std::to_string(kSessions * kRows)});

    // Another clock, or the file replaced while held: a log of its own.
    qorva_testkit::FakeClock clock;
    // The path is the same but the clock differs; a shared log would stamp this holder's decisions
    // with the other's time.
    auto other_clock = AuditLog::open(path, clock);
    ASSERT_TRUE(other_clock) << other_clock.error().display();
    EXPECT_NE(other_clock->get(), first->get());
    // The write-ahead and shared-memory files go too, so that nothing of the old database is
    // picked up by the new one. The first log is still held at this point, so matching by path
    // alone would hand it out again.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
    auto replaced = AuditLog::open(path);
    ASSERT_TRUE(replaced) << replaced.error().display();
    EXPECT_NE(replaced->get(), first->get());
    ASSERT_TRUE((*replaced)->insert(AuditRow{1, "system", std::nullopt, "core", "global", "read", "allow", "policy"}));
    // The count is 1 and not 1001: the row went into the new file, which has none of the earlier
    // ones.
    EXPECT_EQ(Inspector(path).rows("SELECT count(*) FROM audit_log"), std::vector<std::string>{"1"});
}

TEST(AuditLog, OpenErrors) {
    qorva_testkit::TempDir dir;
    const auto file = dir.write("plain", "x");
    // The parent of this path is a regular file, so no directory can be made there, and the error
    // is of kind Io rather than a database error.
    auto under_file = AuditLog::open(file / "audit.db");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().kind(), MemoryError::Kind::Io);
    // 4096 bytes without SQLite's header: the file exists and can be read, but it is refused as a
    // database, and the message names its path.
    dir.write("junk.db", std::string(4096, 'j'));
    auto not_a_database = AuditLog::open(dir.path() / "junk.db");
    ASSERT_FALSE(not_a_database);
    EXPECT_EQ(not_a_database.error().display(),
              "memory DB: " + (dir.path() / "junk.db").string() + ": file is not a database");
}

} // namespace
} // namespace qorva_memory
