/*
 * Checks the search on stores so small that ranks and scores can be worked out by hand. Episodes
 * go in through the router's episodic store, while a second connection to the same database file
 * fills the vector and graph tables. Most tests then call search_basic, which fuses the text,
 * vector and graph lists into episode hits. The last test goes through the router, which adds
 * facts after the episodes and records its access decisions in the audit log.
 */
#include <qorva_memory/retrieve/search.hpp>

#include "store_support.hpp"

#include <qorva_memory/kg/graph.hpp>
#include <qorva_memory/kg/schema.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qorva_memory {
namespace {

using testing::Inspector;
using testing::TestStore;

// The number n becomes both the time and the end of the id, so tests can name an episode by its
// last two digits; n should stay below 100 for them to be unique.
Episode episode_of(int n, std::string summary, std::optional<std::string> session = std::nullopt,
                   MemoryTier tier = MemoryTier::Project) {
    Episode e;
    e.id = *qorva_base::Uuid::parse(fmt::format("0190f3a4-1b2c-7d3e-8f40-{:012}", n));
    e.tier = tier;
    e.ts = n;
    e.episode_type = "note";
    e.summary = std::move(summary);
    e.source = "main-agent";
    e.source_product = "qorva-agent";
    e.session_id = std::move(session);
    return e;
}

// Cuts each id to its last two characters, so the episode made with n = 1 appears as "01".
std::vector<std::string> ids_of(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit.id.substr(hit.id.size() - 2));
    return out;
}

TEST(FtsMatchExpression, Table) {
    // Punctuation inside a word is dropped without splitting it, so "foo-bar" becomes one term.
    // Each term is quoted, and a text without words gives an empty quoted string. The wide space
    // U+3000 separates words like a plain one.
    EXPECT_EQ(fts_match_expression("foo-bar baz!"), "\"foobar\" OR \"baz\"");
    EXPECT_EQ(fts_match_expression("  !!! ... "), "\"\"");
    EXPECT_EQ(fts_match_expression("Zoë\u3000\"quoted\" x"), "\"Zoë\" OR \"quoted\" OR \"x\"");
}

TEST(Search, OneEpisodeFirstInAllThreeListsScoresThreeSixtyFirsts) {
    TestStore store;
    ASSERT_TRUE(store.router->episodic()->insert(episode_of(1, "Alice flies the morning route")));
    ASSERT_TRUE(store.router->episodic()->insert(episode_of(2, "unrelated text about cheese")));
    {
        Inspector db(store.project_db());
        // vec0 is registered in this process, so an outside connection can fill the table.
        db.exec("INSERT INTO vec_episodes (rowid, embedding) SELECT rowid, embedding FROM episodes");
        ASSERT_TRUE(ensure_kg_schema(db.get()));
    }
    {
        Inspector db(store.project_db());
        // Staleness is switched off for this call, and the test creates only the main graph
        // schema, not the staleness table.
        ASSERT_TRUE(upsert_kg_node(db.get(), "Alice", "entity", qorva_base::MapEnvironment{{"QUORVEL_STALENESS", "off"}}));
    }
    // With a limit of 1 each list holds one entry, and all three must name the same episode to
    // reach 3/61.
    SearchQuery query{.text = "Alice morning", .entities = std::vector<std::string>{"Alice"},
                      .limit = 1, .tier = MemoryTier::Project};
    auto hits = search_basic(*store.databases, *store.router->embedder(), query);
    ASSERT_TRUE(hits) << hits.error().display();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(ids_of(*hits), std::vector<std::string>{"01"});
    EXPECT_DOUBLE_EQ((*hits)[0].score, 3.0 / 61.0);
    EXPECT_EQ((*hits)[0].partition, MemoryPartition::Episodic);
}

TEST(Search, TheVectorListComesFromTheVectorTableWhileItHoldsVectors) {
    TestStore store;
    ASSERT_TRUE(store.router->episodic()->insert(episode_of(1, "Alice flies the morning route")));
    ASSERT_TRUE(store.router->episodic()->insert(episode_of(2, "unrelated text about cheese")));
    const SearchQuery query{.text = "Alice morning", .limit = 1, .tier = MemoryTier::Project};
    // Only the unrelated episode has a vector in the table: the nearest neighbour is that one,
    // where the scan would have found the first.
    Inspector(store.project_db())
        .exec("INSERT INTO vec_episodes (rowid, embedding) SELECT rowid, embedding FROM episodes "
              "WHERE summary LIKE 'unrelated%'");
    auto hits = search_basic(*store.databases, *store.router->embedder(), query);
    ASSERT_TRUE(hits) << hits.error().display();
    // Each episode is first in one list and scores 1/61. The tie goes to 01 because the text list
    // is fused before the vector list.
    EXPECT_EQ(ids_of(*hits), (std::vector<std::string>{"01", "02"}));

    // Emptied again, the table gives nothing and the scan takes over.
    Inspector(store.project_db()).exec("DELETE FROM vec_episodes");
    hits = search_basic(*store.databases, *store.router->embedder(), query);
    ASSERT_TRUE(hits) << hits.error().display();
    EXPECT_EQ(ids_of(*hits), std::vector<std::string>{"01"});
    // Text list and scan both put 01 first, hence 1/61 twice.
    EXPECT_DOUBLE_EQ((*hits)[0].score, 2.0 / 61.0);
}

