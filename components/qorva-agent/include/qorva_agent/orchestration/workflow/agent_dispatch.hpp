#pragma once
// The Weftline runner's dispatch over the engine's sub-agent spawner: one child, a parallel
// group and a fleet dispatch, with the spawner's answers in the runner's own form.
//
//     auto dispatch = std::make_shared<AgentSpawnerDispatch>(spawner);   // shares the spawner
//     WorkflowTool tool(dispatch);

#include <qorva_agent/agents/spawner.hpp>
#include <qorva_agent/orchestration/workflow/run.hpp>

#include <memory>

namespace qorva_agent::orchestration::workflow {

class AgentSpawnerDispatch final : public WorkflowSpawner {
public:
    /// Dispatches through a copy of `spawner` whose children fail when a call of theirs did not
    /// run for want of an executor or of anyone to ask: a stage never reports work that did not
    /// happen.
    explicit AgentSpawnerDispatch(std::shared_ptr<const spawner::AgentSpawner> spawner);

    SubAgentResult spawn_sub_agent(SubAgentRequest request, const qorva_runtime::CancelToken& cancel) override;
    std::vector<SubAgentResult> spawn_parallel(std::vector<SubAgentRequest> requests,
                                               const qorva_runtime::CancelToken& cancel) override;
    std::vector<SubAgentResult> dispatch_fleet(std::string group, std::vector<SubAgentRequest> requests,
                                               const qorva_runtime::CancelToken& cancel) override;
    void emit_errored(std::string_view agent, std::string_view error) override;

private:
    std::shared_ptr<const spawner::AgentSpawner> m_spawner;
};

} // namespace qorva_agent::orchestration::workflow
