/*
 * Records skill outcomes, upserts and lists procedures through the router, and checks the
 * counters, rows and change records that result. An outcome is given by skill name and lands on
 * the procedure named with the prefix "skill:", which is created if absent. The later tests cover
 * the use of the alpha and beta counters: a Beta draw per procedure decides the ranking, and
 * selection puts an access check and a minimum use count in front of it.
 */
#include <qorva_memory/partition/procedural.hpp>

#include "store_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <cmath>
#include <nlohmann/json.hpp>

namespace qorva_memory {
namespace {

using nlohmann::json;
using testing::Inspector;
using testing::TestStore;

TEST(ProceduralPartition, SkillOutcomesCreateAndCountTheProcedure) {
    TestStore store;
    ASSERT_TRUE(store.router->record_procedure_outcome("deploy", ProcedureOutcome::Success));
    auto listed = store.router->list_procedures(MemoryTier::Project, CallerToken::system());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // This reference points into the listing, which is assigned again after the second outcome, so
    // the later checks index the new list instead of using p.
    const Procedure& p = listed->front();
    EXPECT_EQ(p.name, "skill:deploy");
    EXPECT_EQ(p.status, ProcedureStatus::Active);
    EXPECT_EQ(p.created_by, "skill_telemetry");
    EXPECT_EQ(p.description, "Auto-created on first invocation of skill deploy");
    EXPECT_EQ(std::tie(p.thompson_alpha, p.thompson_beta, p.use_count, p.success_count),
              std::make_tuple(2.0, 1.0, std::int64_t{1}, std::int64_t{1}));
    ASSERT_TRUE(store.router->record_procedure_outcome("deploy", ProcedureOutcome::Failure));
    listed = store.router->list_procedures(MemoryTier::Project, CallerToken::system());
    // The failure adds one to beta and to the uses and leaves alpha and the successes alone: 2/1
    // with one use becomes 2/2 with two.
    EXPECT_EQ(std::tie((*listed)[0].thompson_alpha, (*listed)[0].thompson_beta, (*listed)[0].use_count,
                       (*listed)[0].success_count),
              std::make_tuple(2.0, 2.0, std::int64_t{2}, std::int64_t{1}));

    std::vector<json> records;
    for (const auto& line : testing::file_lines(store.changelog("project"))) records.push_back(json::parse(line));
    // Two outcomes make three records, because the first one both inserts the procedure and counts
    // its use.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].at("op"), "insert");
    EXPECT_EQ(records[0].at("payload").at("name"), "skill:deploy");
    EXPECT_EQ(records[1].at("op"), "use");
    // The payload carries the counters as they stand after the outcome, not the amounts added.
    EXPECT_EQ(records[1].at("payload"), (json{{"alpha", 2.0}, {"beta", 1.0}, {"succeeded", true}}));
    EXPECT_EQ(records[2].at("payload"), (json{{"alpha", 2.0}, {"beta", 2.0}, {"succeeded", false}}));
    EXPECT_EQ(records[2].at("seq"), 3);
}

TEST(ProceduralPartition, TheNewestOfTwoNamesakesGetsTheOutcome) {
    TestStore store;
    Procedure older;
    older.id = qorva_base::Uuid::new_v7();
    older.name = "skill:deploy";
    older.ts = 10;
    // Copied so that the two differ in nothing but id and ts; the name is shared, and ts alone can
    // tell which is newer.
    Procedure newer = older;
    newer.id = qorva_base::Uuid::new_v7();
    newer.ts = 20;
    ASSERT_TRUE(store.router->upsert_procedure(older, CallerToken::main_agent()));
    ASSERT_TRUE(store.router->upsert_procedure(newer, CallerToken::main_agent()));
    ASSERT_TRUE(store.router->record_procedure_outcome("deploy", ProcedureOutcome::Success));
    // No tier was set on either procedure, and both rows are in the project database. The outcome
    // went to the row with ts 20, leaving the other at zero uses.
    EXPECT_EQ(Inspector(store.project_db()).rows("SELECT ts, use_count FROM procedures ORDER BY ts"),
              (std::vector<std::string>{"10|0", "20|1"}));
    // The same id again replaces the row.
    newer.description = "replaced";
    ASSERT_TRUE(store.router->upsert_procedure(newer, CallerToken::main_agent()));
    // Rows are matched by id and not by name: there are still two, and MAX picks the replaced text
    // over the older row's description.
    EXPECT_EQ(Inspector(store.project_db()).rows("SELECT COUNT(*), MAX(description) FROM procedures"),
              std::vector<std::string>{"2|replaced"});
}

TEST(ProceduralPartition, AStatusThatDoesNotReadBackFailsTheListing) {
    TestStore store;
    // Status text is matched exactly, so the capital letter makes it unknown. One such row fails
    // the whole listing instead of being skipped, unlike an episode's status, which falls back to
    // Active.
    Inspector(store.project_db()).exec(
        "INSERT INTO procedures (id, tier, ts, name, status) VALUES "
        "('0190f3a4-1b2c-7d3e-8f40-000000000001', 'project', 1, 'p', 'Active')");
    auto listed = store.router->list_procedures(MemoryTier::Project, CallerToken::system());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().display(), "memory DB: unknown procedure status: Active");
}

TEST(ThompsonRanking, LimitsShapesAndFiltering) {
    auto rng = seeded_generator();
    // A shape that is zero or not a number cannot be drawn from, and gives the middle value 0.5.
    EXPECT_EQ(sample_beta(rng, 0.0, 3.0), 0.5);
    EXPECT_EQ(sample_beta(rng, 2.0, std::nan("")), 0.5);
    for (int i = 0; i < 100; ++i) {
        const double draw = sample_beta(rng, 2.0, 5.0);
        EXPECT_GE(draw, 0.0);
        EXPECT_LE(draw, 1.0);
    }
    std::vector<Procedure> three(3);
    for (int i = 0; i < 3; ++i) three[i].name = std::to_string(i);
    EXPECT_TRUE(thompson_rank(three, 0, rng).empty());
    // Shapes 0 draw 0.5 each: equal draws keep the list order.
    for (auto& p : three) p.thompson_alpha = 0.0;
    const auto ranked = thompson_rank(three, 2, rng);
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked[0].name, "0");
    EXPECT_EQ(ranked[1].name, "1");
    // A clear winner (many successes) against a clear loser comes first nearly always.
    std::vector<Procedure> pair(2);
    // The mean of a Beta draw is alpha / (alpha + beta): about 0.002 for the loser and 0.998 for
    // the winner. The loser is listed first, so keeping the list order would fail the test.
    pair[0].thompson_alpha = 1;
    pair[0].thompson_beta = 500;
    pair[0].name = "loser";
    pair[1].thompson_alpha = 500;
    pair[1].thompson_beta = 1;
    pair[1].name = "winner";
    EXPECT_EQ(thompson_rank(pair, 1, rng)[0].name, "winner");
}

