#include <quorvel_movu/mcp.hpp>

#include <quorvel_movu/plugin.hpp>

#include <qorva_base/log.hpp>
#include <qorva_plugin_api/registry/surfaces.hpp>
#include <qorva_runtime/process.hpp>

#include <thread>

namespace quorvel_movu::mcp {

namespace {

namespace rt = qorva_runtime;

constexpr std::string_view npx_missing =
    "movu-memory: npx not found on PATH \xE2\x80\x94 skipping MCP registration (install Node.js to enable)";
constexpr std::string_view not_started =
    "movu-memory: MCP server did not start cleanly \xE2\x80\x94 skipping registration. Run `npx "
    "@movu/memory-server --help` manually to diagnose.";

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
    while (!child->has_finished()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // The whole group: the runner's own children (a package download) go with it.
            child->kill();
            break;
        }
        std::this_thread::sleep_for(limits.poll);
    }
    (void)child->wait(rt::CancelToken::never());
    return true;
}

} // namespace

ProbeOutcome probe_memory_server(const ProbeLimits& limits) {
    if (!npx_answers(limits)) return ProbeOutcome::NpxMissing;
    return probe_starts(limits) ? ProbeOutcome::Started : ProbeOutcome::NotStarted;
}

std::expected<void, qorva_plugin_api::PluginApiError>
register_memory_server(qorva_plugin_api::PluginContext& context, const ProbeLimits& limits) {
    if (!context.mcp_servers) {
        return std::unexpected(
            qorva_plugin_api::PluginApiError::host_misconfiguration(std::string(plugin::plugin_name), "mcp_servers"));
    }
    switch (probe_memory_server(limits)) {
    case ProbeOutcome::NpxMissing: QLOG_INFO(log_target, std::string(npx_missing)); return {};
    case ProbeOutcome::NotStarted: QLOG_INFO(log_target, std::string(not_started)); return {};
    case ProbeOutcome::Started: break;
    }
    return qorva_plugin_api::register_mcp_server(*context.mcp_servers, plugin::memory_server_entry());
}

} // namespace quorvel_movu::mcp
