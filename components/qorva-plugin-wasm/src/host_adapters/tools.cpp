/*
 * Decides whether a secret name is permitted by an exact, case-sensitive search of m_names.
 */
#include <qorva_plugin_wasm/host_adapters/tools.hpp>

#include <algorithm>

namespace qorva_plugin_wasm::host_adapters {

bool PermittedSecrets::exists(std::string_view name) const {
    return std::find(m_names.begin(), m_names.end(), name) != m_names.end();
}

} // namespace qorva_plugin_wasm::host_adapters
