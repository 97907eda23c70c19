#include <qorva_plugin_wasm/host_adapters/tools.hpp>

#include <qorva_base/log.hpp>

#include <algorithm>

namespace qorva_plugin_wasm::host_adapters {

bool PermittedSecrets::exists(std::string_view name) const {
    return std::find(m_names.begin(), m_names.end(), name) != m_names.end();
}

std::expected<std::string, std::string> GatedToolInvoke::invoke(std::string_view alias, std::string_view) const {
    QLOG_DEBUG(tools_target, "gated tool_invoke: gate ok, registry not wired (Task 2.6)",
               {{"plugin", m_plugin}, {"alias", alias}});
    return std::unexpected(std::string("tool-invoke: not yet wired (Task 2.6 closes)"));
}

} // namespace qorva_plugin_wasm::host_adapters
