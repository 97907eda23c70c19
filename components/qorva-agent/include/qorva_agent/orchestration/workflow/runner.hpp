#pragma once
// The Weftline runner: walks a plan's graph wave by wave (every ready node, sorted by the bytes
// of its id), runs each node, threads every output through one JSON state and holds the whole
// run to 1000 sub-agent dispatches.
//
//     qorva_runtime::FairSemaphore permits(dispatch_permits);
//     DispatchContext context{spawner, permits, cancel};
//     auto output = run_weftline(plan, inputs, context);
//     if (!output) report(output.error().display(), output.error().partial());
//
// A wave's Agent nodes go out together after the wave was walked (dispatch_agent_wave): one
// child, a parallel group of 2 to 10, or the fleet above 10. Pipelines with `over` run through
// pipeline.hpp. The run blocks the calling thread; cancelling the context's token ends it
// before the next wave (and the spawner stops the children it is running) with Cancelled.

#include <qorva_agent/orchestration/workflow/plan.hpp>
#include <qorva_agent/orchestration/workflow/run.hpp>

#include <expected>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qorva_agent::orchestration::workflow {

/// The runner's working records of one run, lent to the steps it awaits.
struct RunRecords {
    std::unordered_map<std::string, const GraphNode*> nodes; ///< node table
    std::unordered_set<std::string> done;
    qorva_json::Value state = qorva_json::Value::object();
    std::vector<StageResult> stages;
    std::optional<WorkflowRunError> first_error;
    DispatchCounter counter;

    /// A copy of the stage list and the state as they stand.
    [[nodiscard]] RunOutput snapshot() const { return RunOutput{stages, state}; }
};

[[nodiscard]] std::expected<RunOutput, WorkflowRunError>
run_weftline(const WorkflowPlan& plan, qorva_json::Value initial_state, const DispatchContext& context);

/// Reserves the wave's dispatches (refused above 1000: BudgetExceeded, nothing dispatched), runs
/// the agents, stores accepted outputs and stage lines, marks successful nodes done, and leaves
/// the first failure in `records.first_error`.
[[nodiscard]] std::expected<void, WorkflowRunError>
dispatch_agent_wave(const std::vector<std::string>& agents, const WorkflowPlan& plan, RunRecords& records,
                    const DispatchContext& context);

/// The request text of an agent node: its prompt (else its id) with the resolved input.
[[nodiscard]] std::string agent_request_text(const WorkflowPlan& plan, const GraphNode& node,
                                             const qorva_json::Value& state);

} // namespace qorva_agent::orchestration::workflow
