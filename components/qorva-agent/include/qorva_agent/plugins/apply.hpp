#pragma once
// Bringing the plugins' contributions into the engine being assembled: plugin tools beside the
// built-in ones (a built-in name always wins), agents into a new agent registry, browser and
// computer-use tools, user-model backends; hooks, skills, rules and MCP servers are handed back
// for the later steps of the bootstrap.
//
//     auto applied = qorva_agent::plugins::apply_plugin_registrations(
//         std::move(registrations), *tool_registry, std::move(registry.browser), std::move(registry.cua),
//         registry.cua_enabled, builders);
//
// Nothing here fails as a whole: a contribution that cannot be applied is logged (target
// qorva_agent::plugins::apply) and left out. The browser, computer-use and user-model tools are
// built by their own subsystems through `ContributionBuilders`; a contribution whose builder
// this build lacks is dropped with one warning.

#include <qorva_agent/agents/registry.hpp>
#include <qorva_agent/plugins/runner.hpp>

#include <qorva_plugin_api/error/plugin_api_error.hpp>
#include <qorva_plugin_api/registry/scoped_registry.hpp>
#include <qorva_tools/framework/registry.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::plugins {

inline constexpr std::string_view apply_log_target = "qorva_agent::plugins::apply";

/// A user-model backend built from a plugin's entry; its interface belongs to the user-model
/// subsystem, which downcasts.
class PluginUserModelBackend {
public:
    virtual ~PluginUserModelBackend() = default;
};

struct UserModelBackendEntry {
    std::string plugin;
    std::string name;
    std::shared_ptr<PluginUserModelBackend> backend;
};

/// Builders owned by other subsystems; an empty one means this build has none.
struct ContributionBuilders {
    /// The "Browser" tool for one specification (its default action and origin lists already
    /// copied from the configured browser policy).
    std::function<std::unique_ptr<qorva_tools::Tool>(const qorva_plugin_api::BrowserToolSpec&)> browser;
    /// The computer-use tool, or the computer-use error's text ("computer-use capability
    /// disabled on host" with the switch off).
    std::function<std::expected<std::unique_ptr<qorva_tools::Tool>, std::string>(
        const qorva_plugin_api::CuaToolSpec&, const std::string& plugin, bool enabled)>
        cua;
    /// A honcho backend once its key variable is known to be set; the error's text otherwise.
    std::function<std::expected<std::shared_ptr<PluginUserModelBackend>, std::string>(
        const qorva_plugin_api::UserModelEntry&)>
        honcho;
};

struct AppliedRegistrations {
    std::vector<qorva_plugin_api::HookEntry> hooks;
    std::vector<qorva_plugin_api::PluginSkill> skills;
    std::vector<qorva_plugin_api::PluginRule> rules;
    std::vector<qorva_plugin_api::PluginMcpServer> mcp_servers;
    std::vector<qorva_plugin_api::UserModelRegistration> user_models;
    std::vector<UserModelBackendEntry> user_model_backends;
    /// UnknownUserModelBackend and InitializeFailed of the user models, in order.
    std::vector<qorva_plugin_api::PluginApiError> errors;
    std::shared_ptr<AgentRegistry> agents;
};

/// The line a plugin tool of `name` is refused with: every built-in tool's name is taken
/// (registered in this run or not), and so is every name already in `tools`.
[[nodiscard]] std::optional<std::string> plugin_tool_refusal(std::string_view name,
                                                             const qorva_tools::ToolRegistry& tools);

/// The name a plugin tool is offered under: its own, unless that lies outside the vendors' name
/// pattern or reads as a built-in's name in another ASCII case; then "plugin__<plugin>__<name>",
/// vendor-safe, unique and at most 64 bytes. The tool's handler is unaffected.
[[nodiscard]] std::string offered_plugin_tool_name(std::string_view plugin, std::string_view name,
                                                   const qorva_tools::ToolRegistry& tools);

[[nodiscard]] AppliedRegistrations apply_plugin_registrations(PluginRegistrations registrations,
                                                              qorva_tools::ToolRegistry& tools,
                                                              std::vector<qorva_plugin_api::BrowserToolSpec> browser,
                                                              std::vector<qorva_plugin_api::CuaEntry> cua,
                                                              bool cua_enabled, const ContributionBuilders& builders);

} // namespace qorva_agent::plugins
