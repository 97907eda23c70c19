/*
 * Lets a model switch a session into and out of plan mode through two tools, and builds the
 * reduced tool set that goes with it. Both tools hold a plan mode flag that they only read:
 * execute uses it to accept or refuse the call, while the switch itself is reported by
 * context_override and left to the caller to carry out. The factories hand each tool the flag of
 * its build context.
 */
#include <atomic>
#include <memory>
#include <qorva_agent/engine/plan_mode.hpp>
#include <qorva_tools/framework/shared_tool.hpp>

namespace qorva_agent::engine {

namespace {

// These texts are the tools' whole answer, and they name the opposite tool, so they must change
// with the tool names.
constexpr std::string_view entered_text =
    "Entered plan mode. You can now only use read-only tools to explore the codebase and create "
    "your implementation plan. When your plan is ready, use ExitPlanMode to exit plan mode and "
    "begin implementation.";
constexpr std::string_view already_in_text =
    "Already in plan mode. Use ExitPlanMode to exit first.";
constexpr std::string_view exited_text =
    "Exited plan mode. Full tool access has been restored. You can now proceed with "
    "implementing the plan.";
constexpr std::string_view not_in_text =
    "Not in plan mode. Use EnterPlanMode to enter plan mode first.";

nlohmann::json empty_object_schema() {
    // Neither tool takes arguments, and both execute methods ignore the JSON they are given.
    return {{"type", "object"},
            {"properties", nlohmann::json::object()},
            {"required", nlohmann::json::array()}};
}

// A null flag counts as not in plan mode: entering would then succeed and leaving would be
// refused.
bool is_set(const qorva_tools::PlanModeFlag& flag) {
    return flag && flag->load();
}

qorva_tools::ContextOverride plan_change(qorva_tools::PlanModeChange change) {
    qorva_tools::ContextOverride report;
    report.plan_mode = change;
    return report;
}

} // namespace

EnterPlanModeTool::EnterPlanModeTool(qorva_tools::PlanModeFlag flag)
    : CatalogTool(qorva_tools::ToolKind::EnterPlanMode), m_flag(std::move(flag)) {}

nlohmann::json EnterPlanModeTool::input_schema() const {
    return empty_object_schema();
}

// Success does not set the flag, so a second call made before the caller stores it succeeds as
// well.
qorva_tools::ToolOutput EnterPlanModeTool::execute(nlohmann::json) const {
    if (is_set(m_flag)) return qorva_tools::ToolOutput::error(std::string(already_in_text));
    return qorva_tools::ToolOutput::success(std::string(entered_text));
}

// The flag is not consulted here: the answer is Enter even where execute refuses the call, so only
// the tool's output tells the two cases apart.
std::optional<qorva_tools::ContextOverride>
EnterPlanModeTool::context_override(const nlohmann::json&) const {
    return plan_change(qorva_tools::PlanModeChange::Enter);
}

std::string EnterPlanModeTool::tool_call_summary(const nlohmann::json&) const {
    return "Enter plan mode";
}

ExitPlanModeTool::ExitPlanModeTool(qorva_tools::PlanModeFlag flag)
    : CatalogTool(qorva_tools::ToolKind::ExitPlanMode), m_flag(std::move(flag)) {}

nlohmann::json ExitPlanModeTool::input_schema() const {
    return empty_object_schema();
}

qorva_tools::ToolOutput ExitPlanModeTool::execute(nlohmann::json) const {
    if (!is_set(m_flag)) return qorva_tools::ToolOutput::error(std::string(not_in_text));
    return qorva_tools::ToolOutput::success(std::string(exited_text));
}

std::optional<qorva_tools::ContextOverride>
ExitPlanModeTool::context_override(const nlohmann::json&) const {
    return plan_change(qorva_tools::PlanModeChange::Exit);
}

std::string ExitPlanModeTool::tool_call_summary(const nlohmann::json&) const {
    return "Exit plan mode";
}

// Builds a new registry and leaves the given one untouched, so the full tool set is still there
// once plan mode ends.
std::shared_ptr<qorva_tools::ToolRegistry>
plan_mode_registry(const qorva_tools::ToolRegistry& registry) {
    auto narrowed = std::make_shared<qorva_tools::ToolRegistry>();
    for (const auto& tool : registry.tools()) {
        if (tool->category() != qorva_tools::ToolCategory::Info) continue;
        // Excluded by name, whatever its category: with the flag set it could only answer that
        // plan mode is already on.
        if (tool->name() == "EnterPlanMode") continue;
        // The new registry needs an object of its own to own, so each tool goes in behind a
        // wrapper.
        narrowed->register_tool(std::make_unique<qorva_tools::SharedTool>(tool));
    }
    return narrowed;
}

void set_plan_mode_tool_factories(qorva_tools::ToolFactories& factories) {
    factories.set(
        qorva_tools::ToolKind::EnterPlanMode,
        [](const qorva_tools::ToolBuildContext& context) -> std::unique_ptr<qorva_tools::Tool> {
            // Without a flag the tool could never see that plan mode is on, so none is built.
            if (!context.plan_mode) return nullptr;
            return std::make_unique<EnterPlanModeTool>(context.plan_mode);
        });
    factories.set(
        qorva_tools::ToolKind::ExitPlanMode,
        [](const qorva_tools::ToolBuildContext& context) -> std::unique_ptr<qorva_tools::Tool> {
            if (!context.plan_mode) return nullptr;
            return std::make_unique<ExitPlanModeTool>(context.plan_mode);
        });
}

} // namespace qorva_agent::engine
