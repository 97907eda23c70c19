#include <qorva_agent/bootstrap/late_tools.hpp>

#include <qorva_agent/approvals/egress_doorbell.hpp>
#include <qorva_agent/orchestration/script_dispatch.hpp>

namespace qorva_agent::bootstrap {
namespace {

namespace tools = qorva_tools;
using tools::ToolKind;

/// More agent definitions than this and `Spawn` lists them briefly.
constexpr std::size_t full_listing_agents = 10;

} // namespace

tools::AgentListing spawn_listing_mode(std::size_t agent_count) {
    return agent_count > full_listing_agents ? tools::AgentListing::Brief : tools::AgentListing::Full;
}

LateTools register_late_tools(tools::ToolRegistry& registry, const LateToolInputs& inputs) {
    LateTools late;
    const auto& options = inputs.options;
    tools::ToolBuildContext context{.environment = inputs.environment,
                                    .file_state = options.file_state,
                                    .project_root = options.project_root,
                                    .dispatcher = nullptr,
                                    .plan_mode = nullptr,
                                    .memory = inputs.memory,
                                    .spawn_listing_mode = tools::AgentListing::Full};
    const auto offer = [&](ToolKind kind) {
        tools::offer_tool(registry, inputs.factories, kind, context);
    };

    // 1. The memory tools, all over the one memory handle, and only over a store that opened.
    if (inputs.memory_wired) {
        offer(ToolKind::SessionSearch);
        offer(ToolKind::RecordEpisode);
        offer(ToolKind::AssertFact);
    }

    // 2.-3. The agent bus and the sub-agent spawner belong to the sub-agent tools' factories.
    // 4. How Spawn lists the agent definitions.
    context.spawn_listing_mode = spawn_listing_mode(inputs.agents ? inputs.agents->size() : 0);
    // 5. The agent tools.
    offer(ToolKind::Spawn);
    offer(ToolKind::Workflow);
    offer(ToolKind::Delegate);

    // 6. Plan mode: the engine receives the flag whether or not the tools are offered.
    late.plan_flag = options.plan_mode_flag ? options.plan_mode_flag
                                            : std::make_shared<std::atomic<bool>>(false);
    if (inputs.plan_enabled) {
        context.plan_mode = late.plan_flag;
        offer(ToolKind::EnterPlanMode);
        offer(ToolKind::ExitPlanMode);
        context.plan_mode = nullptr;
    }

    // 7. The session's approval broker and its sweeper.
    namespace approvals = qorva_agent::approvals;
    late.approval_broker = approvals::ApprovalBroker::create();
    if (auto sweeper = approvals::ApprovalBroker::spawn_sweeper(
            late.approval_broker, inputs.runtime, approvals::default_sweep_period))
        late.sweeper.emplace(std::move(*sweeper));

    // 8. Egress questions of this session ring its broker and are announced on its sink; the
    // router keeps one entry per session, so a second bootstrap in the process adds its own.
    (void)approvals::attach_egress_doorbell(late.approval_broker, inputs.sink);

    // 9. Script, over its own core tools; its gated steps ask this session's broker.
    if (options.switches.script) {
        tools::ToolFactories script_factories = inputs.factories;
        qorva_agent::set_script_tool_factory(script_factories, late.approval_broker, inputs.sink);
        late.core_registry =
            tools::register_script_tool(registry, script_factories, inputs.environment, options);
    }

    // 10. The two derived switches of other builds have no counterpart in our settings.

    // 11. ToolSearch, over what the model can reach so far.
    tools::register_tool_search(registry);
    return late;
}

} // namespace qorva_agent::bootstrap
