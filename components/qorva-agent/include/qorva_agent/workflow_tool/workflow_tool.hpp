#pragma once
// The `Workflow` tool: the model runs a multi-stage Weftline workflow written inline as RON.
//
//     registry.register_tool(std::make_unique<WorkflowTool>(spawner));
//     // {"workflow": "Workflow(meta: (name: \"w\"), phases: [...])", "inputs": {"changed_files": [...]}}
//     //   -> "# Workflow complete\n\n## Stages\n- scan [OK] (turns: 2)\n…"
//
// A call reads the document, runs it with a fresh 20-permit semaphore and answers the run
// report. Every failure is a result with the error flag: a missing document, a parse or
// validation error (nothing runs), or a failed run (with the partial report after a failed
// stage). A failed run is also announced as Errored {the workflow's name, the error} on the
// spawner's bus. Cancelling the call's token stops the run and its children.

#include <qorva_agent/orchestration/workflow/run.hpp>

#include <qorva_tools/framework/tool.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

#include <memory>
#include <string_view>

namespace qorva_agent::workflow_tool {

class WorkflowTool final : public qorva_tools::Tool {
public:
    static constexpr std::string_view tool_name = "Workflow";

    explicit WorkflowTool(std::shared_ptr<orchestration::workflow::WorkflowSpawner> spawner)
        : m_spawner(std::move(spawner)) {}

    std::string_view name() const override { return tool_name; }
    std::string_view description() const override;
    nlohmann::json input_schema() const override;
    bool is_read_only(const nlohmann::json&) const override { return false; }
    qorva_tools::ToolOutput execute(nlohmann::json input) const override;
    qorva_tools::ToolOutput execute_with_context(nlohmann::json input,
                                                 const qorva_tools::ToolContext& context) const override;
    qorva_tools::ToolCategory category() const override { return qorva_tools::ToolCategory::Exec; }
    std::string tool_call_summary(const nlohmann::json&) const override {
        return "Workflow: run an inline RON workflow";
    }

    /// One call with the caller's token.
    [[nodiscard]] qorva_tools::ToolOutput run(const nlohmann::json& input, const qorva_runtime::CancelToken& cancel) const;

private:
    std::shared_ptr<orchestration::workflow::WorkflowSpawner> m_spawner;
};

/// Gives `factories` the `Workflow` tool over `spawner`; the agent-tools step offers it between
/// `Spawn` and `Delegate`.
void set_workflow_tool_factory(qorva_tools::ToolFactories& factories,
                               std::shared_ptr<orchestration::workflow::WorkflowSpawner> spawner);

} // namespace qorva_agent::workflow_tool
