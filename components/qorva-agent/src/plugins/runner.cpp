/*
 * Runs initialize on the validated plugins in list order against one shared registry, then gathers
 * what they contributed into a single result. An error in one plugin is logged and kept in the
 * failures list, and the loop moves on. The registry's health record decides who is skipped and is
 * updated once a plugin has run.
 */
#include <qorva_agent/plugins/runner.hpp>

#include <qorva_base/log.hpp>
#include <qorva_plugin_api/registry/context.hpp>

#include <utility>

namespace qorva_agent::plugins {

PluginRegistrations register_plugin(const std::vector<ValidatedPlugin>& plugins,
                                    qorva_plugin_api::ScopedRegistry& registry) {
    PluginRegistrations out;
    for (const auto& plugin : plugins) {
        if (registry.health().is_disabled(plugin.name)) continue;
        // The failures list is shared by the whole loop, so this count separates a plugin's own
        // errors from earlier ones: 2 before and 5 after means 3 are its own.
        const std::size_t before = out.failures.size();
        auto context = qorva_plugin_api::open_plugin_context(
            plugin.manifest, registry, plugin.name,
            [&](std::string_view surface, const qorva_plugin_api::PluginApiError& error) {
                QLOG_WARN(runner_log_target, "plugin scoped-registry registration failed (non-permission)",
                          {{"plugin", plugin.name}, {"surface", surface}, {"error", error.display()}});
                out.failures.push_back({plugin.name + ":" + std::string(surface), error});
            });
        if (auto initialized = plugin.plugin->initialize(context); !initialized) {
            QLOG_WARN(runner_log_target, "plugin initialize failed",
                      {{"plugin", plugin.name}, {"error", initialized.error().display()}});
            out.failures.push_back({plugin.name, initialized.error()});
        }
        const std::size_t failures = out.failures.size() - before;
        if (failures == 0) {
            registry.health().record_success(plugin.name);
        } else {
            // One failure is recorded per error, so 3 failed registrations count as 3 here.
            for (std::size_t i = 0; i < failures; ++i) registry.health().record_failure(plugin.name);
        }
    }
    // Tools and user models are moved out of the registry, the next five lists are copied, and
    // providers, browser and cua entries stay behind and are just counted.
    out.tools = std::exchange(registry.tools, {});
    out.hooks = registry.hooks;
    out.agents = registry.agents;
    out.skills = registry.skills;
    out.rules = registry.rules;
    out.mcp_servers = registry.mcp_servers;
    out.user_models = std::exchange(registry.user_models, {});
    out.provider_count = registry.providers.size();
    out.browser_count = registry.browser.size();
    out.cua_count = registry.cua.size();
    return out;
}

} // namespace qorva_agent::plugins
