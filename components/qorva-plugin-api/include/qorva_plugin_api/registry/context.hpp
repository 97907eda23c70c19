#pragma once
// What a plugin's registration code receives: one member per surface its manifest opened.
//
//     std::expected<void, PluginApiError> MyPlugin::initialize(PluginContext& context) const {
//         if (!context.providers) return std::unexpected(
//             PluginApiError::host_misconfiguration(context.plugin_name, "providers"));
//         return register_provider(*context.providers, make_my_provider());
//     }
//
// A member is absent exactly when its surface was not opened (not granted, or its opening
// failed); the plugin learns from the absence that it may not use the surface.

#include <qorva_plugin_api/manifest/manifest.hpp>
#include <qorva_plugin_api/registry/surfaces.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qorva_plugin_api {

struct PluginContext {
    explicit PluginContext(MemorySurface memory_surface) : memory(std::move(memory_surface)) {}

    MemorySurface memory;
    std::optional<ToolsSurface> tools;
    std::optional<HooksSurface> hooks;
    std::optional<AgentsSurface> agents;
    std::optional<SkillsSurface> skills;
    std::optional<RulesSurface> rules;
    std::optional<McpServersSurface> mcp_servers;
    std::optional<ProvidersSurface> providers;
    std::optional<BrowserSurface> browser;
    std::optional<CuaSurface> cua;
    std::optional<UserModelsSurface> user_models;
    /// The plugin's checked manifest; outlives the context.
    const PluginSpec* manifest = nullptr;
    /// The manifest's plugin name.
    std::string plugin_name;
};

/// Called for a surface whose opening failed for another reason than a refused permission
/// (NamespaceMissing for "tools", "browser" and "cua"), with the surface's label.
using SurfaceFailureFn = std::function<void(std::string_view surface, const PluginApiError& error)>;

/// Opens, in this order, the surfaces "tools", "hooks", "agents", "skills", "rules",
/// "mcp_servers", "providers", "browser", "cua" and "user_models" that `manifest` grants, on the
/// lists of `registry` (`plugin` is the name that the tools, hooks, cua and user-model entries
/// carry), and the memory surface. A refused permission leaves its member absent silently; any
/// other failure leaves it absent and is reported to `on_failure`.
[[nodiscard]] PluginContext open_plugin_context(const PluginSpec& manifest, ScopedRegistry& registry,
                                                const std::string& plugin, const SurfaceFailureFn& on_failure = {});

} // namespace qorva_plugin_api
