/*
 * Checks that a recorded skill use reaches procedure memory as a success or failure outcome, that
 * a failing write costs one warning, and that the null recorder logs nothing. The memory-backed
 * recorder works with a runtime, so the tests wait for the fake memory to see a call before
 * judging the result.
 */
#include <qorva_skills/telemetry/telemetry.hpp>

#include "memory_fake.hpp"

#include <qorva_base/log.hpp>

#include <gtest/gtest.h>

namespace qs = qorva_skills;

namespace {

qs::SkillUseEvent use(std::string skill, bool is_error) {
    qs::SkillUseEvent event;
    event.skill = std::move(skill);
    event.is_error = is_error;
    return event;
}

} // namespace

TEST(SkillTelemetry, MemoryRecorderCreditsSuccessAndFailure) {
    auto memory = std::make_shared<qs::testing::ProcedureMemory>();
    qorva_runtime::Runtime runtime;
    qs::MemorySkillUseRecorder recorder(memory, runtime);
    recorder.record_skill_use(use("lint", false));
    // Waiting here before recording the second use fixes the order of the two calls that the final
    // comparison expects.
    auto calls = memory->wait_for_calls(1);
    recorder.record_skill_use(use("lint", true));
    calls = memory->wait_for_calls(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"record_procedure_outcome lint success",
                                               "record_procedure_outcome lint failure"}));
}

TEST(SkillTelemetry, AFailedWriteIsOneWarning) {
    auto memory = std::make_shared<qs::testing::ProcedureMemory>();
    // Makes the fake fail this operation by name, so the recorder takes its error path.
    memory->failing.insert("record_procedure_outcome");
    qorva_base::LogCapture capture;
    {
        qorva_runtime::Runtime runtime;
        qs::MemorySkillUseRecorder recorder(memory, runtime);
        recorder.record_skill_use(use("lint", false));
        (void)memory->wait_for_calls(1);
        // The fake seeing the call does not prove that the warning has been logged, so the runtime
        // is shut down, with a five-second limit, before the records are read.
        runtime.shutdown(std::chrono::seconds(5));
    }
    const auto records = capture.records_for("qorva_skills::telemetry");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, qorva_base::LogLevel::Warn);
    EXPECT_EQ(records[0].message, "record_skill_use failed; dropping telemetry event");
    ASSERT_EQ(records[0].fields.size(), 2U);
    EXPECT_EQ(records[0].fields[0].first, "skill");
    EXPECT_EQ(records[0].fields[1].first, "error");
}

TEST(SkillTelemetry, NullRecorderDropsEverything) {
    qorva_base::LogCapture capture;
    qs::NullSkillUseRecorder().record_skill_use(use("x", true));
    EXPECT_TRUE(capture.records().empty());
}
