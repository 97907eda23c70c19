/*
 * Runs the MCP server over the transport named in the options, stdio or sse. Both serve the same
 * McpServer, built from the registry and the policy; only sse uses a bearer token, taken from the
 * environment or generated for this run.
 */
#include <qorva_mcp/server/serve.hpp>
#include <qorva_base/log.hpp>

#include <qorva_mcp/transports/server_http.hpp>
#include <qorva_mcp/transports/server_stdio.hpp>

#include <qorva_base/text.hpp>
#include <qorva_server/guard.hpp>
#include <qorva_server/listener.hpp>
#include <qorva_tools/framework/registry.hpp>


namespace qorva_mcp {

// A variable that is set but blank counts as unset. The flag records where the token came from,
// and mcp_serve_loop uses it to decide on the bind check and the announcement.
ServeToken resolve_serve_token(const qorva_base::Environment& env) {
    if (auto value = env.get(serve_token_variable)) {
        const auto trimmed = qorva_base::trim(*value);
        if (!trimmed.empty()) return ServeToken{std::string(trimmed), true};
    }
    return ServeToken{qorva_server::random_token(32), false};
}

std::expected<void, qorva_base::Error>
mcp_serve_loop(std::shared_ptr<const McpToolPolicy> policy,
               std::shared_ptr<const qorva_tools::ToolRegistry> registry, const ServeOptions& options,
               const qorva_base::Environment& env) {
    const McpServer server = build_mcp_server(std::move(registry), std::move(policy));
    if (options.transport == "stdio") return serve_stdio(server, options.input_fd, options.output_fd);
    if (options.transport != "sse") {
        return std::unexpected(qorva_base::Error("unknown --transport: " + options.transport));
    }

    ServeToken token = resolve_serve_token(env);
    if (!token.from_environment) {
        if (auto endpoints = qorva_server::resolve(options.bind)) {
            for (const auto& e : *endpoints) {
                // One endpoint beyond loopback is enough to refuse, even if the others are
                // loopback.
                if (!e.loopback) {
                    return std::unexpected(qorva_base::Error(
                        "refusing to serve " + options.bind + " beyond loopback without " +
                        std::string(serve_token_variable)));
                }
            }
        }
    }
    SseConfig config;
    config.bind = options.bind;
    config.token = token.token;
    // The lambda captures token and options by reference, so it may run only while this function
    // is still active. A generated token is announced before the caller's own on_bound runs.
    config.on_bound = [&](qorva_server::Listener& listener) {
        if (!token.from_environment) {
            const std::string line = "mcp-serve: bearer token " + token.token + "\n";
            if (options.announce) {
                options.announce(line);
            } else {
                qorva_base::write_standard_error(line);
            }
        }
        if (options.on_bound) options.on_bound(listener);
    };
    return serve_sse(server, config);
}

} // namespace qorva_mcp
