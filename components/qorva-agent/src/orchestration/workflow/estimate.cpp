/*
 * Predicts agent count, tokens, time and cost of a compiled plan before it runs. Agent nodes in
 * the graph count once each, pipelines that fan over a list count items times stages, and the
 * other figures are fixed multiples of that total.
 */
#include <qorva_agent/orchestration/workflow/estimate.hpp>

#include <qorva_base/saturating.hpp>

#include <nlohmann/json.hpp>

#include <limits>

namespace qorva_agent::orchestration::workflow {
namespace {

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return qorva_base::saturating_add(a, b); }
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return qorva_base::saturating_mul(a, b); }

} // namespace

WorkflowEstimate estimate_workflow(const WorkflowPlan& plan, const qorva_json::Value& initial_state) {
    WorkflowEstimate estimate;
    for (const auto& node : plan.graph.nodes) {
        if (std::holds_alternative<NodeKind::Agent>(node.kind.value)) estimate.agents = add(estimate.agents, 1);
    }
    // These pipelines appear in the graph as Root nodes, so the loop above has not counted them. A
    // list of 3 items with 2 stages adds 6 agents, and an empty list adds none.
    for (const auto& [id, pipeline] : plan.pipelines) {
        const auto items = InputSpec::path(pipeline.over).resolve(initial_state);
        const std::uint64_t stages = pipeline.stages.size();
        if (items.is_array()) {
            estimate.agents = add(estimate.agents, mul(items.size(), stages));
        } else {
            // The initial state has no list at this path, though an earlier step may still produce
            // one. One item is assumed and `floor` records that the total rests on that.
            estimate.agents = add(estimate.agents, stages);
            estimate.floor = true;
        }
    }
    // For 6 agents this gives 12000 input tokens, 4800 output tokens, 120 seconds and a cost of
    // 0.072 + 0.036 = 0.108. Seconds are summed over agents, with no allowance for parallel runs.
    estimate.input_tokens = mul(estimate.agents, 2000);
    estimate.output_tokens = mul(estimate.agents, 800);
    estimate.seconds = mul(estimate.agents, 20);
    estimate.cost_usd = static_cast<double>(estimate.output_tokens) / 1000.0 * 0.015 +
                        static_cast<double>(estimate.input_tokens) / 1000.0 * 0.003;
    return estimate;
}

} // namespace qorva_agent::orchestration::workflow
