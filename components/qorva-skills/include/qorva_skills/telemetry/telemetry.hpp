#pragma once
// Skill use telemetry: each finished `Skill` call reports one event; with memory on, the
// recorder credits the skill's procedure (uses, successes) in the background.
//
//     auto recorder = std::make_shared<qorva_skills::MemorySkillUseRecorder>(memory, runtime);
//     recorder->record_skill_use({.skill = "lint", .is_error = false});   // returns at once
//
// Fire and forget: the caller never waits, and a failed write is one warning
// ("record_skill_use failed; dropping telemetry event", target qorva_skills::telemetry).

#include <qorva_memory/memory.hpp>
#include <qorva_runtime/pool.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qorva_skills {

struct SkillUseEvent {
    std::string skill;
    std::optional<std::string> session_id;
    std::uint64_t duration_ms = 0;
    std::uint64_t timestamp = 0; ///< Unix seconds when the call finished
    bool is_error = false;

    friend bool operator==(const SkillUseEvent&, const SkillUseEvent&) = default;
};

class SkillUseRecorder {
public:
    virtual ~SkillUseRecorder() = default;
    /// Takes the event over and returns at once.
    virtual void record_skill_use(SkillUseEvent event) const = 0;
};

/// Drops every event.
class NullSkillUseRecorder final : public SkillUseRecorder {
public:
    void record_skill_use(SkillUseEvent) const override {}
};

/// Credits `record_procedure_outcome` on a detached task of `runtime`'s blocking pool.
class MemorySkillUseRecorder final : public SkillUseRecorder {
public:
    /// `runtime` must outlive the recorder.
    MemorySkillUseRecorder(std::shared_ptr<const qorva_memory::Memory> memory,
                           qorva_runtime::Runtime& runtime)
        : m_memory(std::move(memory)), m_runtime(&runtime) {}

    void record_skill_use(SkillUseEvent event) const override;

private:
    std::shared_ptr<const qorva_memory::Memory> m_memory;
    qorva_runtime::Runtime* m_runtime;
};

} // namespace qorva_skills
