#pragma once
// The WebAssembly start of the plugin loader's runtimes: components go to one
// `WasmPluginRunner`, made at the first WebAssembly plugin (its ticker thread then runs for the
// rest of the program). The process runtimes take it for their WebAssembly start; its own
// subprocess and bridge starts answer as the loader's stand-in does.
//
//     const qorva_plugin_subprocess::ProcessPluginRuntimes runtimes(
//         qorva_plugin_wasm::wasm_runtimes());
//     builder.plugin_runtimes = …;   // the bootstrap's plugin stage starts on-disk plugins with them
#include <qorva_plugin_api/runtime/runtimes.hpp>

#include <memory>
#include <mutex>

namespace qorva_plugin_wasm {

class WasmPluginRunner;

class WasmRuntimes final : public qorva_plugin_api::PluginRuntimes {
public:
    WasmRuntimes();
    ~WasmRuntimes() override;

    [[nodiscard]] bool has_wasm_runner() const override;
    [[nodiscard]] qorva_plugin_api::RuntimeStart load_wasm(std::span<const std::uint8_t> component,
                                                           const qorva_plugin_api::PluginSpec& manifest) const override;
    [[nodiscard]] qorva_plugin_api::RuntimeStart
    start_subprocess(const qorva_plugin_api::PluginSpec& manifest, const std::filesystem::path& manifest_path,
                     const std::optional<std::filesystem::path>& verified) const override;
    [[nodiscard]] qorva_plugin_api::RuntimeStart
    start_mcp_bridge(const qorva_plugin_api::PluginSpec& manifest, const std::filesystem::path& manifest_path,
                     const std::optional<std::filesystem::path>& verified) const override;

private:
    mutable std::mutex m_mutex;
    mutable std::shared_ptr<WasmPluginRunner> m_wasm;
    mutable bool m_wasm_failed = false;
};

/// The program's WebAssembly start, shared by every engine build of the process.
[[nodiscard]] const WasmRuntimes& wasm_runtimes();

} // namespace qorva_plugin_wasm
