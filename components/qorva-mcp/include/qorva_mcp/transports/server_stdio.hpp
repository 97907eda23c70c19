#pragma once
// The stdio transport of the built-in MCP server: one JSON-RPC message per input line, one reply
// line per message (none for a notification), flushed before the next line is read.
//
//     auto done = qorva_mcp::serve_stdio(server, STDIN_FILENO, STDOUT_FILENO);
//     // success at end of input; a read, UTF-8 or write failure ends it with that error
//
// Blank lines (Unicode White_Space only) are skipped. A line that is not a readable request is
// answered with a -32700 reply (id null) and reading goes on; so is a line longer than
// `max_line_bytes`, which is discarded up to its line end ("parse error: message exceeds 1 MiB
// cap").

#include <qorva_mcp/server/server.hpp>

#include <qorva_base/error.hpp>

#include <cstddef>
#include <expected>

namespace qorva_mcp {

inline constexpr std::size_t stdio_max_line_bytes = 1u << 20;

[[nodiscard]] std::expected<void, qorva_base::Error>
serve_stdio(const McpServer& server, int input_fd, int output_fd,
            std::size_t max_line_bytes = stdio_max_line_bytes);

} // namespace qorva_mcp
