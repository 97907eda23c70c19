#pragma once
// The program's own MCP server: the server record, its tool policy and executor, and the method
// dispatcher that turns each request into one reply.
//
//     auto server = qorva_mcp::build_mcp_server(registry, policy);  // tools from the registry
//     auto reply = qorva_mcp::mcp_handle_request(server, std::move(request));
//     if (reply) write(qorva_mcp::write_jsonrpc_response(*reply));   // nothing for a notification
//
// The server serves "initialize", "tools/list" and "tools/call" for protocol "2024-11-05";
// every outcome other than a notification is a reply echoing the request's id. The record is
// read-only once built: the dispatcher may run on many threads at once, and the policy and the
// executor must allow that.

#include <qorva_mcp/records/jsonrpc.hpp>
#include <qorva_mcp/records/mcp.hpp>

#include <qorva_base/error.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_tools {
class ToolRegistry;
}

namespace qorva_mcp {

/// Decides whether "tools/call" may run a tool. Called from several threads at once.
class McpToolPolicy {
public:
    virtual ~McpToolPolicy() = default;
    [[nodiscard]] virtual bool is_allowed(std::string_view tool) const = 0;
};

/// Runs a called tool; its value is the tools/call result, passed on unchanged. Called from
/// several threads at once.
class McpToolExecutor {
public:
    virtual ~McpToolExecutor() = default;
    [[nodiscard]] virtual std::expected<Value, qorva_base::Error> call(std::string_view tool,
                                                                        Value arguments) const = 0;
};

/// Names that pass the known-tool test of tools/call even when the tool list lacks them; such a
/// call is answered "no execution backend".
inline constexpr std::string_view reserved_tool_names[] = {
    "quorvel_tool_list", "quorvel_memory_recall", "quorvel_memory_search", "quorvel_tool_describe"};

struct McpServer {
    std::vector<McpToolDef> tools;
    std::string name = "qorva-mcp";
    std::string version;
    std::string protocol_version = "2024-11-05";
    std::shared_ptr<const McpToolPolicy> policy;
    std::shared_ptr<const McpToolExecutor> executor;

    /// Those tools and that policy, no executor.
    [[nodiscard]] static McpServer make(std::vector<McpToolDef> tools,
                                        std::shared_ptr<const McpToolPolicy> policy);
    /// The registry's tool definitions in registration order (name, description, input schema),
    /// the policy, and the registry executor over the same registry.
    [[nodiscard]] static McpServer from_registry(std::shared_ptr<const qorva_tools::ToolRegistry> registry,
                                                 std::shared_ptr<const McpToolPolicy> policy);

    /// {"capabilities":{"tools":{"listChanged":false}},"protocolVersion":…,"serverInfo":{…}}
    [[nodiscard]] ServerJsonRpcResponse initialize_result(const std::optional<Value>& id) const;
    /// {"tools":[{"description":…,"inputSchema":…,"name":…},…]}, unfiltered by the policy.
    [[nodiscard]] ServerJsonRpcResponse tools_list_result(const std::optional<Value>& id) const;
};

/// `McpServer::from_registry`, the way the `mcp-serve` command builds its server.
[[nodiscard]] McpServer build_mcp_server(std::shared_ptr<const qorva_tools::ToolRegistry> registry,
                                         std::shared_ptr<const McpToolPolicy> policy);

/// Runs the first registry tool of that name straight (no approvals, hooks, time limits or result
/// caps) and gives {"content":[{"type":"text","text":output}],"isError":flag}; a name the
/// registry lacks fails with "tool `{name}` is not registered".
class RegistryToolExecutor final : public McpToolExecutor {
public:
    explicit RegistryToolExecutor(std::shared_ptr<const qorva_tools::ToolRegistry> registry);
    [[nodiscard]] std::expected<Value, qorva_base::Error> call(std::string_view tool,
                                                                Value arguments) const override;

private:
    std::shared_ptr<const qorva_tools::ToolRegistry> m_registry;
};

/// The reply to one request; nothing for a notification (no id, jsonrpc "2.0"), whose work is
/// still done. Never fails.
[[nodiscard]] std::optional<ServerJsonRpcResponse> mcp_handle_request(const McpServer& server,
                                                                      ServerJsonRpcRequest request);

} // namespace qorva_mcp
