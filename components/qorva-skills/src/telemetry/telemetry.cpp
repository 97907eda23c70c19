/*
 * Records whether a skill run succeeded or failed in the memory store, on a blocking task so that
 * the caller does not wait. A failed write is logged and the event dropped.
 */
#include <qorva_skills/telemetry/telemetry.hpp>

#include <qorva_memory/db/tier_db.hpp>

#include <qorva_base/log.hpp>

namespace qorva_skills {

void MemorySkillUseRecorder::record_skill_use(SkillUseEvent event) const {
    // The task owns the skill name and its own copy of the memory pointer and does not capture
    // this, so it does not reach back into the recorder.
    auto task = [memory = m_memory, skill = std::move(event.skill),
                 outcome = event.is_error ? qorva_memory::ProcedureOutcome::Failure
                                          : qorva_memory::ProcedureOutcome::Success] {
        auto recorded = memory->record_procedure_outcome(skill, outcome);
        // A read-only session keeps no record in its project.
        if (!recorded && !qorva_memory::db::is_project_read_only(recorded.error()))
            QLOG_WARN("qorva_skills::telemetry", "record_skill_use failed; dropping telemetry event",
                      {{"skill", skill}, {"error", recorded.error().display()}});
    };
    (void)m_runtime->spawn_blocking(std::move(task)); // detached: nothing waits for it
}

} // namespace qorva_skills
