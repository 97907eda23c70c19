#pragma once
// `mcp_serve_loop`: builds the server from a registry and a policy and runs the chosen transport
// until it ends; the `mcp-serve` command's whole work.
//
//     auto done = qorva_mcp::mcp_serve_loop(policy, registry, {.transport = "stdio"});
//     if (!done) print("mcp-serve error: " + done.error().display_chain());
//
// "sse" serves HTTP with a bearer token: QUORVEL_MCP_SERVE_TOKEN when set and not blank, else 32
// random bytes in base64url, announced once on standard error as "mcp-serve: bearer token
// <token>" once the address is bound. An address beyond loopback is served only with a token the
// operator chose in QUORVEL_MCP_SERVE_TOKEN.

#include <qorva_mcp/server/server.hpp>

#include <qorva_base/env.hpp>
#include <qorva_base/error.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qorva_tools {
class ToolRegistry;
}
namespace qorva_server {
class Listener;
}

namespace qorva_mcp {

inline constexpr std::string_view serve_token_variable = "QUORVEL_MCP_SERVE_TOKEN";

struct ServeOptions {
    std::string transport = "stdio";
    std::string bind = "127.0.0.1:9876";
    int input_fd = 0;
    int output_fd = 1;
    /// Where the generated token is announced; standard error when empty.
    std::function<void(std::string_view)> announce;
    /// Tests: called with the listener once bound (see SseConfig::on_bound).
    std::function<void(qorva_server::Listener&)> on_bound;
};

struct ServeToken {
    std::string token;
    bool from_environment = false;
};

/// QUORVEL_MCP_SERVE_TOKEN when set and not blank (surrounding blanks removed), else a fresh
/// random token.
[[nodiscard]] ServeToken resolve_serve_token(const qorva_base::Environment& env);

[[nodiscard]] std::expected<void, qorva_base::Error>
mcp_serve_loop(std::shared_ptr<const McpToolPolicy> policy,
               std::shared_ptr<const qorva_tools::ToolRegistry> registry, const ServeOptions& options,
               const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_mcp
