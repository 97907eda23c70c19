// Tier databases opened by several runs at once, and tier databases that cannot be opened.

#include <qorva_memory/db/tier_db.hpp>

#include "store_support.hpp"

#include <qorva_memory/db/migrations.hpp>
#include <qorva_memory/db/vec_extension.hpp>
#include <qorva_memory/notice.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <latch>
#include <thread>

namespace qorva_memory::db {
namespace {

using qorva_memory::testing::Inspector;

TEST(TierDbSharedOpen, RunsOpeningANewDatabaseAtOnceAllFindItMigrated) {
    qorva_testkit::TempDir dir;
    const auto path = dir.path() / "memory" / "memory.db";
    constexpr int runs = 8;
    // Both vectors have their full size before the threads start, and thread i touches only slot
    // i, so no lock is needed around them.
    std::vector<std::string> errors(runs);
    std::vector<SharedTierDb> opened(runs);
    std::latch start(runs);
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i) {
        threads.emplace_back([&, i] {
            // Holds each thread until all eight have arrived, so that the opens overlap and do not
            // run one after another.
            start.arrive_and_wait();
            auto db = open_tier_db(path);
            if (db) {
                opened[static_cast<std::size_t>(i)] = *db;
            } else {
                errors[static_cast<std::size_t>(i)] = db.error().display();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Compared with eight empty strings, so a failure prints the message of the run that had it.
    EXPECT_EQ(errors, std::vector<std::string>(runs));
    // One row for each step: runs that found the migration under way did not repeat it or fail on
    // it.
    EXPECT_EQ(Inspector(path).rows("SELECT version FROM schema_version ORDER BY version"),
              (std::vector<std::string>{"1", "2", "3", "4"}));
    // Beyond opening without an error, each of the handles must be able to write to the finished
    // schema.
    for (int i = 0; i < runs; ++i) {
        ASSERT_TRUE(opened[static_cast<std::size_t>(i)]) << i;
        auto lock = opened[static_cast<std::size_t>(i)]->lock();
        EXPECT_TRUE(exec(lock.get(), "INSERT INTO episodes (id, tier, ts, episode_type, summary, source, "
                                     "source_product) VALUES ('e" + std::to_string(i) +
                                         "', 'project', 1, 'note', 's', 'm', 'p')"))
            << i;
    }
    EXPECT_EQ(Inspector(path).rows("SELECT COUNT(*) FROM episodes"), std::vector<std::string>{"8"});
}

namespace shared_open_test {

// Reads the raw bytes. A file that cannot be opened gives an empty string, so a missing file looks
// the same as an empty one.
std::string contents_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// A database of this program's with a few hundred rows, cut to half its length.
void write_cut_database(const std::filesystem::path& path) {
    {
        // The inner scope ends the use of the database before the file is cut below.
        auto db = open_tier_db(path);
        ASSERT_TRUE(db) << db.error().display();
        auto lock = (*db)->lock();
        // Each value is 200 random bytes as 400 hex digits, so 300 rows fill about 120,000 bytes
        // and the cut takes away pages that are in use.
        ASSERT_TRUE(exec(lock.get(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                                     "INSERT INTO user_model (key, value_json, ts) SELECT 'k' || i, "
                                     "'\"' || hex(randomblob(200)) || '\"', i FROM n"));
        // Moves everything from the log into the main file and empties the log. Otherwise pages
        // lost by the cut could still be read from the log.
        ASSERT_TRUE(exec(lock.get(), "PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    const auto size = std::filesystem::file_size(path);
    // The first half keeps the file header, so the result still starts like a SQLite database,
    // unlike the plain text used for the other kind of damage.
    std::filesystem::resize_file(path, size / 2);
}

/// `dir`/`folder`/memory.db, its folder made.
std::filesystem::path database_in(const qorva_testkit::TempDir& dir, const std::string& folder) {
    const auto path = dir.path() / folder / "memory.db";
    std::filesystem::create_directories(path.parent_path());
    return path;
}

/// Another program's SQLite database: a table of its own, no schema_version.
void write_foreign_database(const std::filesystem::path& path) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
    // Having tables but no schema_version is what marks the file as another program's; a new file
    // has no tables at all.
    EXPECT_TRUE(exec(conn, "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT); "
                           "INSERT INTO notes (text) VALUES ('mine')"));
    sqlite3_close(conn);
}

/// The databases set aside in `dir` (their -wal and -shm files not counted).
std::vector<std::filesystem::path> set_aside_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    // The order of a directory listing is not fixed, so callers count the result or use it when it
    // has one entry.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("memory.db.broken-") && !name.ends_with("-wal") && !name.ends_with("-shm"))
            out.push_back(entry.path());
    }
    return out;
}

/// The entries of `dir` whose names start with `prefix`.
std::vector<std::filesystem::path> entries_starting(const std::filesystem::path& dir, const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
    // Sorted so that the result can be compared with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

// Any name other than "project" and "session" gives the global database. The result is null for a
// tier that is off.
SharedTierDb tier_db_of(const TierDbSet& set, std::string_view tier) {
    if (tier == "project") return set.project();
    if (tier == "session") return set.session();
    return set.global();
}

} // namespace shared_open_test

TEST(TierDbSet, ADamagedDatabaseOfAnyTierIsSetAsideWithItsLogsAndANewOneMade) {
    using namespace shared_open_test;
    struct Case {
        std::string tier;
        std::string damage; // "text", or "cut" (a database cut in half)
    };
    // Both kinds of damage are tried on the project tier, and one kind each on the other two, to
    // show that the handling does not depend on the tier.
    for (const Case& c : {Case{"project", "text"}, Case{"project", "cut"}, Case{"session", "text"},
                          Case{"global", "cut"}}) {
        SCOPED_TRACE(c.tier + " " + c.damage);
        qorva_testkit::TempDir dir;
        const auto broken = database_in(dir, c.tier);
        if (c.damage == "cut") {
            write_cut_database(broken);
        } else {
            std::ofstream(broken) << std::string(4096, 'x');
        }
        // Replaces whatever log is there with a known text. A log left beside the new database
        // would belong to the wrong file, so it has to move together with the damaged one.
        std::ofstream(broken.native() + "-wal") << "old log";
        const std::string before = contents_of(broken);
        // Only the tier under test gets the damaged file; the other two get paths whose folders do
        // not exist yet, so they open as new databases.
        const auto path_of = [&](const std::string& tier) {
            return tier == c.tier ? broken : dir.path() / tier / "memory.db";
        };
        auto set = open_tier_dbs(path_of("session"), path_of("project"), path_of("global"));
        ASSERT_TRUE(set) << set.error().display();
        const auto db = tier_db_of(**set, c.tier);
        ASSERT_NE(db, nullptr);
        // The new database takes over the old path, so later runs find it where they expect it.
        EXPECT_EQ(db->path(), broken);
        {
            auto lock = db->lock();
            EXPECT_TRUE(exec(lock.get(), "INSERT INTO user_model (key, value_json, ts) VALUES ('new', '1', 1)"));
        }
        // The damaged file and its log beside it, as they were; the user told where they are.
        const auto aside = set_aside_in(broken.parent_path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(contents_of(aside[0]), before);
        EXPECT_EQ(contents_of(aside[0].native() + "-wal"), "old log");
        // The new database may well have a log of its own by now, so the file may exist; only the
        // old text in it would be wrong.
        EXPECT_FALSE(std::filesystem::exists(broken.native() + "-wal") &&
                     contents_of(broken.native() + "-wal") == "old log");
        // The notices are kept for the whole process and may include those of other cases, so the
        // test looks for one among them.
        EXPECT_THAT(told_texts(), ::testing::Contains(::testing::AllOf(
                                      ::testing::HasSubstr("memory: the " + c.tier + " memory database " +
                                                           broken.string() + " could not be read ("),
                                      ::testing::HasSubstr("it was set aside as " + aside[0].string() +
                                                           " and a new one made"))));
        // Only the row written above: nothing from the damaged database was carried over.
        EXPECT_EQ(Inspector(broken).rows("SELECT key FROM user_model"), std::vector<std::string>{"new"});
    }
}

TEST(TierDbSet, RunsMeetingOneDamagedDatabaseAtOnceSetItAsideOnceAndShareTheNewOne) {
    using namespace shared_open_test;
    qorva_testkit::TempDir dir;
    const auto path = database_in(dir, "memory");
    write_cut_database(path);
    constexpr int runs = 10;
    // Opens the one path from ten runs together, each of which then writes a row of its own.
    const auto errors = testing::open_and_write_at_once(runs, [&](int) { return open_or_set_aside(path, "project"); });
    EXPECT_EQ(errors, std::vector<std::string>(runs));
    // A second file here would mean that a late run had moved away the new database another run
    // had just made.
    EXPECT_EQ(set_aside_in(path.parent_path()).size(), 1u);
    // The cut database had keys starting with k too, up to 300 of them, so exactly ten shows both
    // that the old rows are gone and that no run wrote into a file that was then set aside.
    EXPECT_EQ(Inspector(path).rows("SELECT COUNT(*) FROM user_model WHERE key LIKE 'k%'"),
              std::vector<std::string>{std::to_string(runs)});
}

TEST(TierDbSet, ADamagedDatabaseThatCannotBeSetAsideTurnsItsTierOff) {
    using namespace shared_open_test;
    // Root ignores the permission bits set below, so the move would succeed and the test would
    // fail for no good reason.
    if (::geteuid() == 0) GTEST_SKIP() << "a folder that cannot be written needs a user other than root";
    qorva_testkit::TempDir dir;
    const auto project = database_in(dir, "p");
    std::ofstream(project) << std::string(4096, 'x');
    // With 0500 the owner can list and enter the folder but cannot rename or create anything in
    // it, which is what setting aside needs.
    ASSERT_EQ(::chmod(project.parent_path().c_str(), 0500), 0);
    auto set = open_tier_dbs(std::nullopt, project, dir.path() / "g.db");
    // Given back before the first check on the result, because a failing ASSERT leaves the test at
    // once and the temporary folder could then not be emptied.
    ASSERT_EQ(::chmod(project.parent_path().c_str(), 0700), 0);
    ASSERT_TRUE(set) << set.error().display();
    // A project tier that is off is null in the set, while the set itself still opens.
    EXPECT_EQ((*set)->project(), nullptr);
    const auto refused = conn_for_tier(**set, MemoryTier::Project);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "memory DB: the project memory is off for this run (" + project.string() +
                  ": file is not a database, and it could not be set aside (Permission denied (os error 13)): "
                  "move it away to start afresh)");
    // Reading from a tier that is off gives no connection and no error, so a reader can pass over
    // it; a writer gets the reason.
    EXPECT_EQ(conn_to_read(**set, MemoryTier::Project), nullptr);
    EXPECT_EQ(*conn_for_tier(**set, MemoryTier::Global), (*set)->global());
    EXPECT_EQ(contents_of(project), std::string(4096, 'x'));
}

TEST(TierDbSet, AnotherProgramsDatabaseIsLeftAsItIsAndItsTierOff) {
    using namespace shared_open_test;
    qorva_testkit::TempDir dir;
    const auto foreign = database_in(dir, "p");
    write_foreign_database(foreign);
    // Taken before opening, since even a switch of the journal mode would change bytes of the
    // file.
    const std::string before = contents_of(foreign);
    auto set = open_tier_dbs(std::nullopt, foreign, dir.path() / "g.db");
    ASSERT_TRUE(set) << set.error().display();
    EXPECT_EQ((*set)->project(), nullptr);
    // The same reason appears in the notice to the user, in the refusal of a write and, for the
    // global tier, in the store's own error.
    const std::string why = foreign.string() +
                            ": holds another program's SQLite database (it has no schema_version table); it "
                            "is left as it is";
    EXPECT_THAT(told_texts(), ::testing::Contains("memory: the project memory database cannot be opened (memory DB: " +
                                                  why + "); the project memory is off for this run"));
    const auto refused = conn_for_tier(**set, MemoryTier::Project);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "memory DB: the project memory is off for this run (" + why + ")");
    EXPECT_TRUE(*conn_for_tier(**set, MemoryTier::Global));
    // Drops the set before the bytes are compared, so that a change made while closing would be
    // seen as well.
    set->reset();
    EXPECT_EQ(contents_of(foreign), before);
    // Stricter than counting the files set aside: a -wal or -shm file left beside the database
    // would fail this too.
    EXPECT_EQ(entries_starting(foreign.parent_path(), "memory.db"), std::vector<std::filesystem::path>{foreign});

    // As the global database it is the store's error, and stays as it was.
    auto global = open_tier_dbs(std::nullopt, std::nullopt, foreign);
    // The project tier can be off while the store works, but without a global database there is no
    // store, so the whole open fails.
    ASSERT_FALSE(global);
    EXPECT_EQ(global.error().display(), "memory DB: " + why);
    EXPECT_EQ(contents_of(foreign), before);
}

TEST(TierDbSet, ADatabaseAnEarlierVersionMadeOpensAndIsUpgraded) {
    qorva_testkit::TempDir dir;
    const auto path = dir.path() / "p" / "memory.db";
    {
        auto db = open_tier_db(path);
        ASSERT_TRUE(db) << db.error().display();
        auto lock = (*db)->lock();
        // Takes the file back to version 2 by removing the later version rows and the registry
        // table. vec_episodes stays, so the steps that run again must cope with a table that
        // already exists.
        ASSERT_TRUE(exec(lock.get(), "DELETE FROM schema_version WHERE version > 2; DROP TABLE vec_episodes_registry; "
                                     "INSERT INTO user_model (key, value_json, ts) VALUES ('kept', '1', 1)"));
    }
    auto set = open_tier_dbs(std::nullopt, path, dir.path() / "g.db");
    ASSERT_TRUE(set) << set.error().display();
    ASSERT_NE((*set)->project(), nullptr);
    EXPECT_EQ(Inspector(path).rows("SELECT version FROM schema_version ORDER BY version"),
              (std::vector<std::string>{"1", "2", "3", "4"}));
    // The upgrade works on the file in place: the row from before is still there.
    EXPECT_EQ(Inspector(path).rows("SELECT key FROM user_model"), std::vector<std::string>{"kept"});
}

TEST(TierDbSet, AProjectTierTurnedOffByItsFolderRefusesWritesAndOpensNothing) {
    qorva_testkit::TempDir dir;
    const auto project = dir.path() / "p" / "memory.db";
    auto set = open_tier_dbs(std::nullopt, project, dir.path() / "g.db", qorva_base::process_environment(),
                             tier_off_error("project", MemoryError::io("/w/.quorvel-core: Permission denied (os error 13)")));
    ASSERT_TRUE(set) << set.error().display();
    // The path was given, but the reason passed with it is enough to leave it alone; no file is
    // made.
    EXPECT_FALSE(std::filesystem::exists(project));
    const auto refused = conn_for_tier(**set, MemoryTier::Project);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "memory DB: the project memory is off for this run (/w/.quorvel-core: Permission denied (os error 13))");
    // Without a project at all, project records still go to the global database.
    auto without = open_tier_dbs(std::nullopt, std::nullopt, dir.path() / "g.db");
    ASSERT_TRUE(without);
    // No project and a project that is off are different cases: the first falls back to the global
    // database, the second refuses the write so that project records do not end up there.
    EXPECT_EQ(*conn_for_tier(**without, MemoryTier::Project), (*without)->global());
}

TEST(TierDbSet, ALockedOrUnreadableFileIsNeverSetAside) {
    using namespace shared_open_test;
    qorva_testkit::TempDir dir;
    // A folder in the database's place: SQLite cannot open it, and it is no damaged file.
    const auto folder = dir.path() / "p" / "memory.db";
    std::filesystem::create_directories(folder);
    auto set = open_tier_dbs(std::nullopt, folder, dir.path() / "g.db");
    ASSERT_TRUE(set) << set.error().display();
    EXPECT_EQ((*set)->project(), nullptr);
    EXPECT_FALSE(conn_for_tier(**set, MemoryTier::Project));
    // The folder is still alone under its name, so it was neither moved nor given a log beside it.
    EXPECT_EQ(entries_starting(folder.parent_path(), "memory.db"), std::vector<std::filesystem::path>{folder});
    // A database another connection holds locked past the wait is busy, not damaged.
    const auto locked = dir.path() / "l" / "memory.db";
    ASSERT_TRUE(open_tier_db(locked));
    Inspector holder(locked);
    // In WAL mode BEGIN EXCLUSIVE by itself still lets others read; the exclusive locking mode is
    // what keeps them out altogether.
    holder.exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE");
    auto busy = open_or_set_aside(locked, "project");
    ASSERT_FALSE(busy);
    // The error of the wait comes back as it is. Moving the file would take it away from a
    // connection that is using it.
    EXPECT_THAT(busy.error().display(), ::testing::HasSubstr("database is locked"));
    EXPECT_EQ(entries_starting(locked.parent_path(), "memory.db.broken"), std::vector<std::filesystem::path>{});
    // Ends the open transaction, which had held the lock during the checks above.
    holder.exec("ROLLBACK");
}

TEST(TellUserOnce, EachTextIsToldOnce) {
    const std::string text = "memory: a notice of this test only";
    tell_user_once(text);
    tell_user_once(text);
    const auto told = told_texts();
    // Counts this one text only, since the list also holds what earlier tests in the process told.
    EXPECT_EQ(std::count(told.begin(), told.end(), text), 1);
}

TEST(SqliteVec, TheExtensionLoadsAndSaysWhereItLooked) {
    const auto& vec = ensure_sqlite_vec();
    ASSERT_TRUE(vec.loaded) << vec.error;
    const auto path = sqlite_vec_search_path();
    // The places are reported whether or not one of them had the library, so a failure can say
    // where it looked.
    ASSERT_EQ(path.size(), 3u);
    EXPECT_EQ(path[0].filename(), "vec0.so");
    EXPECT_EQ(path[1].parent_path().filename(), "quorvel-core");
    EXPECT_EQ(path[1].parent_path().parent_path().filename(), "lib");
    EXPECT_EQ(vec.searched, path);
    // The extension is either the one built in or a file from the search path; any other source
    // would mean that the report and the search disagree.
    EXPECT_TRUE(vec.source == std::string(built_in_sqlite_vec) ||
                std::find(path.begin(), path.end(), std::filesystem::path(vec.source)) != path.end())
        << vec.source;
    qorva_testkit::TempDir dir;
    auto db = open_tier_db(dir.path() / "m.db");
    ASSERT_TRUE(db) << db.error().display();
    auto lock = (*db)->lock();
    // Asks SQL for the version, which works only if the extension is active on this connection and
    // not merely loaded into the process.
    auto stmt = Statement::prepare(lock.get(), "SELECT vec_version()");
    ASSERT_TRUE(stmt) << stmt.error().message;
    auto row = stmt->step();
    // The first test is for a step that succeeded, the second for a step that gave a row.
    ASSERT_TRUE(row && *row);
    // Only the start is compared, so the last part of the version may change without breaking the
    // test.
    EXPECT_THAT(stmt->column_text(0), ::testing::StartsWith("v0.1."));
}

} // namespace
} // namespace qorva_memory::db
