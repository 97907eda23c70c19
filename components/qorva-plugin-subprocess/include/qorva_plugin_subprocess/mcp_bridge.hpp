#pragma once
// MCP-bridge plugins: an ordinary MCP server shipped as a plugin, started like a subprocess
// plugin (same environment list, same path check), greeted with initialize,
// notifications/initialized and tools/list, its tools turned into plugin tools whose calls are
// tools/call requests over the same connection.
//
//     auto bridge = qorva_plugin_subprocess::McpBridgePluginRunner::load(spec, manifest_path, verified);
//     if (!bridge) return fail("McpBridgePluginRunner::load: " + bridge.error().display());
//     for (auto& tool : bridge->tools) …;     // each handler holds the client; the server lives
//                                            // as long as any of them (no restarts)
//
// Messages are JSON-RPC 2.0 envelopes, one per line; replies are matched by id; every request
// waits at most 30 s (its write included). Log target qorva_plugin_subprocess::mcp_bridge.

#include <qorva_plugin_subprocess/runner.hpp>

#include <qorva_mcp/records/jsonrpc.hpp>
#include <qorva_plugin_api/manifest/manifest.hpp>
#include <qorva_plugin_api/registry/contributions.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_plugin_subprocess {

inline constexpr std::string_view bridge_log_target = "qorva_plugin_subprocess::mcp_bridge";

namespace detail {
struct BridgeConnection;
} // namespace detail

/// The connection to one bridge server, shared by the runner and every tool handler; the
/// server is killed when the last holder lets go (no shutdown message).
class McpBridgeClient {
public:
    McpBridgeClient(const McpBridgeClient&) = delete;
    McpBridgeClient& operator=(const McpBridgeClient&) = delete;
    ~McpBridgeClient();

    /// One request: the reply's result (possibly absent); an error reply is Protocol with the
    /// code in decimal.
    [[nodiscard]] std::expected<std::optional<Value>, SubprocessError> request(std::string_view method,
                                                                             std::optional<Value> params);
    /// A notification: the envelope without id, no reply awaited.
    [[nodiscard]] std::expected<void, SubprocessError> notify(std::string_view method);

    [[nodiscard]] pid_t child_pid() const;

private:
    friend struct McpBridgePluginRunner;
    McpBridgeClient(std::unique_ptr<detail::BridgeConnection> connection, std::shared_ptr<const void> host_context,
                    RunnerOptions options);

    std::unique_ptr<detail::BridgeConnection> m_connection;
    std::shared_ptr<const void> m_host_context;
    RunnerOptions m_options;
    std::atomic<std::uint64_t> m_next_id{1};
};

struct McpToolCallOutput {
    std::string text;
    bool is_error = false;
    friend bool operator==(const McpToolCallOutput&, const McpToolCallOutput&) = default;
};

/// What `load` yields: one tool record per listed tool, in the server's order, and the client.
struct McpBridgePluginRunner {
    std::vector<qorva_plugin_api::PluginTool> tools;
    std::shared_ptr<McpBridgeClient> client;

    /// Starts the manifest's [runtime.subprocess] program and runs the handshake.
    [[nodiscard]] static std::expected<McpBridgePluginRunner, SubprocessError>
    load(const qorva_plugin_api::PluginSpec& manifest, const std::filesystem::path& manifest_path,
         const std::optional<std::filesystem::path>& verified, std::shared_ptr<const void> host_context = nullptr);

    /// Starts `program` as bridge plugin `name` (what load does once the path is checked).
    [[nodiscard]] static std::expected<McpBridgePluginRunner, SubprocessError>
    start(std::string name, std::filesystem::path program, std::vector<std::string> args,
          std::shared_ptr<const void> host_context = nullptr, RunnerOptions options = {});
};

/// `client.request(method, params)`.
[[nodiscard]] std::expected<std::optional<Value>, SubprocessError>
mcp_bridge_request(McpBridgeClient& client, std::string_view method, std::optional<Value> params);

/// tools/call with {"arguments": …, "name": …}; a reply without result is Protocol
/// "mcp_tools_call_no_result".
[[nodiscard]] std::expected<McpToolCallOutput, SubprocessError>
mcp_bridge_call_tool(McpBridgeClient& client, std::string_view name, const Value& arguments);

/// A tools/call result as text: "text" items by their text, "[image: {mimeType}]",
/// "[resource]", "[unknown content type: {}]", joined with "\n"; the error flag only for
/// "isError": true.
[[nodiscard]] McpToolCallOutput mcp_bridge_tool_output(const Value& result);

/// The handler of one bridge tool: the call's text, or "mcp-bridge tool `{}` failed: {}".
[[nodiscard]] std::shared_ptr<const qorva_plugin_api::PluginToolHandler>
mcp_bridge_tool_handler(std::string name, std::shared_ptr<McpBridgeClient> client);

} // namespace qorva_plugin_subprocess
