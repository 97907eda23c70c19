// The router's search over stores holding episodes and facts, against an order worked out here
// straight from the rows: each candidate list read with plain statements and scored by hand,
// fused by reciprocal rank, capped per session, cut to the word budget, and the tier's current
// facts by dot product after them. Every query of the table must give exactly that list.

#include <qorva_memory/retrieve/search.hpp>

#include "store_support.hpp"

#include <qorva_base/text.hpp>
#include <qorva_memory/kg/graph.hpp>
#include <qorva_memory/kg/schema.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace qorva_memory {
namespace search_ranking_test {

using testing::Inspector;
using testing::TestStore;

// One row of a ranked list. It carries no score, because the fusion uses only the position in the
// list.
struct Candidate {
    std::string id;
    std::string summary;
    std::optional<std::string> session_id;
};

float dot(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) return 0.0F;
    // Negative zero is the exact neutral start of a float sum: adding it changes no value, not
    // even the sign of a zero. The terms are added in index order, as another order could round
    // differently.
    float sum = -0.0F;
    for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

/// Rows of `sql` (bound in order to `texts`, then `limit` when given) as candidates.
std::vector<Candidate> candidates(sqlite3* conn, const std::string& sql,
                                  const std::vector<std::string>& texts,
                                  std::optional<std::int64_t> limit = std::nullopt) {
    std::vector<Candidate> out;
    auto stmt = db::Statement::prepare(conn, sql);
    if (!stmt) {
        // ADD_FAILURE records the failure and lets the function go on; the ASSERT macros cannot be
        // used in a function that returns a value.
        ADD_FAILURE() << sql << ": " << stmt.error().message;
        return out;
    }
    int index = 1;
    for (const auto& text : texts) stmt->bind_text(index++, text);
    // SQLite numbers parameters from 1, and after the loop the index stands one past the last
    // text. With two texts the limit is therefore bound to ?3.
    if (limit) stmt->bind_int64(index, *limit);
    auto read = stmt->for_each_row([&](const db::Statement& row) {
        out.push_back({row.column_text(0), row.column_text(1), row.column_optional_text(2)});
    });
    if (!read) ADD_FAILURE() << sql << ": " << read.error().message;
    return out;
}

/// Rows (rowid-ordered) scored by dot product with `query`, highest first, ties in row order,
/// at most `limit`. Columns: id, summary, session (or NULL), embedding.
std::vector<std::pair<Candidate, float>> by_similarity(sqlite3* conn, const std::string& sql,
                                                       const std::string& tier,
                                                       const std::vector<float>& query,
                                                       std::size_t limit) {
    std::vector<std::pair<Candidate, float>> scored;
    auto stmt = db::Statement::prepare(conn, sql);
    if (!stmt) {
        ADD_FAILURE() << sql << ": " << stmt.error().message;
        return scored;
    }
    stmt->bind_text(1, tier);
    auto read = stmt->for_each_row([&](const db::Statement& row) {
        auto stored = decode_embedding(row.column_blob(3));
        // Leaves the callback for this row only: an embedding that cannot be decoded drops its row
        // from the list and the reading goes on.
        if (!stored) return;
        scored.push_back({{row.column_text(0), row.column_text(1), row.column_optional_text(2)},
                          dot(query, *stored)});
    });
    if (!read) ADD_FAILURE() << sql << ": " << read.error().message;
    // The stable sort keeps ties in row order only because the statement itself orders by rowid.
    // The cut to the limit has to follow the sort, or early rows would push out better ones.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (scored.size() > limit) scored.resize(limit);
    return scored;
}

// Builds a LIKE pattern that finds the name anywhere in a text, with its special characters taken
// literally: "100%" becomes "%100\%%". It works only in a statement that says ESCAPE '\', and the
// backslash is escaped as well so that one in a name stands for itself.
std::string like_pattern(std::string_view name) {
    std::string out = "%";
    for (char c : name) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out + "%";
}

/// The hits `search` must give for `query` on `store` (main agent), worked out from the rows;
/// nothing when the graph list cannot be read (no graph tables in the tier's database).
std::optional<std::vector<SearchHit>> reference_search(const TestStore& store,
                                                       const SearchQuery& query) {
    // The path comes from the connection that serves the tier, so the rows are read from the right
    // file even when two tiers share one database.
    const auto path = (*db::conn_for_tier(*store.databases, query.tier))->path();
    Inspector db(path);
    const std::string tier(tier_name(query.tier));
    // A limit of 0 counts as 1. It applies to each list by itself, not to the final answer, which
    // can be longer.
    const std::size_t limit = std::max<std::size_t>(query.limit, 1);
    const auto vector = *hashed_embed(query.text);

    // This list has no condition on the status, so archived episodes can be found by their words,
    // while the vector and graph lists take active ones only. A query without words gives an
    // expression that matches nothing, and the list stays empty.
    const auto text_list = candidates(
        db.get(),
        "SELECT episodes.id, episodes.summary, episodes.session_id FROM episodes_fts JOIN episodes "
        "ON episodes.rowid = episodes_fts.rowid WHERE episodes_fts MATCH ?1 AND episodes.tier = ?2 "
        "ORDER BY bm25(episodes_fts) LIMIT ?3",
        {fts_match_expression(query.text), tier}, static_cast<std::int64_t>(limit));
    std::vector<Candidate> vector_list;
    for (auto& [candidate, score] : by_similarity(
             db.get(),
             "SELECT id, summary, session_id, embedding FROM episodes WHERE tier = ?1 AND status = "
             "'active' AND embedding IS NOT NULL ORDER BY rowid",
             tier, vector, limit))
        vector_list.push_back(std::move(candidate));
    std::vector<Candidate> graph_list;
    if (query.entities && !query.entities->empty()) {
        // No edges in these stores: whatever the depth, the graph reaches the named nodes only.
        std::set<std::string> names;
        // The set drops entities named twice and yields the names in ascending order, whatever
        // order the query gave them in; that order decides the ranks in the graph list.
        for (const auto& entity : *query.entities) {
            auto stmt = db::Statement::prepare(db.get(), "SELECT name FROM kg_nodes WHERE name = ?1");
            // Preparing fails when the table kg_nodes does not exist. The whole reference is then
            // given up, and the caller expects the router's search to fail as well.
            if (!stmt) return std::nullopt;
            stmt->bind_text(1, entity);
            auto read = stmt->for_each_row([&](const db::Statement& row) { names.insert(row.column_text(0)); });
            if (!read) return std::nullopt;
        }
        std::set<std::string> listed;
        for (const auto& name : names) {
            for (auto& candidate : candidates(db.get(),
                                              "SELECT id, summary, session_id FROM episodes WHERE "
                                              "tier = ?1 AND status = 'active' AND summary LIKE ?2 "
                                              "ESCAPE '\\' ORDER BY rowid",
                                              {tier, like_pattern(name)})) {
                // An episode that mentions two of the names is listed once, at the place of the
                // first. The limit holds for all names together.
                if (graph_list.size() < limit && listed.insert(candidate.id).second)
                    graph_list.push_back(std::move(candidate));
            }
        }
    }

    // Reciprocal-rank fusion; equal scores keep the order in which the lists first name them.
    std::vector<SearchHit> hits;
    // Maps an episode id to its position in hits. The positions hold only until the sort below,
    // after which the map must not be used.
    std::map<std::string, std::size_t> at;
    const std::vector<Candidate>* lists[] = {&text_list, &vector_list, &graph_list};
    for (const auto* list : lists) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            const auto& entry = (*list)[i];
            if (!at.contains(entry.id)) {
                // The position is taken before the append, when the size is still the index of the
                // new entry.
                at[entry.id] = hits.size();
                hits.push_back({entry.id, entry.summary, entry.session_id, 0.0, query.tier,
                                MemoryPartition::Episodic});
            }
            // With i counted from 0, the first place gives 1/61 and the second 1/62. An episode
            // first in one list and second in another gets 1/61 + 1/62, about 0.0325, which beats
            // a first place in a single list, about 0.0164.
            hits[at[entry.id]].score += 1.0 / ((static_cast<double>(i) + 60.0) + 1.0);
        }
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
    std::vector<SearchHit> kept;
    std::map<std::string, std::size_t> per_session;
    std::uint32_t words = 0;
    for (auto& hit : hits) {
        // The count is compared before it goes up, so three hits of a session pass and the fourth
        // is skipped. The skip comes before the words are counted, so it uses none of the budget.
        // Hits without a session have no cap.
        if (hit.session_id && per_session[*hit.session_id]++ >= 3) continue;
        // The words of a summary stay counted even when it goes over the budget, so everything
        // after it is dropped too. With a budget of 12 and summaries of 7, 7 and 3 words the
        // totals are 7, 14 and 17: only the first is kept, although the third alone would still
        // have fitted.
        words += static_cast<std::uint32_t>(qorva_base::split_whitespace(hit.summary).size());
        if (query.word_budget && words > *query.word_budget) continue;
        kept.push_back(std::move(hit));
    }

