#pragma once
// The companion framework's memory MCP server: registered only when `npx --version` succeeds
// and a probe of the server starts. Both children run with npm_config_offline=true (nothing is
// downloaded), in their own process group, and are gone (group killed) before the step returns.
//
//     auto done = quorvel_movu::mcp::register_memory_server(context);   // success also when skipped
//
// Skips are INFO lines under `quorvel_movu::mcp`:
//   "movu-memory: npx not found on PATH — skipping MCP registration (install Node.js to enable)"
//   "movu-memory: MCP server did not start cleanly — skipping registration. Run `npx
//    @movu/memory-server --help` manually to diagnose."

#include <qorva_plugin_api/error/plugin_api_error.hpp>
#include <qorva_plugin_api/registry/context.hpp>

#include <chrono>
#include <expected>
#include <string_view>

namespace quorvel_movu::mcp {

inline constexpr std::string_view log_target = "quorvel_movu::mcp";

struct ProbeLimits {
    /// How long `npx --version` may run; past it the group is killed and npx counts as missing.
    std::chrono::milliseconds version_check{10000};
    /// How long the probe runs before it is killed (and counts as a clean start).
    std::chrono::milliseconds probe{2000};
    /// The probe's polling step.
    std::chrono::milliseconds poll{50};
};

/// What the two checks found.
enum class ProbeOutcome { NpxMissing, NotStarted, Started };

/// Runs the version check, then the probe of the server's command with "--help".
[[nodiscard]] ProbeOutcome probe_memory_server(const ProbeLimits& limits = {});

/// HostMisconfiguration {"quorvel-movu", "mcp_servers"} without the surface; otherwise the
/// checks, then, when the server started, its registration (the surface's answer).
[[nodiscard]] std::expected<void, qorva_plugin_api::PluginApiError>
register_memory_server(qorva_plugin_api::PluginContext& context, const ProbeLimits& limits = {});

} // namespace quorvel_movu::mcp
