#pragma once
// A plugin's tool as an engine tool: every Tool operation answered from the PluginTool record,
// every call one call of its handler.
//
//     registry.register_tool(std::make_unique<qorva_agent::plugins::PluginToolAdapter>(std::move(tool)));
//
// The call forms: `execute` gives the handler an empty call id, a token nothing cancels and
// callbacks that drop what they get; `execute_with_context` passes the context's call id, note
// and token and forwards log lines and progress to the context's sink as they come;
// `execute_streaming` records them and hands them to the sink once the handler is done (the log
// lines, then the progress reports); `execute_streaming_with_context` is the live form with the
// sink the executor passes. Results come back unchanged.

#include <qorva_plugin_api/registry/contributions.hpp>
#include <qorva_tools/framework/tool.hpp>

namespace qorva_agent::plugins {

/// The engine category of a plugin tool's class hint (0 to 3; anything above counts as 3).
[[nodiscard]] qorva_tools::ToolCategory category_of_class(qorva_plugin_api::TimeoutClass timeout_class);

/// The category a plugin tool's calls are approved under: its `approval` when set, else the
/// category of its time-out class.
[[nodiscard]] qorva_tools::ToolCategory approval_category_of(const qorva_plugin_api::PluginTool& tool);

class PluginToolAdapter final : public qorva_tools::Tool {
public:
    explicit PluginToolAdapter(qorva_plugin_api::PluginTool tool) : m_tool(std::move(tool)) {}

    [[nodiscard]] std::string_view name() const override { return m_tool.name; }
    [[nodiscard]] std::string_view description() const override { return m_tool.description; }
    [[nodiscard]] nlohmann::json input_schema() const override { return m_tool.input_schema; }
    [[nodiscard]] bool is_read_only(const nlohmann::json&) const override { return false; }
    [[nodiscard]] qorva_tools::ToolOutput execute(nlohmann::json input) const override;
    [[nodiscard]] qorva_tools::ToolOutput execute_with_context(nlohmann::json input,
                                                               const qorva_tools::ToolContext& context) const override;
    [[nodiscard]] qorva_tools::ToolOutput execute_streaming(nlohmann::json input,
                                                            qorva_tools::ToolStreamSink& sink) const override;
    [[nodiscard]] qorva_tools::ToolOutput
    execute_streaming_with_context(nlohmann::json input, const qorva_tools::ToolContext& context,
                                   qorva_tools::ToolStreamSink& sink) const override;
    [[nodiscard]] bool supports_streaming() const override { return true; }
    [[nodiscard]] std::size_t max_result_size() const override { return m_tool.max_result_size; }
    /// The approval category; the time limit comes from `category_for`.
    [[nodiscard]] qorva_tools::ToolCategory category() const override { return approval_category_of(m_tool); }
    [[nodiscard]] qorva_tools::ToolCategory category_for(const nlohmann::json&) const override {
        return category_of_class(m_tool.timeout_class);
    }
    [[nodiscard]] bool is_deferred() const override { return m_tool.is_deferred; }
    /// What approval questions call the tool: "plugin <plugin> · <name>" when the plugin is
    /// known, else the name.
    [[nodiscard]] std::string question_name() const;
    /// The question name, ": " and the input as compact JSON.
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;
    /// "mcp__<server>__<name>" for a tool of an mcp-bridge plugin's server; none otherwise.
    [[nodiscard]] std::vector<std::string> other_names() const override;

    [[nodiscard]] const qorva_plugin_api::PluginTool& record() const { return m_tool; }

private:
    [[nodiscard]] qorva_tools::ToolOutput call(qorva_plugin_api::PluginToolRequest request) const;

    qorva_plugin_api::PluginTool m_tool;
};

} // namespace qorva_agent::plugins
