/*
 * Stores and fetches episodes through the router of a test store, then checks what landed by
 * querying the SQLite files directly. A write is followed into the row, the full-text index, the
 * change log and the observer's reports; a read is followed through the project, global and
 * session databases. Two fixed ids are reused so that one id can be stored twice, or in two
 * databases.
 */
#include <qorva_memory/partition/episodic.hpp>

#include "store_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorva_memory {
namespace {

using testing::Inspector;
using testing::RecordingObserver;
using testing::TestStore;

// The id must parse, because the result is dereferenced unchecked. A ts of 0 leaves the time to
// the store. The summary holds the word that the full-text query below looks for.
Episode episode_of(std::string_view id, MemoryTier tier, std::int64_t ts = 0) {
    Episode e;
    e.id = *qorva_base::Uuid::parse(id);
    e.tier = tier;
    e.ts = ts;
    e.episode_type = "note";
    e.summary = "the walrus sings";
    e.source = "main-agent";
    e.source_product = "qorva-agent";
    return e;
}

constexpr auto id1 = "0190f3a4-1b2c-7d3e-8f40-000000000001";
constexpr auto id2 = "0190f3a4-1b2c-7d3e-8f40-000000000002";

TEST(EpisodicPartition, InsertStoresTheRowEmbeddingAndChangeRecord) {
    TestStore store;
    auto observer = std::make_shared<RecordingObserver>();
    store.observers->set(observer);
    auto id = store.router->record_episode(episode_of(id1, MemoryTier::Project), CallerToken::main_agent());
    ASSERT_TRUE(id) << id.error().display();
    Inspector db(store.project_db());
    // The episode went in with ts 0 and comes out with 1767225600, the time on the store's clock;
    // a ts that is set, such as 9 in the next test, is kept.
    EXPECT_EQ(db.rows("SELECT id, tier, ts, atomic_facts, session_id, decay_score, status, "
                      "length(embedding) FROM episodes"),
              std::vector<std::string>{std::string(id1) + "|project|1767225600|[]|NULL|1.0|active|1536"});
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM episodes_fts WHERE episodes_fts MATCH 'walrus'"),
              std::vector<std::string>{"1"});
    // The same id again fails in the database and writes no second change record.
    auto again = store.router->record_episode(episode_of(id1, MemoryTier::Project, 5), CallerToken::main_agent());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), MemoryError::Kind::Db);
    // One line after two attempts, while the observer hears of both: a failure is reported but not
    // logged as a change.
    EXPECT_EQ(testing::file_lines(store.changelog("project")).size(), 1u);
    EXPECT_EQ(observer->reports(), (std::vector<std::string>{"record_episode|episodic|project|ok",
                                                             "record_episode|episodic|project|failed"}));
}

TEST(EpisodicPartition, ASessionEpisodeWithoutASessionDatabaseLandsInTheGlobalOne) {
    TestStore store(TestStore::Tiers::NoSession);
    ASSERT_TRUE(store.router->record_episode(episode_of(id1, MemoryTier::Session, 9), CallerToken::system()));
    EXPECT_EQ(Inspector(store.global_db()).rows("SELECT tier, ts FROM episodes"),
              std::vector<std::string>{"session|9"});
    std::string tier;
    auto found = store.router->get_episode(*qorva_base::Uuid::parse(id1), CallerToken::system());
    ASSERT_TRUE(found);
    // The row sits in the global database, yet the episode still says session: the tier is read
    // from the row, not taken from the database that held it.
    EXPECT_EQ(found->tier, MemoryTier::Session);
}

TEST(EpisodicPartition, GetLooksInProjectThenGlobalThenSession) {
    TestStore store;
    auto observer = std::make_shared<RecordingObserver>();
    store.observers->set(observer);
    auto in_project = episode_of(id1, MemoryTier::Project, 1);
    in_project.summary = "project copy";
    in_project.atomic_facts = {"a"};
    auto in_global = episode_of(id1, MemoryTier::Global, 2);
    in_global.summary = "global copy";
    // Inserted straight into the partition, past the router, so that the observer's list at the
    // end holds just the reads. The global copy goes in first, so insertion order cannot explain
    // why the project copy is found.
    ASSERT_TRUE(store.router->episodic()->insert(in_global));
    ASSERT_TRUE(store.router->episodic()->insert(in_project));
    auto found = store.router->get_episode(in_project.id, CallerToken::main_agent());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, in_project);

    // Plants a row whose facts are not JSON and whose status has a capital letter. Reading it is
    // lenient: the facts come back empty and the status Active, with no error.
    Inspector(store.session_db()).exec(
        "INSERT INTO episodes (id, tier, ts, episode_type, summary, atomic_facts, source, "
        "source_product, status) VALUES ('" + std::string(id2) +
        "', 'session', 3, 'n', 's', 'not json', 'x', 'y', 'Archived')");
    auto in_session = store.router->get_episode(*qorva_base::Uuid::parse(id2), CallerToken::main_agent());
    ASSERT_TRUE(in_session);
    EXPECT_TRUE(in_session->atomic_facts.empty());
    EXPECT_EQ(in_session->status, EpisodeStatus::Active);

    const auto missing = *qorva_base::Uuid::parse("0190f3a4-1b2c-7d3e-8f40-00000000ffff");
    auto not_found = store.router->get_episode(missing, CallerToken::main_agent());
    EXPECT_EQ(not_found.error().display(),
              "memory consolidation: episode 0190f3a4-1b2c-7d3e-8f40-00000000ffff not found in any tier");
    // This id exists in two tiers, but the caller is refused. The report names project, the first
    // tier in the lookup order, whereas a search that finds nothing reports a dash.
    auto refused = store.router->get_episode(in_project.id, CallerToken::sub_agent("r"));
    EXPECT_EQ(refused.error().kind(), MemoryError::Kind::AccessDenied);
    EXPECT_EQ(observer->reports(), (std::vector<std::string>{
                                       "get_episode|episodic|project|ok",
                                       "get_episode|episodic|session|ok",
                                       "get_episode|episodic|-|failed",
                                       "get_episode|episodic|project|failed"}));
}

} // namespace
} // namespace qorva_memory