TEST(SelectProcedures, ChecksFiltersAndRanks) {
    TestStore store;
    for (int uses : {0, 3, 5}) {
        Procedure p;
        p.id = qorva_base::Uuid::new_v7();
        p.name = fmt::format("uses-{}", uses);
        p.use_count = uses;
        ASSERT_TRUE(store.router->upsert_procedure(p, CallerToken::system()));
    }
    // The two numbers are the limit and the least use count. A limit of 0 gives an empty list, not
    // an error, and so does a minimum of 6 when the highest count is 5.
    EXPECT_TRUE(store.router->select_procedures(MemoryTier::Project, 0, 0, CallerToken::main_agent())->empty());
    EXPECT_TRUE(store.router->select_procedures(MemoryTier::Project, 5, 6, CallerToken::main_agent())->empty());
    auto picked = store.router->select_procedures(MemoryTier::Project, 5, 3, CallerToken::main_agent());
    ASSERT_TRUE(picked);
    std::vector<std::string> names;
    for (const auto& p : *picked) names.push_back(p.name);
    // The ranking draws at random, so the order may differ between runs and just the set of names
    // is compared. The minimum is inclusive: 3 uses pass a minimum of 3.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"uses-3", "uses-5"}));
    EXPECT_EQ(store.router->select_procedures(MemoryTier::Project, 5, 0, CallerToken::sub_agent("r"))
                  .error()
                  .kind(),
              MemoryError::Kind::AccessDenied);
}

} // namespace
} // namespace qorva_memory
