// The engine's side of online prompt evolution: what the session end hands to the evolver.
#include <qorva_agent/engine/session_end.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_evolve/mutate/online.hpp>

namespace qorva_agent::engine {

void OnlineEvolution::evolve(const EvolutionContext& context, std::string_view session_label,
                             std::span<const Trajectory> trajectories) {
    qorva_evolve::SessionOutcome session;
    session.label = std::string(session_label);
    session.turns = trajectories.size();
    for (const auto& trajectory : trajectories)
        session.turns_with_tool_calls += trajectory.tool_calls.empty() ? 0 : 1;
    session.provider = context.provider;
    session.model = context.model;
    session.system_prompt = context.system_prompt;
    session.data_home = qorva_config::config_home_dir(context.env);
    session.events = context.events;
    session.cancel = context.cancel;
    session.billed = context.billed;
    qorva_evolve::run_online_evolution(session, m_limits);
}

} // namespace qorva_agent::engine
