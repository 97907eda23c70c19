/*
 * Turns a list of built-in plugins, plus those found on disk, into the lists and handles the rest
 * of the agent uses. run_plugin_step validates, registers and discovers, and returns a PluginStep
 * that owns the registry and the collected registrations. apply_plugin_step then drains that step
 * into the tool registry, so hooks, rules or other lists wanted from the step must be read before
 * it. Plugin failures are logged and start-up goes on.
 */
#include <qorva_agent/plugins/step.hpp>

#include <qorva_agent/plugins/contributions.hpp>
#include <qorva_base/log.hpp>

#include <utility>

namespace qorva_agent::plugins {
namespace {

constexpr std::string_view bootstrap_target = "qorva_agent::bootstrap";

} // namespace

// Built-in plugins are registered first, then on-disk ones are discovered with the same health
// record. Errors do not reach the caller as a failed result; they remain in the returned step as
// failures and on-disk outcomes.
PluginStep run_plugin_step(const qorva_plugin_api::PluginRuntimes& runtimes, ComputerUse computer_use,
                           const qorva_plugin_api::BuiltinPluginList& inventory) {
    PluginStep step;
    // No plugins.toml is read: no toggles, no extra keys, signature checks on.
    auto validated = validate_plugins(std::make_shared<const PluginsToml>(), inventory);
    std::vector<ValidatedPlugin> plugins;
    if (auto checked = check_namespace_collisions(validated); checked) {
        plugins = std::move(*checked);
    } else {
        QLOG_WARN(bootstrap_target, "plugin validation failed; continuing without plugins",
                  {{"error", checked.error().display()}});
        // After a failed check the local plugin list is empty too, so nothing is registered.
        // Discovery below still runs, and sees no built-in plugins in the validated set.
        validated.plugins.clear();
    }

    step.registry = std::make_unique<qorva_plugin_api::ScopedRegistry>();
    // Set before register_plugin, because the plugins' initialize calls run inside it against this
    // registry.
    step.registry->cua_enabled = computer_use == ComputerUse::On;
    step.registrations = register_plugin(plugins, *step.registry);
    for (const auto& failure : step.registrations.failures) {
        QLOG_WARN(bootstrap_target, "plugin initialization error (continuing)",
                  {{"plugin", failure.label}, {"error", failure.error.display()}});
    }
    const auto& r = step.registrations;
    // Worked out before the on-disk tools are appended, so it speaks for the registered plugins
    // alone. Providers, browser and cua entries are tested by count because their entries are
    // still in the registry.
    step.has_contributions = !r.tools.empty() || !r.hooks.empty() || !r.agents.empty() || !r.skills.empty() ||
                             !r.rules.empty() || !r.mcp_servers.empty() || !r.user_models.empty() ||
                             r.provider_count > 0 || r.browser_count > 0 || r.cua_count > 0;
    // Names come from the list that passed validation, so a plugin that was disabled or failed to
    // initialize is named as well.
    for (const auto& plugin : plugins) {
        step.plugin_names.push_back(plugin.name);
        if (plugin.name == "quorvel-browser") step.quorvel_browser = true;
        if (plugin.name == "quorvel-cua") step.quorvel_cua = true;
    }

    discover_on_disk_plugins(validated, step.registry->health(), runtimes);
    for (const auto& outcome : validated.on_disk) {
        if (!outcome.error) continue;
        QLOG_WARN(bootstrap_target, "on-disk plugin load failed (continuing)",
                  {{"plugin", outcome.name}, {"manifest", outcome.manifest_path.string()}, {"error", *outcome.error}});
    }
    // The tool entries are built from the outcomes, so this must come before on_disk is moved into
    // the step. They go after the tools registered earlier.
    auto entries = on_disk_tool_entries(validated.on_disk);
    step.registrations.tools.insert(step.registrations.tools.end(), std::make_move_iterator(entries.begin()),
                                    std::make_move_iterator(entries.end()));
    step.on_disk = std::move(validated.on_disk);
    return step;
}

// Empties the step as it goes: registrations, browser and cua lists are exchanged for empty ones
// and cua_enabled for false. A second call would therefore apply nothing from the first. The step
// must still own its registry.
AppliedRegistrations apply_plugin_step(PluginStep& step, qorva_tools::ToolRegistry& tools,
                                       const ContributionBuilders& builders,
                                       const qorva_config::BrowserPolicyConfig& browser_policy) {
    auto browser = std::exchange(step.registry->browser, {});
    // The configured origin policy reaches every browser tool a plugin contributes.
    for (auto& spec : browser) {
        spec.default_action = browser_policy.default_action;
        spec.allowed_origins = browser_policy.allowed_origins;
        spec.denied_origins = browser_policy.denied_origins;
    }
    auto cua = std::exchange(step.registry->cua, {});
    const bool cua_enabled = std::exchange(step.registry->cua_enabled, false);
    return apply_plugin_registrations(std::exchange(step.registrations, {}), tools, std::move(browser), std::move(cua),
                                      cua_enabled, builders);
}

void install_plugin_hooks(engine::HookSet& hooks, const std::vector<qorva_plugin_api::HookEntry>& entries) {
    std::vector<engine::PluginHookRegistration> registrations;
    for (const auto& entry : entries) {
        // The event arrives as a raw number, so it is range-checked before the cast and a larger
        // value is dropped. PreCompact is the upper bound here; an event added after it would be
        // dropped until this line changes.
        if (entry.event > static_cast<std::uint8_t>(engine::HookEvent::PreCompact)) continue;
        registrations.push_back({entry.plugin, entry.name, static_cast<engine::HookEvent>(entry.event)});
    }
    if (!registrations.empty()) hooks.register_plugin_hooks(std::move(registrations));
}

std::vector<context::PluginRule> prompt_rules(const std::vector<qorva_plugin_api::PluginRule>& rules) {
    std::vector<context::PluginRule> out;
    out.reserve(rules.size());
    for (const auto& rule : rules) out.push_back({rule.content, rule.project_only});
    return out;
}

// Builds one handle for each on-disk plugin that loaded without error and has a runner. Static
// outcomes add none.
slash::PluginRegistry plugin_handles(const std::vector<PluginLoadOutcome>& on_disk) {
    std::vector<slash::PluginRuntimeHandle> handles;
    for (const auto& outcome : on_disk) {
        if (outcome.error || !outcome.runner) continue;
        switch (outcome.kind) {
        case RuntimeClass::Wasm: handles.emplace_back(slash::WasmPlugin{outcome.name}); break;
        case RuntimeClass::Subprocess: handles.emplace_back(slash::SubprocessPlugin{}); break;
        // The tool count is taken now, so the handle keeps this number even if the runner's list
        // changes later. The test above guarantees a runner to ask.
        case RuntimeClass::McpBridge: handles.emplace_back(slash::McpBridgePlugin{outcome.runner->tools().size()}); break;
        case RuntimeClass::Static: break;
        }
    }
    return slash::PluginRegistry(std::move(handles));
}

} // namespace qorva_agent::plugins
