/*
 * Connects MCP servers in up to two passes, the configured ones first and the plugins' second, and
 * registers their tools. Both passes use one set of reserved names, taken before either registers
 * a tool. plugin_mcp_servers prepares the map for the second pass, and mcp_offer_notice counts
 * over the managers that connect_mcp_servers returns.
 */
#include <qorva_agent/bootstrap/mcp_servers.hpp>

#include <qorva_base/log.hpp>
#include <qorva_mcp/client/manager.hpp>
#include <qorva_plugin_api/registry/contributions.hpp>
#include <qorva_tools/framework/tool_names.hpp>
#include <qorva_tools/framework/registry.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <variant>

namespace qorva_agent::bootstrap {

qorva_mcp::ReservedNames reserved_tool_names(const qorva_tools::ToolRegistry& registry) {
    qorva_mcp::ReservedNames names;
    for (auto& name : registry.tool_names()) names.insert(std::move(name));
    // Every built-in name, those registered after the MCP passes and those hidden in this run
    // included: lookups take the first tool of a name, and grants are keyed by names.
    const auto& builtin = qorva_tools::builtin_tool_names();
    names.insert(builtin.begin(), builtin.end());
    return names;
}

std::map<std::string, qorva_config::McpServerConfig>
plugin_mcp_servers(const std::vector<qorva_plugin_api::PluginMcpServer>& declared) {
    // Keyed by server name: when two declarations share a name, the later one replaces the
    // earlier, and the result is in name order, not declaration order.
    std::map<std::string, qorva_config::McpServerConfig> out;
    for (const auto& server : declared) {
        qorva_config::McpServerConfig config;
        config.transport = qorva_config::McpTransportKind::Stdio;
        config.command = server.command;
        config.args = server.args;
        config.env = server.env;
        out.insert_or_assign(server.name, std::move(config));
    }
    return out;
}

std::string mcp_offer_notice(const McpPasses& passes, const qorva_config::McpCurationPolicy& curation) {
    std::size_t tools = 0;
    std::size_t servers = 0;
    for (const auto& manager : passes.managers) {
        servers += manager->server_names().size();
        tools += manager->list_all_tools().size();
    }
    // Without tools there is no notice, even if servers are connected.
    if (tools == 0) return {};
    std::string line = fmt::format("[mcp] {} tool{} from {} server{}; ", tools, tools == 1 ? "" : "s", servers,
                                   servers == 1 ? "" : "s");
    const auto* top_k = std::get_if<qorva_config::McpCurationTopK>(&curation);
    // A limit that cuts nothing is worded like no limit: with 12 tools, k = 12 or 20 reports that
    // all are offered, while k = 5 reports at most 5 per request.
    if (top_k == nullptr || top_k->k >= tools) return line + "every request offers all of them\n";
    return line + fmt::format("each request offers at most {} of them, names the rest to the model and finds "
                              "them with ToolSearch ([mcp.curation] kind = \"off\" offers all)\n",
                              top_k->k);
}

McpPasses connect_mcp_servers(const std::map<std::string, qorva_config::McpServerConfig>& configured,
                              const std::map<std::string, qorva_config::McpServerConfig>& from_plugins,
                              qorva_tools::ToolRegistry& registry) {
    McpPasses passes;
    const qorva_mcp::ReservedNames reserved = reserved_tool_names(registry);
    if (!configured.empty()) {
        // These come from the user's configuration or a trusted project's: a server on this
        // machine may be among them.
        auto manager = qorva_mcp::mcp_connect_all(configured, qorva_mcp::user_configured_connect_options());
        qorva_mcp::register_mcp_tools(registry, manager, reserved, configured);
        passes.managers.push_back(manager);
        // `primary` is the manager of the configured servers; with plugin servers alone it keeps
        // its default while `managers` has one element.
        passes.primary = std::move(manager);
    }
    if (!from_plugins.empty()) {
        // Plugin servers connect without the user-configured options that the first pass hands
        // over.
        auto manager = qorva_mcp::mcp_connect_all(from_plugins);
        qorva_mcp::register_mcp_tools(registry, manager, reserved, from_plugins);
        passes.managers.push_back(std::move(manager));
    }
    return passes;
}

} // namespace qorva_agent::bootstrap
