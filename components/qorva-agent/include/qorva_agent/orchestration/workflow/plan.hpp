#pragma once
// Validation and lowering: a read Weftline document becomes a WorkflowPlan, the orchestration
// graph every runner works from with the lookup maps the runner needs.
//
//     auto plan = read_workflow(text);        // std::expected<WorkflowPlan, WorkflowError>
//     if (!plan) std::cerr << plan.error().display();
//
// Steps are wired one after another across phases: each step's entry is connected from the
// outputs of the step before it. An `Agent` step, each stage of a pipeline without `over` and
// each parallel branch is an Agent node; a pipeline with `over` is one Root node run through
// `pipelines`; a parallel step adds a Root "__fan_root__<id>" and a Join `<id>`. The first
// failing rule ends the compile: schemas first, then the phases in document order, then the
// node limit of 256.

#include <qorva_agent/orchestration/graph.hpp>
#include <qorva_agent/orchestration/workflow/document.hpp>
#include <qorva_agent/orchestration/workflow/schema.hpp>

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::orchestration::workflow {

/// A pipeline with `over`: the state path it fans across and its stages as written.
struct OverPipeline {
    std::string over;
    std::vector<AgentSpec> stages;
};

struct WorkflowPlan {
    OrchestrationGraph graph;
    WorkflowMeta meta;
    std::map<std::string, std::string, std::less<>> prompts;      ///< agent node id -> prompt
    std::map<std::string, std::string, std::less<>> schema_names; ///< agent node id -> schema name
    std::map<std::string, OverPipeline, std::less<>> pipelines;   ///< over-pipeline id -> its entry
    std::map<std::string, SchemaNode, std::less<>> schemas;       ///< schema name -> compiled node
};

/// The fan root of a parallel step: "__fan_root__" followed by its id.
[[nodiscard]] std::string fan_root_of(std::string_view parallel_id);

/// parse_workflow_document, then compile_workflow.
[[nodiscard]] std::expected<WorkflowPlan, WorkflowError> read_workflow(std::string_view text);
[[nodiscard]] std::expected<WorkflowPlan, WorkflowError> compile_workflow(Workflow workflow);

} // namespace qorva_agent::orchestration::workflow
