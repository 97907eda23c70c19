/*
 * Turns component bytes and a manifest into a loaded plugin runtime, with one WebAssembly runner
 * shared by the loads of a `WasmRuntimes` object. The runner is created on the first load; the
 * outcome, a runner or a failure flag, is kept under a mutex and decides how later loads proceed.
 * Subprocess and MCP bridge starts are passed on to `unavailable_runtimes()`.
 */
#include <qorva_plugin_wasm/runtimes.hpp>

#include <qorva_base/log.hpp>
#include <qorva_plugin_wasm/runner.hpp>

namespace qorva_plugin_wasm {

namespace {

// A loaded WebAssembly plugin: its one tool, which holds the plugin record alive.
class WasmRuntime final : public qorva_plugin_api::LoadedPluginRuntime {
public:
    WasmRuntime(std::shared_ptr<WasmPluginRunner> runner, std::shared_ptr<const WasmPlugin> plugin)
        : m_runner(std::move(runner)), m_plugin(std::move(plugin)) {}
    std::vector<qorva_plugin_api::PluginTool> tools() const override {
        return {wasm_plugin_tool(m_plugin)};
    }

private:
    // A share in the runner, which keeps it alive as long as this runtime, even if the
    // `WasmRuntimes` object goes first.
    std::shared_ptr<WasmPluginRunner> m_runner;
    std::shared_ptr<const WasmPlugin> m_plugin;
};

} // namespace

WasmRuntimes::WasmRuntimes() = default;
WasmRuntimes::~WasmRuntimes() = default;

// True until an attempt to create the runner has failed, so also before the first load, when
// nothing has been tried yet.
bool WasmRuntimes::has_wasm_runner() const {
    std::lock_guard lock(m_mutex);
    return !m_wasm_failed;
}

qorva_plugin_api::RuntimeStart WasmRuntimes::load_wasm(std::span<const std::uint8_t> component,
                                                       const qorva_plugin_api::PluginSpec& manifest) const {
    std::shared_ptr<WasmPluginRunner> runner;
    {
        // Held across both check and creation, so two first loads at once cannot create two
        // runners.
        std::lock_guard lock(m_mutex);
        if (!m_wasm && !m_wasm_failed) {
            auto created = WasmPluginRunner::create();
            if (created) {
                m_wasm = std::move(*created);
            } else {
                // Makes the failure permanent: later loads skip creation, and the warning is
                // logged once.
                m_wasm_failed = true;
                QLOG_WARN("qorva_agent::bootstrap", "WasmPluginRunner init failed; on-disk WASM plugins will be skipped",
                          {{"error", created.error().display()}});
            }
        }
        // Copying the pointer under the lock lets the load below run outside it, without blocking
        // other callers.
        runner = m_wasm;
    }
    // The caller gets this fixed text; the underlying cause is in the log.
    if (!runner) return std::unexpected(std::string("WasmPluginRunner init failed"));
    auto plugin = runner->load(component, manifest, nullptr);
    if (!plugin) return std::unexpected(plugin.error().display_with_causes());
    return std::make_shared<WasmRuntime>(runner, std::move(*plugin));
}

qorva_plugin_api::RuntimeStart WasmRuntimes::start_subprocess(const qorva_plugin_api::PluginSpec& manifest,
                                                              const std::filesystem::path& manifest_path,
                                                              const std::optional<std::filesystem::path>& verified) const {
    return qorva_plugin_api::unavailable_runtimes().start_subprocess(manifest, manifest_path, verified);
}

qorva_plugin_api::RuntimeStart WasmRuntimes::start_mcp_bridge(const qorva_plugin_api::PluginSpec& manifest,
                                                              const std::filesystem::path& manifest_path,
                                                              const std::optional<std::filesystem::path>& verified) const {
    return qorva_plugin_api::unavailable_runtimes().start_mcp_bridge(manifest, manifest_path, verified);
}

const WasmRuntimes& wasm_runtimes() {
    static const WasmRuntimes runtimes;
    return runtimes;
}

} // namespace qorva_plugin_wasm
