#pragma once
// The server entry that "/mcp add <name> <url-or-command>" builds from the rest of its line.
//
//     auto entry = qorva_cli::tui::parse_mcp_server_spec("npx -y some-server /tmp");
//     // stdio, command "npx", args {"-y", "some-server", "/tmp"}, deferred false
//
// A text that begins with "http://" or "https://" is a streamable-HTTP URL (the whole trimmed
// text; its path never picks another transport); anything else is a command and its words,
// split at runs of white space with no quoting.

#include <qorva_config/sections/mcp.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace qorva_cli::tui {

/// The entry, or the reason there is none: "expected a URL or a command after the server name"
/// for a blank text.
[[nodiscard]] std::expected<qorva_config::McpServerConfig, std::string>
parse_mcp_server_spec(std::string_view spec);

/// "Can't add MCP server '{name}': {message}".
[[nodiscard]] std::string mcp_add_error_text(std::string_view name, std::string_view message);

} // namespace qorva_cli::tui
