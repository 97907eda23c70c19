#pragma once
// The loader's runtimes for subprocess plugins (kinds "subprocess", "static" and none) and
// MCP-bridge plugins; WebAssembly starts go to the runtimes given for them.
//
//     qorva_plugin_subprocess::ProcessPluginRuntimes runtimes(wasm_runtimes);   // or none
//     auto step = qorva_agent::plugins::run_plugin_step(runtimes, qorva_agent::plugins::ComputerUse::On);
//
// A started plugin's tools hold its runner (or bridge client): the child lives as long as any
// of its tools is registered.

#include <qorva_plugin_api/runtime/runtimes.hpp>

namespace qorva_plugin_subprocess {

class ProcessPluginRuntimes final : public qorva_plugin_api::PluginRuntimes {
public:
    /// `wasm` must outlive this object.
    explicit ProcessPluginRuntimes(
        const qorva_plugin_api::PluginRuntimes& wasm = qorva_plugin_api::unavailable_runtimes())
        : m_wasm(wasm) {}

    [[nodiscard]] bool has_wasm_runner() const override { return m_wasm.has_wasm_runner(); }
    [[nodiscard]] qorva_plugin_api::RuntimeStart
    load_wasm(std::span<const std::uint8_t> component, const qorva_plugin_api::PluginSpec& manifest) const override {
        return m_wasm.load_wasm(component, manifest);
    }
    [[nodiscard]] qorva_plugin_api::RuntimeStart
    start_subprocess(const qorva_plugin_api::PluginSpec& manifest, const std::filesystem::path& manifest_path,
                     const std::optional<std::filesystem::path>& verified) const override;
    [[nodiscard]] qorva_plugin_api::RuntimeStart
    start_mcp_bridge(const qorva_plugin_api::PluginSpec& manifest, const std::filesystem::path& manifest_path,
                     const std::optional<std::filesystem::path>& verified) const override;

private:
    const qorva_plugin_api::PluginRuntimes& m_wasm;
};

} // namespace qorva_plugin_subprocess
