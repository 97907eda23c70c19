/*
 * Runs the curator against a fake procedure store and checks both the report and the exact store
 * calls. One listing comes first, then one write for each procedure that gets archived, whether as
 * a duplicate or for failing.
 */
#include <qorva_skills/curate/curate.hpp>

#include "memory_fake.hpp"

#include <gtest/gtest.h>

namespace qs = qorva_skills;
using qorva_memory::ProcedureStatus;

namespace {

qorva_memory::Procedure procedure(std::string name, std::string description, std::int64_t uses,
                                  std::int64_t successes, ProcedureStatus status = ProcedureStatus::Active) {
    qorva_memory::Procedure p;
    p.id = qorva_base::Uuid::new_v7();
    p.name = std::move(name);
    p.description = std::move(description);
    p.use_count = uses;
    p.success_count = successes;
    p.status = status;
    return p;
}

} // namespace

TEST(SkillCuration, EmptyOrSettledStoresGiveEmptyReports) {
    qs::testing::ProcedureMemory memory;
    // Both share a description and have nine uses without a success, yet neither is merged or
    // archived: archived and pinned entries are left out, even from the kept list.
    memory.procedures = {procedure("a", "x", 9, 0, ProcedureStatus::Archived),
                         procedure("p", "x", 9, 0, ProcedureStatus::Pinned)};
    auto report = qs::Curator{memory}.run();
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, qs::CurationReport{});
    EXPECT_EQ(memory.calls(), (std::vector<std::string>{"list_procedures project"}));
}

TEST(SkillCuration, DuplicatesAndFailingProcedures) {
    qs::testing::ProcedureMemory memory;
    // "app" and "apps" are close enough to count as duplicates, and "best" survives with 9 of 10
    // successes although another is newer. Five uses without success archive "failing"; four uses
    // are too few, and 1 of 5 is enough to stay. A staged entry can be merged away but is not
    // archived for failing.
    memory.procedures = {
        procedure("newer-dup", "Deploy the web app", 0, 0),        // newest, score 0
        procedure("best", "Deploy the web apps", 10, 9),
        procedure("older-twin", "Deploy the web app", 0, 0, ProcedureStatus::Staged),
        procedure("failing", "Something else entirely", 5, 0),
        procedure("four-uses", "Another thing, not close", 4, 0),
        procedure("borderline", "A third unrelated text here", 5, 1),
        procedure("staged-failing", "Staged but failing badly", 9, 0, ProcedureStatus::Staged),
    };
    auto report = qs::Curator{memory}.run();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->merged, (std::vector<std::pair<std::string, std::string>>{
                                  {"best", "newer-dup"}, {"best", "older-twin"}}));
    EXPECT_EQ(report->archived, (std::vector<std::string>{"newer-dup", "older-twin", "failing"}));
    // Not in store order: "borderline" precedes "four-uses", which was listed before it.
    EXPECT_EQ(report->kept, (std::vector<std::string>{"best", "borderline", "four-uses", "staged-failing"}));
    EXPECT_EQ(memory.calls(), (std::vector<std::string>{
                                  "list_procedures project", "upsert_procedure newer-dup archived",
                                  "upsert_procedure older-twin archived", "upsert_procedure failing archived"}));
}

TEST(SkillCuration, AFailingWriteStopsTheRun) {
    qs::testing::ProcedureMemory memory;
    memory.procedures = {procedure("failing", "x", 5, 0)};
    // Listing still works, so the error comes from the first write and is returned unchanged in
    // place of a partial report.
    memory.failing.insert("upsert_procedure");
    auto report = qs::Curator{memory}.run();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().display(), qs::testing::ProcedureMemory::failure().display());
}
