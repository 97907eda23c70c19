/*
 * Runs a fork skill's task through the agent spawner held in a slot, passing the skill's tools,
 * model and effort as options, and reduces the answer to a text with an error flag.
 */
#include <qorva_agent/skill_tool/fork_spawner.hpp>

namespace qorva_agent::skill_tool {

SkillForkSpawner::Outcome SpawnerForkRunner::run_sub_agent(const spawner::SubAgentRequest& task,
                                                           const Overrides& overrides,
                                                           const qorva_runtime::CancelToken& cancel) {
    // Asked on each run, so a spawner put into the slot later is still found. No slot and an empty
    // slot end alike.
    const auto spawner = m_slot ? m_slot->get() : nullptr;
    if (!spawner) return {"no AgentSpawner is wired for fork skills", true};
    const qorva_tools::delegate::SpawnOptions options{.allowed_tools = overrides.allowed_tools,
                                                      .model = overrides.model,
                                                      .reasoning_effort = overrides.effort};
    auto result = spawner->spawn(task, options, cancel);
    return {std::move(result.text), result.is_error};
}

} // namespace qorva_agent::skill_tool
