#pragma once
// MCP tool curation: with the `[mcp] curation` policy `top_k`, each request offers at most k of
// the tools that come from MCP servers (told by their source, not their name or category), the
// ones that look most relevant to what the user last wrote; every other tool (built-ins,
// WebFetch, Browser, plugin tools) is always offered. The tools left out are named to the model
// in the request's system text (`left_out_tools_notice`), and ToolSearch finds them.
//
//     engine.curate_mcp_tools = qorva_agent::engine::mcp_tool_curator();
//     // the turn loop, per request:  tools = engine.curate_mcp_tools(std::move(tools), engine);
//
// Ranking: 10 points per query word (4 bytes or longer, lower-cased) found in the tool's
// lower-cased description, 0.5 per recent use, a stable sort, the first k kept. The kept MCP
// tools follow the other tools in their incoming order.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <qorva_agent/engine/parts.hpp>
#include <qorva_base/clock.hpp>
#include <qorva_config/sections/mcp.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_types/message.hpp>
#include <qorva_types/tool_definition.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::engine {

/// The prefix of an MCP tool's name when it clashes with another tool's ("mcp__<server>__<tool>");
/// MCP tools are otherwise told by their source (`is_mcp_tool`), not by their name.
inline constexpr std::string_view mcp_tool_prefix = "mcp__";
/// Whether `tool` is one that `registry` holds from an MCP server (configured, added or a
/// plugin's): the name does not tell, and neither does the category, which WebFetch, Browser
/// and plugin tools share. False without a registry.
[[nodiscard]] bool is_mcp_tool(const qorva_tools::ToolRegistry* registry, const qorva_types::ToolDefinition& tool);
/// The server part of an MCP tool name "mcp__{server}__{tool}" ("" for other names).
[[nodiscard]] std::string mcp_server_of(std::string_view tool_name);
/// The window of the usage counts.
inline constexpr std::uint64_t mcp_usage_window_secs = 86400;

/// One MCP tool offered to the ranking.
struct McpToolCandidate {
    std::string server; ///< the MCP server that offers it
    std::string name;
    std::string description;

    friend bool operator==(const McpToolCandidate&, const McpToolCandidate&) = default;
};

struct RankedMcpTool {
    std::string server;
    std::string name;
    double score = 0.0;

    friend bool operator==(const RankedMcpTool&, const RankedMcpTool&) = default;
};

/// Uses per full tool name.
using ToolUsageCounts = std::map<std::string, std::uint64_t, std::less<>>;

/// Every candidate scored (10 x matched query words of more than 3 bytes + 0.5 x uses), sorted
/// high to low with ties in candidate order, cut to the first `k`. Only MCP tools are ranked, so
/// no name earns a bonus.
[[nodiscard]] std::vector<RankedMcpTool>
rank_mcp_tools(std::uint64_t k, std::string_view query,
               std::span<const McpToolCandidate> candidates, const ToolUsageCounts& usage);

/// The ranking query: the text blocks, joined by one space, of the last user message that holds
/// text of the user's own. A message of tool results alone is passed over (after a tool step the
/// run's request is the better guide), but a notice added to the results is text and is the
/// query; the texts a compaction wrote (summary, kept results of lost calls) are not the user's.
/// "" when there is none.
[[nodiscard]] std::string curation_query(std::span<const qorva_types::Message> messages);

/// What the curation of one request's tools reads of the engine: the policy, the registry
/// that tells MCP tools by their source, the conversation and the clock of its stamps.
struct CurationView {
    const qorva_config::McpCurationPolicy& policy;
    const qorva_tools::ToolRegistry* registry;
    std::span<const qorva_types::Message> conversation;
    const qorva_base::Clock& clock;
};

/// The view of a request's curation: the tools' policy and registry, the conversation and the
/// clock of its stamps.
[[nodiscard]] CurationView curation_view(const RunTools& tools,
                                         std::span<const qorva_types::Message> conversation,
                                         const qorva_base::Clock& clock);

/// Where the usage counts come from; nothing (or a failure) counts as no uses.
using ToolUsageSource = std::function<std::optional<ToolUsageCounts>(const CurationView&)>;

/// The calls per tool name in the conversation's assistant messages stamped within the last
/// `mcp_usage_window_secs` by the view's clock.
[[nodiscard]] std::optional<ToolUsageCounts> conversation_tool_usage(const CurationView& view);

/// The tool list of one request under the view's `mcp_curation` policy. `off`: unchanged.
/// `top_k`: the non-MCP tools in order, then the kept MCP tools in order (all of them when k
/// is at least their number). Never fails.
[[nodiscard]] std::vector<qorva_types::ToolDefinition>
curate_mcp_tools(const CurationView& view, std::vector<qorva_types::ToolDefinition> tools,
                 const ToolUsageSource& usage = conversation_tool_usage);

/// The system text that names the tools of `offered` that `sent` left out, and how to reach
/// them (ToolSearch); "" when none was left out. Names only: entries would count toward a
/// vendor's cap on tools.
[[nodiscard]] std::string left_out_tools_notice(std::span<const qorva_types::ToolDefinition> offered,
                                                std::span<const qorva_types::ToolDefinition> sent);

/// The engine's `curate_mcp_tools` member, reading usage from `usage`.
[[nodiscard]] std::function<std::vector<qorva_types::ToolDefinition>(
    std::vector<qorva_types::ToolDefinition>, const CurationView&)>
mcp_tool_curator(ToolUsageSource usage = conversation_tool_usage);

} // namespace qorva_agent::engine
