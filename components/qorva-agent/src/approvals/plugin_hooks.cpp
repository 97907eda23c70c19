#include <algorithm>
#include <qorva_agent/approvals/plugin_hooks.hpp>

namespace qorva_agent::approvals {

std::expected<void, qorva_plugin_api::PluginApiError>
PluginHooksSurface::register_hook(HookEvent event, std::string hook) {
    const bool seen = std::any_of(m_names.begin(), m_names.end(), [&](const auto& entry) {
        return entry.first == event && entry.second == hook;
    });
    if (seen) {
        return std::unexpected(
            qorva_plugin_api::PluginApiError::duplicate_registration(m_plugin, "hook", hook));
    }
    // The hook set keeps every plugin's hooks in registration order and never refuses one.
    m_sink->register_plugin_hooks({engine::PluginHookRegistration{m_plugin, hook, event}});
    m_names.emplace_back(event, std::move(hook));
    return {};
}

} // namespace qorva_agent::approvals
