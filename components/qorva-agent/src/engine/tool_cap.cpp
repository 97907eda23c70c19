/*
 * Fits a request's tool list to the provider's limit and words what was left out. The cap shortens
 * the list in place and returns the removed names; the turn loop puts those into the system text
 * and shows the user only their number.
 */
#include <qorva_agent/engine/mcp_curation.hpp>
#include <qorva_agent/engine/tool_cap.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace qorva_agent::engine {

std::vector<std::string> cap_request_tools(std::vector<qorva_types::ToolDefinition>& tools, std::size_t limit,
                                           const qorva_tools::ToolRegistry* registry) {
    // A limit of 0 means no limit.
    if (limit == 0 || tools.size() <= limit) return {};
    std::vector<bool> mcp(tools.size());
    std::size_t own = 0;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        mcp[i] = is_mcp_tool(registry, tools[i]);
        if (!mcp[i]) ++own;
    }
    // The program's own tools take the places first; the MCP tools the rest, best first.
    std::size_t own_left = std::min(own, limit);
    // With a limit of 5 and 3 own tools, 2 places remain for MCP tools; with 8 own tools none do.
    std::size_t mcp_left = limit - own_left;
    std::vector<qorva_types::ToolDefinition> kept;
    std::vector<std::string> cut;
    kept.reserve(limit);
    for (std::size_t i = 0; i < tools.size(); ++i) {
        // A reference, so that the decrement reaches the counter of the tool's kind; the single
        // pass keeps the list's order.
        std::size_t& left = mcp[i] ? mcp_left : own_left;
        if (left > 0) {
            --left;
            kept.push_back(std::move(tools[i]));
        } else {
            cut.push_back(std::move(tools[i].name));
        }
    }
    tools = std::move(kept);
    return cut;
}

std::string left_out_tools_text(std::span<const std::string> names, std::size_t limit) {
    // Empty text here lets the caller append the result without a check.
    if (names.empty()) return {};
    return fmt::format("\n\nThis provider takes at most {} tools in one request, so these tools are not in the "
                       "tool list, though you can use them: {}. Use ToolSearch with a tool's name to load its "
                       "schema before you call it.",
                       limit, fmt::join(names, ", "));
}

std::string left_out_tools_notice(std::size_t cut, std::size_t limit) {
    return fmt::format("{} tool(s) left out of each request: the provider takes at most {}; the model is told "
                       "their names and loads them through ToolSearch.",
                       cut, limit);
}

} // namespace qorva_agent::engine
