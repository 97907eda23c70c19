#pragma once
// A request's tools cut to the most its provider takes. Some vendors refuse a whole request
// over one tool too many (OpenAI takes 128), so after curation has chosen the tools of a turn
// the request keeps the program's own tools and the first of the MCP tools (the curation's
// order, best first) up to the provider's limit; the tools left out are named in the system
// text, where they cost no entry, so that the model can still ask for them.
//
//     auto cut = cap_request_tools(tools, provider.max_tools(), registry);
//     if (!cut.empty()) system += left_out_tools_text(cut, provider.max_tools());
//
// A limit of 0 means none: nothing is cut.

#include <qorva_tools/framework/registry.hpp>
#include <qorva_types/tool_definition.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace qorva_agent::engine {

/// Cuts `tools` to at most `limit` (0: no limit): every tool that is not an MCP tool of
/// `registry` stays first (in its order, the first `limit` of them should they alone be more),
/// then the MCP tools in their order until the limit. Returns the names cut, in their order;
/// the kept tools stay in their order.
[[nodiscard]] std::vector<std::string> cap_request_tools(std::vector<qorva_types::ToolDefinition>& tools,
                                                         std::size_t limit,
                                                         const qorva_tools::ToolRegistry* registry);

/// The system text that names the tools a request left out for a provider that takes at most
/// `limit`, beginning with a blank line; "" when `names` is empty.
[[nodiscard]] std::string left_out_tools_text(std::span<const std::string> names, std::size_t limit);

/// The one-line notice of a session whose requests leave tools out.
[[nodiscard]] std::string left_out_tools_notice(std::size_t cut, std::size_t limit);

} // namespace qorva_agent::engine
