/*
 * Turns a plugin's permissions into the adapters that back its host functions. A capability that
 * is not granted gets a denying adapter instead of a null pointer, so the handlers can call
 * through each pointer without a check. The limiter is new in each state, so approved memory
 * growth is counted per state.
 */
#include <qorva_plugin_wasm/host_state.hpp>

#include <qorva_plugin_wasm/runner.hpp>

namespace qorva_plugin_wasm {

using namespace host_adapters;

WasmHostState build_host_state(const WasmPlugin& plugin) {
    std::shared_ptr<const HttpHost> http;
    if (plugin.allow_network) {
        http = std::make_shared<const GatedHttp>(plugin.name, plugin.http_allowlist, plugin.permitted_secrets,
                                                 plugin.secret_source ? plugin.secret_source : empty_secret_source(),
                                                 plugin.http_guard);
    } else {
        http = std::make_shared<const DeniedHttp>();
    }
    std::shared_ptr<const WorkspaceHost> workspace;
    // Permission alone is not enough: load clears workspace_ready when the root could not be
    // prepared, and the plugin then gets DeniedWorkspace.
    if ((plugin.allow_workspace_read || plugin.allow_workspace_write) && plugin.workspace_ready) {
        workspace = std::make_shared<const WorkspaceAdapter>(plugin.name, plugin.workspace_root,
                                                             plugin.allow_workspace_read, plugin.allow_workspace_write);
    } else {
        workspace = std::make_shared<const DeniedWorkspace>();
    }
    std::shared_ptr<const SecretsAdapter> secrets;
    if (!plugin.permitted_secrets.empty()) secrets = std::make_shared<const PermittedSecrets>(plugin.name, plugin.permitted_secrets);
    else secrets = std::make_shared<const NoSecrets>();
    // Tool calls are denied whatever allow_tool_invoke says; load logs a warning when it is set.
    std::shared_ptr<const ToolsAdapter> tools = std::make_shared<const DeniedToolInvoke>();
    return WasmHostState{std::move(http), std::move(workspace), std::move(secrets), std::move(tools),
                         std::make_shared<const LogAdapter>(plugin.name), WasmLimiter(plugin.memory_limit_bytes)};
}

} // namespace qorva_plugin_wasm
