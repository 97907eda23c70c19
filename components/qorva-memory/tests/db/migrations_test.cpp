/*
 * Checks the numbered schema steps that open_tier_db runs on a memory database. A test either lets
 * it create the file or first prepares one through a plain SQLite handle, and then reads the
 * outcome through an Inspector on the same path. schema_version holds one row for each step done,
 * and its highest number decides which steps still run. The last tests check what the finished
 * schema does by itself: the triggers behind the full-text table and the row ids of p1_working.
 */
#include <qorva_memory/db/migrations.hpp>

#include "store_support.hpp"

#include <qorva_memory/db/tier_db.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace qorva_memory::db {
namespace {

using qorva_memory::testing::Inspector;

std::vector<std::string> versions(const Inspector& db) {
    return db.rows("SELECT version FROM schema_version ORDER BY version");
}

TEST(Migrations, ANewFileEndsAtVersionFourWithEveryTable) {
    qorva_testkit::TempDir dir;
    // The folder "a" does not exist yet, so opening has to create it as well.
    auto opened = open_tier_db(dir.path() / "a" / "memory.db");
    ASSERT_TRUE(opened) << opened.error().display();
    {
        // The connection is used under its lock, and the scope gives the lock back before the
        // Inspector reads the file.
        auto lock = (*opened)->lock();
        EXPECT_EQ(current_schema_version(lock.get()), 4u);
    }
    Inspector db(dir.path() / "a" / "memory.db");
    EXPECT_EQ(versions(db), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(db.rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(db.rows("SELECT dim, table_name FROM vec_episodes_registry"),
              std::vector<std::string>{"384|vec_episodes"});
    // The shadow tables of the full-text and vec0 modules left out.
    EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT GLOB "
                      "'*fts_*' AND (name NOT GLOB 'vec_episodes_*' OR name = "
                      "'vec_episodes_registry') AND name != 'sqlite_sequence' ORDER BY name"),
              (std::vector<std::string>{"cdc_log", "episodes", "episodes_fts", "evolved_prompts",
                                        "facts", "facts_fts", "legacy_import_marker", "p1_working",
                                        "procedures", "schema_version", "user_model",
                                        "vec_episodes", "vec_episodes_registry"}));
    EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
              (std::vector<std::string>{"episodes_ad", "episodes_ai", "episodes_au"}));
}

