#include <qorva_agent/agents/session_wiring.hpp>

#include <qorva_agent/agents/observer.hpp>
#include <qorva_agent/agents/spawn_tool.hpp>
#include <qorva_agent/orchestration/turn_node_executor.hpp>
#include <qorva_tools/delegate/delegate_tool.hpp>

namespace qorva_agent::agents {

SubAgentWiring wire_sub_agents(const SubAgentParent& parent, qorva_runtime::Runtime& runtime,
                               const qorva_tools::ToolFactories& child_tools,
                               orchestration::TurnNodeExecutorOptions executor) {
    AgentBus bus(agent_bus_capacity);
    spawner::AgentSpawner spawner(parent.settings, parent.provider);
    auto side_requests = std::make_shared<engine::SideRequestLedger>();
    auto tool_bound = std::make_shared<spawner::ParentToolBound>();
    spawner.with_bus(bus).with_runtime(runtime).with_child_wiring(
        {std::make_shared<orchestration::TurnNodeExecutorFactory>(runtime, std::move(executor)),
         std::make_shared<orchestration::GraphOrchestration>(runtime), parent.approvals,
         std::make_shared<const qorva_tools::ToolFactories>(child_tools), side_requests, tool_bound});
    auto shared = std::make_shared<const spawner::AgentSpawner>(std::move(spawner));
    auto slot = std::make_shared<SpawnerSlot>();
    slot->set(shared);
    return SubAgentWiring{std::move(bus), std::move(shared), std::move(slot), std::move(side_requests),
                          std::move(tool_bound)};
}

void set_sub_agent_tool_factories(qorva_tools::ToolFactories& factories, const SubAgentWiring& wiring,
                                  std::shared_ptr<AgentRegistry> agents,
                                  std::shared_ptr<const qorva_protocol::OutputSink> parent_sink) {
    factories.set(qorva_tools::ToolKind::Spawn,
                  [spawner = wiring.spawner, agents = std::move(agents),
                   sink = std::move(parent_sink)](const qorva_tools::ToolBuildContext&) {
                      auto registry = agents ? agents : AgentRegistry::create();
                      return spawn_tool::SpawnTool::build(spawner, std::move(registry), sink);
                  });
    factories.set(qorva_tools::ToolKind::Delegate, [slot = wiring.slot](const qorva_tools::ToolBuildContext&) {
        return std::make_unique<qorva_tools::delegate::DelegateTool>(slot->get());
    });
}

} // namespace qorva_agent::agents
