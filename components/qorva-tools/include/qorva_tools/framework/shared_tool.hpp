#pragma once
// The browser and computer-use tools reach the registry from plugin contributions, each held
// through a `SharedTool`: a tool that owns one shared handle to a tool object and forwards every
// operation to it.
//
//     qorva_tools::register_browser_tools(registry, std::move(browser_tools));
//     qorva_tools::register_cua_tools(registry, std::move(cua_outcome));

#include <qorva_tools/framework/tool.hpp>
#include <qorva_tools/framework/activation.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_tools {

class ToolRegistry;

/// Forwards every operation to the held tool, with the same arguments, and hands back
/// its results unchanged. Holds nothing else and takes no lock.
class SharedTool final : public Tool {
public:
    /// `tool` must not be null.
    explicit SharedTool(std::shared_ptr<const Tool> tool);

    [[nodiscard]] const std::shared_ptr<const Tool>& held() const { return m_tool; }

    [[nodiscard]] std::string_view name() const override;
    [[nodiscard]] std::string_view description() const override;
    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] bool is_read_only(const nlohmann::json& input) const override;
    [[nodiscard]] bool is_available() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;
    [[nodiscard]] ToolOutput execute_streaming(nlohmann::json input,
                                               ToolStreamSink& sink) const override;
    [[nodiscard]] ToolOutput execute_streaming_with_context(nlohmann::json input,
                                                            const ToolContext& context,
                                                            ToolStreamSink& sink) const override;
    [[nodiscard]] bool supports_streaming() const override;
    [[nodiscard]] std::optional<ContextOverride>
    context_override(const nlohmann::json& input) const override;
    [[nodiscard]] std::optional<ActivationContributions>
    activation_contributions(const nlohmann::json& input) const override;
    [[nodiscard]] std::size_t max_result_size() const override;
    [[nodiscard]] ToolCategory category() const override;
    [[nodiscard]] ToolCategory category_for(const nlohmann::json& input) const override;
    [[nodiscard]] ToolCategory approval_category(const nlohmann::json& input) const override;
    [[nodiscard]] bool is_deferred() const override;
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;
    [[nodiscard]] std::optional<std::string>
    question_in_every_mode(const nlohmann::json& input) const override;
    [[nodiscard]] std::vector<std::string> other_names() const override;
    [[nodiscard]] std::optional<std::string>
    refusal_before_asking(const nlohmann::json& input) const override;

private:
    std::shared_ptr<const Tool> m_tool;
};

/// The name every browser tool is registered under.
inline constexpr std::string_view browser_tool_name = "Browser";
/// What the model is shown of the browser tool (481 bytes).
[[nodiscard]] std::string_view browser_tool_description();
/// What the model is shown of the computer-use tool (195 bytes).
[[nodiscard]] std::string_view cua_tool_description();

/// Registers, in order, each browser tool object under "Browser": the first one whose name is
/// not yet taken (exact comparison) is wrapped in a `SharedTool` and registered; every other is
/// released after the warning "browser plugin tool name collides with a builtin — skipping"
/// (field `tool`). Null entries are ignored.
void register_browser_tools(ToolRegistry& registry,
                            std::vector<std::shared_ptr<const Tool>> browser_tools);

/// A computer-use tool built from one plugin's contribution.
struct BuiltCuaTool {
    std::string plugin;
    std::string name;
    std::shared_ptr<const Tool> tool;
};

/// A computer-use contribution that could not become a tool.
struct CuaToolFailure {
    std::string plugin;
    /// The error's display text, e.g. "computer-use capability disabled on host".
    std::string error;
};

/// What turning the computer-use contributions into tools gave, in contribution order.
struct CuaReification {
    std::vector<BuiltCuaTool> built;
    std::vector<CuaToolFailure> failures;
};

/// Logs each failure as the warning "cua tool reification failed" (fields `plugin`, `error`),
/// then registers each built tool under its own name through a `SharedTool`, unless a tool of
/// that name is already registered (exact comparison, tools registered here included): then the
/// warning "cua plugin tool name collides with a builtin — skipping" (fields `tool`, `plugin`)
/// and the tool is released. Entries with a null tool are ignored.
void register_cua_tools(ToolRegistry& registry, CuaReification outcome);

} // namespace qorva_tools
