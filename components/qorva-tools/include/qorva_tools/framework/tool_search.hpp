#pragma once
// `ToolSearch`: finds deferred tools by a word in their name or description and hands the model
// their full definitions.
//
//     auto search = std::make_unique<qorva_tools::ToolSearch>(registry.definitions());
//     auto output = search->execute({{"query", "plan"}});   // pretty JSON array, or a no-match
//     text

#include <qorva_tools/framework/tool.hpp>
#include <qorva_types/tool_definition.hpp>
#include <nlohmann/json.hpp>

#include <vector>

namespace qorva_tools {

class ToolSearch final : public Tool {
public:
    /// The tools to search, in registry order, deferred or not; fixed for the tool's life. Only
    /// the deferred ones' schemas are ever shown (`register_tool_search` gives the others none).
    explicit ToolSearch(std::vector<qorva_types::ToolDefinition> definitions);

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
    /// Unicode mapping); only deferred definitions match, on name or description. Matches come
    /// as a pretty-printed JSON array of {"description", "name", "parameters"} in list order;
    /// no match is the non-error text `No deferred tools matching "{query}" found.`. The token
    /// is asked before every 100th definition and once at the end; when cancelled the answer is
    /// the error "ToolSearch cancelled by cancellation token".
    [[nodiscard]] ToolOutput search(const nlohmann::json& input,
                                    const qorva_runtime::CancelToken& cancel) const;

    [[nodiscard]] const std::vector<qorva_types::ToolDefinition>& searchable() const { return m_definitions; }

private:
    std::vector<qorva_types::ToolDefinition> m_definitions;
};

} // namespace qorva_tools
