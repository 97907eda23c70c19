// Tier databases opened by several runs at once, and tier databases that cannot be opened.

#include <qorva_memory/db/tier_db.hpp>

#include "store_support.hpp"

#include <qorva_memory/db/migrations.hpp>
#include <qorva_memory/db/vec_extension.hpp>
#include <qorva_memory/notice.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    std::vector<std::string> errors(runs);
    std::vector<SharedTierDb> opened(runs);
    std::latch start(runs);
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i) {
        threads.emplace_back([&, i] {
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
    EXPECT_EQ(errors, std::vector<std::string>(runs));
    EXPECT_EQ(Inspector(path).rows("SELECT version FROM schema_version ORDER BY version"),
              (std::vector<std::string>{"1", "2", "3", "4"}));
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

TEST(TierDbSet, AnUnreadableProjectOrSessionDatabaseTakesOnlyItsOwnTierAway) {
    struct Case {
        std::string tier;
        std::string contents;
    };
    for (const Case& c : {Case{"project", "this is not a database, only text that looks long enough "
                                          "to be read as a header by SQLite's pager\n"},
                          Case{"session", std::string(4096, 'x')}}) {
        qorva_testkit::TempDir dir;
        const auto broken = dir.path() / (c.tier + ".db");
        std::ofstream(broken) << c.contents;
        const auto session = c.tier == "session" ? broken : dir.path() / "s.db";
        const auto project = c.tier == "project" ? broken : dir.path() / "p.db";
        auto set = open_tier_dbs(session, project, dir.path() / "g.db");
        ASSERT_TRUE(set) << set.error().display();
        EXPECT_EQ(c.tier == "project" ? (*set)->project() : (*set)->session(), nullptr) << c.tier;
        EXPECT_NE(c.tier == "project" ? (*set)->session() : (*set)->project(), nullptr) << c.tier;
        const auto tier = c.tier == "project" ? MemoryTier::Project : MemoryTier::Session;
        EXPECT_EQ(conn_for_tier(**set, tier), (*set)->global()) << c.tier;
        const auto told = told_texts();
        EXPECT_THAT(told, ::testing::Contains(::testing::AllOf(
                              ::testing::HasSubstr("the " + c.tier + " memory database cannot be opened"),
                              ::testing::HasSubstr(broken.string() + ": file is not a database"))))
            << c.tier;
        // The file is left as it was: nothing of the user's is overwritten.
        std::ifstream in(broken);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.contents);
    }
}

TEST(TierDbSet, AGlobalDatabaseThatCannotOpenIsTheErrorAndNamesTheFile) {
    qorva_testkit::TempDir dir;
    const auto global = dir.path() / "g.db";
    std::ofstream(global) << std::string(4096, 'x');
    auto set = open_tier_dbs(std::nullopt, dir.path() / "p.db", global);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().display(), "memory DB: " + global.string() + ": file is not a database");
}

TEST(TellUserOnce, EachTextIsToldOnce) {
    const std::string text = "memory: a notice of this test only";
    tell_user_once(text);
    tell_user_once(text);
    const auto told = told_texts();
    EXPECT_EQ(std::count(told.begin(), told.end(), text), 1);
}

TEST(SqliteVec, TheExtensionLoadsAndSaysWhereItLooked) {
    const auto& vec = ensure_sqlite_vec();
    ASSERT_TRUE(vec.loaded) << vec.error;
    const auto path = sqlite_vec_search_path();
    ASSERT_EQ(path.size(), 3u);
    EXPECT_EQ(path[0].filename(), "vec0.so");
    EXPECT_EQ(path[1].parent_path().filename(), "quorvel-core");
    EXPECT_EQ(path[1].parent_path().parent_path().filename(), "lib");
    EXPECT_EQ(vec.searched, path);
    EXPECT_TRUE(vec.source == std::string(built_in_sqlite_vec) ||
                std::find(path.begin(), path.end(), std::filesystem::path(vec.source)) != path.end())
        << vec.source;
    qorva_testkit::TempDir dir;
    auto db = open_tier_db(dir.path() / "m.db");
    ASSERT_TRUE(db) << db.error().display();
    auto lock = (*db)->lock();
    auto stmt = Statement::prepare(lock.get(), "SELECT vec_version()");
    ASSERT_TRUE(stmt) << stmt.error().message;
    auto row = stmt->step();
    ASSERT_TRUE(row && *row);
    EXPECT_THAT(stmt->column_text(0), ::testing::StartsWith("v0.1."));
}

} // namespace
} // namespace qorva_memory::db
