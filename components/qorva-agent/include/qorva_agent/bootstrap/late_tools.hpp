#pragma once
// The bootstrap's late tool step: the tools whose objects need state that only exists once the
// plugins, MCP servers, memory store and skills are in place, registered in one fixed order.
//
//     auto late = qorva_agent::bootstrap::register_late_tools(registry, {.factories = factories, ...});
//     state.approval_broker = late.approval_broker;         // state = engine::state_of(engine)
//     state.plan_flag = late.plan_flag;
//     if (late.sweeper) state.push_background_task(std::move(*late.sweeper));
//
// The order, each step at once and none able to stop the start-up:
//  1. `session_search`, `record_episode` and `assert_fact` over the memory handle, when the
//     memory store opened (a run without memory offers no memory tool);
//  2.–3. the agent bus and the sub-agent spawner;
//  4. the `Spawn` listing mode: 0, or 3 with more than ten agent definitions;
//  5. `Spawn`, `Workflow`, `Delegate`, each when its factory exists;
//  6. the plan-mode flag (false), and `EnterPlanMode`, `ExitPlanMode` when `[plan] enabled`;
//  7. the approval broker and its sweeper (every 30 seconds);
//  8. the session's egress doorbell, when an egress guard is installed;
//  9. `Script` over its own core registry, when the script switch is on;
// 10. nothing: the two switches derived here in other builds name no setting of ours;
// 11. `ToolSearch` over the definitions of every tool registered so far, itself not among them.

#include <qorva_agent/agents/registry.hpp>
#include <qorva_agent/approvals/approval_broker.hpp>
#include <qorva_memory/memory.hpp>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace qorva_agent::bootstrap {

struct LateToolInputs {
    /// The factories of the session's tools (the Script factory is set here, over the session's
    /// approval broker that this stage creates).
    const qorva_tools::ToolFactories& factories;
    const qorva_tools::ToolEnvironment& environment;
    /// The main registry's options: the file cache, the project root, the repository-map and
    /// script switches and the script step dispatcher.
    const qorva_tools::MainRegistryOptions& options;
    /// The memory step's handle (the store, or the null memory) and whether the store opened.
    std::shared_ptr<const qorva_memory::Memory> memory;
    bool memory_wired = false;
    /// The agent definitions the plugin step prepared; null counts as none.
    std::shared_ptr<qorva_agent::AgentRegistry> agents;
    /// `[plan] enabled`.
    bool plan_enabled = true;
    std::shared_ptr<const qorva_protocol::OutputSink> sink;
    qorva_runtime::Runtime& runtime;
};

struct LateTools {
    /// Shared by the plan-mode tools and, later, the engine; false.
    qorva_tools::PlanModeFlag plan_flag;
    std::shared_ptr<qorva_agent::approvals::ApprovalBroker> approval_broker;
    /// The broker's sweeper, for the engine to keep; absent when it could not be started.
    std::optional<qorva_runtime::JoinHandle<void>> sweeper;
    /// The registry behind `Script`; null when no `Script` was registered.
    std::shared_ptr<qorva_tools::ToolRegistry> core_registry;
};

/// The `Spawn` tool's listing mode for `agent_count` agent definitions: brief above ten.
[[nodiscard]] qorva_tools::AgentListing spawn_listing_mode(std::size_t agent_count);

/// Runs the steps above on `registry`.
[[nodiscard]] LateTools register_late_tools(qorva_tools::ToolRegistry& registry,
                                            const LateToolInputs& inputs);

} // namespace qorva_agent::bootstrap
