/*
 * Turns the text that follows a server name into an MCP server entry, with the transport chosen by
 * how the text starts, and words the error for a failed add.
 */
#include <qorva_cli/tui/engine_bridge/mcp_add.hpp>

#include <qorva_base/text.hpp>

#include <fmt/format.h>

namespace qorva_cli::tui {

std::expected<qorva_config::McpServerConfig, std::string> parse_mcp_server_spec(std::string_view spec) {
    const std::string_view text = qorva_base::trim(spec);
    if (text.empty()) return std::unexpected(std::string("expected a URL or a command after the server name"));
    qorva_config::McpServerConfig entry;
    entry.deferred = false;
    // The whole trimmed text becomes the URL; it is not split into words.
    if (text.starts_with("http://") || text.starts_with("https://")) {
        entry.transport = qorva_config::McpTransportKind::StreamableHttp;
        entry.url = std::string(text);
        return entry;
    }
    const auto words = qorva_base::split_whitespace(text);
    if (words.empty()) return std::unexpected(std::string("expected a command"));
    entry.transport = qorva_config::McpTransportKind::Stdio;
    entry.command = std::string(words.front());
    // "npx -y server" gives the command "npx" with the args "-y" and "server"; a lone word leaves
    // args untouched.
    if (words.size() > 1) entry.args = std::vector<std::string>(words.begin() + 1, words.end());
    return entry;
}

std::string mcp_add_error_text(std::string_view name, std::string_view message) {
    return fmt::format("Can't add MCP server '{}': {}", name, message);
}

} // namespace qorva_cli::tui
