#include <quorvel_movu/mcp.hpp>

#include <quorvel_movu/plugin.hpp>

#include <qorva_base/env.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/search_path.hpp>
#include <qorva_base/text.hpp>
#include <qorva_plugin_api/registry/surfaces.hpp>
#include <qorva_runtime/process.hpp>

#include <thread>
#include <vector>

namespace quorvel_movu::mcp {

namespace {

namespace fs = std::filesystem;
namespace rt = qorva_runtime;

constexpr std::string_view npx_missing =
    "movu-memory: npx not found on PATH \xE2\x80\x94 skipping MCP registration (install Node.js to enable)";
constexpr std::string_view not_started =
    "movu-memory: MCP server did not start cleanly \xE2\x80\x94 skipping registration. Run `npx "
    "@movu/memory-server --help` manually to diagnose.";

/// An npmrc file is a few lines; anything larger is not read.
constexpr std::size_t npmrc_cap = 64 * 1024;
/// Folders of npx's cache looked into at most (one per distinct package set ever run).
constexpr std::size_t npx_cache_folders_cap = 4096;

/// npm takes its `npm_config_*` variables in either case.
std::optional<std::string> npm_variable(const qorva_base::Environment& env, std::string_view key) {
    if (auto value = qorva_base::env_non_empty(env, "npm_config_" + std::string(key))) return value;
    return qorva_base::env_non_empty(env, "NPM_CONFIG_" + qorva_base::to_ascii_uppercase(key));
}

/// The value of `key` in an npmrc file ("key = value" lines; ';' and '#' start comments), with a
/// leading "~/" taken as the home directory.
std::optional<fs::path> npmrc_value(const fs::path& file, std::string_view key, const std::optional<std::string>& home) {
    auto text = qorva_base::read_file_capped(file, npmrc_cap);
    if (!text) return std::nullopt;
    std::optional<fs::path> found;
    for (auto line : qorva_base::split(*text, "\n")) {
        line = qorva_base::trim(line);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || qorva_base::trim(line.substr(0, equals)) != key) continue;
        auto value = qorva_base::trim(line.substr(equals + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (value.empty()) continue;
        if (home && value.starts_with("~/")) {
            found = fs::path(*home) / value.substr(2);
        } else {
            found = fs::path(value);
        }
    }
    return found;
}

bool holds_package(const fs::path& node_modules, std::string_view package) {
    std::error_code error;
    return fs::is_regular_file(node_modules / package / "package.json", error);
}

/// The project's tree: node_modules of the working directory and of each of its parents.
std::optional<fs::path> in_project(const fs::path& working_dir, std::string_view package) {
    for (fs::path dir = working_dir; !dir.empty(); dir = dir.parent_path()) {
        if (holds_package(dir / "node_modules", package)) return dir / "node_modules" / package;
        if (dir == dir.parent_path()) break;
    }
    return std::nullopt;
}

/// The prefixes npm may take as global: its variables, the user's npmrc, npm's global and built-in
/// npmrc files, PREFIX, and the folder above the `bin` of the Node installation on PATH.
std::vector<fs::path> global_prefixes(const qorva_base::Environment& env, const fs::path& user_npmrc,
                                      const std::optional<std::string>& home) {
    std::vector<fs::path> prefixes;
    if (auto prefix = npm_variable(env, "prefix")) prefixes.emplace_back(*prefix);
    if (auto prefix = npmrc_value(user_npmrc, "prefix", home)) prefixes.push_back(*prefix);
    const std::string search_path = env.get("PATH").value_or("");
    std::vector<fs::path> installations;
    for (std::string_view program : {"node", "npx"}) {
        auto found = qorva_base::find_program(program, search_path);
        if (!found) continue;
        installations.push_back(found->parent_path().parent_path());
        std::error_code error;
        if (auto real = fs::canonical(*found, error); !error) {
            installations.push_back(real.parent_path().parent_path());
            // npx is a link into npm's own folder (<npm>/bin/npx-cli.js), which holds its npmrc.
            if (program == "npx") {
                if (auto prefix = npmrc_value(real.parent_path().parent_path() / "npmrc", "prefix", home))
                    prefixes.push_back(*prefix);
            }
        }
    }
    for (const auto& installation : installations) {
        if (auto prefix = npmrc_value(installation / "etc" / "npmrc", "prefix", home)) prefixes.push_back(*prefix);
    }
    if (auto prefix = qorva_base::env_non_empty(env, "PREFIX")) prefixes.emplace_back(*prefix);
    prefixes.insert(prefixes.end(), installations.begin(), installations.end());
    return prefixes;
}

/// npx's cache: one folder per set of packages it ran, each with its own node_modules.
std::optional<fs::path> in_npx_cache(const fs::path& npx_cache, std::string_view package) {
    std::error_code error;
    fs::directory_iterator folders(npx_cache, error);
    if (error) return std::nullopt;
    std::size_t seen = 0;
    for (const auto& folder : folders) {
        if (++seen > npx_cache_folders_cap) break;
        if (holds_package(folder.path() / "node_modules", package))
            return folder.path() / "node_modules" / package;
    }
    return std::nullopt;
}

/// A child with every standard stream on the null device and the package runner kept offline.
rt::ProcessBuilder quiet(const qorva_plugin_api::PluginMcpServer& server) {
    rt::ProcessBuilder builder(server.command.value_or("npx"));
    builder.stdin_null().stdout_null().stderr_null();
    for (const auto& [name, value] : server.env) builder.env(name, value);
    return builder;
}

bool npx_answers(const ProbeLimits& limits) {
    auto check = quiet(plugin::memory_server_entry());
    check.arg("--version").timeout(limits.version_check);
    // A hanging npx (a prompt, an unreachable registry) would hold every engine build: past the
    // limit its group is killed and it counts as missing.
    const auto output = rt::run(check, rt::CancelToken::never());
    return output && output->success();
}

bool probe_starts(const ProbeLimits& limits) {
    const auto server = plugin::memory_server_entry();
    auto probe = quiet(server);
    probe.args(server.args).arg("--help");
    auto child = probe.spawn();
    if (!child) return false;
    const auto deadline = std::chrono::steady_clock::now() + limits.probe;
    bool still_running = false;
    while (!child->has_finished()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // The whole group: the runner's own children go with it.
            child->kill();
            still_running = true;
            break;
        }
        std::this_thread::sleep_for(limits.poll);
    }
    const auto ended = child->wait(rt::CancelToken::never());
    if (still_running) return true;
    // Offline, npm ends at once with an error when it cannot run the package.
    return ended && ended->status.success();
}

} // namespace

std::optional<fs::path> find_offline_package(std::string_view package, const PackageSearch& search) {
    const qorva_base::Environment& env = search.env ? *search.env : qorva_base::process_environment();
    std::error_code error;
    const fs::path working_dir = search.working_dir ? *search.working_dir : fs::current_path(error);
    if (!working_dir.empty()) {
        if (auto found = in_project(working_dir, package)) return found;
    }

    const auto home = qorva_base::env_non_empty(env, "HOME");
    fs::path user_npmrc;
    if (auto file = npm_variable(env, "userconfig")) {
        user_npmrc = *file;
    } else if (home) {
        user_npmrc = fs::path(*home) / ".npmrc";
    }
    for (const auto& prefix : global_prefixes(env, user_npmrc, home)) {
        if (holds_package(prefix / "lib" / "node_modules", package)) return prefix / "lib" / "node_modules" / package;
    }

    std::optional<fs::path> cache;
    if (auto dir = npm_variable(env, "cache")) {
        cache = fs::path(*dir);
    } else if (auto dir = npmrc_value(user_npmrc, "cache", home)) {
        cache = *dir;
    } else if (home) {
        cache = fs::path(*home) / ".npm";
    }
    if (cache) return in_npx_cache(*cache / "_npx", package);
    return std::nullopt;
}

ProbeOutcome probe_memory_server(const ProbeLimits& limits, const PackageSearch& search) {
    const qorva_base::Environment& env = search.env ? *search.env : qorva_base::process_environment();
    // Each check would start Node for nothing when the runner cannot be found or, offline, has
    // nothing it could run.
    if (!qorva_base::find_program("npx", env.get("PATH").value_or(""))) return ProbeOutcome::NpxMissing;
    if (!find_offline_package(memory_server_package, search)) return ProbeOutcome::NotStarted;
    if (!npx_answers(limits)) return ProbeOutcome::NpxMissing;
    return probe_starts(limits) ? ProbeOutcome::Started : ProbeOutcome::NotStarted;
}

std::expected<void, qorva_plugin_api::PluginApiError>
register_memory_server(qorva_plugin_api::PluginContext& context, const ProbeLimits& limits,
                       const PackageSearch& search) {
    if (!context.mcp_servers) {
        return std::unexpected(
            qorva_plugin_api::PluginApiError::host_misconfiguration(std::string(plugin::plugin_name), "mcp_servers"));
    }
    switch (probe_memory_server(limits, search)) {
    case ProbeOutcome::NpxMissing: QLOG_INFO(log_target, std::string(npx_missing)); return {};
    case ProbeOutcome::NotStarted: QLOG_INFO(log_target, std::string(not_started)); return {};
    case ProbeOutcome::Started: break;
    }
    return qorva_plugin_api::register_mcp_server(*context.mcp_servers, plugin::memory_server_entry());
}

} // namespace quorvel_movu::mcp
