#pragma once
// The sub-agent spawner as the Skill tool's fork runner: a skill whose front matter asks for a
// forked context runs as one child of the session's spawner, with the skill's tools, model and
// effort.
//
//     auto slot = std::make_shared<qorva_agent::agents::SpawnerSlot>();   // filled once wired
//     skill_tool->set_spawner(std::make_shared<SpawnerForkRunner>(slot));

#include <qorva_agent/agents/handles.hpp>
#include <qorva_agent/skill_tool/skill_tool.hpp>

#include <memory>

namespace qorva_agent::skill_tool {

class SpawnerForkRunner final : public SkillForkSpawner {
public:
    /// The spawner is looked up in `slot` at each call, so the slot may be filled after the tool
    /// is built.
    explicit SpawnerForkRunner(std::shared_ptr<const agents::SpawnerSlot> slot) : m_slot(std::move(slot)) {}

    /// The child's answer; an error outcome "no AgentSpawner is wired for fork skills" while the
    /// slot is empty.
    [[nodiscard]] Outcome run_sub_agent(const spawner::SubAgentRequest& task, const Overrides& overrides,
                                        const qorva_runtime::CancelToken& cancel) override;

private:
    std::shared_ptr<const agents::SpawnerSlot> m_slot;
};

} // namespace qorva_agent::skill_tool
