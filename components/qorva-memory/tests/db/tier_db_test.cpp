/*
 * Opens per-tier SQLite databases in temporary directories and checks what lands on disk and which
 * connection each tier is given. The tests follow one path: open a set or a single database, take
 * its connection lock, write rows, let the scope close it, then read the file back through a
 * separate Inspector connection. The session slot gets most attention, because its default file is
 * made on first use and a rebind may fail only when its database is opened. Block scopes carry
 * meaning here: a connection, its lock and its log file end where the braces do, so moving a check
 * across a brace changes what it tests.
 */
#include <qorva_memory/db/tier_db.hpp>

#include "store_support.hpp"

#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_memory/db/sqlite.hpp>
#include <qorva_memory/kg/schema.hpp>
#include <qorva_testkit/env.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace qorva_memory::db {
namespace {

using qorva_memory::testing::Inspector;

// Masks with 07777 so that setuid, setgid and sticky bits count as well as the nine permission
// bits: a directory with mode 01700 would not pass for 0700. A failed stat gives 0, so a file that
// does not exist fails a comparison with 0600 instead of passing unnoticed.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

/// The files under `dir` that this process holds open.
std::vector<std::filesystem::path> open_files_under(const std::filesystem::path& dir) {
    // Relies on Linux's /proc, where each descriptor is a symlink to what it refers to. Sockets
    // and pipes resolve to names such as "socket:[123]", which cannot start with an absolute
    // directory path. The match is on text, so `dir` has to be spelled the way the kernel reports
    // it.
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        // A descriptor can vanish between listing and reading; the error code turns that into a
        // skipped entry instead of an exception.
        const auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && target.native().starts_with(dir.native())) found.push_back(target);
    }
    return found;
}

// Takes the connection's lock itself for the length of the query. The statement is declared after
// the lock, so it is finalized while the lock is still held.
bool has_table(const TierDb& db, std::string_view name) {
    auto lock = db.lock();
    auto stmt = Statement::prepare(lock.get(),
                                   "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
    // Bound as a parameter, and COUNT(*) yields one row even when nothing matches, so the step's
    // result carries no information here: the column reads 0 for an absent table.
    stmt->bind_text(1, name);
    (void)stmt->step();
    return stmt->column_int64(0) == 1;
}

// The same question asked through an Inspector, for files looked at from outside the store. The
// name is spliced into the SQL text, so pass plain literals without quotes.
bool has_table_named(const Inspector& db, const std::string& name) {
    return db.rows("SELECT name FROM sqlite_schema WHERE type = 'table' AND name = '" + name + "'").size() == 1;
}

// The modes are read while `db` is still open, since the -wal and -shm files are sure to be there
// only while a connection uses them. Both levels of new directory are checked, because a recursive
// create could restrict the last one and leave its parent at the umask's default.
TEST(TierDb, FilesArePrivateAndDirectoriesAreCreated) {
    qorva_testkit::TempDir dir;
    const auto path = dir.path() / "x" / "y" / "memory.db";
    auto db = open_tier_db(path);
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(mode_of(dir.path() / "x"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "x" / "y"), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.string() + "-wal"), 0600u);
    EXPECT_EQ(mode_of(path.string() + "-shm"), 0600u);
}

TEST(TierDb, PathErrors) {
    qorva_testkit::TempDir dir;
    const auto file = dir.write("plain", "x");
    // The parent of this path is a regular file, so no directory can be made there and the failure
    // has to surface as an I/O error.
    auto under_file = open_tier_db(file / "memory.db");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().kind(), MemoryError::Kind::Io);
    // The byte 0xFF never occurs in UTF-8. The message must still be printable, so the expected
    // text has the replacement character U+FFFD, encoded EF BF BD, in its place. Each hex escape
    // ends at the dot, which is not a hex digit.
    auto bad = open_tier_db(dir.path() / "bad\xff.db");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(),
              "memory DB: " + (dir.path() / "bad\xEF\xBF\xBD.db").string() + ": path is not valid UTF-8");
}

