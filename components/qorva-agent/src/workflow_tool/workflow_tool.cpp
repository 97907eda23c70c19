#include <qorva_agent/workflow_tool/workflow_tool.hpp>

#include <qorva_agent/orchestration/workflow/plan.hpp>
#include <qorva_agent/orchestration/workflow/runner.hpp>
#include <qorva_agent/workflow_synth/synth.hpp>

namespace qorva_agent::workflow_tool {

namespace wf = orchestration::workflow;

std::string_view WorkflowTool::description() const {
    return "Run a multi-stage agent Weftline described inline in RON. The Weftline lowers to an execution graph and runs "
           "each stage through the same sub-agent dispatch path as Spawn, threading each stage's output into the next.\n"
           "\n"
           "- Provide the Weftline as a RON string in the `workflow` parameter (its root document is `Workflow(...)`).\n"
           "- Optionally provide an `inputs` object as the workflow's initial state; its keys become readable state refs, "
           "e.g. a `Pipeline(over: \"changed_files\")` stage consumes `inputs.changed_files`. Omit it to start from empty "
           "state.\n"
           "- Stages run in dependency order; sibling stages (a fan-out) run concurrently and aggregate.\n"
           "- Returns the final workflow state plus a per-stage summary.\n"
           "- Invalid RON returns a typed parse error (the workflow does not run).";
}

nlohmann::json WorkflowTool::input_schema() const {
    return nlohmann::json{
        {"type", "object"},
        {"required", nlohmann::json::array({"workflow"})},
        {"properties",
         {{"workflow",
           {{"type", "string"},
            {"description",
             "The workflow definition as an inline RON string (Workflow(meta: (...), phases: [Phase(...)]))."}}},
          {"inputs",
           {{"type", "object"},
            {"description", "Optional initial workflow state. Each key is a state ref the workflow can read — e.g. an "
                            "`over:`-pipeline streams over an array supplied here. Absent → the workflow starts from "
                            "empty state."}}}}},
    };
}

qorva_tools::ToolOutput WorkflowTool::execute(nlohmann::json input) const {
    return run(input, qorva_runtime::CancelToken::never());
}

qorva_tools::ToolOutput WorkflowTool::execute_with_context(nlohmann::json input,
                                                           const qorva_tools::ToolContext& context) const {
    return run(input, context.cancel);
}

qorva_tools::ToolOutput WorkflowTool::run(const nlohmann::json& input, const qorva_runtime::CancelToken& cancel) const {
    const auto document = input.is_object() ? input.find("workflow") : input.end();
    if (!input.is_object() || document == input.end() || !document->is_string()) {
        return qorva_tools::ToolOutput::error("Missing or invalid 'workflow' string parameter");
    }
    auto plan = wf::read_workflow(document->get_ref<const std::string&>());
    if (!plan) return qorva_tools::ToolOutput::error("Workflow parse error: " + plan.error().display());

    const auto inputs = input.find("inputs");
    nlohmann::json state = inputs != input.end() && inputs->is_object() ? *inputs : nlohmann::json::object();
    qorva_runtime::FairSemaphore permits(wf::dispatch_permits);
    wf::DispatchContext context{*m_spawner, permits, cancel};
    auto output = wf::run_weftline(*plan, std::move(state), context);
    if (output) return qorva_tools::ToolOutput::success(workflow_synth::render_workflow_report(*output));

    const auto& error = output.error();
    m_spawner->emit_errored(plan->meta.name, error.display());
    // A stopped run keeps what it finished: the answers paid for, and which stages the stop cut.
    const bool has_partial = error.kind() == wf::WorkflowRunError::Kind::StageFailed ||
                             error.kind() == wf::WorkflowRunError::Kind::SchemaValidationFailed ||
                             error.kind() == wf::WorkflowRunError::Kind::Cancelled;
    if (!has_partial) return qorva_tools::ToolOutput::error("Workflow failed: " + error.display());
    return qorva_tools::ToolOutput::error("Workflow failed: " + error.display() + "\n\n" +
                                          workflow_synth::render_partial_workflow_report(error.partial()));
}

void set_workflow_tool_factory(qorva_tools::ToolFactories& factories,
                               std::shared_ptr<orchestration::workflow::WorkflowSpawner> spawner) {
    factories.set(qorva_tools::ToolKind::Workflow,
                  [spawner = std::move(spawner)](const qorva_tools::ToolBuildContext&) -> std::unique_ptr<qorva_tools::Tool> {
                      return std::make_unique<WorkflowTool>(spawner);
                  });
}

} // namespace qorva_agent::workflow_tool
