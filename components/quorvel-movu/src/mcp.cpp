#include <quorvel_movu/mcp.hpp>

#include <quorvel_movu/plugin.hpp>

#include <qorva_base/env.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/search_path.hpp>
#include <qorva_base/text.hpp>
#include <qorva_plugin_api/registry/surfaces.hpp>
#include <qorva_runtime/process.hpp>
#include <qorva_runtime/server_env.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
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
/// A package's package.json is read up to this size.
constexpr std::size_t package_json_cap = 1024 * 1024;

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

/// Whether `path` is `root` or lies under it, both taken after links (a path that does not
/// resolve counts as under it: nothing unknown is run).
bool is_under(const fs::path& path, const fs::path& root) {
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    if (error) return true;
    const fs::path real_root = fs::weakly_canonical(root, error);
    if (error) return true;
    auto [end, unused] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
    (void)unused;
    return end == real_root.end();
}

fs::path workspace_of(const PackageSearch& search) {
    if (search.working_dir) return *search.working_dir;
    std::error_code error;
    return fs::current_path(error);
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

/// A child with every standard stream on the null device and the environment MCP servers get.
rt::ProcessBuilder quiet(const fs::path& program, const qorva_base::Environment& env) {
    rt::ProcessBuilder builder(program.string());
    builder.stdin_null().stdout_null().stderr_null();
    rt::pass_server_environment(builder, env);
    return builder;
}

/// `node_modules/<package>` sits in the folder returned, which npm made for the user (a global
/// prefix's lib, a folder of npx's cache): npx run there reads no workspace's configuration.
fs::path install_root(const fs::path& package_dir, std::string_view package) {
    fs::path root = package_dir;
    for (const auto& part : fs::path(package)) {
        (void)part;
        root = root.parent_path();
    }
    return root.parent_path();
}

bool npx_answers(const fs::path& npx, const fs::path& package_dir, const ProbeLimits& limits,
                 const qorva_base::Environment& env) {
    auto check = quiet(npx, env);
    check.arg("--version").cwd(install_root(package_dir, memory_server_package)).timeout(limits.version_check);
    // A hanging npx (a prompt, an unreachable registry) would hold every engine build: past the
    // limit its group is killed and it counts as missing.
    const auto output = rt::run(check, rt::CancelToken::never());
    return output && output->success();
}

bool probe_starts(const fs::path& program, const ProbeLimits& limits, const qorva_base::Environment& env) {
    auto probe = quiet(program, env);
    probe.arg("--help");
    auto child = probe.spawn();
    if (!child) return false;
    const auto deadline = std::chrono::steady_clock::now() + limits.probe;
    bool still_running = false;
    while (!child->has_finished()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // The whole group: the server's own children go with it.
            child->kill();
            still_running = true;
            break;
        }
        std::this_thread::sleep_for(limits.poll);
    }
    const auto ended = child->wait(rt::CancelToken::never());
    if (still_running) return true;
    return ended && ended->status.success();
}

/// The relative path that the package's `bin` gives for its program: a text, or an object with
/// one entry or with the entry named after the package without its scope.
std::optional<std::string> bin_entry(const nlohmann::json& manifest, std::string_view package) {
    const auto bin = manifest.find("bin");
    if (bin == manifest.end()) return std::nullopt;
    if (bin->is_string()) return bin->get<std::string>();
    if (!bin->is_object()) return std::nullopt;
    const auto slash = package.rfind('/');
    const std::string bare(slash == std::string_view::npos ? package : package.substr(slash + 1));
    auto entry = bin->size() == 1 ? bin->begin() : bin->find(bare);
    if (entry == bin->end() || !entry->is_string()) return std::nullopt;
    return entry->get<std::string>();
}

/// The server's program that the package at `package_dir` names, inside the package.
std::optional<fs::path> server_program_in(const fs::path& package_dir) {
    const auto text = qorva_base::read_file_capped(package_dir / "package.json", package_json_cap);
    if (!text) return std::nullopt;
    const auto manifest = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!manifest.is_object()) return std::nullopt;
    const auto entry = bin_entry(manifest, memory_server_package);
    if (!entry || entry->empty()) return std::nullopt;
    const fs::path relative(*entry);
    if (relative.is_absolute()) return std::nullopt;
    const fs::path program = (package_dir / relative).lexically_normal();
    // Resolved through its links, the program must stay inside its package.
    std::error_code error;
    if (!fs::is_regular_file(program, error) || !is_under(program, package_dir)) return std::nullopt;
    return program;
}

} // namespace

