#pragma once
// `ToolSearch`: finds tools by a word in their name or description and hands the model their
// full definitions: the deferred ones, whose schemas the request leaves out, and the ones a
// request left out altogether (named in its system text).
//
//     registry.register_tool(std::make_unique<qorva_tools::ToolSearch>(registry));   // live
//     auto output = search->execute({{"query", "plan"}});   // pretty JSON array, or a no-match
//     text

#include <qorva_tools/framework/tool.hpp>
#include <qorva_types/tool_definition.hpp>
#include <nlohmann/json.hpp>

#include <vector>

namespace qorva_tools {

class ToolRegistry;

class ToolSearch final : public Tool {
public:
    /// Searches a fixed list of definitions, deferred or not.
    explicit ToolSearch(std::vector<qorva_types::ToolDefinition> definitions);
    /// Searches what `registry` holds at each call (tools registered later, such as MCP servers
    /// added during a session, included), every tool but itself, deferred or not. The registry
    /// owns the tool and outlives it.
    explicit ToolSearch(const ToolRegistry& registry);

    [[nodiscard]] std::string_view name() const override;
    [[nodiscard]] std::string_view description() const override;
    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] bool is_read_only(const nlohmann::json&) const override { return true; }
    /// Searches under a detached context.
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// Searches under `context`, stopping when its token is cancelled.
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;

    /// The search itself. A missing, non-string or empty "query" answers the error "Error:
    /// query is required". The query, names and descriptions are compared lower-cased (full
    /// Unicode mapping); every definition may match, deferred or not, on name or description.
    /// Matches come as a pretty-printed JSON array of {"description", "name", "parameters"} in
    /// list order; no match is the non-error text `No tools matching "{query}" found.`. The
    /// token is asked before every 100th definition and once at the end; when cancelled the
    /// answer is the error "ToolSearch cancelled by cancellation token".
    [[nodiscard]] ToolOutput search(const nlohmann::json& input,
                                    const qorva_runtime::CancelToken& cancel) const;

    /// What a search walks now, in order (a live search's schemas included).
    [[nodiscard]] std::vector<qorva_types::ToolDefinition> searchable() const;

private:
    std::vector<qorva_types::ToolDefinition> m_definitions;
    const ToolRegistry* m_registry = nullptr;
};

} // namespace qorva_tools
