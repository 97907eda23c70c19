#pragma once
// What a session's bootstrap wires for sub-agents: the agent bus (256 events) with its observer,
// one shared spawner whose children run their tools the way the parent does, the spawner slot,
// and the factories of the `Spawn` and `Delegate` tools.
//
//     auto sub_agents = qorva_agent::agents::wire_sub_agents(engine, runtime, factories);
//     qorva_agent::agents::set_sub_agent_tool_factories(factories, sub_agents,
//                                                       [&] { return applied.agents; }, sink);
//
// The spawner takes a copy of the engine's settings as they are when it is wired.

#include <qorva_agent/agents/bus.hpp>
#include <qorva_agent/agents/handles.hpp>
#include <qorva_agent/agents/registry.hpp>
#include <qorva_agent/agents/spawner.hpp>
#include <qorva_agent/engine/engine.hpp>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_tools/tool_sets.hpp>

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
};

/// The bus with its observer (kept among the engine's background tasks) and the spawner over the
/// engine's settings and provider, its children sharing the engine's approval state and built
/// from `child_tools` (copied now). `runtime` must outlive the engine.
[[nodiscard]] SubAgentWiring wire_sub_agents(engine::Engine& engine, qorva_runtime::Runtime& runtime,
                                             const qorva_tools::ToolFactories& child_tools);

/// Factories of `Spawn` (over the registry `agents` gives when the tool is built, relaying to
/// `parent_sink`) and `Delegate` (over the slot's spawner).
void set_sub_agent_tool_factories(qorva_tools::ToolFactories& factories, const SubAgentWiring& wiring,
                                  std::function<std::shared_ptr<AgentRegistry>()> agents,
                                  std::shared_ptr<const qorva_protocol::OutputSink> parent_sink);

} // namespace qorva_agent::agents
