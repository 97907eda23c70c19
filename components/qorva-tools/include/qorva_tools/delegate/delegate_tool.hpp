#pragma once
// `Delegate`: hands one focused task (single mode) or a batch of up to five (batch mode) to
// sub-agents through a `Spawner`, and gathers their summaries with turn and token counts into
// one compact JSON result.
//
//     registry.register_tool(std::make_unique<qorva_tools::delegate::DelegateTool>(spawner));
//     // {"goal": "find the flaky test", "context": "see ci.log", "toolsets": ["Read", "Bash"]}
//     // -> {"results":[{"name":"delegate-find","status":"completed","summary":"…",
//     //                 "task_index":0,"tokens":{"input":120,"output":40},"turns":2}]}
//
// The tasks of one call run at the same time under the call's token, each on its own thread,
// and are awaited together: ending the call (the executor's time limit) ends them all.

#include <qorva_tools/delegate/spawner.hpp>
#include <qorva_tools/framework/tool.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qorva_tools::delegate {

/// One validated task.
struct DelegateTask {
    std::string goal; ///< trimmed
    std::optional<std::string> context;
    std::vector<std::string> toolsets;
    friend bool operator==(const DelegateTask&, const DelegateTask&) = default;
};

/// The per-call limit of batch mode.
inline constexpr std::size_t max_delegate_tasks = 5;
inline constexpr std::uint64_t default_max_iterations = 50;
inline constexpr std::uint32_t delegate_max_tokens = 4096;

/// "delegate-" and the goal's first word cut to 24 characters.
[[nodiscard]] std::string delegate_name(std::string_view trimmed_goal);
/// The sub-agent's prompt for a task.
[[nodiscard]] std::string delegate_prompt(const DelegateTask& task);

class DelegateTool final : public Tool {
public:
    /// A tool without a spawner answers every usable call with the no-spawner message.
    explicit DelegateTool(SharedSpawner spawner = nullptr) : m_spawner(std::move(spawner)) {}

    [[nodiscard]] std::string_view name() const override { return "Delegate"; }
    [[nodiscard]] std::string_view description() const override;
    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] bool is_read_only(const nlohmann::json&) const override { return false; }
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;
    [[nodiscard]] ToolCategory category() const override { return ToolCategory::Exec; }
    [[nodiscard]] ToolCategory category_for(const nlohmann::json&) const override {
        return ToolCategory::Exec;
    }
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const;

    SharedSpawner m_spawner;
};

} // namespace qorva_tools::delegate
