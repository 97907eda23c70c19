#pragma once
// What a plan will cost before it runs: a fixed rule of thumb per sub-agent (2000 input and 800
// output tokens, 20 seconds, $0.018) times the dispatches the plan makes. Over-pipelines count
// their stages once per element of the state list they fan across; a list that cannot be
// resolved from the starting state counts one pass and makes the count a floor.
//
//     auto estimate = estimate_workflow(plan, nlohmann::json::object());
//     fmt::print("~{} agents, ~${:.2}", estimate.agents, estimate.cost_usd);

#include <qorva_agent/orchestration/workflow/plan.hpp>

#include <qorva_json/value.hpp>

#include <cstdint>

namespace qorva_agent::orchestration::workflow {

struct WorkflowEstimate {
    std::uint64_t agents = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    double cost_usd = 0.0;
    std::uint64_t seconds = 0;
    bool floor = false; ///< some `over` key did not resolve to a list
    friend bool operator==(const WorkflowEstimate&, const WorkflowEstimate&) = default;
};

/// Never fails; every count saturates at the largest u64.
[[nodiscard]] WorkflowEstimate estimate_workflow(const WorkflowPlan& plan, const qorva_json::Value& initial_state);

} // namespace qorva_agent::orchestration::workflow
