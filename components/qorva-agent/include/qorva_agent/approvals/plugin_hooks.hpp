#pragma once
// The hooks surface of a plugin's registration and the dispatch of plugin hooks.
//
//     auto hooks = std::make_shared<qorva_agent::engine::HookSet>();
//     qorva_agent::approvals::PluginHooksSurface surface("audit-plugin", hooks);
//     (void)surface.register_hook(HookEvent::PreToolUse, "audit");
//     surface.register_hook(HookEvent::PreToolUse, "audit").error().display();
//         // "plugin audit-plugin: duplicate registration of hook `audit`"
//     qorva_agent::engine::fire_plugin_hooks(*hooks, HookEvent::PreToolUse, "for tool \"Bash\"");
//         // {"[plugin-hook:audit-plugin:audit] pre_tool_use fired for tool \"Bash\""}
//
// A plugin hook runs no plugin code: when the engine reaches its event, every hook registered
// for that event yields one notice, logged at debug level (target qorva_agent::hooks) and handed
// back to the caller. Registrations live in the engine's `HookSet`, in registration order.

#include <expected>
#include <memory>
#include <qorva_agent/engine/hooks.hpp>
#include <qorva_plugin_api/error/plugin_api_error.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_agent::approvals {

using engine::HookEvent;

/// One plugin's hooks surface: it accepts each (event, hook name) pair once and hands accepted
/// hooks to the engine's hook set. Not thread-safe; one registration pass uses it.
class PluginHooksSurface {
public:
    /// `sink` must not be null.
    PluginHooksSurface(std::string plugin, std::shared_ptr<engine::HookSet> sink)
        : m_plugin(std::move(plugin)), m_sink(std::move(sink)) {}

    /// Registers `hook` for `event`. DuplicateRegistration {plugin, "hook", hook} when this
    /// plugin registered the same event and name already (the hook is dropped). The same name
    /// for another event, or another plugin's hook of the same name, is accepted.
    [[nodiscard]] std::expected<void, qorva_plugin_api::PluginApiError>
    register_hook(HookEvent event, std::string hook);

    [[nodiscard]] const std::string& plugin() const { return m_plugin; }
    /// The accepted (event, name) pairs, in order.
    [[nodiscard]] const std::vector<std::pair<HookEvent, std::string>>& names() const {
        return m_names;
    }

private:
    std::string m_plugin;
    std::shared_ptr<engine::HookSet> m_sink;
    std::vector<std::pair<HookEvent, std::string>> m_names;
};

} // namespace qorva_agent::approvals
