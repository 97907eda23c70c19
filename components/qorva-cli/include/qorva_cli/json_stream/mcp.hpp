#pragma once
// The JSON-stream mode's view of MCP servers: connecting the servers a host adds before its
// first message, announcing the servers of a connection step, registering their tools and
// closing them at the end of the run. `mcp_client_connector` and `mcp_manager_group` put the MCP
// client behind these two interfaces; `unavailable_mcp_connector` refuses every server.
//
//     auto transport = parse_mcp_transport(command.transport);    // "unknown transport: Stdio"
//     auto group = connector->connect_all({{name, config}});      // the group, or its error text
//     for (const auto& [server, tool] : (*group)->list_all_tools()) ...
//     (*group)->shutdown();

#include <qorva_config/sections/mcp.hpp>

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_tools {
class ToolRegistry;
} // namespace qorva_tools
namespace qorva_mcp {
class McpManager;
} // namespace qorva_mcp

namespace qorva_cli::json_stream {

/// "stdio", "sse", "streamable-http" and "streamable_http", matched exactly; anything else fails
/// with "unknown transport: {text}".
[[nodiscard]] std::expected<qorva_config::McpTransportKind, std::string>
parse_mcp_transport(std::string_view text);

/// The servers that one connection step brought up (an MCP manager).
class McpServerGroup {
public:
    virtual ~McpServerGroup() = default;
    /// The group's server names.
    [[nodiscard]] virtual std::vector<std::string> server_names() const = 0;
    /// Every tool of the live servers as (server name, tool name), in listing order.
    [[nodiscard]] virtual std::vector<std::pair<std::string, std::string>> list_all_tools() const = 0;
    /// Registers one proxy tool for each tool of `server`, under the tool's own name unless that
    /// name is in `taken` (or another of the program's tools has it): then "mcp__{server}__{tool}".
    virtual void register_tools(qorva_tools::ToolRegistry& registry, std::string_view server,
                                const std::vector<std::string>& taken, bool deferred) = 0;
    /// Closes every server of the group and ends their processes; failures are printed to
    /// standard error as "[mcp] Error closing '{}': {}". Also run when the group is released.
    virtual void shutdown() = 0;
};

/// Connects MCP servers.
class McpConnector {
public:
    virtual ~McpConnector() = default;
    /// A group holding the servers of `servers` that connected, or the failure's text.
    [[nodiscard]] virtual std::expected<std::shared_ptr<McpServerGroup>, std::string>
    connect_all(const std::map<std::string, qorva_config::McpServerConfig>& servers) = 0;
};

/// The failure text of a build without an MCP client.
inline constexpr std::string_view kMcpUnavailable = "MCP servers are not available in this build";

/// The connector of a build without an MCP client: every connection fails with kMcpUnavailable.
[[nodiscard]] std::shared_ptr<McpConnector> unavailable_mcp_connector();

/// The MCP client: each connection step connects its servers at once (30 s each); a single
/// server that fails gives its failure's text.
[[nodiscard]] std::shared_ptr<McpConnector> mcp_client_connector();

/// A group over a manager the client connected (the bootstrap's, for their announcements).
[[nodiscard]] std::shared_ptr<McpServerGroup> mcp_manager_group(std::shared_ptr<qorva_mcp::McpManager> manager);

/// The "mcp_ready" announcements of a group: server name and its tool names, servers in
/// ascending byte order (those without tools with an empty list).
[[nodiscard]] std::vector<std::pair<std::string, std::vector<std::string>>>
mcp_announcements(const McpServerGroup& group);

} // namespace qorva_cli::json_stream
