#pragma once
// The bootstrap's two MCP passes: the configured servers, then the servers plugins declared.

#include <qorva_mcp/client/manager.hpp>
#include <qorva_mcp/proxy/tool_proxy.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qorva_plugin_api {
struct PluginMcpServer;
}
namespace qorva_tools {
class ToolRegistry;
}

namespace qorva_agent::bootstrap {

struct McpPasses {
    std::vector<std::shared_ptr<qorva_mcp::McpManager>> managers;
    /// The configured servers' manager; absent when none is configured.
    std::shared_ptr<qorva_mcp::McpManager> primary;
};

/// The start notice after the MCP passes: how many tools the servers gave and the bound on how
/// many a request offers, e.g. "[mcp] 36 tools from 3 servers; each request offers at most 15
/// of them, names the rest to the model and finds them with ToolSearch ([mcp.curation] kind =
/// \"off\" offers all)\n". "" when no server gave a tool.
[[nodiscard]] std::string mcp_offer_notice(const McpPasses& passes, const qorva_config::McpCurationPolicy& curation);

/// The names an MCP tool may not take: what `registry` holds now, every built-in tool of the
/// catalog and the tools the bootstrap registers after the MCP passes.
[[nodiscard]] qorva_mcp::ReservedNames reserved_tool_names(const qorva_tools::ToolRegistry& registry);

/// The plugins' MCP server declarations as server entries (over stdio), by name; a later
/// declaration of a name replaces an earlier one.
[[nodiscard]] std::map<std::string, qorva_config::McpServerConfig>
plugin_mcp_servers(const std::vector<qorva_plugin_api::PluginMcpServer>& declared);

/// Connects `configured` (first pass) and `from_plugins` (second pass) and registers their tools.
[[nodiscard]] McpPasses connect_mcp_servers(
    const std::map<std::string, qorva_config::McpServerConfig>& configured,
    const std::map<std::string, qorva_config::McpServerConfig>& from_plugins, qorva_tools::ToolRegistry& registry);

} // namespace qorva_agent::bootstrap
