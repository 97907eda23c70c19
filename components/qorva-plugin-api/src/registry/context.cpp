/*
 * Builds the context a plugin registers through, by opening each surface against the manifest with
 * a sink from the registry. A surface that the manifest does not request stays unset without a
 * report, while other failures go to the callback and the remaining surfaces are still opened. The
 * memory surface is opened without a gate.
 */
#include <qorva_plugin_api/registry/context.hpp>

namespace qorva_plugin_api {

PluginContext open_plugin_context(const PluginSpec& manifest, ScopedRegistry& registry, const std::string& plugin,
                                  const SurfaceFailureFn& on_failure) {
    PluginContext context(open_memory_surface(manifest, registry.memory_sink()));
    // This is a plain pointer, so the manifest must outlive the returned context.
    context.manifest = &manifest;
    context.plugin_name = manifest.plugin.name;

    auto take = [&](std::string_view label, auto opened, auto& member) {
        if (opened) {
            member = std::move(*opened);
        } else if (opened.error().kind() != PluginApiError::Kind::PermissionDenied && on_failure) {
            on_failure(label, opened.error());
        }
    };
    take("tools", open_tools_surface(manifest, registry.tools_sink(plugin)), context.tools);
    take("hooks", open_hooks_surface(manifest, registry.hooks_sink(plugin)), context.hooks);
    take("agents", open_agents_surface(manifest, registry.agents_sink()), context.agents);
    take("skills", open_skills_surface(manifest, registry.skills_sink()), context.skills);
    take("rules", open_rules_surface(manifest, registry.rules_sink()), context.rules);
    take("mcp_servers", open_mcp_servers_surface(manifest, registry.mcp_servers_sink()), context.mcp_servers);
    take("providers", open_providers_surface(manifest, registry.providers_sink()), context.providers);
    // The browser and cua surfaces share the tools surface's gate.
    if (const auto access = check_tools_access(manifest); access) {
        context.browser = make_browser_surface(manifest, registry.browser_sink());
        context.cua = make_cua_surface(manifest, registry.cua_sink(plugin));
    } else if (access.error().kind() != PluginApiError::Kind::PermissionDenied && on_failure) {
        // The shared gate fails once but stands for two surfaces, so both are reported. With
        // register_tools=true and no namespace, the callback hears of tools, browser and cua in
        // turn.
        on_failure("browser", access.error());
        on_failure("cua", access.error());
    }
    take("user_models", open_user_models_surface(manifest, registry.user_models_sink(plugin)), context.user_models);
    return context;
}

} // namespace qorva_plugin_api