    // Facts live in the project and global tiers only.
    if (query.tier == MemoryTier::Session) return kept;
    // Facts get a limit of their own and are outside the word budget and the session cap. Their
    // score is the plain dot product, on another scale than the fused scores, so they are appended
    // and not sorted in among the episodes.
    for (auto& [fact, score] : by_similarity(
             db.get(),
             "SELECT id, subject || ' ' || predicate || ' ' || object, NULL, embedding FROM facts "
             "WHERE tier = ?1 AND superseded_by IS NULL AND embedding IS NOT NULL ORDER BY rowid",
             tier, vector, limit))
        kept.push_back({fact.id, fact.summary, std::nullopt, static_cast<double>(score), query.tier,
                        MemoryPartition::Semantic});
    return kept;
}

/// Episodes get ascending times in insertion order, so that row order and time order agree.
struct Writer {
    // Held by reference, so the store must outlive the writer.
    const TestStore& store;
    // One counter for episodes and facts, so no two rows of a writer share a time.
    int next = 1;

    void episode(MemoryTier tier, std::string summary, std::optional<std::string> session,
                 EpisodeStatus status = EpisodeStatus::Active) {
        Episode e;
        // Uses the counter before the time below moves it on: the first episode gets an id ending
        // in 1 and the time 1001.
        e.id = *qorva_base::Uuid::parse(fmt::format("0190f3a4-1b2c-7d3e-8f40-{:012}", next));
        e.tier = tier;
        e.ts = 1000 + next++;
        e.episode_type = "note";
        e.summary = std::move(summary);
        e.source = "main-agent";
        e.source_product = "qorva-agent";
        e.session_id = std::move(session);
        e.status = status;
        ASSERT_TRUE(store.router->record_episode(std::move(e), CallerToken::system()));
    }
    void fact(MemoryTier tier, std::string subject, std::string predicate, std::string object) {
        Fact f;
        // This id differs from run to run, which does no harm as the reference reads it back from
        // the rows.
        f.id = qorva_base::Uuid::new_v7();
        f.tier = tier;
        f.ts = 1000 + next++;
        f.subject = std::move(subject);
        f.predicate = std::move(predicate);
        f.object = std::move(object);
        f.confidence = 0.7;
        ASSERT_TRUE(store.router->assert_fact(std::move(f), CallerToken::system()));
    }
};

