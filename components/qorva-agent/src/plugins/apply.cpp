/*
 * Turns what plugins registered into live state: tools go into the shared registry, agents into a
 * fresh map, user models into backends, and the remaining registrations are moved through
 * unchanged. The families run in a fixed order over one ToolRegistry, and names are tested against
 * it just before registering, so whichever tool goes in first keeps the name. A refused entry is
 * logged and skipped without stopping the rest. Only user models can also add typed errors to the
 * result, for an unknown backend or a failed build.
 */
#include <qorva_agent/plugins/apply.hpp>

#include <qorva_agent/plugins/tool_adapter.hpp>
#include <qorva_base/env.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_tools/framework/tool_names.hpp>
#include <qorva_types/tool_definition.hpp>

#include <utility>

namespace qorva_agent::plugins {
namespace {

constexpr std::string_view target = apply_log_target;

// The initialisers are positional, so their order has to follow the fields of AgentDefinition; two
// strings swapped by mistake would still compile.
slash::AgentDefinition definition_of(qorva_plugin_api::PluginAgent agent) {
    return slash::AgentDefinition{std::move(agent.name),          std::move(agent.description),
                                  std::move(agent.model),         std::move(agent.system_prompt),
                                  std::move(agent.allowed_tools), agent.max_turns};
}

// Looks up the variable named by the entry, or HONCHO_API_KEY when it names none. A value that is
// not valid UTF-8 counts as absent.
bool key_present(const qorva_plugin_api::UserModelEntry& entry) {
    auto value = qorva_base::get_env(entry.api_key_env.value_or("HONCHO_API_KEY"));
    return value && qorva_base::is_valid_utf8(*value);
}

} // namespace

// Gives the reason a plugin tool cannot be registered, or nullopt when its name is free. The
// answer holds only until the registry next changes, so ask right before registering.
std::optional<std::string> plugin_tool_refusal(std::string_view name, const qorva_tools::ToolRegistry& tools) {
    // Every built-in name counts, registered yet or not and hidden or not: the built-in would
    // otherwise be shadowed, or its grants (allow-list, "always", agents' tool lists) inherited.
    if (qorva_tools::builtin_tool_names().contains(name) || tools.contains(name)) {
        return std::string("plugin tool name collides with an already-registered tool (builtin wins) \u2014 skipping "
                           "plugin tool");
    }
    return std::nullopt;
}

// Returns the tool's own name unless needs_namespace flags it. Otherwise outside_tool_name forms
// one from the plugin and tool names, and the callback tells it which candidates are taken, by a
// built-in or by a tool already registered.
std::string offered_plugin_tool_name(std::string_view plugin, std::string_view name,
                                     const qorva_tools::ToolRegistry& tools) {
    if (!qorva_tools::needs_namespace(qorva_tools::builtin_tool_names(), name)) return std::string(name);
    return qorva_tools::outside_tool_name("plugin", plugin, name, [&](std::string_view candidate) {
        return qorva_tools::builtin_tool_names().contains(candidate) || tools.contains(candidate);
    });
}

AppliedRegistrations apply_plugin_registrations(PluginRegistrations registrations, qorva_tools::ToolRegistry& tools,
                                                std::vector<qorva_plugin_api::BrowserToolSpec> browser,
                                                std::vector<qorva_plugin_api::CuaEntry> cua, bool cua_enabled,
                                                const ContributionBuilders& builders) {
    // 1. Plugin tools, under their own names; the registry grows as they go in, so an earlier
    // plugin tool wins over a later one too. Host-delegated ones stay out: the host's tool built
    // from the family's specification (below) is the one the model calls.
    for (auto& entry : registrations.tools) {
        if (entry.tool.offer == qorva_plugin_api::ToolOffer::HostOnly) continue;
        // The adapter receives only the tool, so the plugin's name has to be copied in before the
        // tool is moved away.
        entry.tool.plugin = entry.plugin;
        if (auto refused = plugin_tool_refusal(entry.tool.name, tools)) {
            QLOG_WARN(target, *refused, {{"plugin", entry.plugin}, {"tool", entry.tool.name}, {"fq_name", entry.full_name}});
            continue;
        }
        // Comes after the refusal, so a name that clashes exactly is dropped and not renamed.
        if (auto offered = offered_plugin_tool_name(entry.plugin, entry.tool.name, tools); offered != entry.tool.name) {
            QLOG_WARN(target, "plugin tool name is outside the name pattern or reads as a built-in \u2014 namespacing it",
                      {{"plugin", entry.plugin}, {"tool", entry.tool.name}, {"name", offered}});
            entry.tool.name = std::move(offered);
        }
        tools.register_tool(std::make_unique<PluginToolAdapter>(std::move(entry.tool)));
    }

    // 2. Agents.
    AppliedRegistrations out;
    out.agents = new_name_map();
    for (auto& agent : registrations.agents) {
        // Copied first, because the agent is moved from in the next statement and the warning
        // still needs its name.
        const std::string name = agent.name;
        if (auto added = out.agents->insert_plugin_agent(definition_of(std::move(agent))); !added) {
            QLOG_WARN(target, "plugin agent registration skipped (duplicate)", {{"agent", name}, {"error", added.error()}});
        }
    }

    // 3. Browser tools.
    if (!browser.empty() && !builders.browser) {
        QLOG_WARN(target, "browser plugin tools are not available in this build \u2014 skipping",
                  {{"count", browser.size()}});
    } else {
        // An empty list without a builder also lands here; the loop then has no turns, so the
        // missing builder is not called.
        std::vector<std::unique_ptr<qorva_tools::Tool>> built;
        for (const auto& spec : browser) built.push_back(builders.browser(spec));
        for (auto& tool : built) {
            // The builder may give null for a spec; that slot is passed over without a log line.
            if (!tool) continue;
            // Asked again for each tool, so once one is registered as "Browser" the following ones
            // are refused.
            if (tools.contains("Browser")) {
                QLOG_WARN(target, "browser plugin tool name collides with a builtin \u2014 skipping", {{"tool", "Browser"}});
                continue;
            }
            tools.register_tool(std::move(tool));
        }
    }

    // 4. Computer-use tools.
    if (!cua.empty() && !builders.cua) {
        QLOG_WARN(target, "computer-use plugin tools are not available in this build \u2014 skipping",
                  {{"count", cua.size()}});
    } else {
        std::vector<std::pair<std::string, std::unique_ptr<qorva_tools::Tool>>> built;
        std::vector<std::pair<std::string, std::string>> failures;
        for (const auto& entry : cua) {
            // The enabled flag is handed to the builder and does not filter here, so entries reach
            // the builder even when it is false.
            auto tool = builders.cua(entry.spec, entry.plugin, cua_enabled);
            if (tool) {
                built.emplace_back(entry.plugin, std::move(*tool));
            } else {
                failures.emplace_back(entry.plugin, tool.error());
            }
        }
        for (const auto& [plugin, error] : failures) {
            QLOG_WARN(target, "cua tool reification failed", {{"plugin", plugin}, {"error", error}});
        }
        for (auto& [plugin, tool] : built) {
            // The name comes from the built tool itself. The registry already holds the tools of
            // the steps above, so the clash may be with one of those or with an earlier
            // computer-use tool.
            if (tools.contains(tool->name())) {
                QLOG_WARN(target, "cua plugin tool name collides with a builtin \u2014 skipping",
                          {{"tool", tool->name()}, {"plugin", plugin}});
                continue;
            }
            tools.register_tool(std::move(tool));
        }
    }

    // 5. User models.
    for (const auto& registration : registrations.user_models) {
        const auto& entry = registration.entry;
        if (entry.backend != "honcho") {
            QLOG_WARN(target, "unknown user-model backend; surfacing typed error",
                      {{"plugin", registration.plugin}, {"backend", entry.backend}});
            out.errors.push_back(
                qorva_plugin_api::PluginApiError::unknown_user_model_backend(registration.plugin, entry.backend));
            continue;
        }
        if (!key_present(entry)) {
            QLOG_DEBUG(target,
                       "honcho user-model: HONCHO_API_KEY absent \u2014 skipping live backend (local fallback applies)",
                       {{"plugin", registration.plugin}, {"name", entry.name}});
            continue;
        }
        if (!builders.honcho) {
            QLOG_WARN(target, "honcho user-model backend is not available in this build \u2014 skipping",
                      {{"plugin", registration.plugin}, {"name", entry.name}});
            continue;
        }
        auto backend = builders.honcho(entry);
        if (!backend) {
            QLOG_WARN(target, "honcho user-model reify failed; surfacing typed error",
                      {{"plugin", registration.plugin}, {"name", entry.name}, {"error", backend.error()}});
            out.errors.push_back(qorva_plugin_api::PluginApiError::initialize_failed(registration.plugin, backend.error()));
            continue;
        }
        out.user_model_backends.push_back({registration.plugin, entry.name, std::move(*backend)});
    }

    out.hooks = std::move(registrations.hooks);
    out.skills = std::move(registrations.skills);
    out.rules = std::move(registrations.rules);
    out.mcp_servers = std::move(registrations.mcp_servers);
    // Moved whole, with the entries skipped or failed above still in it. It has to come after the
    // loop, which reads the list by reference.
    out.user_models = std::move(registrations.user_models);
    return out;
}

} // namespace qorva_agent::plugins
