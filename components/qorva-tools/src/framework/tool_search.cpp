/*
 * Finds tools by a piece of their name or description and answers with their names, descriptions
 * and parameter schemas as JSON. The tools come either from a fixed list handed over at
 * construction or from a live registry that is walked again at each search; whether the registry
 * pointer is null decides which. Both execute methods end in the same search, which checks the
 * query, filters the source and prints the matches, and which asks the cancel token at intervals
 * and once more at the end.
 */
#include <qorva_tools/framework/tool_search.hpp>

#include <qorva_base/text.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_types/tool_definition.hpp>
#include <nlohmann/json.hpp>

#include <exception>

namespace qorva_tools {
namespace {

constexpr std::string_view search_name = "ToolSearch";
constexpr std::string_view search_description =
    "Search for deferred tools and load their full schema. Use this before calling any deferred "
    "tool.";
// Cancellation is asked before every this-many-th definition, not for every one.
constexpr std::size_t cancel_check_interval = 100;

ToolOutput cancelled() {
    return ToolOutput::error("ToolSearch cancelled by cancellation token");
}

} // namespace

ToolSearch::ToolSearch(std::vector<qorva_types::ToolDefinition> definitions)
    : m_definitions(std::move(definitions)) {}

// Only the address is kept, so the registry must outlive this tool, even when the tool is itself
// registered there.
ToolSearch::ToolSearch(const ToolRegistry& registry) : m_registry(&registry) {}

// In registry mode this builds a full definition, schema included, for every tool but this one;
// search() walks the tools directly to avoid that cost.
std::vector<qorva_types::ToolDefinition> ToolSearch::searchable() const {
    if (m_registry == nullptr) return m_definitions;
    std::vector<qorva_types::ToolDefinition> out;
    for (const auto& tool : m_registry->tools()) {
        if (tool.get() == this) continue;
        out.push_back(definition_of(*tool));
    }
    return out;
}

std::string_view ToolSearch::name() const {
    return search_name;
}

std::string_view ToolSearch::description() const {
    return search_description;
}

nlohmann::json ToolSearch::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"query", {{"type", "string"}, {"description", "Tool name or keyword to search for"}}}}},
        {"required", nlohmann::json::array({"query"})},
    };
}

ToolOutput ToolSearch::execute(nlohmann::json input) const {
    const auto context = ToolContext::detached();
    return search(input, context.cancel);
}

ToolOutput ToolSearch::execute_with_context(nlohmann::json input,
                                            const ToolContext& context) const {
    return search(input, context.cancel);
}

ToolOutput ToolSearch::search(const nlohmann::json& input,
                              const qorva_runtime::CancelToken& cancel) const {
    const nlohmann::json* query_value = nullptr;
    if (input.is_object()) {
        if (auto found = input.find("query"); found != input.end()) {
            query_value = &*found;
        }
    }
    // A missing, non-string or empty query and an input that is no object all get the same error.
    // A query of blanks alone is not empty and is searched for as it stands.
    if (query_value == nullptr || !query_value->is_string() ||
        query_value->get_ref<const std::string&>().empty()) {
        return ToolOutput::error("Error: query is required");
    }
    const auto& query = query_value->get_ref<const std::string&>();
    const std::string needle = qorva_base::to_lowercase(query);

    auto matches = nlohmann::json::array();
    const auto matches_query = [&needle](std::string_view name, std::string_view description) {
        return qorva_base::to_lowercase(name).find(needle) != std::string::npos ||
               qorva_base::to_lowercase(description).find(needle) != std::string::npos;
    };
    if (m_registry == nullptr) {
        for (std::size_t index = 0; index < m_definitions.size(); ++index) {
            // Index 0 is checked too, so a token cancelled beforehand stops the search before any
            // comparison; 250 definitions ask at 0, 100 and 200.
            if (index % cancel_check_interval == 0 && cancel.is_cancelled()) return cancelled();
            const auto& definition = m_definitions[index];
            if (matches_query(definition.name, definition.description)) {
                matches.push_back({{"name", definition.name},
                                   {"description", definition.description},
                                   {"parameters", definition.input_schema}});
            }
        }
    } else {
        // Schemas are made for the matches only: most tools are not asked for.
        const auto tools = m_registry->tools();
        for (std::size_t index = 0; index < tools.size(); ++index) {
            if (index % cancel_check_interval == 0 && cancel.is_cancelled()) return cancelled();
            const Tool& tool = *tools[index];
            // The tool leaves itself out by address, not by name.
            if (&tool == this || !matches_query(tool.name(), tool.description())) continue;
            matches.push_back({{"name", std::string(tool.name())},
                               {"description", std::string(tool.description())},
                               {"parameters", tool.input_schema()}});
        }
    }
    // Catches a cancel that came after the last check in the loop, and covers an empty source,
    // where the loop never asks.
    if (cancel.is_cancelled()) {
        return cancelled();
    }
    // Finding nothing is a success, and the message repeats the query as typed, not the lowercased
    // needle.
    if (matches.empty()) {
        return ToolOutput::success("No tools matching \"" + query + "\" found.");
    }
    try {
        return ToolOutput::success(qorva_json::to_pretty(matches));
    } catch (const std::exception&) {
        return ToolOutput::success(std::string());
    }
}

} // namespace qorva_tools
