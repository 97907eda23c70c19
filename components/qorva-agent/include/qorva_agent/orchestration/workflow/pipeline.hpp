#pragma once
// Pipelines with `over`: every element of a state list runs through the stages, one stage after
// the other, independently of the others; at most 20 elements are in flight and every dispatch
// holds one permit of the run's semaphore while its child runs.
//
//     auto done = run_over_pipeline("per_file", plan.pipelines.at("per_file"), records, context, plan.schemas);
//     // records.state["per_file"] holds one result per element (null where a stage failed)
//
// Stage dispatches are named "{pipeline}[{index}]:{stage}"; a stage's `input` is a path inside
// the previous stage's output (inside the element for the first stage). A schema stage is asked
// again at most twice.

#include <qorva_agent/orchestration/workflow/plan.hpp>
#include <qorva_agent/orchestration/workflow/run.hpp>
#include <qorva_agent/orchestration/workflow/runner.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::orchestration::workflow {

/// The prompt alone for null input; else the prompt, "\n\n--- input ---\n" and the input (a
/// string's content, any other value's compact JSON).
[[nodiscard]] std::string build_prompt(std::string_view prompt, const qorva_json::Value& input);

/// "Your previous output did not match the required schema: {}. Return only valid JSON
/// matching the schema."
[[nodiscard]] std::string schema_retry_sentence(std::string_view error);

/// What every item of one pipeline shares.
struct DispatchSettings {
    const std::map<std::string, SchemaNode, std::less<>>& schemas;
    DispatchCounter& dispatch_count;
    std::uint64_t max_turns = sub_agent_max_turns;
    std::uint32_t max_tokens = sub_agent_max_tokens;
};

struct PipelineRun {
    std::vector<qorva_json::Value> results;    ///< one per item, in item order
    std::vector<StageResult> lines;            ///< in the order the items finished
    std::optional<std::uint64_t> refused;      ///< the smallest refused dispatch number
};

/// Resolves `over`, runs the items and writes the results and lines back. The only error is
/// BudgetExceeded: more than 500 items (nothing runs), or a refused dispatch (after all items).
[[nodiscard]] std::expected<void, WorkflowRunError>
run_over_pipeline(const std::string& id, const OverPipeline& pipeline, RunRecords& records,
                  const DispatchContext& context, const std::map<std::string, SchemaNode, std::less<>>& schemas);

[[nodiscard]] PipelineRun run_pipeline(const std::string& id, const std::vector<AgentSpec>& stages,
                                       std::vector<qorva_json::Value> items, const DispatchContext& context,
                                       const DispatchSettings& settings);

} // namespace qorva_agent::orchestration::workflow
