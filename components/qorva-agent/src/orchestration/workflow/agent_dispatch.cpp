/*
 * Hands the agents of a workflow to the spawner and converts its results into the workflow's own
 * type. The constructor works on a private copy of the spawner, set so that a child with unrun
 * calls fails. The methods dereference that spawner directly, so the dispatch must be constructed
 * with a non-null one before any of them is called.
 */
#include <qorva_agent/orchestration/workflow/agent_dispatch.hpp>

namespace qorva_agent::orchestration::workflow {
namespace {

SubAgentResult from_spawner(qorva_tools::delegate::SubAgentResult result) {
    SubAgentResult out;
    out.name = std::move(result.name);
    out.text = std::move(result.text);
    // The four counts are given by position: input, output, cache creation, cache read. Their
    // order must match the fields of TokenUsage.
    out.usage = qorva_types::TokenUsage{result.input_tokens, result.output_tokens, result.cache_creation_tokens,
                                        result.cache_read_tokens};
    out.turns = result.turns;
    out.failed = result.is_error;
    out.stopped = std::move(result.stopped);
    return out;
}

// Keeps the order, so result i of the spawner stays result i here.
std::vector<SubAgentResult> from_spawner(std::vector<qorva_tools::delegate::SubAgentResult> results) {
    std::vector<SubAgentResult> out;
    out.reserve(results.size());
    for (auto& result : results) out.push_back(from_spawner(std::move(result)));
    return out;
}

std::shared_ptr<const spawner::AgentSpawner> stage_spawner(std::shared_ptr<const spawner::AgentSpawner> spawner) {
    if (!spawner) return spawner;
    // Changes a copy, because the given spawner is const and may be in use elsewhere with its own
    // wiring.
    auto stages = std::make_shared<spawner::AgentSpawner>(*spawner);
    // Starts from the existing wiring, so that only the rule for unrun calls changes and the rest
    // is kept.
    spawner::ChildWiring wiring = stages->wiring();
    wiring.unrun_calls = spawner::UnrunCalls::FailTheChild;
    stages->with_child_wiring(std::move(wiring));
    return stages;
}

} // namespace

AgentSpawnerDispatch::AgentSpawnerDispatch(std::shared_ptr<const spawner::AgentSpawner> spawner)
    : m_spawner(stage_spawner(std::move(spawner))) {}

SubAgentResult AgentSpawnerDispatch::spawn_sub_agent(SubAgentRequest request, const qorva_runtime::CancelToken& cancel) {
    return from_spawner(spawner::spawn_sub_agent(*m_spawner, request, cancel));
}

std::vector<SubAgentResult> AgentSpawnerDispatch::spawn_parallel(std::vector<SubAgentRequest> requests,
                                                                 const qorva_runtime::CancelToken& cancel) {
    // spawn_parallel takes requests wrapped with a sink. Only the request is filled in here; the
    // other members keep their defaults.
    std::vector<spawner::SubAgentSinkRequest> items;
    items.reserve(requests.size());
    for (auto& request : requests) items.push_back(spawner::SubAgentSinkRequest{std::move(request)});
    return from_spawner(spawner::spawn_parallel(*m_spawner, std::move(items), cancel));
}

std::vector<SubAgentResult> AgentSpawnerDispatch::dispatch_fleet(std::string group, std::vector<SubAgentRequest> requests,
                                                                 const qorva_runtime::CancelToken& cancel) {
    // The fleet call takes the requests unwrapped, together with the name of their group.
    return from_spawner(spawner::dispatch_fleet(*m_spawner, std::move(group), std::move(requests), cancel));
}

void AgentSpawnerDispatch::emit_errored(std::string_view agent, std::string_view error) {
    m_spawner->publish_errored(agent, error);
}

} // namespace qorva_agent::orchestration::workflow
