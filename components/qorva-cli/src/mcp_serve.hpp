#pragma once
// The `mcp-serve` command: the program's Read, Grep and Glob offered to outside MCP clients.

#include <qorva_cli/cli.hpp>
#include <qorva_cli/entry.hpp>

namespace qorva_cli {

/// Builds the registry (Read, Grep, Glob with the session's path guard), grants the actor
/// "mcp-serve" exactly those three, and serves until the transport ends, or until SIGTERM or
/// Ctrl-C ends the process with status 0. Failures print "mcp-serve error: …" and give status 1.
[[nodiscard]] RunResult run_mcp_serve(const McpServeArgs& args);

} // namespace qorva_cli
