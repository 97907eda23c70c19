#pragma once
// Registration of the validated built-in plugins: one after another, each plugin's initialize
// runs with the surfaces its manifest opens, every failure is logged, recorded with a label and
// counted in the registry's health table, and no failure stops the pass.
//
//     qorva_plugin_api::ScopedRegistry registry;
//     auto registrations = qorva_agent::plugins::register_plugin(plugins, registry);
//     for (const auto& failure : registrations.failures) … // "p:tools", "p"
//
// Log target qorva_agent::plugins::runner.

#include <qorva_agent/plugins/loader.hpp>

#include <qorva_plugin_api/error/plugin_api_error.hpp>
#include <qorva_plugin_api/registry/scoped_registry.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace qorva_agent::plugins {

inline constexpr std::string_view runner_log_target = "qorva_agent::plugins::runner";

/// "{plugin}:{surface}" for a surface that failed to open, "{plugin}" for a failed initialize.
struct RegistrationFailure {
    std::string label;
    qorva_plugin_api::PluginApiError error;
};

struct PluginRegistrations {
    /// Taken out of the registry.
    std::vector<qorva_plugin_api::ToolEntry> tools;
    /// Copies; the registry keeps its lists.
    std::vector<qorva_plugin_api::HookEntry> hooks;
    std::vector<qorva_plugin_api::PluginAgent> agents;
    std::vector<qorva_plugin_api::PluginSkill> skills;
    std::vector<qorva_plugin_api::PluginRule> rules;
    std::vector<qorva_plugin_api::PluginMcpServer> mcp_servers;
    /// Taken out of the registry.
    std::vector<qorva_plugin_api::UserModelRegistration> user_models;
    std::vector<RegistrationFailure> failures;
    std::size_t provider_count = 0;
    std::size_t browser_count = 0;
    std::size_t cua_count = 0;
};

/// Registers `plugins` in order into `registry`. A plugin the health table has disabled is
/// passed over without a trace; a refused permission leaves its surface absent silently; any
/// other opening failure warns "plugin scoped-registry registration failed (non-permission)"
/// {plugin, surface, error}; a failing initialize warns "plugin initialize failed" {plugin,
/// error}. Then record_success, or record_failure once per failure of the plugin.
[[nodiscard]] PluginRegistrations register_plugin(const std::vector<ValidatedPlugin>& plugins,
                                                  qorva_plugin_api::ScopedRegistry& registry);

} // namespace qorva_agent::plugins
