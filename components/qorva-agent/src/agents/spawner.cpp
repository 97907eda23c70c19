#include <qorva_agent/agents/spawner.hpp>

#include <qorva_base/time.hpp>

namespace qorva_agent::spawner {

engine::AgentSettings AgentSpawner::child_settings(const SubAgentRequest& request) const {
    engine::AgentSettings child = m_settings;
    child.max_turns = request.max_turns;
    child.max_tokens = request.max_tokens;
    if (request.system_prompt) child.system_prompt = request.system_prompt;
    // A sub-agent keeps no sessions and neither looks for nor runs workflows of its own.
    child.session.enabled = false;
    child.observability.workflow_detection_enabled = false;
    child.observability.workflow_live_mode = false;
    return child;
}

void AgentSpawner::emit_spawned(std::string_view agent,
                                std::optional<std::string> parent_call_id) const {
    if (!m_bus) return;
    const std::int64_t millis = qorva_base::to_unix_millis(m_clock->now_system());
    const auto ts_ms = millis < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(millis);
    (void)m_bus->send(Spawned{std::string(agent), std::move(parent_call_id), ts_ms});
}

void AgentSpawner::emit_errored(std::string_view agent, std::string_view error) const {
    if (!m_bus) return;
    (void)m_bus->send(Errored{std::string(agent), std::string(error)});
}

} // namespace qorva_agent::spawner
