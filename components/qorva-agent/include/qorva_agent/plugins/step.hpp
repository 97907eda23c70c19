#pragma once
// The bootstrap's plugin step, in two halves around the registration of the built-in tools.
//
//     auto plugins = qorva_agent::plugins::run_plugin_step(qorva_plugin_api::unavailable_runtimes(),
//                                                          qorva_agent::plugins::ComputerUse::Off);
//     // … providers (plugins.registry->providers), built-in tools …
//     auto applied = qorva_agent::plugins::apply_plugin_step(plugins, *tools, builders, config.browser.policy);
//
// The first half validates the built-in plugins and checks their namespaces ("plugin validation
// failed; continuing without plugins" leaves none), registers them into a new scoped registry,
// walks the plugins root, logs every refused on-disk plugin once ("on-disk plugin load failed
// (continuing)") and collects the loaded plugins' tools. The second half applies everything to
// the session's tool registry. Log target qorva_agent::bootstrap for the step's own lines.

#include <qorva_agent/plugins/apply.hpp>
#include <qorva_agent/plugins/loader.hpp>
#include <qorva_agent/plugins/runner.hpp>

#include <qorva_agent/engine/hooks.hpp>
#include <qorva_agent/engine/system_prompt.hpp>
#include <qorva_agent/slash/handles.hpp>
#include <qorva_config/sections/browser.hpp>
#include <qorva_plugin_api/plugin/builtin.hpp>
#include <qorva_plugin_api/registry/scoped_registry.hpp>

#include <memory>
#include <string>
#include <vector>

namespace qorva_agent::plugins {

struct PluginStep {
    /// The engine assembly's registry; providers and the browser and cua lists stay in it.
    std::unique_ptr<qorva_plugin_api::ScopedRegistry> registry;
    /// The built-in plugins' contributions, the on-disk plugins' tools appended.
    PluginRegistrations registrations;
    /// Every on-disk outcome, failed or not; the loaded ones hold their runtimes.
    std::vector<PluginLoadOutcome> on_disk;
    /// The validated built-in plugins' names, in validation order.
    std::vector<std::string> plugin_names;
    /// Whether the registration yielded any contribution.
    bool has_contributions = false;
    bool quorvel_browser = false;
    bool quorvel_cua = false;
};

/// Whether computer-use tools may be built from the plugins' computer-use specifications.
enum class ComputerUse { Off, On };

/// Everything before the built-in tools: validation, registration, on-disk discovery.
[[nodiscard]] PluginStep run_plugin_step(const qorva_plugin_api::PluginRuntimes& runtimes, ComputerUse computer_use,
                                         const qorva_plugin_api::BuiltinPluginList& inventory =
                                             qorva_plugin_api::builtin_plugins());

/// After the built-in tools: the configured browser origin policy copied into every browser
/// specification, then apply_plugin_registrations. Takes the registrations, the browser and
/// the cua lists out of `step`.
[[nodiscard]] AppliedRegistrations apply_plugin_step(PluginStep& step, qorva_tools::ToolRegistry& tools,
                                                     const ContributionBuilders& builders,
                                                     const qorva_config::BrowserPolicyConfig& browser_policy);

/// Files the plugin hooks into the engine's hook set, in registration order (an event index
/// outside the engine's list is dropped).
void install_plugin_hooks(engine::HookSet& hooks, const std::vector<qorva_plugin_api::HookEntry>& entries);

/// The plugins' rules as the system prompt takes them, in registration order (names are not
/// shown).
[[nodiscard]] std::vector<context::PluginRule> prompt_rules(const std::vector<qorva_plugin_api::PluginRule>& rules);

/// The runtime handles of the loaded on-disk plugins, for `/plugin list`.
[[nodiscard]] slash::PluginRegistry plugin_handles(const std::vector<PluginLoadOutcome>& on_disk);

} // namespace qorva_agent::plugins