TEST(Search, SessionCapBudgetAndLimitZero) {
    TestStore store;
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(store.router->episodic()->insert(
            episode_of(i, fmt::format("walrus note number {}", i), "s1")));
    ASSERT_TRUE(store.router->episodic()->insert(episode_of(6, "walrus without a session")));
    SearchQuery query{.text = "walrus", .limit = 6, .tier = MemoryTier::Project};
    auto hits = search_basic(*store.databases, *store.router->embedder(), query);
    ASSERT_TRUE(hits);
    std::size_t of_s1 = 0;
    for (const auto& hit : *hits) of_s1 += hit.session_id == std::optional<std::string>("s1");
    EXPECT_EQ(of_s1, 3u);
    // Three of the five s1 episodes pass the cap, and the one without a session is added to them.
    EXPECT_EQ(hits->size(), 4u);

    // With a budget of 0 the first word already goes over, so nothing is kept.
    query.word_budget = 0;
    EXPECT_TRUE(search_basic(*store.databases, *store.router->embedder(), query)->empty());
    query.word_budget = 7; // one summary of 4 words fits, two do not
    EXPECT_EQ(search_basic(*store.databases, *store.router->embedder(), query)->size(), 1u);

    // A limit of 0 is taken as 1. The count is given as a range because the two lists may name the
    // same episode or different ones.
    SearchQuery one{.text = "walrus", .limit = 0, .tier = MemoryTier::Project};
    auto limited = search_basic(*store.databases, *store.router->embedder(), one);
    ASSERT_TRUE(limited);
    EXPECT_LE(limited->size(), 2u); // one per list at most (text and vector lists)
    EXPECT_GE(limited->size(), 1u);
}

TEST(Search, GraphNamesMatchLikeSpecialCharactersLiterally) {
    TestStore store;
    ASSERT_TRUE(store.router->episodic()->insert(episode_of(1, "the 100% case")));
    ASSERT_TRUE(store.router->episodic()->insert(episode_of(2, "the 1000 case")));
    {
        Inspector db(store.project_db());
        ASSERT_TRUE(ensure_kg_schema(db.get()));
        ASSERT_TRUE(ensure_kg_staleness_table(db.get()));
        ASSERT_TRUE(upsert_kg_node(db.get(), "100%", "entity"));
    }
    // The text matches no episode, so only the vector and graph lists count.
    SearchQuery query{.text = "zzz", .entities = std::vector<std::string>{"100%"}, .limit = 5,
                      .tier = MemoryTier::Project};
    auto hits = search_basic(*store.databases, *store.router->embedder(), query);
    ASSERT_TRUE(hits);
    // The graph list holds only "the 100% case"; the vector list holds both.
    ASSERT_EQ(hits->size(), 2u);
    // 01 gets 1/61 from the graph list on top of at least 1/62 from the vector list, while 02 has
    // 1/61 at most. Were the percent sign a wildcard, "the 1000 case" would match as well and the
    // order would rest on the vectors.
    EXPECT_EQ(ids_of(*hits)[0], "01");
}

TEST(Search, FactsFollowEpisodesWhenTheCallerMayReadThem) {
    TestStore store;
    ASSERT_TRUE(store.router->episodic()->insert(episode_of(1, "Alice flies planes")));
    Fact fact;
    fact.id = qorva_base::Uuid::new_v7();
    fact.subject = "Alice";
    fact.predicate = "is";
    fact.object = "pilot";
    fact.confidence = 0.7;
    ASSERT_TRUE(store.router->assert_fact(fact, CallerToken::system()));
    auto hits = store.router->search(SearchQuery{.text = "Alice", .limit = 3, .tier = MemoryTier::Project},
                                     CallerToken::main_agent());
    ASSERT_TRUE(hits);
    // One episode and one fact; the fact comes second whatever its score, as facts are appended
    // after the fused episodes.
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[1].partition, MemoryPartition::Semantic);
    EXPECT_EQ((*hits)[1].summary, "Alice is pilot");

    // Facts do not live in the session tier: episode hits only, and the refusal audited.
    ASSERT_TRUE(store.router->episodic()->insert(episode_of(2, "Alice in session", std::nullopt, MemoryTier::Session)));
    auto session = store.router->search(SearchQuery{.text = "Alice", .limit = 3, .tier = MemoryTier::Session},
                                        CallerToken::main_agent());
    ASSERT_TRUE(session);
    ASSERT_EQ(session->size(), 1u);
    EXPECT_EQ((*session)[0].partition, MemoryPartition::Episodic);
    // The refused partition shows only here, since the search itself succeeds. The two rows also
    // show that one search asks for each partition separately, episodes first.
    EXPECT_EQ(Inspector(store.audit->path())
                  .rows("SELECT partition, tier, decision, reason FROM audit_log WHERE tier = 'session'"),
              (std::vector<std::string>{"episodic|session|allow|policy",
                                        "semantic|session|deny|invalid cell"}));
}

} // namespace
} // namespace qorva_memory
