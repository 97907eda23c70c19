/*
 * Sinks append contributions, tagged with their plugin, to lists they reach through a pointer.
 * Tools and user models are compared with the whole list, whichever plugin added the entry, so
 * their names are unique across it. Hooks and cua tools are appended without a search, which
 * leaves repeats to the caller.
 */
#include <qorva_plugin_api/registry/scoped_registry.hpp>

namespace qorva_plugin_api {

std::expected<void, std::string> ToolSink::register_entry(std::string full_name, PluginTool tool) {
    for (const auto& listed : *m_list) {
        if (listed.full_name == full_name) return std::unexpected("duplicate tool: " + full_name);
    }
    m_list->push_back(ToolEntry{m_plugin, std::move(full_name), std::move(tool)});
    return {};
}

std::expected<void, std::string> HookSink::register_entry(std::uint8_t event, std::string name) {
    m_list->push_back(HookEntry{m_plugin, event, std::move(name)});
    return {};
}

std::expected<void, std::string> CuaSink::register_entry(CuaToolSpec spec) {
    m_list->push_back(CuaEntry{m_plugin, std::move(spec)});
    return {};
}

std::expected<void, std::string> UserModelSink::register_entry(UserModelEntry entry) {
    for (const auto& listed : *m_list) {
        if (listed.entry.name == entry.name) return std::unexpected("duplicate user_model: " + entry.name);
    }
    m_list->push_back(UserModelRegistration{m_plugin, std::move(entry)});
    return {};
}

} // namespace qorva_plugin_api
