#pragma once
// The registration surfaces one plugin registers through: each opened only when the plugin's
// manifest grants it, bound to the plugin's name, refusing a second contribution of the same
// name from the same plugin, and handing the rest to its sink.
//
//     auto tools = qorva_plugin_api::open_tools_surface(spec, registry.tools_sink("web-plugin"));
//     if (!tools) return tools.error();            // PermissionDenied, NamespaceMissing
//     (void)register_tool(*tools, search);         // filed as "web::search"
//     register_tool(*tools, search).error().display();
//         // "plugin web-plugin: duplicate registration of tool `web::search`"
//
// A refused contribution leaves no trace: neither the surface's names nor the registry list
// change. A surface lives for one plugin's registration; what it accepted stays in the registry.

#include <qorva_plugin_api/error/plugin_api_error.hpp>
#include <qorva_plugin_api/manifest/manifest.hpp>
#include <qorva_plugin_api/registry/contributions.hpp>
#include <qorva_plugin_api/registry/scoped_registry.hpp>

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qorva_plugin_api {

struct ToolsSurface {
    std::string plugin;
    std::string name_space;
    /// Full names accepted, in order.
    std::vector<std::string> names;
    ToolSink sink;
};

struct HooksSurface {
    std::string plugin;
    /// (event, hook name) pairs accepted, in order.
    std::vector<std::pair<std::uint8_t, std::string>> names;
    HookSink sink;
};

/// Agents, skills, rules, MCP servers and providers.
template <class T>
struct NamedSurface {
    std::string plugin;
    std::vector<std::string> names;
    RegistrationSink<T> sink;
};

using AgentsSurface = NamedSurface<PluginAgent>;
using SkillsSurface = NamedSurface<PluginSkill>;
using RulesSurface = NamedSurface<PluginRule>;
using McpServersSurface = NamedSurface<PluginMcpServer>;
using ProvidersSurface = NamedSurface<SharedProviderPlugin>;

struct UserModelsSurface {
    std::string plugin;
    std::vector<std::string> names;
    UserModelSink sink;
};

/// Takes one browser tool specification.
struct BrowserSurface {
    std::string plugin;
    bool registered = false;
    RegistrationSink<BrowserToolSpec> sink;
};

/// Takes one computer-use tool specification.
struct CuaSurface {
    std::string plugin;
    bool registered = false;
    CuaSink sink;
};

/// The memory partitions "P1" (working) to "P5" (core, the user model).
enum class MemoryPartition : std::uint8_t { P1 = 1, P2, P3, P4, P5 };

struct MemorySurface {
    std::string plugin;
    std::set<MemoryPartition> readable;
    std::set<MemoryPartition> writable;
    MemorySink sink;
};

// ---------------------------------------------------------------------------------------------
// Opening. Each takes the plugin's checked manifest; the plugin's name is its [plugin] name.

/// The gate of the tools, browser and cua surfaces: PermissionDenied {plugin, "register_tools"}
/// without register_tools (whatever the namespace), NamespaceMissing {plugin, ""} without a
/// tool_namespace.
[[nodiscard]] std::expected<void, PluginApiError> check_tools_access(const PluginSpec& spec);

[[nodiscard]] std::expected<ToolsSurface, PluginApiError> open_tools_surface(const PluginSpec& spec, ToolSink sink);
/// The other gated surfaces: PermissionDenied {plugin, "register_hooks"} (and so on, the flag's
/// key as the manifest writes it) when the flag is false.
[[nodiscard]] std::expected<HooksSurface, PluginApiError> open_hooks_surface(const PluginSpec& spec, HookSink sink);
[[nodiscard]] std::expected<AgentsSurface, PluginApiError>
open_agents_surface(const PluginSpec& spec, RegistrationSink<PluginAgent> sink);
[[nodiscard]] std::expected<SkillsSurface, PluginApiError>
open_skills_surface(const PluginSpec& spec, RegistrationSink<PluginSkill> sink);
[[nodiscard]] std::expected<RulesSurface, PluginApiError>
open_rules_surface(const PluginSpec& spec, RegistrationSink<PluginRule> sink);
[[nodiscard]] std::expected<McpServersSurface, PluginApiError>
open_mcp_servers_surface(const PluginSpec& spec, RegistrationSink<PluginMcpServer> sink);
[[nodiscard]] std::expected<ProvidersSurface, PluginApiError>
open_providers_surface(const PluginSpec& spec, RegistrationSink<SharedProviderPlugin> sink);
[[nodiscard]] std::expected<UserModelsSurface, PluginApiError>
open_user_models_surface(const PluginSpec& spec, UserModelSink sink);
/// The browser and cua surfaces, once check_tools_access has passed (registration builds them
/// itself).
[[nodiscard]] BrowserSurface make_browser_surface(const PluginSpec& spec, RegistrationSink<BrowserToolSpec> sink);
[[nodiscard]] CuaSurface make_cua_surface(const PluginSpec& spec, CuaSink sink);
/// Never fails: the partition sets from the manifest's lists, each of "P1".."P5" once, other
/// entries passed over (validation has refused them already).
[[nodiscard]] MemorySurface open_memory_surface(const PluginSpec& spec, MemorySink sink);

// ---------------------------------------------------------------------------------------------
// Registering. Each consumes the contribution.

/// ToolNameOutsideNamespace {plugin, namespace, name} for a name holding "::"; files the rest as
/// "{namespace}::{name}", with the tool's own name unchanged. DuplicateRegistration {plugin,
/// "tool", full name} when this surface took it already, {…, "full name (sink message)"} when
/// the sink refuses.
[[nodiscard]] std::expected<void, PluginApiError> register_tool(ToolsSurface& surface, PluginTool tool);
/// DuplicateRegistration {plugin, "hook", name} for an (event, name) pair taken already; the
/// same name for another event is accepted.
[[nodiscard]] std::expected<void, PluginApiError> register_hook(HooksSurface& surface, std::uint8_t event,
                                                                std::string name);
/// DuplicateRegistration {plugin, kind, name} for a name this surface took; {…, "name (sink
/// message)"} when the sink refuses. Kinds "agent", "rule", "mcp_server", "provider".
[[nodiscard]] std::expected<void, PluginApiError> register_agent(AgentsSurface& surface, PluginAgent agent);
[[nodiscard]] std::expected<void, PluginApiError> register_rule(RulesSurface& surface, PluginRule rule);
[[nodiscard]] std::expected<void, PluginApiError> register_mcp_server(McpServersSurface& surface,
                                                                      PluginMcpServer server);
[[nodiscard]] std::expected<void, PluginApiError> register_provider(ProvidersSurface& surface,
                                                                    SharedProviderPlugin provider);
[[nodiscard]] std::expected<void, PluginApiError> register_user_model(UserModelsSurface& surface,
                                                                      UserModelEntry entry);
/// As register_agent with kind "skill", except that a skill the sink refuses is offered once
/// more under "{plugin}:{name}"; only when that is refused too does it fail, naming the
/// prefixed name.
[[nodiscard]] std::expected<void, PluginApiError> register_skill(SkillsSurface& surface, PluginSkill skill);
/// One specification per surface: a second fails with DuplicateRegistration {plugin,
/// "browser_tool" or "cua_tool", its name}. A sink refusal leaves the surface open.
[[nodiscard]] std::expected<void, PluginApiError> register_browser_tool(BrowserSurface& surface,
                                                                        BrowserToolSpec spec);
[[nodiscard]] std::expected<void, PluginApiError> register_cua_tool(CuaSurface& surface, CuaToolSpec spec);

} // namespace qorva_plugin_api