// Puts one node without edges into the database. The two schema calls come first because the node
// is written into tables they create.
void add_graph_node(const std::filesystem::path& database, std::string_view name) {
    Inspector db(database);
    ASSERT_TRUE(ensure_kg_schema(db.get()));
    ASSERT_TRUE(ensure_kg_staleness_table(db.get()));
    // The setting is passed as a map, so the result does not hang on the environment the tests run
    // in.
    ASSERT_TRUE(upsert_kg_node(db.get(), name, "entity",
                               qorva_base::MapEnvironment{{"QUORVEL_STALENESS", "off"}}));
}

// One query with the sizes of its expected answer. The cases name their fields, and C++ wants
// designated initializers in the order of declaration, so moving a field here breaks the tables
// below.
struct Case {
    std::string text;
    MemoryTier tier;
    std::size_t limit;
    std::optional<std::vector<std::string>> entities = std::nullopt;
    std::uint8_t kg_depth = 0;
    std::optional<std::uint32_t> word_budget = std::nullopt;
    // Sizes of the expected list, so that an empty reference cannot pass by agreeing.
    std::size_t episode_hits = 0;
    std::size_t fact_hits = 0;
};

void expect_cases(const TestStore& store, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SearchQuery query{.text = c.text, .entities = c.entities, .word_budget = c.word_budget,
                          .limit = c.limit, .tier = c.tier, .kg_depth = c.kg_depth};
        // Lives for one round of the loop and adds the query to each failure reported in it.
        SCOPED_TRACE(fmt::format("\"{}\" in {} limit {}", c.text, tier_name(c.tier), c.limit));
        const auto expected = reference_search(store, query);
        auto hits = store.router->search(query, CallerToken::main_agent());
        // Without a reference the router must fail for the same reason, a missing graph table. The
        // sizes in the case are not looked at then.
        if (!expected) {
            ASSERT_FALSE(hits);
            EXPECT_NE(hits.error().display().find("no such table: kg_nodes"), std::string::npos)
                << hits.error().display();
            continue;
        }
        ASSERT_TRUE(hits) << hits.error().display();
        EXPECT_EQ(*hits, *expected);
        const auto facts = static_cast<std::size_t>(std::ranges::count_if(
            *expected, [](const SearchHit& hit) { return hit.partition == MemoryPartition::Semantic; }));
        // The sizes are checked on the reference, which was just compared with the router's hits,
        // so an error shared by both still shows if it changes a count.
        EXPECT_EQ(expected->size() - facts, c.episode_hits);
        EXPECT_EQ(facts, c.fact_hits);
    }
}

