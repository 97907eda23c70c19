/*
 * Loads WebAssembly plugins for the plugin loader through one shared runner, which is created when
 * the first component is loaded and reused afterwards. A failed creation is remembered and not
 * tried again, and a mutex guards both the runner and that failure flag. Subprocess and MCP bridge
 * plugins are not started here: those calls pass straight to the unavailable runtimes.
 */
#include "plugin_runtimes.hpp"

#include <qorva_base/log.hpp>
#include <qorva_plugin_wasm/runner.hpp>

namespace qorva_cli {

namespace qp = qorva_agent::plugins;

namespace {

// A loaded WebAssembly plugin: its one tool, which holds the plugin record alive.
class WasmRuntime final : public qp::LoadedPluginRuntime {
public:
    WasmRuntime(std::shared_ptr<qorva_plugin_wasm::WasmPluginRunner> runner,
                std::shared_ptr<const qorva_plugin_wasm::WasmPlugin> plugin)
        : m_runner(std::move(runner)), m_plugin(std::move(plugin)) {}
    std::vector<qorva_plugin_api::PluginTool> tools() const override {
        return {qorva_plugin_wasm::wasm_plugin_tool(m_plugin)};
    }

private:
    // Declared before the plugin so that it is released after it: members are destroyed in reverse
    // order.
    std::shared_ptr<qorva_plugin_wasm::WasmPluginRunner> m_runner;
    std::shared_ptr<const qorva_plugin_wasm::WasmPlugin> m_plugin;
};

} // namespace

WasmRuntimes::WasmRuntimes() = default;
WasmRuntimes::~WasmRuntimes() = default;

// True also before the first load, when no runner exists yet; it turns false only once creating
// one has failed.
bool WasmRuntimes::has_wasm_runner() const {
    std::lock_guard lock(m_mutex);
    return !m_wasm_failed;
}

qp::RuntimeStart WasmRuntimes::load_wasm(std::span<const std::uint8_t> component,
                                            const qorva_plugin_api::PluginSpec& manifest) const {
    std::shared_ptr<qorva_plugin_wasm::WasmPluginRunner> runner;
    {
        // Held during creation, so two first loads at the same time cannot build two runners or
        // log the warning twice.
        std::lock_guard lock(m_mutex);
        if (!m_wasm && !m_wasm_failed) {
            auto created = qorva_plugin_wasm::WasmPluginRunner::create();
            if (created) {
                m_wasm = std::move(*created);
            } else {
                m_wasm_failed = true;
                QLOG_WARN("qorva_agent::bootstrap", "WasmPluginRunner init failed; on-disk WASM plugins will be skipped",
                          {{"error", created.error().display()}});
            }
        }
        // Copied under the lock and used outside it, so a slow load does not hold up other
        // callers.
        runner = m_wasm;
    }
    // Later calls after a failed creation end here with the same text; the underlying cause
    // appears only in the logged warning.
    if (!runner) return std::unexpected(std::string("WasmPluginRunner init failed"));
    auto plugin = runner->load(component, manifest, nullptr);
    if (!plugin) return std::unexpected(plugin.error().display());
    return std::make_shared<WasmRuntime>(runner, std::move(*plugin));
}

qp::RuntimeStart WasmRuntimes::start_subprocess(const qorva_plugin_api::PluginSpec& manifest,
                                                   const std::filesystem::path& manifest_path,
                                                   const std::optional<std::filesystem::path>& verified) const {
    return qp::unavailable_runtimes().start_subprocess(manifest, manifest_path, verified);
}

qp::RuntimeStart WasmRuntimes::start_mcp_bridge(const qorva_plugin_api::PluginSpec& manifest,
                                                   const std::filesystem::path& manifest_path,
                                                   const std::optional<std::filesystem::path>& verified) const {
    return qp::unavailable_runtimes().start_mcp_bridge(manifest, manifest_path, verified);
}

// The static is built once, on the first call, even with several threads, so all callers share one
// runner and one failure flag.
const WasmRuntimes& wasm_runtimes() {
    static const WasmRuntimes runtimes;
    return runtimes;
}

} // namespace qorva_cli
