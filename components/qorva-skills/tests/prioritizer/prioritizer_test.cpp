/*
 * Checks that prioritize_catalog reorders a catalog in place by the success rates found in memory.
 * A rate is alpha / (alpha + beta), taken from procedures named "skill:" plus the skill's name.
 * Two tests use the fake memory to set exact rates or a failing read; the last one records
 * outcomes in a real store and lets the ranking read them back.
 */
#include <qorva_skills/prioritizer/prioritizer.hpp>

#include "../memory_fake.hpp"

#include <qorva_memory/router/router.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

namespace qorva_skills {
namespace {

std::vector<SkillSummary> catalog_of(const std::vector<std::string>& names) {
    std::vector<SkillSummary> catalog;
    for (const auto& name : names) {
        SkillSummary skill;
        skill.name = name;
        catalog.push_back(std::move(skill));
    }
    return catalog;
}

std::vector<std::string> names_of(const std::vector<SkillSummary>& catalog) {
    std::vector<std::string> names;
    for (const auto& skill : catalog) names.push_back(skill.name);
    return names;
}

qorva_memory::Procedure procedure(std::string name, double alpha, double beta) {
    qorva_memory::Procedure p;
    p.name = std::move(name);
    p.thompson_alpha = alpha;
    p.thompson_beta = beta;
    return p;
}

TEST(Prioritizer, ProvenThenUntriedThenWeak) {
    struct Case {
        std::vector<qorva_memory::Procedure> procedures;
        std::vector<std::string> order;
    };
    // The load order runs backwards, so a result from A to E cannot come from a catalog left
    // untouched.
    const std::vector<std::string> catalog = {"E", "D", "C", "B", "A"};
    // In the first row 0.5 still ranks ahead of the untried C and 0.4 behind it. In the second, a
    // missing or differently cased prefix is ignored, and 0 + 0 gives no rate. In the last, D's
    // later entry gives 3 / (3 + 1) = 0.75 and replaces its earlier 0, which puts D after C and A
    // at 1.0 and before the untried E and B.
    const std::vector<Case> cases = {
        // The rates 0.4, 0.2, none, 0.5, 0.9.
        {{procedure("skill:E", 2, 3), procedure("skill:D", 1, 4), procedure("skill:B", 1, 1),
          procedure("skill:A", 9, 1)},
         {"A", "B", "C", "D", "E"}},
        // No "skill:" procedure, or none with a positive sum: the load order.
        {{procedure("E", 9, 1), procedure("skill:A", 0, 0), procedure("Skill:B", 9, 1)}, catalog},
        // Equal rates keep catalog order; the later procedure of a skill wins.
        {{procedure("skill:A", 1, 0), procedure("skill:C", 1, 0), procedure("skill:D", 0, 1),
          procedure("skill:D", 3, 1)},
         {"C", "A", "D", "E", "B"}},
    };
    for (const auto& c : cases) {
        testing::ProcedureMemory memory;
        memory.procedures = c.procedures;
        auto skills = catalog_of(catalog);
        prioritize_catalog(skills, memory);
        EXPECT_EQ(names_of(skills), c.order);
    }
}

TEST(Prioritizer, AFailedReadKeepsTheLoadOrder) {
    testing::ProcedureMemory memory;
    memory.procedures = {procedure("skill:B", 9, 1)};
    // B has a rate of 0.9 and would move to the front if the read succeeded, so the unchanged
    // order shows that the error was respected.
    memory.failing = {"select_procedures"};
    auto skills = catalog_of({"A", "B"});
    prioritize_catalog(skills, memory);
    EXPECT_EQ(names_of(skills), (std::vector<std::string>{"A", "B"}));
}

TEST(Prioritizer, OrdersByTheOutcomesTheStoreRecorded) {
    qorva_testkit::TempDir dir;
    // Points the store's base directory into the temporary one, so the test's outcomes stay out of
    // any real memory.
    const qorva_base::MapEnvironment env{{"QORVA_MEMORY_DIR", (dir.path() / "base").string()}};
    auto memory = qorva_memory::open_partitioned_memory(dir.path() / "proj", "boot", env);
    ASSERT_TRUE(memory) << memory.error().display();
    using Outcome = qorva_memory::ProcedureOutcome;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(memory->record_procedure_outcome("lint", Outcome::Success));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(memory->record_procedure_outcome("deploy", Outcome::Failure));
    auto skills = catalog_of({"deploy", "hello", "lint"});
    prioritize_catalog(skills, *memory);
    // The untried "hello" is the dividing line: successes lift "lint" above it and failures push
    // "deploy" below. It also ties the two sides together, as the ranking only sees procedures the
    // store has named with the "skill:" prefix.
    EXPECT_EQ(names_of(skills), (std::vector<std::string>{"lint", "hello", "deploy"}));
}

} // namespace
} // namespace qorva_skills
