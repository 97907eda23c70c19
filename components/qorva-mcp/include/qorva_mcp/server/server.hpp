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
#include <qorva_runtime/cancel.hpp>

#include <chrono>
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
    /// The same call for a client that may go away: `cancel` is cancelled when it does, and the
    /// call should then end soon. Default: the call above, the token unread.
    [[nodiscard]] virtual std::expected<Value, qorva_base::Error>
    call(std::string_view tool, Value arguments, const qorva_runtime::CancelToken& cancel) const;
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

/// Runs the first registry tool of that name (no approvals, hooks or result caps) and gives
/// {"content":[{"type":"text","text":output}],"isError":flag}; a name the registry lacks fails
/// with "tool `{name}` is not registered". The call runs as the agent runs it: on a thread of
/// its own with a cancellation token in its context, under the time limit of its category
/// (qorva_tools::category_timeout). Past the limit, or once the caller's token is cancelled,
/// the call's token is cancelled (a tool's child processes are ended with their group), the
/// call is waited for a short while, and the answer is an error result: "Tool '{name}' timed
/// out after {s}s and was cancelled. The operation may be hung; consider a narrower request."
/// or "Tool '{name}' was cancelled: its client went away".
class RegistryToolExecutor final : public McpToolExecutor {
public:
    explicit RegistryToolExecutor(std::shared_ptr<const qorva_tools::ToolRegistry> registry);
    [[nodiscard]] std::expected<Value, qorva_base::Error> call(std::string_view tool,
                                                                Value arguments) const override;
    [[nodiscard]] std::expected<Value, qorva_base::Error>
    call(std::string_view tool, Value arguments, const qorva_runtime::CancelToken& cancel) const override;
    /// Tests: the time limit of every call in place of its category's.
    void set_time_limit(std::chrono::milliseconds limit) { m_time_limit = limit; }

private:
    std::shared_ptr<const qorva_tools::ToolRegistry> m_registry;
    std::optional<std::chrono::milliseconds> m_time_limit;
};

/// The reply to one request; nothing for a notification (no id, jsonrpc "2.0"), whose work is
/// still done. The reply echoes the request's id as its text held it. `cancel` reaches the
/// called tool (the client went away). Never fails.
[[nodiscard]] std::optional<ServerJsonRpcResponse>
mcp_handle_request(const McpServer& server, ServerJsonRpcRequest request,
                   const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never());

/// One message as a transport received it: a batch is refused (batch_refusal), text that is no
/// request gets a -32700 reply ("parse error: …"), a request is handled (mcp_handle_request).
[[nodiscard]] std::optional<ServerJsonRpcResponse>
mcp_handle_message(const McpServer& server, std::string_view text,
                   const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never());

} // namespace qorva_mcp