TEST(SearchRanking, EveryQueryGivesTheOrderWorkedOutFromTheRows) {
    TestStore store;
    Writer write{store};
    constexpr auto project = MemoryTier::Project;
    constexpr auto global = MemoryTier::Global;
    constexpr auto session = MemoryTier::Session;
    // The project tier: episodes of two sessions and none, one archived; facts, one superseded.
    write.episode(project, "Alice flies the morning route to Oslo", "s1");
    write.episode(project, "Bob repairs the morning engine", "s1");
    write.episode(project, "Alice and Bob share a morning coffee", "s1");
    // The fourth episode of session s1, one more than the cap lets through.
    write.episode(project, "morning briefing notes for Alice", "s1");
    // Has no session, so the cap never counts it, and being archived it can come in through the
    // text list only.
    write.episode(project, "archived morning memo about Alice", std::nullopt, EpisodeStatus::Archived);
    write.episode(project, "unrelated cheese tasting", "s2");
    write.episode(project, "Zoë über café 100% sure", "s2");
    write.fact(project, "Alice", "is", "pilot");
    write.fact(project, "Bob", "is", "mechanic");
    write.fact(project, "Oslo", "is", "city");
    write.fact(project, "Alice", "likes", "coffee");
    // Has the subject and predicate of "Alice is pilot" and so supersedes it: five facts are
    // written and four remain current.
    write.fact(project, "Alice", "is", "captain");
    // The global tier holds facts only; the session tier episodes only.
    write.fact(global, "user", "prefers", "tabs");
    write.fact(global, "user", "name", "Dana");
    write.fact(global, "Alice", "works at", "Northwind");
    write.episode(session, "Alice session note", "s3");
    write.episode(session, "session morning stand-up", "s3");
    add_graph_node(store.project_db(), "Alice");
    // The global database gets no graph tables, so the global case that names an entity takes the
    // branch where the search fails.
    add_graph_node(store.session_db(), "Alice");

    const std::vector<std::string> alice{"Alice"};
    // In the first case the text list finds the four s1 episodes and the archived memo, and the
    // cap cuts the four to three. The vector list adds one of the two s2 episodes, which share no
    // word with the query. That makes 3 + 1 + 1 = 5 episodes, followed by the 4 current facts.
    expect_cases(store, {
        {.text = "Alice morning", .tier = project, .limit = 5, .episode_hits = 5, .fact_hits = 4},
        {.text = "Alice morning", .tier = project, .limit = 0, .episode_hits = 1, .fact_hits = 1},
        {.text = "morning", .tier = project, .limit = 2, .episode_hits = 2, .fact_hits = 2},
        {.text = "cheese", .tier = project, .limit = 3, .episode_hits = 3, .fact_hits = 3},
        {.text = "  !!! ", .tier = project, .limit = 2, .episode_hits = 2, .fact_hits = 2},
        {.text = "Zoë café", .tier = project, .limit = 1, .episode_hits = 1, .fact_hits = 1},
        {.text = "Alice coffee", .tier = project, .limit = 5, .word_budget = 12,
         .episode_hits = 2, .fact_hits = 4},
        {.text = "pilot", .tier = project, .limit = 4, .entities = alice, .kg_depth = 1,
         .episode_hits = 3, .fact_hits = 4},
        {.text = "Alice", .tier = global, .limit = 5, .episode_hits = 0, .fact_hits = 3},
        {.text = "user tabs", .tier = global, .limit = 1, .episode_hits = 0, .fact_hits = 1},
        {.text = "Alice", .tier = global, .limit = 5, .entities = alice, .episode_hits = 0},
        {.text = "Alice morning", .tier = session, .limit = 5, .episode_hits = 2},
        {.text = "nothing", .tier = session, .limit = 5, .entities = alice, .episode_hits = 2},
    });
}

