#pragma once
// The MCP client's failure value.

#include <cstdint>
#include <string>

namespace qorva_mcp {

class McpError {
public:
    enum class Kind { Transport, JsonRpc, ServerNotFound, ToolNotFound, InitializationFailed, Io };

    [[nodiscard]] static McpError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
    [[nodiscard]] static McpError json_rpc(std::int64_t code, std::string message) {
        McpError e{Kind::JsonRpc, std::move(message)};
        e.m_code = code;
        return e;
    }
    [[nodiscard]] static McpError server_not_found(std::string server) {
        return {Kind::ServerNotFound, std::move(server)};
    }
    [[nodiscard]] static McpError tool_not_found(std::string server, std::string tool) {
        return {Kind::ToolNotFound, std::move(server) + "/" + std::move(tool)};
    }
    [[nodiscard]] static McpError initialization_failed(std::string text) {
        return {Kind::InitializationFailed, std::move(text)};
    }
    [[nodiscard]] static McpError io(std::string text) { return {Kind::Io, std::move(text)}; }

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The carried text (the message of a JSON-RPC error).
    [[nodiscard]] const std::string& text() const { return m_text; }
    [[nodiscard]] std::int64_t code() const { return m_code; }

    /// "Transport error: …", "JSON-RPC error <code>: <message>", "Server not found: …",
    /// "Tool not found: server/tool", "Initialization failed: …", "IO error: …".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const McpError&, const McpError&) = default;

private:
    McpError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    Kind m_kind;
    std::string m_text;
    std::int64_t m_code = 0;
};

} // namespace qorva_mcp