// With neither a session nor a project path, all three tiers must yield the very same database
// object, not merely another connection to the same file. The comparisons are therefore between
// shared pointers.
TEST(TierDbSet, ConnForTierFallsBackToTheGlobalDatabase) {
    qorva_testkit::TempDir dir;
    auto set = open_tier_dbs(std::nullopt, std::nullopt, dir.path() / "g.db");
    ASSERT_TRUE(set);
    const auto& global = (*set)->global();
    EXPECT_EQ(*conn_for_tier(**set, MemoryTier::Session), global);
    EXPECT_EQ(*conn_for_tier(**set, MemoryTier::Project), global);
    EXPECT_EQ(*conn_for_tier(**set, MemoryTier::Global), global);

    // Only the session slot changes. The two missing parent directories are created on the way.
    ASSERT_TRUE(rebind_session(**set, dir.path() / "new" / "dirs" / "s.db"));
    const auto session = *conn_for_tier(**set, MemoryTier::Session);
    EXPECT_NE(session, global);
    EXPECT_EQ(session->path(), dir.path() / "new" / "dirs" / "s.db");
}

TEST(TierDbSet, OpenFailsWhenTheGlobalDatabaseFailsAndLeavesNothingOpen) {
    qorva_testkit::TempDir dir;
    const auto file = dir.write("plain", "x");
    // The global path runs through a regular file and cannot be opened, while the session and
    // project paths are good. What is tested is the state left behind by the parts that could have
    // succeeded.
    auto set = open_tier_dbs(dir.path() / "s.db", dir.path() / "p.db", file / "g.db");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind(), MemoryError::Kind::Io);
    // The project file was made and migrated, and its connection closed again: the process
    // holds none of the files open. The session file waits for a first use that never came.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "s.db"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "p.db"));
    // Asked while the failed result is still in scope, so a connection kept alive inside it would
    // show up here too.
    EXPECT_EQ(open_files_under(dir.path()), std::vector<std::filesystem::path>{});
}

