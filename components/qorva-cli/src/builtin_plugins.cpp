/*
 * Connects the plugins built into the program with the plugin system. One function adds each of
 * them to the shared built-in list, and the other hands out the runtimes that start plugins.
 */
#include <qorva_cli/builtin_plugins.hpp>

#include <qorva_agent/bootstrap/bootstrap.hpp>
#include <qorva_plugin_subprocess/runtimes.hpp>
#include <qorva_plugin_wasm/runtimes.hpp>

#include <qorva_plugin_api/plugin/builtin.hpp>
#include <quorvel_browser/plugin.hpp>
#include <quorvel_cua/plugin.hpp>
#include <quorvel_honcho/plugin.hpp>
#include <quorvel_movu/plugin.hpp>
#include <quorvel_ollama/plugin.hpp>

namespace qorva_cli {

// The list is a reference to shared state, so code that reads it sees these plugins only after
// this call.
void register_builtin_plugins() {
    auto& list = qorva_plugin_api::builtin_plugins();
    quorvel_ollama::plugin::register_builtin_plugin(list);
    quorvel_movu::plugin::register_builtin_plugin(list);
    quorvel_browser::plugin::register_builtin_plugin(list);
    quorvel_cua::plugin::register_builtin_plugin(list);
    quorvel_honcho::register_builtin_plugin(list);
}

// The static is built on the first call, and later callers share the same object.
std::shared_ptr<const qorva_plugin_api::PluginRuntimes> program_plugin_runtimes() {
    // WebAssembly starts go to the process's one runner, which lives as long as the program.
    static const auto runtimes = std::make_shared<const qorva_plugin_subprocess::ProcessPluginRuntimes>(qorva_plugin_wasm::wasm_runtimes());
    return runtimes;
}

} // namespace qorva_cli