TEST(Migrations, StartingPointsTable) {
    struct Case {
        const char* name;
        const char* setup; // run on a fresh file before the migration
        std::vector<std::string> versions_after;
        // False where no step runs, since vec_episodes comes from the steps and not from opening
        // the file.
        bool has_vector_table;
    };
    // Each setup makes schema_version alone. The version 2 case therefore also shows that steps 3
    // and 4 run without the tables of the steps before them, and that vec_episodes is made by one
    // of these two.
    const Case cases[] = {
        {"version 2 runs steps 3 and 4 only",
         "CREATE TABLE schema_version (version INTEGER NOT NULL PRIMARY KEY);"
         "INSERT INTO schema_version VALUES (1), (2);",
         {"1", "2", "3", "4"},
         true},
        {"version 7 is used unchanged",
         "CREATE TABLE schema_version (version INTEGER NOT NULL PRIMARY KEY);"
         "INSERT INTO schema_version VALUES (7);",
         {"7"},
         false},
        {"an empty schema_version runs every step",
         "CREATE TABLE schema_version (version INTEGER NOT NULL PRIMARY KEY);",
         {"1", "2", "3", "4"},
         true},
    };
    for (const auto& c : cases) {
        qorva_testkit::TempDir dir;
        const auto path = dir.path() / "memory.db";
        sqlite3* raw = nullptr;
        sqlite3_open(path.c_str(), &raw);
        ASSERT_TRUE(exec(raw, c.setup)) << c.name;
        // Closed first, so that open_tier_db meets the file without another connection on it.
        sqlite3_close_v2(raw);

        auto opened = open_tier_db(path);
        ASSERT_TRUE(opened) << c.name << ": " << opened.error().display();
        Inspector db(path);
        EXPECT_EQ(versions(db), c.versions_after) << c.name;
        EXPECT_EQ(db.rows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'vec_episodes'"),
                  std::vector<std::string>{c.has_vector_table ? "1" : "0"})
            << c.name;
        // Holds for version 7 too, where no step ran, so the journal mode is set apart from the
        // steps.
        EXPECT_EQ(db.rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"}) << c.name;
    }
}

TEST(Migrations, RunningTwiceChangesNothing) {
    qorva_testkit::TempDir dir;
    const auto path = dir.path() / "memory.db";
    ASSERT_TRUE(open_tier_db(path));
    Inspector db(path);
    // The sql column is included, so a table dropped and made again with another definition would
    // also be noticed.
    const auto schema = db.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    {
        auto again = open_tier_db(path);
        ASSERT_TRUE(again);
        auto lock = (*again)->lock();
        // Calls the migration directly on a connection that opening has already migrated, the
        // third pass over this file.
        EXPECT_TRUE(migrate_memory_db(lock.get()));
    }
    EXPECT_EQ(db.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema);
    EXPECT_EQ(versions(db), (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST(Migrations, AFailingStepRollsBackAndNamesItsVersion) {
    qorva_testkit::TempDir dir;
    const auto path = dir.path() / "memory.db";
    sqlite3* raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    // A view in the way of the version-2 table makes step 2's script fail.
    ASSERT_TRUE(exec(raw, "CREATE TABLE schema_version (version INTEGER NOT NULL PRIMARY KEY);"
                          "INSERT INTO schema_version VALUES (1);"
                          "CREATE VIEW evolved_prompts AS SELECT 1;"));
    sqlite3_close_v2(raw);
    auto opened = open_tier_db(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), MemoryError::Kind::Migration);
    EXPECT_EQ(opened.error().schema_version(), 2u);
    // The last part is SQLite's own message for an index on a view, so the script got as far as
    // indexing evolved_prompts.
    EXPECT_EQ(opened.error().display(),
              "migration error at v2: " + path.string() + ": views may not be indexed");
    Inspector db(path);
    // Version 2 is not recorded, and steps 3 and 4 were not tried after the failure.
    EXPECT_EQ(versions(db), std::vector<std::string>{"1"});
}

TEST(Migrations, CurrentVersionOfANewDatabaseIsZero) {
    sqlite3* raw = nullptr;
    sqlite3_open(":memory:", &raw);
    // A database without a schema_version table counts as version 0, not as an error.
    EXPECT_EQ(current_schema_version(raw), 0u);
    ASSERT_TRUE(exec(raw, "CREATE TABLE schema_version (version INTEGER NOT NULL PRIMARY KEY);"
                          "INSERT INTO schema_version VALUES (-3);"));
    // The version is unsigned, so a negative row is read as 0 and does not wrap to a huge number
    // that would skip every step.
    EXPECT_EQ(current_schema_version(raw), 0u);
    sqlite3_close_v2(raw);
}

TEST(Migrations, FullTextTableFollowsInsertUpdateAndDelete) {
    qorva_testkit::TempDir dir;
    const auto path = dir.path() / "memory.db";
    ASSERT_TRUE(open_tier_db(path));
    Inspector db(path);
    db.exec("INSERT INTO episodes (id, tier, ts, episode_type, summary, source, source_product) "
            "VALUES ('e1', 'project', 1, 'note', 'the walrus sings', 'main-agent', 'qorva-agent')");
    // The join relies on a full-text row having the rowid of its episode. The inner double quotes
    // make the word a plain string in the full-text query syntax.
    const std::string walrus =
        "SELECT e.id FROM episodes_fts JOIN episodes e ON e.rowid = episodes_fts.rowid "
        "WHERE episodes_fts MATCH '\"walrus\"'";
    const std::string otter =
        "SELECT e.id FROM episodes_fts JOIN episodes e ON e.rowid = episodes_fts.rowid "
        "WHERE episodes_fts MATCH '\"otter\"'";
    EXPECT_EQ(db.rows(walrus), std::vector<std::string>{"e1"});
    db.exec("UPDATE episodes SET summary = 'the otter swims' WHERE id = 'e1'");
    // An update has to take the old words out of the index as well as put the new ones in.
    EXPECT_TRUE(db.rows(walrus).empty());
    EXPECT_EQ(db.rows(otter), std::vector<std::string>{"e1"});
    db.exec("DELETE FROM episodes WHERE id = 'e1'");
    EXPECT_TRUE(db.rows(otter).empty());
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM episodes_fts"), std::vector<std::string>{"0"});
}

TEST(Migrations, WorkingRowIdsAreNeverReused) {
    qorva_testkit::TempDir dir;
    const auto path = dir.path() / "memory.db";
    ASSERT_TRUE(open_tier_db(path));
    Inspector db(path);
    db.exec("INSERT INTO p1_working (ts, kind, payload) VALUES (1, 'k', x'00')");
    db.exec("INSERT INTO p1_working (ts, kind, payload) VALUES (1, 'k', x'00')");
    db.exec("DELETE FROM p1_working WHERE rowid = 2");
    // Without AUTOINCREMENT SQLite would take the highest rowid present plus one, 1 + 1 = 2, and
    // hand out the deleted id again. With it the highest id ever used counts, so the row gets 3.
    db.exec("INSERT INTO p1_working (ts, kind, payload) VALUES (1, 'k', x'00')");
    EXPECT_EQ(db.rows("SELECT rowid FROM p1_working ORDER BY rowid"),
              (std::vector<std::string>{"1", "3"}));
}

} // namespace
} // namespace qorva_memory::db
