/*
 * Keeps the process-wide list of built-in plugins, unique by name and in the order added. The
 * first entry under a name wins, and add tells the caller by returning false. Readers receive
 * shared handles copied under the mutex, so they work on them without holding it.
 */
#include <qorva_plugin_api/plugin/builtin.hpp>

namespace qorva_plugin_api {

bool BuiltinPluginList::add(std::shared_ptr<const BuiltinPluginEntry> entry) {
    if (!entry) return false;
    std::lock_guard lock(m_mutex);
    for (const auto& existing : m_entries) {
        if (existing->name() == entry->name()) return false;
    }
    m_entries.push_back(std::move(entry));
    return true;
}

std::vector<std::shared_ptr<const BuiltinPluginEntry>> BuiltinPluginList::entries() const {
    std::lock_guard lock(m_mutex);
    return m_entries;
}

std::shared_ptr<const BuiltinPluginEntry> BuiltinPluginList::find(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    for (const auto& entry : m_entries) {
        if (entry->name() == name) return entry;
    }
    return nullptr;
}

BuiltinPluginList& builtin_plugins() {
    static BuiltinPluginList list;
    return list;
}

} // namespace qorva_plugin_api
