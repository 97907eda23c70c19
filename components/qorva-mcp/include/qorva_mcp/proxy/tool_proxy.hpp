#pragma once
// MCP tools as ordinary tools of the registry.
//
//     qorva_mcp::register_mcp_tools(registry, manager, reserved_names, config.mcp.servers);
//
// A proxied tool keeps its own name unless that name is reserved (a tool of the program has it,
// in any ASCII case), lies outside the vendors' `^[A-Za-z_][A-Za-z0-9_-]{0,63}$`, or two or more live
// servers of the manager offer it; then it is "mcp__<server>__<tool>", made vendor-safe and
// unique (`qorva_tools::outside_tool_name`). Its
// calls go to the server as "tools/call" and come back as text: text items as they are, images
// as "[image: <mime>]", an embedded resource as "[resource: <uri>]" and its text (a binary one
// by its type and size), one item after another on its own lines. Kinds not passed on (audio, a
// resource link, a kind of a newer protocol) become one line naming them ("[audio: audio/wav,
// 44 bytes, not passed on]", "[resource link: <uri> (<name>)]") and never fail the call; the
// items beside them are kept. A result the server marks
// `isError: true` is the tool's own failure: an error output holding that text unchanged. Every
// other failure (transport, protocol) is an error output "MCP tool error: …".

#include <qorva_mcp/client/manager.hpp>

#include <qorva_tools/framework/tool.hpp>

#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace qorva_tools {
class ToolRegistry;
}

namespace qorva_mcp {

class McpToolProxy final : public qorva_tools::Tool {
public:
    McpToolProxy(std::string name, std::string tool_name, std::string server_name, std::string description,
                 Value input_schema, std::shared_ptr<McpManager> manager, bool deferred);

    std::string_view name() const override { return m_name; }
    std::string_view description() const override { return m_description; }
    nlohmann::json input_schema() const override { return m_input_schema; }
    bool is_read_only(const nlohmann::json&) const override { return false; }
    qorva_tools::ToolOutput execute(nlohmann::json input) const override;
    /// The call raced against the context's cancellation: a cancelled call closes the server and
    /// answers "MCP tool '<server>/<tool>' call aborted by cancellation token (server transport
    /// torn down)".
    qorva_tools::ToolOutput execute_with_context(nlohmann::json input,
                                                 const qorva_tools::ToolContext& context) const override;
    qorva_tools::ToolCategory category() const override { return qorva_tools::ToolCategory::Mcp; }
    bool is_deferred() const override { return m_deferred; }
    /// "MCP <server>/<tool>: <input as compact JSON>".
    std::string tool_call_summary(const nlohmann::json& input) const override;
    /// What approval questions call the tool: "mcp <server> · <tool as the server lists it>".
    [[nodiscard]] std::string question_name() const;
    /// "mcp__<server>__<tool>" with both names as listed, whatever name the tool is offered
    /// under, so that a hook for "mcp__*" meets every MCP tool.
    [[nodiscard]] std::vector<std::string> other_names() const override;

    [[nodiscard]] const std::string& server_name() const { return m_server_name; }
    [[nodiscard]] const std::string& tool_name() const { return m_tool_name; }
    [[nodiscard]] const std::shared_ptr<McpManager>& manager() const { return m_manager; }
    /// Whether its server is still connected and alive (a dead server's tools are not offered).
    [[nodiscard]] bool server_alive() const { return m_manager->is_server_alive(m_server_name); }

private:
    /// Closes the server and answers the cancellation's error.
    qorva_tools::ToolOutput abort_call() const;

    std::string m_name;
    std::string m_tool_name;
    std::string m_server_name;
    std::string m_description;
    Value m_input_schema;
    std::shared_ptr<McpManager> m_manager;
    bool m_deferred;
};

/// Reads a tools/call result and joins its content into text; the error text on failure.
[[nodiscard]] std::expected<std::string, McpError> mcp_call_tool(McpManager& manager, std::string_view server,
                                                                 std::string_view tool, Value arguments);
/// The same, its wait ending when `cancel` fires where the server's transport allows it.
[[nodiscard]] std::expected<std::string, McpError> mcp_call_tool(McpManager& manager, std::string_view server,
                                                                 std::string_view tool, Value arguments,
                                                                 const qorva_runtime::CancelToken& cancel);

/// A tools/call result: its content joined into text, and whether the server marked it as the
/// tool's failure (`isError: true`).
struct McpCallOutcome {
    std::string text;
    bool is_error = false;
};

/// Reads a tools/call result with its `isError` flag; the error text when the call itself failed.
[[nodiscard]] std::expected<McpCallOutcome, McpError> mcp_call_tool_outcome(McpManager& manager,
                                                                          std::string_view server,
                                                                          std::string_view tool, Value arguments,
                                                                          const qorva_runtime::CancelToken& cancel);

/// The proxy behind `tool` (directly or behind a registry's shared wrapper): what tells a tool
/// that comes from an MCP server, whatever its name or category; null for every other tool.
[[nodiscard]] const McpToolProxy* mcp_server_tool(const qorva_tools::Tool& tool);

using ReservedNames = std::set<std::string, std::less<>>;

/// Proxies every tool of the manager's live servers; `deferred` of each server's entry (true
/// when absent).
void register_mcp_tools(qorva_tools::ToolRegistry& registry, const std::shared_ptr<McpManager>& manager,
                        const ReservedNames& reserved,
                        const std::map<std::string, qorva_config::McpServerConfig>& servers);

/// Before a request: the session's managers (`session`) and those whose proxies the registry
/// holds list again each server that said its tools changed, and every tool such a server added
/// is proxied beside its others (with the deferred flag its registration gave the server, one
/// that began with no tool too). A tool the server dropped stays registered and gets the
/// server's own answer. Cheap when nothing changed.
void refresh_mcp_tools(qorva_tools::ToolRegistry& registry,
                       std::span<const std::shared_ptr<McpManager>> session = {});

/// Proxies the tools of one server (when live) with the given deferred flag.
void register_mcp_server_tools(qorva_tools::ToolRegistry& registry, const std::shared_ptr<McpManager>& manager,
                               std::string_view server, const ReservedNames& reserved, bool deferred);

} // namespace qorva_mcp
