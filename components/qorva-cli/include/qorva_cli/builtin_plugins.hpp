#pragma once
// The plugins compiled into the program, and the runtimes that start the plugins installed on
// disk. main() calls register_builtin_plugins() before anything else: a static registrar object
// in a static library would be dropped by the linker. Each run mode hands
// program_plugin_runtimes() to the bootstrap through its builder.
//
//     auto builder = qorva_agent::bootstrap::agent_builder(config, cwd, sink);
//     builder.plugin_runtimes = qorva_cli::program_plugin_runtimes();

#include <memory>

namespace qorva_plugin_api {
class PluginRuntimes;
} // namespace qorva_plugin_api

namespace qorva_cli {

/// Adds every built-in plugin to qorva_plugin_api::builtin_plugins(); a second call adds nothing.
void register_builtin_plugins();

/// The program's runtimes for on-disk plugins: subprocesses and MCP bridges here, WebAssembly
/// components in the process's one runner. The same object for every call.
[[nodiscard]] std::shared_ptr<const qorva_plugin_api::PluginRuntimes> program_plugin_runtimes();

} // namespace qorva_cli
