#pragma once
// The companion framework's memory MCP server. Its package runner runs offline
// (npm_config_offline=true: nothing is downloaded and run unchecked), so it can only start a
// package that is already on disk. Before any process is started the places where npx itself
// finds a package offline are looked at: the project's node_modules, a global install under
// npm's prefix, and npx's own cache. Only when the package is in one of them are the checks run:
// `npx --version`, then a probe of the server with "--help". Both children run in their own
// process group and are gone (group killed) before the step returns.
//
//     auto done = quorvel_movu::mcp::register_memory_server(context);   // success also when skipped
//
// Skips are INFO lines under `quorvel_movu::mcp`, logged once per registration:
//   no npx on PATH, or `npx --version` failing:
//   "movu-memory: npx not found on PATH — skipping MCP registration (install Node.js to enable)"
//   the package on disk nowhere, or the probe failing:
//   "movu-memory: MCP server did not start cleanly — skipping registration. Run `npx
//    @movu/memory-server --help` manually to diagnose."
// That diagnostic command fetches the package into npx's cache, so the next start finds it.

#include <qorva_plugin_api/error/plugin_api_error.hpp>
#include <qorva_plugin_api/registry/context.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qorva_base {
class Environment;
}

namespace quorvel_movu::mcp {

inline constexpr std::string_view log_target = "quorvel_movu::mcp";

/// The npm package of the memory server.
inline constexpr std::string_view memory_server_package = "@movu/memory-server";

struct ProbeLimits {
    /// How long `npx --version` may run; past it the group is killed and npx counts as missing.
    std::chrono::milliseconds version_check{10000};
    /// How long the probe runs before it is killed (and counts as a clean start).
    std::chrono::milliseconds probe{2000};
    /// The probe's polling step.
    std::chrono::milliseconds poll{50};
};

/// Where to look: the variables that npm reads (PATH, HOME, npm_config_cache, npm_config_prefix,
/// npm_config_userconfig, PREFIX) and the directory the runner would start in.
struct PackageSearch {
    const qorva_base::Environment* env = nullptr; ///< the process's environment when null
    std::optional<std::filesystem::path> working_dir; ///< the process's when unset
};

/// The folder of `package` (one that holds its package.json) where an offline npx would find it:
/// `node_modules/<package>` in the working directory or one of its parents; under
/// `<prefix>/lib/node_modules` for npm's global prefix (from npm_config_prefix, the user's and
/// npm's own npmrc files, PREFIX, or the Node installation found on PATH); or in a folder of npx's
/// cache, `<cache>/_npx/*/node_modules` (cache from npm_config_cache, the user's npmrc, else
/// ~/.npm). Nothing when it is in none of them. Starts no process.
[[nodiscard]] std::optional<std::filesystem::path> find_offline_package(std::string_view package,
                                                                        const PackageSearch& search = {});

/// What the checks found.
enum class ProbeOutcome { NpxMissing, NotStarted, Started };

/// No npx on PATH: NpxMissing; the package nowhere on disk: NotStarted (neither starts a
/// process). Otherwise the version check (failing: NpxMissing), then the probe of the server's
/// command with "--help": a probe that cannot be started or exits with a non-zero status is
/// NotStarted (offline, a failed exit means the package cannot run); one that exits with 0 or is
/// still running at the limit (then killed) is Started.
[[nodiscard]] ProbeOutcome probe_memory_server(const ProbeLimits& limits = {}, const PackageSearch& search = {});

/// HostMisconfiguration {"quorvel-movu", "mcp_servers"} without the surface; otherwise the
/// checks, then, when the server started, its registration (the surface's answer).
[[nodiscard]] std::expected<void, qorva_plugin_api::PluginApiError>
register_memory_server(qorva_plugin_api::PluginContext& context, const ProbeLimits& limits = {},
                       const PackageSearch& search = {});

} // namespace quorvel_movu::mcp