// Walks the session slot through each way it can first be touched and checks two things: whether
// the default file came into being, and which database the slot ends on. A read must not create a
// file, a write must, and a rebind that succeeds before any use must leave the default file
// unmade.
TEST(TierDbSet, TheDefaultSessionDatabaseOpensOnlyWhenTheSlotIsUsedBeforeARebind) {
    enum class First { Write, Read, ReadAfterAWrite, Rebind, FailedRebind };
    struct Case {
        const char* name;
        First first;
        bool boot_made; // the default file exists afterwards
        const char* bound; // the file the slot ends on ("" for none)
    };
    const std::vector<Case> cases = {
        {"a write", First::Write, true, "boot.db"},
        {"a look at a file not made yet", First::Read, false, ""},
        {"a look at a file an earlier run wrote", First::ReadAfterAWrite, true, "boot.db"},
        {"a rebind", First::Rebind, false, "own.db"},
        // A session file that is not a database: the slot keeps to the default one.
        {"a rebind that fails", First::FailedRebind, true, "boot.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qorva_testkit::TempDir dir;
        const auto boot = dir.path() / "sessions" / "boot.db";
        // Plays an earlier run: its set and lock live only in this block, so the database is
        // closed before the set under test is opened. The lock is declared last and is released
        // first.
        if (c.first == First::ReadAfterAWrite) {
            auto earlier = open_tier_dbs(boot, std::nullopt, dir.path() / "g.db");
            ASSERT_TRUE(earlier);
            auto lock = (*earlier)->session()->lock();
            ASSERT_TRUE(exec(lock.get(), "INSERT INTO user_model (key, value_json, ts) VALUES ('earlier', '1', 1)"));
        }
        auto set = open_tier_dbs(boot, dir.path() / "p.db", dir.path() / "g.db");
        ASSERT_TRUE(set) << set.error().display();
        // Opening a set must not touch the default session file. It exists at this point only if
        // the earlier run wrote it.
        EXPECT_EQ(std::filesystem::exists(boot), c.first == First::ReadAfterAWrite);
        SharedTierDb used;
        switch (c.first) {
        case First::Write: used = *conn_for_tier(**set, MemoryTier::Session); break;
        // Both reading cases make the same call; what differs is whether the file is already on
        // disk. Without one the answer is a null pointer, with one it is an open database.
        case First::Read:
        case First::ReadAfterAWrite: used = (*set)->session_to_read(); break;
        case First::Rebind:
            ASSERT_TRUE(rebind_session(**set, dir.path() / "sessions" / "own.db"));
            used = *conn_for_tier(**set, MemoryTier::Session);
            break;
        case First::FailedRebind:
            dir.write("sessions/own.db", "not a database at all, but long enough to be read as one");
            // The rebind reports success although the file is garbage, because the path itself is
            // usable. The failure shows when the slot is next asked for its database, and the
            // default one is then opened in its place.
            ASSERT_TRUE(rebind_session(**set, dir.path() / "sessions" / "own.db"));
            used = *conn_for_tier(**set, MemoryTier::Session);
            break;
        }
        // Has to come before the code below, which asks for a writing connection in the null case
        // and so creates the file.
        EXPECT_EQ(std::filesystem::exists(boot), c.boot_made);
        if (std::string_view(c.bound).empty()) {
            EXPECT_EQ(used, nullptr);
            EXPECT_EQ((*set)->session_to_read(), nullptr);
            EXPECT_FALSE(std::filesystem::exists(boot));
            // The first writer makes it.
            EXPECT_EQ((*conn_for_tier(**set, MemoryTier::Session))->path(), boot);
            EXPECT_TRUE(std::filesystem::exists(boot));
            continue;
        }
        const auto bound = (*set)->session();
        ASSERT_NE(bound, nullptr);
        // The slot must hand out the object the first use received; a second connection to the
        // same file would fail this.
        EXPECT_EQ(bound, used);
        EXPECT_EQ(bound->path(), dir.path() / "sessions" / c.bound);
        if (c.first == First::ReadAfterAWrite) {
            auto lock = bound->lock();
            auto row = Statement::prepare(lock.get(), "SELECT key FROM user_model");
            ASSERT_TRUE(row);
            // An error from the step counts as no row, so both outcomes fail the test here, before
            // the column is read.
            ASSERT_TRUE(row->step().value_or(false));
            EXPECT_EQ(row->column_text(0), "earlier");
        }
        // The default one made here carries the graph's tables, as the start made them before.
        if (bound->path() == boot) {
            EXPECT_TRUE(has_table(*bound, "kg_nodes"));
        }
    }
}

// A file that is missing or empty still needs its schema, and its opening gets the async policy.
// One that is already a database gets the deferred policy, which runs the work on whichever thread
// waits for the result.
TEST(TierDbSet, ANewFileOpensOnAThreadOfItsOwnAndADatabaseOnTheCallersThread) {
    qorva_testkit::TempDir dir;
    ASSERT_TRUE(open_tier_db(dir.path() / "made.db"));
    struct Case {
        std::filesystem::path path;
        std::launch policy;
    };
    // The empty file is written while this list is being built, so it is on disk before the loop
    // asks for its policy.
    const std::vector<Case> cases = {
        {dir.path() / "missing.db", std::launch::async},
        {dir.write("empty.db", ""), std::launch::async},
        {dir.path() / "made.db", std::launch::deferred},
    };
    for (const auto& c : cases) EXPECT_EQ(opening_policy(c.path), c.policy) << c.path;
}

TEST(TierDbSet, AStoreOpenedAgainFindsWhatEachTierHeld) {
    qorva_testkit::TempDir dir;
    const auto session = dir.path() / "s.db";
    const auto project = dir.path() / "p" / "p.db";
    const auto global = dir.path() / "g.db";
    // Round 0 creates the three files and round 1 reopens them. The set dies at the end of each
    // round, so the second round sees only what reached the disk.
    for (int round = 0; round < 2; ++round) {
        auto set = open_tier_dbs(session, project, global);
        ASSERT_TRUE(set) << set.error().display();
        for (const auto tier : {MemoryTier::Session, MemoryTier::Project, MemoryTier::Global}) {
            auto db = *conn_for_tier(**set, tier);
            auto lock = db->lock();
            // The key joins tier and round, for example "session0" and "session1". A row that went
            // to the wrong tier's file would therefore show up by name in the check below.
            const std::string key = std::string(tier_name(tier)) + std::to_string(round);
            ASSERT_TRUE(exec(lock.get(), "INSERT INTO user_model (key, value_json, ts) VALUES ('" + key + "', '1', 1)"));
        }
    }
    for (const auto& [path, tier] : {std::pair{session, "session"}, std::pair{project, "project"}, std::pair{global, "global"}}) {
        EXPECT_EQ(Inspector(path).rows("SELECT key FROM user_model ORDER BY key"),
                  (std::vector<std::string>{std::string(tier) + "0", std::string(tier) + "1"}));
    }
}

// By default SQLite checkpoints the log and deletes it when the last connection closes. These
// databases keep it, so the rows may live in the -wal file alone, and the next opener has to
// recover them from there.
TEST(TierDb, ClosingLeavesTheLogThatTheNextOpenerReads) {
    qorva_testkit::TempDir dir;
    const auto path = dir.path() / "memory.db";
    {
        auto db = open_tier_db(path);
        ASSERT_TRUE(db) << db.error().display();
        auto lock = (*db)->lock();
        ASSERT_TRUE(exec(lock.get(), "INSERT INTO user_model (key, value_json, ts) VALUES ('k', '1', 1)"));
    }
    // The last connection closed without folding its log into the database file.
    EXPECT_TRUE(std::filesystem::exists(path.string() + "-wal"));
    auto again = open_tier_db(path);
    ASSERT_TRUE(again) << again.error().display();
    Inspector db(path);
    EXPECT_EQ(db.rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    // An Inspector row is its columns joined with "|", so key 'k' with value '1' reads "k|1".
    EXPECT_EQ(db.rows("SELECT key, value_json FROM user_model"), std::vector<std::string>{"k|1"});
    EXPECT_EQ(db.rows("SELECT version FROM schema_version ORDER BY version"),
              (std::vector<std::string>{"1", "2", "3", "4"}));
}

// The two cases sit on either side of the bound: 4 rows carry 64 KiB of values and 96 rows carry
// 1.5 MiB. After closing, the small log must still have content, while the large one must be gone
// or empty.
TEST(TierDb, ClosingFoldsInALogGrownPastItsBoundAndKeepsASmallerOne) {
    struct Case {
        int rows; // of 16 KiB each, one write each
        bool folded;
    };
    const std::vector<Case> cases = {{4, false}, {96, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        qorva_testkit::TempDir dir;
        const auto path = dir.path() / "memory.db";
        const auto log = std::filesystem::path(path.native() + "-wal");
        {
            auto db = open_tier_db(path);
            ASSERT_TRUE(db) << db.error().display();
            auto lock = (*db)->lock();
            for (int i = 0; i < c.rows; ++i) {
                // SQLite's printf repeats the character as often as the precision says, giving a
                // value of 16384 x's. Without an enclosing transaction each insert commits by
                // itself and adds its own frames to the log.
                ASSERT_TRUE(exec(lock.get(), "INSERT INTO user_model (key, value_json, ts) VALUES ('k" + std::to_string(i) +
                                                 "', printf('%.16384c', 'x'), 1)"));
            }
            // Checks the test's own premise while the database is still open. If the bound or the
            // row size changes so that a case no longer falls on its intended side, this stops the
            // case before the later expectations can mislead.
            ASSERT_EQ(std::filesystem::file_size(log) > fold_log_above_bytes, c.folded);
        }
        // Folded or not, the next opener finds every row.
        EXPECT_EQ(std::filesystem::exists(log) && std::filesystem::file_size(log) > 0, !c.folded);
        auto again = open_tier_db(path);
        ASSERT_TRUE(again) << again.error().display();
        // The minimum length shows that no value was cut short: four rows read back as "4|16384".
        EXPECT_EQ(Inspector(path).rows("SELECT COUNT(*), MIN(LENGTH(value_json)) FROM user_model"),
                  std::vector<std::string>{std::to_string(c.rows) + "|16384"});
    }
}

// Session databases differ from the others at closing: however small the log, it is folded into
// the file, and neither -wal nor -shm stays behind. Both ways a session can end are covered, being
// replaced by a rebind and the set going away.
TEST(TierDbSet, ASessionDatabaseFoldsItsLogInWhenItsSessionEnds) {
    qorva_testkit::TempDir dir;
    const auto first = dir.path() / "first.db";
    const auto second = dir.path() / "second.db";
    {
        auto set = open_tier_dbs(dir.path() / "boot.db", std::nullopt, dir.path() / "g.db");
        ASSERT_TRUE(set);
        ASSERT_TRUE(rebind_session(**set, first));
        {
            // The inner block gives the lock back before the rebind, which has to be able to close
            // this database.
            auto lock = (*set)->session()->lock();
            ASSERT_TRUE(exec(lock.get(), "INSERT INTO user_model (key, value_json, ts) VALUES ('a', '1', 1)"));
        }
        // The next session's rebind ends the first one's database.
        ASSERT_TRUE(rebind_session(**set, second));
        // Asking for the session first settles which database the slot holds; only then do the
        // checks for the first one's leftover files mean anything.
        EXPECT_EQ((*set)->session()->path(), second);
        EXPECT_FALSE(std::filesystem::exists(first.string() + "-wal"));
        EXPECT_FALSE(std::filesystem::exists(first.string() + "-shm"));
        auto lock = (*set)->session()->lock();
        ASSERT_TRUE(exec(lock.get(), "INSERT INTO user_model (key, value_json, ts) VALUES ('b', '2', 1)"));
    }
    // The set's end is the last session's end; the boot and global databases keep their logs.
    EXPECT_FALSE(std::filesystem::exists(second.string() + "-wal"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "g.db-wal"));
    EXPECT_EQ(Inspector(first).rows("SELECT key, value_json FROM user_model"), std::vector<std::string>{"a|1"});
    EXPECT_EQ(Inspector(second).rows("SELECT key, value_json FROM user_model"), std::vector<std::string>{"b|2"});
}

// A zero-length file holds no schema and must be treated like a new one, ending with all four
// schema versions and the registry row for 384 dimensions.
TEST(TierDb, AnEmptyFileLeftByAnEarlierRunBecomesADatabase) {
    qorva_testkit::TempDir dir;
    const auto path = dir.write("memory.db", "");
    {
        auto db = open_tier_db(path);
        ASSERT_TRUE(db) << db.error().display();
    }
    Inspector db(path);
    EXPECT_EQ(db.rows("SELECT version FROM schema_version ORDER BY version"),
              (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(db.rows("SELECT dim, table_name FROM vec_episodes_registry"),
              std::vector<std::string>{"384|vec_episodes"});
}

TEST(TierDbSet, ANewSessionDatabaseHoldsWhatAMigrationOfItsOwnWouldWrite) {
    // New session databases start as a copy of one the process migrated once; each must be a
    // database like one migrated on its own file: the same schema, versions and rows, in WAL,
    // the registry stamped with its own creation, and usable at once.
    for (const bool graph : {true, false}) {
        qorva_testkit::TempDir dir;
        // The graph tables are on unless the environment turns them off, so the empty environment
        // is the "on" case.
        const qorva_base::MapEnvironment env =
            graph ? qorva_base::MapEnvironment{} : qorva_base::MapEnvironment{{"QUORVEL_KG", "off"}};
        const auto migrated = dir.path() / "migrated.db";
        {
            // The reference database is migrated on its own file. Opening a single database does
            // not add the graph tables, so with the graph on they are added here by hand;
            // otherwise the schema comparison below could not match.
            auto db = open_tier_db(migrated);
            ASSERT_TRUE(db) << db.error().display();
            if (graph) {
                auto lock = (*db)->lock();
                ASSERT_TRUE(ensure_kg_schema(lock.get()) && ensure_kg_staleness_table(lock.get()));
            }
        }
        auto set = open_tier_dbs(std::nullopt, std::nullopt, dir.path() / "g.db");
        ASSERT_TRUE(set);
        const auto before = std::chrono::system_clock::now();
        // Two databases, so that at least the second is made when a migrated image already exists.
        for (const char* name : {"a.db", "b.db"}) {
            ASSERT_TRUE(rebind_session(**set, dir.path() / name, env));
            auto lock = (*set)->session()->lock();
            ASSERT_TRUE(exec(lock.get(), "INSERT INTO user_model (key, value_json, ts) VALUES ('k', '1', 1)"));
        }
        (*set)->bind_session(nullptr);
        // Cut down to whole seconds to match the registry's resolution. Had the clock read 100.7
        // s, the stamp would be 100, and a row created in that same second still passes.
        const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
        for (const char* name : {"a.db", "b.db"}) {
            Inspector made(dir.path() / name);
            Inspector expected(migrated);
            for (const char* query : {"SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name",
                                      "SELECT version FROM schema_version ORDER BY version",
                                      "SELECT dim, table_name FROM vec_episodes_registry", "PRAGMA journal_mode",
                                      "PRAGMA user_version", "PRAGMA page_size"})
                EXPECT_EQ(made.rows(query), expected.rows(query)) << name << ": " << query;
            EXPECT_EQ(has_table_named(made, "kg_nodes"), graph) << name;
            EXPECT_EQ(made.rows("SELECT key, value_json FROM user_model"), std::vector<std::string>{"k|1"});
            // Left out of the compared queries because it is meant to differ from the reference. A
            // creation time copied along with the image would be older than this test's start.
            const auto created = made.rows("SELECT created_at FROM vec_episodes_registry");
            ASSERT_EQ(created.size(), 1U);
            EXPECT_GE(std::stoll(created[0]), stamp) << name;
            EXPECT_EQ(mode_of(dir.path() / name), 0600U);
        }
    }
}

// The counterpart for the other two tiers: schema, versions and settings must equal those of a
// database migrated by itself. Here no graph tables are expected, and an integrity check is added
// to the comparison.
TEST(TierImage, ANewGlobalOrProjectDatabaseIsWhatTheMigrationWouldWrite) {
    qorva_testkit::TempDir dir;
    const auto migrated = dir.path() / "migrated.db";
    ASSERT_TRUE(open_tier_db(migrated));
    const auto before = std::chrono::system_clock::now();
    const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    {
        auto set = open_tier_dbs(std::nullopt, dir.path() / "proj" / "memory.db", dir.path() / "memory" / "memory.db");
        ASSERT_TRUE(set) << set.error().display();
        for (const auto tier : {MemoryTier::Project, MemoryTier::Global}) {
            // The lock ends with each iteration and the set with the block, so the files are
            // closed before the Inspectors open them.
            auto lock = (*conn_for_tier(**set, tier))->lock();
            ASSERT_TRUE(exec(lock.get(), "INSERT INTO user_model (key, value_json, ts) VALUES ('k', '1', 1)"));
        }
    }
    for (const auto& made_path : {dir.path() / "proj" / "memory.db", dir.path() / "memory" / "memory.db"}) {
        SCOPED_TRACE(made_path.string());
        Inspector made(made_path);
        Inspector expected(migrated);
        for (const char* query : {"SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name",
                                  "SELECT version FROM schema_version ORDER BY version",
                                  "SELECT dim, table_name FROM vec_episodes_registry", "PRAGMA journal_mode",
                                  "PRAGMA user_version", "PRAGMA page_size", "PRAGMA integrity_check"})
            EXPECT_EQ(made.rows(query), expected.rows(query)) << query;
        EXPECT_FALSE(has_table_named(made, "kg_nodes"));
        EXPECT_EQ(made.rows("SELECT key, value_json FROM user_model"), std::vector<std::string>{"k|1"});
        const auto created = made.rows("SELECT created_at FROM vec_episodes_registry");
        ASSERT_EQ(created.size(), 1U);
        EXPECT_GE(std::stoll(created[0]), stamp);
        EXPECT_EQ(mode_of(made_path), 0600U);
        // Nothing but the file itself and the log files SQLite keeps beside it.
        for (const auto& entry : std::filesystem::directory_iterator(made_path.parent_path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
    }
}

// Eight openers race to create one file, all sharing one image file beside it. If one of them put
// a fresh copy over a database that another had already written to, that row would be lost and the
// count would fall below 8.
TEST(TierImage, OpenersOfOneNewFileAtOnceEachKeepWhatTheyWrote) {
    qorva_testkit::TempDir dir;
    const auto path = dir.path() / "memory" / "memory.db";
    const auto image_file = dir.path() / "memory" / std::string(tier_image_file_name);
    constexpr int runs = 8;
    const auto errors = testing::open_and_write_at_once(runs, [&](int) { return open_tier_db(path, image_file); });
    EXPECT_EQ(errors, std::vector<std::string>(runs));
    Inspector db(path);
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM user_model"), std::vector<std::string>{std::to_string(runs)});
    // A migration applied twice over the same file could leave repeated versions, so the exact
    // list matters and not just the highest number.
    EXPECT_EQ(db.rows("SELECT version FROM schema_version ORDER BY version"),
              (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST(SessionImage, ANewSessionDatabaseStartsWithNothingInItsLog) {
    qorva_testkit::TempDir dir;
    const auto before = std::chrono::system_clock::now();
    auto set = open_tier_dbs(std::nullopt, std::nullopt, dir.path() / "g.db");
    ASSERT_TRUE(set);
    // Two sessions, so that the second is made from an image made before it.
    for (const char* name : {"a.db", "b.db"}) {
        const auto path = dir.path() / "sessions" / name;
        ASSERT_TRUE(rebind_session(**set, path));
        ASSERT_TRUE((*set)->session());
        const std::filesystem::path log = path.native() + "-wal";
        // A log that is absent and one of zero bytes are both acceptable. The existence test comes
        // first because file_size throws for a file that is not there. The size is taken before
        // the Inspector below opens its own connection to the database.
        EXPECT_EQ(std::filesystem::exists(log) ? std::filesystem::file_size(log) : 0u, 0u) << name;
        const auto created = Inspector(path).rows("SELECT created_at FROM vec_episodes_registry");
        ASSERT_EQ(created.size(), 1U);
        EXPECT_GE(std::stoll(created[0]),
                  std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    }
}

// A kept image may be reused only if its key matches, its bytes are unchanged and its content is a
// database. In the other cases the maker must run exactly once and the file must be rewritten, so
// a bad record repairs itself.
TEST(SessionImage, IsKeptForTheNextRunAndMadeAgainWhenItsKeyOrBytesDiffer) {
    qorva_testkit::TempDir dir;
    // A new session's database, closed at its session's end: its bytes are an image.
    const auto session = dir.path() / "sessions" / "s.db";
    {
        auto set = open_tier_dbs(std::nullopt, std::nullopt, dir.path() / "g.db");
        ASSERT_TRUE(set);
        ASSERT_TRUE(rebind_session(**set, session));
        ASSERT_TRUE((*set)->session());
    }
    const auto image = qorva_base::read_file_capped(session, max_image_bytes);
    ASSERT_TRUE(image);
    std::string damaged = image_record("key one", *image);
    // The record ends with the image's bytes, so counting back from its end works whatever the
    // length of the header. With a header of h bytes and an image of 8192, the index is h + 4196,
    // which is byte 100 of the second page. Flipping one bit keeps the length the same, so a size
    // check alone would not notice.
    damaged[damaged.size() - 4096 + 100] ^= 1; // a byte of the last page, after it was kept
    struct Case {
        const char* name;
        std::optional<std::string> kept; // the file's content before; none: no file
        bool made;
    };
    // The "not an image" record is built with the right key by the same function as the good one,
    // so only a look at the content itself can reject it.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, true},
        {"the same key", image_record("key one", *image), false},
        {"another key", image_record("key two", *image), true},
        {"changed after it was kept", damaged, true},
        {"not an image", image_record("key one", "plain text"), true},
        {"no first line", *image, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.path() / "kept" / c.name / std::string(session_image_file_name);
        if (c.kept) dir.write("kept/" + std::string(c.name) + "/" + std::string(session_image_file_name), *c.kept);
        else std::filesystem::create_directories(file.parent_path());
        // Counts calls to the maker. The returned bytes are the same whether read or made, so this
        // is what tells the two apart.
        int makes = 0;
        auto got = remembered_image(file, "key one", [&] {
            ++makes;
            return std::optional<std::string>(*image);
        });
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, *image);
        EXPECT_EQ(makes, c.made ? 1 : 0);
        // Made or read, the file keeps it under the key asked for.
        EXPECT_EQ(qorva_base::read_file_capped(file, max_image_bytes).value_or(""),
                  image_record("key one", *image));
    }
}

TEST(TierDbSet, RebindMakesTheGraphTablesUnlessTheGraphIsOff) {
    qorva_testkit::TempDir dir;
    auto set = open_tier_dbs(std::nullopt, std::nullopt, dir.path() / "g.db");
    ASSERT_TRUE(set);
    const qorva_base::MapEnvironment on;
    ASSERT_TRUE(rebind_session(**set, dir.path() / "a.db", on));
    for (auto table : {"kg_nodes", "kg_edges", "kg_node_staleness"})
        EXPECT_TRUE(has_table(*(*set)->session(), table)) << table;
    // The same set is used for both rebinds: the environment passed to each call decides, not the
    // one seen when the set was opened.
    const qorva_base::MapEnvironment off{{"QUORVEL_KG", "off"}};
    ASSERT_TRUE(rebind_session(**set, dir.path() / "b.db", off));
    for (auto table : {"kg_nodes", "kg_edges", "kg_node_staleness"})
        EXPECT_FALSE(has_table(*(*set)->session(), table)) << table;
}

// The new path lies below a regular file, so the rebind itself returns the error, unlike the case
// of a file with unusable content. The slot goes back to its default database.
TEST(TierDbSet, AFailedRebindKeepsTheOldSessionDatabase) {
    qorva_testkit::TempDir dir;
    auto set = open_tier_dbs(dir.path() / "old.db", std::nullopt, dir.path() / "g.db");
    ASSERT_TRUE(set);
    const auto file = dir.write("plain", "x");
    auto failed = rebind_session(**set, file / "new.db");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), MemoryError::Kind::Io);
    EXPECT_EQ((*set)->session()->path(), dir.path() / "old.db");
}

TEST(TierDbSet, ARebindWhoseDatabaseCannotBeOpenedKeepsTheOldOneAndSaysSo) {
    qorva_testkit::TempDir dir;
    auto set = open_tier_dbs(dir.path() / "old.db", std::nullopt, dir.path() / "g.db");
    ASSERT_TRUE(set);
    // The path is fine; what it holds is not a database, which only the opening finds out.
    const auto garbage = dir.write("garbage.db", std::string(4096, 'x'));
    // Must exist before the rebind, so that a warning logged at any moment from then on is caught.
    qorva_base::LogCapture capture;
    ASSERT_TRUE(rebind_session(**set, garbage));
    // This also brings the failed opening to light, so it has to come before the captured records
    // are read.
    EXPECT_EQ((*set)->session()->path(), dir.path() / "old.db");
    const auto records = capture.records_for("qorva_memory::db");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, qorva_base::LogLevel::Warn);
    EXPECT_EQ(records[0].message, "session memory rebind failed; session-tier writes stay on the boot DB");
    // A later rebind still binds its own database.
    ASSERT_TRUE(rebind_session(**set, dir.path() / "next.db"));
    EXPECT_EQ((*set)->session()->path(), dir.path() / "next.db");
}

TEST(TierDbSet, RebindsInARowBindTheLastAndEachDatabaseIsMigrated) {
    qorva_testkit::TempDir dir;
    auto set = open_tier_dbs(dir.path() / "s0.db", std::nullopt, dir.path() / "g.db");
    ASSERT_TRUE(set);
    // The session is not asked for between the rebinds, so each one follows while the previous
    // database may not have been used at all. Those overtaken databases must still be complete
    // files that open again.
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(rebind_session(**set, dir.path() / ("s" + std::to_string(i) + ".db")));
    EXPECT_EQ((*set)->session()->path(), dir.path() / "s5.db");
    for (int i = 1; i <= 5; ++i) {
        auto db = open_tier_db(dir.path() / ("s" + std::to_string(i) + ".db"));
        ASSERT_TRUE(db) << i;
        EXPECT_TRUE(has_table(**db, "user_model")) << i;
    }
}

TEST(TierDbSet, AReplacedSessionDatabaseStaysUsableByItsHolder) {
    qorva_testkit::TempDir dir;
    auto set = open_tier_dbs(dir.path() / "old.db", std::nullopt, dir.path() / "g.db");
    ASSERT_TRUE(set);
    // This shared pointer is what keeps the old database open after the slot lets go of it. Work
    // that began before a rebind can therefore finish on the connection it started with.
    const SharedTierDb held = (*set)->session();
    ASSERT_TRUE(rebind_session(**set, dir.path() / "new.db"));
    auto lock = held->lock();
    EXPECT_TRUE(exec(lock.get(), "INSERT INTO user_model (key, value_json, ts) VALUES ('k', '1', 1)"));
}

// Covers contention between connections, which the in-process lock does not govern. The insert has
// to wait out the other writer instead of failing at once with a busy error.
TEST(TierDb, AWriteWaitsForAnotherProgramsLock) {
    qorva_testkit::TempDir dir;
    const auto path = dir.path() / "memory.db";
    auto db = open_tier_db(path);
    ASSERT_TRUE(db);
    Inspector other(path);
    // IMMEDIATE takes SQLite's write lock right away; a plain BEGIN would take none until its
    // first write, and there would be nothing to wait for.
    other.exec("BEGIN IMMEDIATE");
    // The Inspector is used from this thread only after BEGIN has returned, so the two threads
    // never use it together. No ASSERT may stand between here and the join: it would return early
    // and destroy a joinable thread, which ends the process.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.exec("COMMIT");
    });
    auto lock = (*db)->lock();
    auto written = exec(lock.get(), "INSERT INTO user_model (key, value_json, ts) VALUES ('k', '1', 1)");
    release.join();
    EXPECT_TRUE(written) << (written ? "" : written.error().message);
}

} // namespace
} // namespace qorva_memory::db
