#pragma once
// The plugins compiled into the program. main() calls register_builtin_plugins() before anything
// else: a static registrar object in a static library would be dropped by the linker.

namespace qorva_cli {

/// Adds every built-in plugin to qorva_plugin_api::builtin_plugins(); a second call adds nothing.
void register_builtin_plugins();

} // namespace qorva_cli
