#pragma once
// The plan-mode tools: `EnterPlanMode` and `ExitPlanMode`. Both read the shared plan-mode flag
// and never write it: a successful call reports its plan-mode change, and the engine applies it
// after the tool step (so two enters in one parallel batch both succeed).
//
//     auto flag = std::make_shared<std::atomic<bool>>(false);   // also given to the engine
//     registry.register_tool(std::make_unique<EnterPlanModeTool>(flag));
//     registry.register_tool(std::make_unique<ExitPlanModeTool>(flag));

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_tools/framework/tool_sets.hpp>
#include <string>

namespace qorva_agent::engine {

/// "Entered plan mode. …" when the flag is clear; the error "Already in plan mode. …" otherwise.
class EnterPlanModeTool final : public qorva_tools::CatalogTool {
public:
    explicit EnterPlanModeTool(qorva_tools::PlanModeFlag flag);
    /// {"type": "object", "properties": {}, "required": []}
    [[nodiscard]] nlohmann::json input_schema() const override;
    /// The input is ignored, whatever it holds.
    [[nodiscard]] qorva_tools::ToolOutput execute(nlohmann::json input) const override;
    /// Plan mode: enter.
    [[nodiscard]] std::optional<qorva_tools::ContextOverride>
    context_override(const nlohmann::json& input) const override;
    /// "Enter plan mode".
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;

private:
    qorva_tools::PlanModeFlag m_flag;
};

/// "Exited plan mode. …" when the flag is set; the error "Not in plan mode. …" otherwise.
class ExitPlanModeTool final : public qorva_tools::CatalogTool {
public:
    explicit ExitPlanModeTool(qorva_tools::PlanModeFlag flag);
    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] qorva_tools::ToolOutput execute(nlohmann::json input) const override;
    /// Plan mode: exit, with no plan text.
    [[nodiscard]] std::optional<qorva_tools::ContextOverride>
    context_override(const nlohmann::json& input) const override;
    /// "Exit plan mode".
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;

private:
    qorva_tools::PlanModeFlag m_flag;
};

/// The registry a tool step runs against while plan mode is on: the tools of `registry` that plan
/// mode offers (the `Info` ones but `EnterPlanMode`), sharing the same tool objects. A call of
/// any other tool then meets the executor's unknown-tool answer, so a tool that plan mode hides
/// cannot run even when the model names it.
[[nodiscard]] std::shared_ptr<qorva_tools::ToolRegistry>
plan_mode_registry(const qorva_tools::ToolRegistry& registry);

/// Sets the factories of both kinds: each builds its tool over the context's flag, or declines
/// when the context has none.
void set_plan_mode_tool_factories(qorva_tools::ToolFactories& factories);

} // namespace qorva_agent::engine