TEST(SearchRanking, ATierSharingTheGlobalDatabaseFindsOnlyItsOwnEpisodes) {
    // Without a project database the project tier's rows live in the global one, beside the
    // global tier's.
    TestStore store(TestStore::Tiers::NoProject);
    Writer write{store};
    write.episode(MemoryTier::Global, "Alice flies the morning route", "s1");
    write.episode(MemoryTier::Global, "Bob repairs the engine", "s1");
    // Both facts land in the same table, so only the tier condition keeps them apart; each tier
    // must find exactly one.
    write.fact(MemoryTier::Project, "Alice", "is", "pilot");
    write.fact(MemoryTier::Global, "Bob", "is", "mechanic");
    // The project case leaves the episode count at its default of 0: both episodes in the shared
    // file match its words but belong to the global tier.
    expect_cases(store, {
        {.text = "Alice morning", .tier = MemoryTier::Project, .limit = 5, .fact_hits = 1},
        {.text = "Alice morning", .tier = MemoryTier::Global, .limit = 5, .episode_hits = 2,
         .fact_hits = 1},
    });
    write.episode(MemoryTier::Project, "archived note on Alice", std::nullopt, EpisodeStatus::Archived);
    // The one hit comes from the text list, since an archived episode is in neither of the others.
    // The global episode about Alice must not appear beside it.
    expect_cases(store, {
        {.text = "Alice", .tier = MemoryTier::Project, .limit = 5, .episode_hits = 1, .fact_hits = 1},
    });
}

TEST(SearchRanking, AStoreWithoutEpisodesOrFactsFindsNothing) {
    TestStore store;
    // An empty tier is no error: the search must succeed with an empty list, also in the session
    // tier, which holds no facts.
    for (auto tier : {MemoryTier::Project, MemoryTier::Global, MemoryTier::Session}) {
        auto hits = store.router->search(SearchQuery{.text = "say hi", .limit = 5, .tier = tier},
                                         CallerToken::main_agent());
        ASSERT_TRUE(hits) << hits.error().display();
        EXPECT_EQ(*hits, std::vector<SearchHit>{});
    }
}

} // namespace search_ranking_test
} // namespace qorva_memory
