// The fact vector index against the scan of the table it stands in for: the same hits, scores
// and order, as facts are written, superseded, or written by a program that keeps no index.

#include <qorva_memory/retrieve/fact_index.hpp>

#include "store_support.hpp"

#include <qorva_memory/embed/hashed.hpp>
#include <qorva_memory/retrieve/search.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qorva_memory {
namespace {

using testing::Inspector;
using testing::TestStore;

const std::vector<std::string> subjects = {"Alice", "Bob", "the build", "user", "dark mode",
                                           "Carol", "the parser", "release"};
const std::vector<std::string> predicates = {"is", "prefers", "uses", "wants", "owns"};
const std::vector<std::string> objects = {"pilot", "tabs", "vim", "dark-mode", "fast answers",
                                          "the parser", "Alice", "ninja builds", "green tests"};

// Each fact is worked out from its number n = i + offset, so runs repeat the same texts and tiers.
// For n = 28 the tier is global (28 % 7 == 0), the subject is "dark mode" (28 % 8 = 4), the
// predicate "owns" (9 % 5 = 4) and the object "the parser 28" (140 % 9 = 5, with the number added
// as 28 % 4 == 0). Subject and predicate pairs recur with other objects, which causes
// supersessions: 1 gives "Bob is the parser" and 17 "Bob is fast answers", both in the project
// tier.
void assert_facts(const TestStore& store, int count, int offset) {
    for (int i = 0; i < count; ++i) {
        const auto n = static_cast<std::size_t>(i + offset);
        Fact fact;
        fact.id = qorva_base::Uuid::new_v7();
        fact.tier = n % 7 == 0 ? MemoryTier::Global : MemoryTier::Project;
        fact.ts = 1000 + static_cast<std::int64_t>(n);
        fact.subject = subjects[n % subjects.size()];
        fact.predicate = predicates[(n / 3) % predicates.size()];
        fact.object = objects[(n * 5) % objects.size()] + (n % 4 == 0 ? " " + std::to_string(n) : "");
        fact.confidence = 0.9;
        ASSERT_TRUE(store.router->assert_fact(std::move(fact), CallerToken::system()));
    }
}

/// The hits as text: id, summary and the score's bits.
std::vector<std::string> lines(const std::vector<SearchHit>& hits) {
    // The hexadecimal form of the score loses no digits, so two lists match only if the scores are
    // the same doubles, not merely close. Session and partition are not part of the text.
    std::vector<std::string> out;
    for (const auto& hit : hits)
        out.push_back(fmt::format("{} {} {:a} {}", hit.id, hit.summary, hit.score, tier_name(hit.tier)));
    return out;
}

// Runs sixty comparisons: two tiers, six queries and five limits. The queries include an empty one
// and one of punctuation alone, and the limits go from 0 to 1000, which is more than any test here
// stores. The context names the stage of the test in a failure message.
void expect_same_as_scan(const TestStore& store, const std::string& context) {
    const std::vector<std::string> queries = {"What does Alice do?", "prefers dark mode",
                                              "the build uses ninja builds", "", "!!!",
                                              "green tests release parser vim tabs pilot"};
    for (const auto tier : {MemoryTier::Project, MemoryTier::Global}) {
        const auto db = *db::conn_for_tier(*store.databases, tier);
        for (const auto& query : queries) {
            auto vector = hashed_embed(query);
            ASSERT_TRUE(vector);
            for (std::size_t limit : {0u, 1u, 5u, 40u, 1000u}) {
                auto indexed = indexed_fact_search(*db, *vector, tier, limit);
                // Two layers are checked before the hits are read: the outer result says whether
                // the call failed, the inner optional whether the index answered at all. Without
                // the second check an index that declined would be dereferenced while empty.
                ASSERT_TRUE(indexed) << indexed.error().display();
                ASSERT_TRUE(*indexed) << context << ": the index did not serve";
                auto scanned = scan_fact_vectors_unindexed(*db, *vector, tier, limit);
                ASSERT_TRUE(scanned);
                EXPECT_EQ(lines(**indexed), lines(*scanned))
                    << context << " / " << tier_name(tier) << " / '" << query << "' / " << limit;
            }
        }
    }
}

TEST(FactIndex, AnswersExactlyWhatTheScanAnswers) {
    TestStore store;
    assert_facts(store, 600, 0); // several chunks, supersessions among them
    // Makes sure the data really holds superseded facts; without them the comparison would say
    // nothing about leaving them out.
    EXPECT_GT(std::stoi(Inspector(store.project_db()).rows("SELECT COUNT(*) FROM facts WHERE "
                                                           "superseded_by IS NOT NULL")[0]),
              0);
    expect_same_as_scan(store, "written through the store");
    // The comparison is done in SQL and gives 1 only when the index has taken in the table up to
    // its highest rowid.
    EXPECT_EQ(Inspector(store.project_db()).rows("SELECT indexed_to = (SELECT MAX(rowid) FROM facts) "
                                                 "FROM fact_vector_state"),
              std::vector<std::string>{"1"});
}

TEST(FactIndex, TakesInFactsWrittenWithoutItAndPassesOverStaleEntries) {
    TestStore store;
    assert_facts(store, 40, 0);
    Inspector db(store.project_db());
    // Another program (one that keeps no index) adds facts and supersedes one the index holds.
    const auto blob = [](const std::string& text) {
        // Two digits for each byte, zero-padded, as an SQL blob literal x'..' needs an even number
        // of digits and would shift if a small byte gave one.
        std::string hex;
        for (auto byte : encode_embedding(*hashed_embed(text))) hex += fmt::format("{:02x}", byte);
        return hex;
    };
    // Plain inserts skip the router, so all 300 rows stay current although they share the subject
    // "Alice" and the predicate "likes".
    for (int i = 0; i < 300; ++i) {
        db.exec(fmt::format("INSERT INTO facts (id, tier, ts, subject, predicate, object, confidence, "
                            "embedding) VALUES ('x{}', 'project', {}, 'Alice', 'likes', 'item {}', "
                            "0.5, x'{}')",
                            i, 5000 + i, i, blob(fmt::format("Alice likes item {}", i))));
    }
    // Five bytes are no whole number of four-byte floats, so this embedding cannot be decoded in
    // full; index and scan must treat the row alike.
    db.exec("INSERT INTO facts (id, tier, ts, subject, predicate, object, embedding) VALUES "
            "('odd', 'project', 1, 'Alice', 'is', 'torn', x'0000803f00')");
    // The lowest rowid picks a fact from the first forty, not one of the rows just inserted. It is
    // number 8, "Alice uses fast answers 8", since number 0 is global.
    db.exec("UPDATE facts SET superseded_by = 'x0' WHERE rowid = (SELECT MIN(rowid) FROM facts "
            "WHERE tier = 'project' AND superseded_by IS NULL AND subject = 'Alice')");
    expect_same_as_scan(store, "after another program's writes");
    // A store that had no index at all builds it at its first search.
    db.exec("DROP TABLE fact_vector_chunks");
    db.exec("DROP TABLE fact_vector_state");
    expect_same_as_scan(store, "without index tables");
    // Numbers 1000 to 1029 give times 2000 to 2029, apart from those of the earlier facts. They
    // are written after the rebuild, so the index has to carry on from there.
    assert_facts(store, 30, 1000);
    expect_same_as_scan(store, "written again through the store");
}

TEST(FactIndex, ASearchOfAStoreWithoutFactsCommitsNothing) {
    TestStore store;
    // Another connection sees each commit to the file as a new data version.
    Inspector db(store.project_db());
    // The value is only comparable on one connection, so the same Inspector must read it before
    // and after the searches.
    const auto before = db.rows("PRAGMA data_version");
    // The second round checks that a repeated search commits nothing either.
    for (int i = 0; i < 2; ++i) {
        auto hits = store.router->search(
            SearchQuery{.text = "Alice pilot", .limit = 5, .tier = MemoryTier::Project},
            CallerToken::main_agent());
        ASSERT_TRUE(hits) << hits.error().display();
        EXPECT_EQ(*hits, std::vector<SearchHit>{});
    }
    EXPECT_EQ(db.rows("PRAGMA data_version"), before);

    // The first fact written brings the index up, and searches are served by it.
    assert_facts(store, 1, 1);
    // The fact is number 1 because number 0 would be global. The global tier is still without
    // facts here, and the index must serve that too, with an empty list.
    expect_same_as_scan(store, "after the first fact");
}

TEST(FactIndex, TheSearchOfTheStoreUsesIt) {
    TestStore store;
    assert_facts(store, 20, 0);
    auto hits = store.router->search(SearchQuery{.text = "Alice pilot", .limit = 3, .tier = MemoryTier::Project},
                                     CallerToken::main_agent());
    ASSERT_TRUE(hits) << hits.error().display();
    std::vector<SearchHit> facts;
    // The router's answer can mix partitions, so only the semantic hits are set against the scan,
    // which reads facts alone.
    for (const auto& hit : *hits)
        if (hit.partition == MemoryPartition::Semantic) facts.push_back(hit);
    auto vector = hashed_embed("Alice pilot");
    auto scanned = scan_fact_vectors_unindexed(**db::conn_for_tier(*store.databases, MemoryTier::Project),
                                               *vector, MemoryTier::Project, 3);
    ASSERT_TRUE(scanned);
    EXPECT_EQ(lines(facts), lines(*scanned));
    // Rules out that two empty or short lists agree.
    EXPECT_EQ(facts.size(), 3u);
}

} // namespace
} // namespace qorva_memory
