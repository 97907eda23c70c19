#include <qorva_cli/builtin_plugins.hpp>

#include <qorva_plugin_api/plugin/builtin.hpp>
#include <quorvel_browser/plugin.hpp>
#include <quorvel_honcho/plugin.hpp>
#include <quorvel_movu/plugin.hpp>
#include <quorvel_ollama/plugin.hpp>

namespace qorva_cli {

void register_builtin_plugins() {
    auto& list = qorva_plugin_api::builtin_plugins();
    quorvel_ollama::plugin::register_builtin_plugin(list);
    quorvel_movu::plugin::register_builtin_plugin(list);
    quorvel_browser::plugin::register_builtin_plugin(list);
    quorvel_honcho::register_builtin_plugin(list);
}

} // namespace qorva_cli
