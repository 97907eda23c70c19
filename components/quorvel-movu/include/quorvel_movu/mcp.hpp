#pragma once
// The companion framework's memory MCP server. Only a package that the user installed or that
// npx cached is ever started, never one from the workspace: a cloned repository (or a model
// writing files in it) must not get a program run on the host at every session start. So the
// package is looked for in npm's global prefix and npx's own cache alone, never in a project's
// node_modules nor anywhere under the workspace, and the server is started as that package's own
// program (npx run from the workspace would prefer the workspace's node_modules and read its
// .npmrc). Before any process is started the package must be found; then the checks run:
// `npx --version` (from the package's folder), then a probe of the server's program with
// "--help". Every child gets the environment MCP servers get (no provider keys), runs in its own
// process group and is gone (group killed) before the step returns.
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
/// npm_config_userconfig, PREFIX), which are also the environment the children get, and the
/// workspace, under which nothing is used.
struct PackageSearch {
    const qorva_base::Environment* env = nullptr; ///< the process's environment when null
    std::optional<std::filesystem::path> working_dir; ///< the workspace; the process's directory when unset
};

/// The folder of `package` (one that holds its package.json) in npm's global prefix,
/// `<prefix>/lib/node_modules` (prefix from npm_config_prefix, the user's and npm's own npmrc
/// files, PREFIX, or the Node installation found on PATH), or in a folder of npx's cache,
/// `<cache>/_npx/*/node_modules` (cache from npm_config_cache, the user's npmrc, else ~/.npm).
/// A folder that lies under the workspace (after links) is passed over. Nothing when the package
/// is in none of them. Starts no process.
[[nodiscard]] std::optional<std::filesystem::path> find_offline_package(std::string_view package,
                                                                        const PackageSearch& search = {});

/// The memory server's program: the file that the `bin` of the package's package.json names
/// (its only entry, or the one named after the package without its scope), inside the package
/// folder that `find_offline_package` found. Nothing when there is no such package, or its
/// package.json names no program, or the program is not a file inside the package.
[[nodiscard]] std::optional<std::filesystem::path> find_memory_server_program(const PackageSearch& search = {});

/// What the checks found.
enum class ProbeOutcome { NpxMissing, NotStarted, Started };

/// What the checks found, and the server's program when it started.
struct ProbeResult {
    ProbeOutcome outcome = ProbeOutcome::NotStarted;
    std::optional<std::filesystem::path> program;
};

/// No npx on PATH (or only one under the workspace): NpxMissing; no program of the package
/// found: NotStarted (neither starts a process). Otherwise the version check (failing:
/// NpxMissing), then the probe of the server's program with "--help": a probe that cannot be
/// started or exits with a non-zero status is NotStarted; one that exits with 0 or is still
/// running at the limit (then killed) is Started.
[[nodiscard]] ProbeResult probe_memory_server(const ProbeLimits& limits = {}, const PackageSearch& search = {});

/// HostMisconfiguration {"quorvel-movu", "mcp_servers"} without the surface; otherwise the
/// checks, then, when the server started, its registration (the surface's answer).
[[nodiscard]] std::expected<void, qorva_plugin_api::PluginApiError>
register_memory_server(qorva_plugin_api::PluginContext& context, const ProbeLimits& limits = {},
                       const PackageSearch& search = {});

} // namespace quorvel_movu::mcp
