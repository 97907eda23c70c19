#pragma once
// The data of one call's store: an adapter per capability, each a working one or a refusing one
// as the plugin's permissions say, and the call's resource limiter.
//
//     WasmHostState state = build_host_state(plugin);
//     state.workspace->workspace_read("notes.txt");   // "permission denied: workspace" unless granted
#include <qorva_plugin_wasm/host_adapters/http.hpp>
#include <qorva_plugin_wasm/host_adapters/log.hpp>
#include <qorva_plugin_wasm/host_adapters/tools.hpp>
#include <qorva_plugin_wasm/host_adapters/workspace.hpp>
#include <qorva_plugin_wasm/limiter.hpp>

#include <memory>

namespace qorva_plugin_wasm {

struct WasmPlugin;

struct WasmHostState {
    std::shared_ptr<const host_adapters::HttpHost> http;
    std::shared_ptr<const host_adapters::WorkspaceHost> workspace;
    std::shared_ptr<const host_adapters::SecretsAdapter> secrets;
    std::shared_ptr<const host_adapters::ToolsAdapter> tool_invoke;
    std::shared_ptr<const host_adapters::LogAdapter> log;
    WasmLimiter limiter;
};

/// Cannot fail; a plugin granted nothing gets refusing adapters and a working log.
[[nodiscard]] WasmHostState build_host_state(const WasmPlugin& plugin);

} // namespace qorva_plugin_wasm
