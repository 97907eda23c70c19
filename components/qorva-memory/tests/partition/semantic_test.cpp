/*
 * Writes pairs of facts about one subject and predicate, and checks which of them stays current.
 * By default a newer fact with another object supersedes the older one; with an environment
 * variable set, the two confidences are weighed first. The table test drives the partition
 * directly through contradict, so that it can pass its own environment, while the last test goes
 * through the router to check stored times, change records and access.
 */
#include <qorva_memory/partition/semantic.hpp>

#include "store_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorva_memory {
namespace {

using testing::Inspector;
using testing::TestStore;

// Subject and predicate are fixed, so two of these facts contradict each other exactly when their
// objects differ.
Fact fact_of(std::string_view object, double confidence, std::int64_t ts) {
    Fact f;
    f.id = qorva_base::Uuid::new_v7();
    f.tier = MemoryTier::Project;
    f.ts = ts;
    f.subject = "Alice";
    f.predicate = "is";
    f.object = std::string(object);
    f.confidence = confidence;
    return f;
}

struct Outcome {
    std::vector<std::string> rows; // object|confidence|current
    // True when the second write gave back the id of the first fact, which happens when the prior
    // wins and the new fact is dropped.
    bool prior_returned;
};

// Writes a prior fact and then a second one into a fresh store, and returns the rows that are
// left. The times 1 and 2 fix the row order.
Outcome contradict(const std::optional<std::string>& variable, double prior, double next,
                   std::string_view next_object = "captain") {
    TestStore store;
    qorva_base::MapEnvironment env;
    // No value leaves the variable unset, while an empty text sets it to empty; the table expects
    // different results from the two.
    if (variable) env.set("QUORVEL_CONTRADICTION", *variable);
    SemanticPartition semantic(store.databases, std::make_shared<HashedEmbedder>(), store.cdc,
                               store.clock, env);
    const auto first = fact_of("pilot", prior, 1);
    EXPECT_TRUE(semantic.write_fact(first));
    auto second = semantic.write_fact(fact_of(next_object, next, 2));
    EXPECT_TRUE(second);
    Inspector db(store.project_db());
    return {db.rows("SELECT object, printf('%.2f', confidence), superseded_by IS NULL FROM facts "
                    "ORDER BY ts"),
            second && *second == first.id};
}

TEST(SemanticPartition, ContradictionTable) {
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        double prior;
        double next;
        std::vector<std::string> rows;
        bool prior_returned;
    };
    // With the variable set, a new confidence of 0.5 weighs 0.6: that beats a prior of 0.55 but
    // not one of 0.6. Facts that coexist are both current, the new one stored at 0.8 of its
    // confidence, so 0.45 becomes 0.36 and 0.5 becomes 0.40.
    const Case cases[] = {
        {"unset: the newer fact supersedes whatever the confidences", std::nullopt, 0.9, 0.1,
         {"pilot|0.90|0", "captain|0.10|1"}, false},
        {"set: 0.6 > 0.55 supersedes", "1", 0.55, 0.5, {"pilot|0.55|0", "captain|0.50|1"}, false},
        {"set: close ones coexist at 0.8 of the new confidence", "1", 0.6, 0.45,
         {"pilot|0.60|1", "captain|0.36|1"}, false},
        {"set: w equal to the prior coexists", "1", 0.6, 0.5, {"pilot|0.60|1", "captain|0.40|1"}, false},
        {"set: a much stronger prior wins and nothing is written", "1", 0.9, 0.3, {"pilot|0.90|1"}, true},
        {"\"0\" still turns the weighing on", "0", 0.9, 0.3, {"pilot|0.90|1"}, true},
        {"so does the empty text", "", 0.9, 0.3, {"pilot|0.90|1"}, true},
    };
    for (const auto& c : cases) {
        const auto outcome = contradict(c.variable, c.prior, c.next);
        EXPECT_EQ(outcome.rows, c.rows) << c.name;
        EXPECT_EQ(outcome.prior_returned, c.prior_returned) << c.name;
    }
    // Letter case makes another object; the same object twice is no contradiction.
    EXPECT_EQ(contradict(std::nullopt, 0.9, 0.9, "Pilot").rows,
              (std::vector<std::string>{"pilot|0.90|0", "Pilot|0.90|1"}));
    // Both rows stay current, and the second keeps its full 0.50.
    EXPECT_EQ(contradict(std::nullopt, 0.9, 0.5, "pilot").rows,
              (std::vector<std::string>{"pilot|0.90|1", "pilot|0.50|1"}));
}

TEST(SemanticPartition, RowsAndChangeRecords) {
    TestStore store;
    const auto first = fact_of("pilot", 0.7, 0);
    ASSERT_TRUE(store.router->assert_fact(first, CallerToken::main_agent()));
    const auto second = fact_of("captain", 0.7, 5);
    ASSERT_TRUE(store.router->assert_fact(second, CallerToken::main_agent()));
    Inspector db(store.project_db());
    // The first fact was passed with ts 0 and got the clock's time, so it sorts after the second,
    // which kept its 5.
    EXPECT_EQ(db.rows("SELECT ts, length(embedding) FROM facts ORDER BY ts"),
              (std::vector<std::string>{"5|1536", "1767225600|1536"}));
    std::vector<std::string> ops;
    for (const auto& line : testing::file_lines(store.changelog("project"))) {
        const auto record = nlohmann::json::parse(line);
        ops.push_back(record.at("op").get<std::string>() + " " + record.at("target_id").get<std::string>());
    }
    // The second assertion writes two records, its own insert and then the supersede, whose target
    // is the old fact and not the new one.
    EXPECT_EQ(ops, (std::vector<std::string>{"insert " + first.id.to_string(),
                                             "insert " + second.id.to_string(),
                                             "supersede " + first.id.to_string()}));
    auto refused = store.router->assert_fact(fact_of("x", 1, 1), CallerToken::sub_agent("r"));
    EXPECT_EQ(refused.error().kind(), MemoryError::Kind::AccessDenied);
}

} // namespace
} // namespace qorva_memory
