#pragma once
// The seam between the plugin loader and the runtimes that start on-disk plugins: a
// WebAssembly runner, the subprocess runner and the MCP bridge. Each start answers a started
// runtime, which lists the tools it offers, or the runtime's own error text, which the loader
// puts inside its prefixes ("WasmPluginRunner::load: {}", "SubprocessPluginRunner::load: {}",
// "McpBridgePluginRunner::load: {}").
//
//     class MyRuntimes final : public qorva_plugin_api::PluginRuntimes { … };
//     qorva_agent::plugins::discover_on_disk_plugins(validated, health, MyRuntimes());
//
// unavailable_runtimes() answers every start with "not available in this build";
// qorva_plugin_subprocess::ProcessPluginRuntimes starts subprocess and MCP-bridge plugins and
// hands WebAssembly starts to the runtimes it is given; qorva_plugin_wasm::WasmRuntimes starts
// WebAssembly components. The program builds them and hands them to the loader, which sits
// above both.

#include <qorva_plugin_api/manifest/manifest.hpp>
#include <qorva_plugin_api/registry/contributions.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qorva_plugin_api {

/// A started on-disk plugin. It stays up as long as any tool built from it is registered.
class LoadedPluginRuntime {
public:
    virtual ~LoadedPluginRuntime() = default;
    /// The tools it offers, in its order, under their own names; each handler calls into it.
    [[nodiscard]] virtual std::vector<PluginTool> tools() const = 0;
};

using RuntimeStart = std::expected<std::shared_ptr<LoadedPluginRuntime>, std::string>;

class PluginRuntimes {
public:
    virtual ~PluginRuntimes() = default;
    /// False when the WebAssembly runner could not be built.
    [[nodiscard]] virtual bool has_wasm_runner() const = 0;
    /// Compiles and instantiates a component whose bytes passed the signature gate.
    [[nodiscard]] virtual RuntimeStart load_wasm(std::span<const std::uint8_t> component,
                                                 const PluginSpec& manifest) const = 0;
    /// Starts a subprocess plugin (manifest with [runtime.subprocess].binary_path) and runs its
    /// handshake; `verified` is the program path that passed the signature gate, if it ran.
    [[nodiscard]] virtual RuntimeStart start_subprocess(const PluginSpec& manifest,
                                                        const std::filesystem::path& manifest_path,
                                                        const std::optional<std::filesystem::path>& verified) const = 0;
    /// Starts an MCP server behind the bridge, with the same inputs.
    [[nodiscard]] virtual RuntimeStart start_mcp_bridge(const PluginSpec& manifest,
                                                        const std::filesystem::path& manifest_path,
                                                        const std::optional<std::filesystem::path>& verified) const = 0;
};

/// The runtimes of this build: a WebAssembly runner exists, but every start answers "not
/// available in this build".
[[nodiscard]] const PluginRuntimes& unavailable_runtimes();

} // namespace qorva_plugin_api
