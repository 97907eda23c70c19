/*
 * Decides which surfaces a plugin may open and carries its registrations from there to the sinks.
 * Opening checks the manifest's permission and yields a surface that holds the plugin name, a sink
 * and the record of what was registered. Registering tests that record first, then offers the
 * contribution to the sink, and updates the record once the sink has accepted. A refusal by the
 * sink is reported as a duplicate registration with the sink's message attached.
 */
#include <qorva_plugin_api/registry/surfaces.hpp>

#include <algorithm>

namespace qorva_plugin_api {
namespace {

bool holds(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

/// The sink's refusal as the plugin sees it: the name, a blank and the message in parentheses.
PluginApiError refused(const std::string& plugin, std::string_view kind, const std::string& name,
                       const std::string& message) {
    return PluginApiError::duplicate_registration(plugin, std::string(kind), name + " (" + message + ")");
}

// Shared path for contributions identified by a single key. The key is taken before the
// contribution is moved into the sink, as it is needed afterwards for the error text and the
// record. The name is recorded last, so a refused contribution can be offered again.
template <class Surface, class T>
std::expected<void, PluginApiError> register_named(Surface& surface, std::string_view kind, T contribution) {
    std::string name = sink_key(contribution);
    if (holds(surface.names, name)) {
        return std::unexpected(PluginApiError::duplicate_registration(surface.plugin, std::string(kind), name));
    }
    if (auto accepted = surface.sink.register_entry(std::move(contribution)); !accepted) {
        return std::unexpected(refused(surface.plugin, kind, name, accepted.error()));
    }
    surface.names.push_back(std::move(name));
    return {};
}

/// The gate of every surface but the tool-like ones: the manifest's flag, named as written.
template <class Surface, class Sink>
std::expected<Surface, PluginApiError> open_gated(const PluginSpec& spec, bool granted, std::string_view operation,
                                                  Sink sink) {
    if (!granted) return std::unexpected(PluginApiError::permission_denied(spec.plugin.name, std::string(operation)));
    return Surface{spec.plugin.name, {}, std::move(sink)};
}

// For surfaces that accept one registration in total: a second one is refused even under a
// different name, and the error carries the name of the newcomer. The flag is set after the sink
// accepts, so a refusal does not use up the single slot.
template <class Surface, class Spec, class Sink>
std::expected<void, PluginApiError> register_single(Surface& surface, std::string_view kind, Spec spec, Sink& sink) {
    std::string name = spec.name;
    if (surface.registered) {
        return std::unexpected(PluginApiError::duplicate_registration(surface.plugin, std::string(kind), name));
    }
    if (auto accepted = sink.register_entry(std::move(spec)); !accepted) {
        return std::unexpected(refused(surface.plugin, kind, name, accepted.error()));
    }
    surface.registered = true;
    return {};
}

} // namespace

// Gate shared by the tools, browser and cua surfaces. The flag is tested first, because
// open_plugin_context stays quiet about PermissionDenied but reports a missing namespace, and a
// plugin that never asked for tools should not cause a report.
std::expected<void, PluginApiError> check_tools_access(const PluginSpec& spec) {
    if (!spec.permissions.register_tools) {
        return std::unexpected(PluginApiError::permission_denied(spec.plugin.name, "register_tools"));
    }
    if (!spec.permissions.tool_namespace) {
        return std::unexpected(PluginApiError::namespace_missing(spec.plugin.name, ""));
    }
    return {};
}

std::expected<ToolsSurface, PluginApiError> open_tools_surface(const PluginSpec& spec, ToolSink sink) {
    if (auto access = check_tools_access(spec); !access) return std::unexpected(access.error());
    // Dereferencing tool_namespace relies on the gate above having found a value in it.
    return ToolsSurface{spec.plugin.name, *spec.permissions.tool_namespace, {}, std::move(sink)};
}

std::expected<HooksSurface, PluginApiError> open_hooks_surface(const PluginSpec& spec, HookSink sink) {
    return open_gated<HooksSurface>(spec, spec.permissions.register_hooks, "register_hooks", std::move(sink));
}

std::expected<AgentsSurface, PluginApiError> open_agents_surface(const PluginSpec& spec,
                                                                 RegistrationSink<PluginAgent> sink) {
    return open_gated<AgentsSurface>(spec, spec.permissions.register_agents, "register_agents", std::move(sink));
}

std::expected<SkillsSurface, PluginApiError> open_skills_surface(const PluginSpec& spec,
                                                                 RegistrationSink<PluginSkill> sink) {
    return open_gated<SkillsSurface>(spec, spec.permissions.register_skills, "register_skills", std::move(sink));
}

std::expected<RulesSurface, PluginApiError> open_rules_surface(const PluginSpec& spec,
                                                               RegistrationSink<PluginRule> sink) {
    return open_gated<RulesSurface>(spec, spec.permissions.register_rules, "register_rules", std::move(sink));
}

std::expected<McpServersSurface, PluginApiError> open_mcp_servers_surface(const PluginSpec& spec,
                                                                          RegistrationSink<PluginMcpServer> sink) {
    return open_gated<McpServersSurface>(spec, spec.permissions.register_mcp_server, "register_mcp_server", std::move(sink));
}

std::expected<ProvidersSurface, PluginApiError> open_providers_surface(const PluginSpec& spec,
                                                                       RegistrationSink<SharedProviderPlugin> sink) {
    return open_gated<ProvidersSurface>(spec, spec.permissions.register_providers, "register_providers", std::move(sink));
}

std::expected<UserModelsSurface, PluginApiError> open_user_models_surface(const PluginSpec& spec,
                                                                          UserModelSink sink) {
    return open_gated<UserModelsSurface>(spec, spec.permissions.register_user_models, "register_user_models",
                                         std::move(sink));
}

// Does not check permissions itself, so the caller must have passed check_tools_access first, as
// open_plugin_context does. The same holds for make_cua_surface. The false marks the single slot
// as free.
BrowserSurface make_browser_surface(const PluginSpec& spec, RegistrationSink<BrowserToolSpec> sink) {
    return BrowserSurface{spec.plugin.name, false, std::move(sink)};
}

CuaSurface make_cua_surface(const PluginSpec& spec, CuaSink sink) {
    return CuaSurface{spec.plugin.name, false, std::move(sink)};
}

// Opens for any manifest and cannot fail; what the plugin may touch is expressed by the two
// partition sets, which are empty when nothing is listed.
MemorySurface open_memory_surface(const PluginSpec& spec, MemorySink sink) {
    auto partitions = [](const std::vector<std::string>& entries) {
        std::set<MemoryPartition> out;
        for (const auto& entry : entries) {
            // Entries outside P1 to P5 are skipped here without an error, whereas
            // validate_plugin_manifest refuses them. For P3 the digit gives '3' - '0' = 3, so the
            // MemoryPartition values have to match the digits. The set drops repeated entries.
            if (entry.size() == 2 && entry[0] == 'P' && entry[1] >= '1' && entry[1] <= '5') {
                out.insert(static_cast<MemoryPartition>(entry[1] - '0'));
            }
        }
        return out;
    };
    return MemorySurface{spec.plugin.name, partitions(spec.permissions.memory_partitions_readable),
                         partitions(spec.permissions.memory_partitions_writable), std::move(sink)};
}

// The plugin supplies the bare name and the surface puts the namespace in front, so search under
// the namespace acme becomes acme::search. A name that already contains the separator is refused,
// as it could otherwise pose as part of a deeper namespace.
std::expected<void, PluginApiError> register_tool(ToolsSurface& surface, PluginTool tool) {
    if (tool.name.find("::") != std::string::npos) {
        return std::unexpected(
            PluginApiError::tool_name_outside_namespace(surface.plugin, surface.name_space, tool.name));
    }
    std::string full_name = surface.name_space + "::" + tool.name;
    if (holds(surface.names, full_name)) {
        return std::unexpected(PluginApiError::duplicate_registration(surface.plugin, "tool", full_name));
    }
    // The full name is passed as a copy because the error text and the record still need it, while
    // the tool itself can be moved.
    if (auto accepted = surface.sink.register_entry(full_name, std::move(tool)); !accepted) {
        return std::unexpected(refused(surface.plugin, "tool", full_name, accepted.error()));
    }
    surface.names.push_back(std::move(full_name));
    return {};
}

// A hook is identified by event and name together: the same name may be registered for two events,
// but not twice for one. The sink does no search of its own, so this test is what stops repeats
// within a plugin.
std::expected<void, PluginApiError> register_hook(HooksSurface& surface, std::uint8_t event, std::string name) {
    const bool seen = std::any_of(surface.names.begin(), surface.names.end(),
                                  [&](const auto& entry) { return entry.first == event && entry.second == name; });
    if (seen) return std::unexpected(PluginApiError::duplicate_registration(surface.plugin, "hook", name));
    if (auto accepted = surface.sink.register_entry(event, name); !accepted) {
        return std::unexpected(refused(surface.plugin, "hook", name, accepted.error()));
    }
    surface.names.emplace_back(event, std::move(name));
    return {};
}

std::expected<void, PluginApiError> register_agent(AgentsSurface& surface, PluginAgent agent) {
    return register_named(surface, "agent", std::move(agent));
}

std::expected<void, PluginApiError> register_rule(RulesSurface& surface, PluginRule rule) {
    return register_named(surface, "rule", std::move(rule));
}

std::expected<void, PluginApiError> register_mcp_server(McpServersSurface& surface, PluginMcpServer server) {
    return register_named(surface, "mcp_server", std::move(server));
}

std::expected<void, PluginApiError> register_provider(ProvidersSurface& surface, SharedProviderPlugin provider) {
    // On a refusal the surface's hold on the shared handle goes with the moved-from argument.
    return register_named(surface, "provider", std::move(provider));
}

std::expected<void, PluginApiError> register_user_model(UserModelsSurface& surface, UserModelEntry entry) {
    return register_named(surface, "user_model", std::move(entry));
}

// Registers a skill under its own name if the sink accepts it, and otherwise makes a second
// attempt under a prefixed name. The plugin gets success in both cases, so the name on file may
// differ from the one it gave.
std::expected<void, PluginApiError> register_skill(SkillsSurface& surface, PluginSkill skill) {
    if (holds(surface.names, skill.name)) {
        return std::unexpected(PluginApiError::duplicate_registration(surface.plugin, "skill", skill.name));
    }
    const std::string own = skill.name;
    // The skill is passed as a copy, since the second attempt needs it intact. Any refusal leads
    // to that attempt, as the sink's message is not examined.
    if (auto accepted = surface.sink.register_entry(skill); accepted) {
        surface.names.push_back(own);
        return {};
    }
    // Another plugin holds the name: the skill is filed under this plugin's prefix instead.
    std::string prefixed = surface.plugin + ":" + own;
    // For the plugin acme and the skill lint the new name is acme:lint, with one colon where tools
    // use two. The record receives this name and not the original.
    skill.name = prefixed;
    if (auto accepted = surface.sink.register_entry(std::move(skill)); !accepted) {
        return std::unexpected(refused(surface.plugin, "skill", prefixed, accepted.error()));
    }
    surface.names.push_back(std::move(prefixed));
    return {};
}

std::expected<void, PluginApiError> register_browser_tool(BrowserSurface& surface, BrowserToolSpec spec) {
    return register_single(surface, "browser_tool", std::move(spec), surface.sink);
}

std::expected<void, PluginApiError> register_cua_tool(CuaSurface& surface, CuaToolSpec spec) {
    return register_single(surface, "cua_tool", std::move(spec), surface.sink);
}

} // namespace qorva_plugin_api