std::optional<fs::path> find_offline_package(std::string_view package, const PackageSearch& search) {
    const qorva_base::Environment& env = search.env ? *search.env : qorva_base::process_environment();
    const fs::path workspace = workspace_of(search);
    // A folder the workspace holds is the workspace's to write: its package is never taken, and
    // neither is a prefix or cache that the variables or npmrc files place inside it.
    auto usable = [&](const fs::path& node_modules) -> std::optional<fs::path> {
        if (!holds_package(node_modules, package)) return std::nullopt;
        if (!workspace.empty() && is_under(node_modules / package, workspace)) return std::nullopt;
        return node_modules / package;
    };

    const auto home = qorva_base::env_non_empty(env, "HOME");
    fs::path user_npmrc;
    if (auto file = npm_variable(env, "userconfig")) {
        user_npmrc = *file;
    } else if (home) {
        user_npmrc = fs::path(*home) / ".npmrc";
    }
    for (const auto& prefix : global_prefixes(env, user_npmrc, home)) {
        if (auto found = usable(prefix / "lib" / "node_modules")) return found;
    }

    std::optional<fs::path> cache;
    if (auto dir = npm_variable(env, "cache")) {
        cache = fs::path(*dir);
    } else if (auto dir = npmrc_value(user_npmrc, "cache", home)) {
        cache = *dir;
    } else if (home) {
        cache = fs::path(*home) / ".npm";
    }
    if (!cache) return std::nullopt;
    // npx's cache: one folder per set of packages it ran, each with its own node_modules.
    std::error_code error;
    fs::directory_iterator folders(*cache / "_npx", error);
    if (error) return std::nullopt;
    std::size_t seen = 0;
    for (const auto& folder : folders) {
        if (++seen > npx_cache_folders_cap) break;
        if (auto found = usable(folder.path() / "node_modules")) return found;
    }
    return std::nullopt;
}

std::optional<fs::path> find_memory_server_program(const PackageSearch& search) {
    const auto package_dir = find_offline_package(memory_server_package, search);
    if (!package_dir) return std::nullopt;
    return server_program_in(*package_dir);
}

ProbeResult probe_memory_server(const ProbeLimits& limits, const PackageSearch& search) {
    const qorva_base::Environment& env = search.env ? *search.env : qorva_base::process_environment();
    // Each check would start Node for nothing when the runner cannot be found or there is no
    // server it could run.
    auto npx = qorva_base::find_program("npx", env.get("PATH").value_or(""));
    const fs::path workspace = workspace_of(search);
    if (npx && !npx->is_absolute()) npx = fs::absolute(*npx);
    if (!npx || (!workspace.empty() && is_under(*npx, workspace))) return {ProbeOutcome::NpxMissing, {}};
    // The package is looked for once: the search may read npm's files and list its whole cache.
    const auto package_dir = find_offline_package(memory_server_package, search);
    auto program = package_dir ? server_program_in(*package_dir) : std::nullopt;
    if (!program) return {ProbeOutcome::NotStarted, {}};
    if (!npx_answers(*npx, *package_dir, limits, env)) return {ProbeOutcome::NpxMissing, {}};
    if (!probe_starts(*program, limits, env)) return {ProbeOutcome::NotStarted, {}};
    return {ProbeOutcome::Started, std::move(program)};
}

std::expected<void, qorva_plugin_api::PluginApiError>
register_memory_server(qorva_plugin_api::PluginContext& context, const ProbeLimits& limits,
                       const PackageSearch& search) {
    if (!context.mcp_servers) {
        return std::unexpected(
            qorva_plugin_api::PluginApiError::host_misconfiguration(std::string(plugin::plugin_name), "mcp_servers"));
    }
    const auto probed = probe_memory_server(limits, search);
    switch (probed.outcome) {
    case ProbeOutcome::NpxMissing: QLOG_INFO(log_target, std::string(npx_missing)); return {};
    case ProbeOutcome::NotStarted: QLOG_INFO(log_target, std::string(not_started)); return {};
    case ProbeOutcome::Started: break;
    }
    return qorva_plugin_api::register_mcp_server(*context.mcp_servers, plugin::memory_server_entry(*probed.program));
}

} // namespace quorvel_movu::mcp
