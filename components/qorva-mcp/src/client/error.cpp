/*
 * Turns an error into one line of text: a prefix chosen by its kind, the code for JSON-RPC errors,
 * then the stored text.
 */
#include <qorva_mcp/client/error.hpp>

namespace qorva_mcp {

std::string McpError::display() const {
    switch (m_kind) {
    case Kind::Transport: return "Transport error: " + m_text;
    case Kind::JsonRpc: return "JSON-RPC error " + std::to_string(m_code) + ": " + m_text;
    case Kind::ServerNotFound: return "Server not found: " + m_text;
    case Kind::ToolNotFound: return "Tool not found: " + m_text;
    case Kind::InitializationFailed: return "Initialization failed: " + m_text;
    case Kind::Io: return "IO error: " + m_text;
    }
    // A kind matching no case gives the bare text.
    return m_text;
}

} // namespace qorva_mcp
