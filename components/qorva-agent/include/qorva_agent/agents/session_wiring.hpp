#pragma once
// What a session's bootstrap wires for sub-agents: the agent bus (256 events) with its observer,
// one shared spawner whose children run their tools the way the parent does, the spawner slot,
// and the factories of the `Spawn` and `Delegate` tools.
//
//     auto sub_agents = qorva_agent::agents::wire_sub_agents(
//         {.settings = settings, .provider = provider, .approvals = approvals}, runtime, factories);
//     // ... once the engine exists:
//     engine.push_background_task(qorva_agent::agents::AgentBusObserver::spawn(sub_agents.bus, runtime));
//     qorva_agent::agents::set_sub_agent_tool_factories(factories, sub_agents, applied.agents, sink);
//
// The spawner takes a copy of the engine's settings as they are when it is wired.

#include <qorva_agent/agents/bus.hpp>
#include <qorva_agent/agents/handles.hpp>
#include <qorva_agent/agents/registry.hpp>
#include <qorva_agent/agents/spawner.hpp>
#include <qorva_agent/engine/engine.hpp>
#include <qorva_agent/orchestration/turn_node_executor.hpp>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

#include <functional>
#include <memory>

namespace qorva_runtime {
class Runtime;
} // namespace qorva_runtime

namespace qorva_agent::agents {

struct SubAgentWiring {
    AgentBus bus;
    spawner::SharedAgentSpawner spawner;
    std::shared_ptr<SpawnerSlot> slot;
    /// What the children's turns billed, for the session's engine to count.
    std::shared_ptr<engine::SideRequestLedger> side_requests;
    /// What the session may use, which bounds every child: the bootstrap fills it once the
    /// session's registry is final.
    std::shared_ptr<spawner::ParentToolBound> tool_bound;
};

/// What the spawner is made from: the session's settings (with its assembled system prompt),
/// its provider and the approval state its children share.
struct SubAgentParent {
    const engine::AgentSettings& settings;
    qorva_providers::SharedProvider provider;
    std::shared_ptr<engine::ApprovalSettings> approvals;
};

/// The bus and the spawner over the parent's settings and provider, its children sharing the
/// parent's approval state, built from `child_tools` (copied now) and running their calls
/// through executors made with `executor`. The bus's observer is the caller's to start.
/// `runtime` must outlive the spawner.
[[nodiscard]] SubAgentWiring wire_sub_agents(const SubAgentParent& parent, qorva_runtime::Runtime& runtime,
                                             const qorva_tools::ToolFactories& child_tools,
                                             orchestration::TurnNodeExecutorOptions executor = {});

/// Factories of `Spawn` (over `agents`, or an empty registry when null, relaying to
/// `parent_sink`) and `Delegate` (over the slot's spawner).
void set_sub_agent_tool_factories(qorva_tools::ToolFactories& factories, const SubAgentWiring& wiring,
                                  std::shared_ptr<AgentRegistry> agents,
                                  std::shared_ptr<const qorva_protocol::OutputSink> parent_sink);

} // namespace qorva_agent::agents
