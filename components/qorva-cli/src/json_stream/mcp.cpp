#include <qorva_cli/json_stream/mcp.hpp>

#include <qorva_agent/bootstrap/mcp_servers.hpp>

#include <qorva_mcp/client/manager.hpp>
#include <qorva_mcp/proxy/tool_proxy.hpp>
#include <qorva_tools/framework/registry.hpp>

#include <fmt/format.h>

#include <atomic>

namespace qorva_cli::json_stream {

namespace {

class UnavailableConnector final : public McpConnector {
public:
    std::expected<std::shared_ptr<McpServerGroup>, std::string>
    connect_all(const std::map<std::string, qorva_config::McpServerConfig>&) override {
        return std::unexpected(std::string(kMcpUnavailable));
    }
};

class ManagerGroup final : public McpServerGroup {
public:
    explicit ManagerGroup(std::shared_ptr<qorva_mcp::McpManager> manager) : m_manager(std::move(manager)) {}
    ManagerGroup(const ManagerGroup&) = delete;
    ManagerGroup& operator=(const ManagerGroup&) = delete;
    ~ManagerGroup() override { shutdown(); }

    std::vector<std::string> server_names() const override { return m_manager->server_names(); }

    std::vector<std::pair<std::string, std::string>> list_all_tools() const override {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [server, tool] : m_manager->list_all_tools()) out.emplace_back(server, tool->name);
        return out;
    }

    void register_tools(qorva_tools::ToolRegistry& registry, std::string_view server,
                        const std::vector<std::string>& taken, bool deferred) override {
        // The names the registry holds, and those of the program's tools that it may not hold
        // yet: a proxy taking one of them would receive its calls.
        qorva_mcp::ReservedNames reserved = qorva_agent::bootstrap::reserved_tool_names(registry);
        reserved.insert(taken.begin(), taken.end());
        qorva_mcp::register_mcp_server_tools(registry, m_manager, server, reserved, deferred);
    }

    void shutdown() override {
        if (!m_closed.exchange(true)) m_manager->shutdown();
    }

private:
    std::shared_ptr<qorva_mcp::McpManager> m_manager;
    std::atomic<bool> m_closed{false};
};

class ClientConnector final : public McpConnector {
public:
    std::expected<std::shared_ptr<McpServerGroup>, std::string>
    connect_all(const std::map<std::string, qorva_config::McpServerConfig>& servers) override {
        if (servers.size() != 1) return mcp_manager_group(qorva_mcp::mcp_connect_all(servers));
        // One server (a host's add_mcp_server): its failure is the host's answer.
        const auto& [name, config] = *servers.begin();
        auto [server, connected] = qorva_mcp::mcp_connect_with_timeout(name, config, qorva_mcp::connect_limit);
        if (!connected) return std::unexpected(connected.error().display());
        auto manager = std::make_shared<qorva_mcp::McpManager>();
        manager->insert(std::move(*connected));
        return mcp_manager_group(std::move(manager));
    }
};

} // namespace

std::shared_ptr<McpConnector> mcp_client_connector() { return std::make_shared<ClientConnector>(); }

std::shared_ptr<McpServerGroup> mcp_manager_group(std::shared_ptr<qorva_mcp::McpManager> manager) {
    return std::make_shared<ManagerGroup>(std::move(manager));
}

std::expected<qorva_config::McpTransportKind, std::string>
parse_mcp_transport(std::string_view text) {
    if (text == "stdio") return qorva_config::McpTransportKind::Stdio;
    if (text == "sse") return qorva_config::McpTransportKind::Sse;
    if (text == "streamable-http" || text == "streamable_http")
        return qorva_config::McpTransportKind::StreamableHttp;
    return std::unexpected(fmt::format("unknown transport: {}", text));
}

std::shared_ptr<McpConnector> unavailable_mcp_connector() {
    return std::make_shared<UnavailableConnector>();
}

std::vector<std::pair<std::string, std::vector<std::string>>>
mcp_announcements(const McpServerGroup& group) {
    // std::map keeps its keys in byte order, which is the announcement order.
    std::map<std::string, std::vector<std::string>> tools;
    for (auto& name : group.server_names()) tools.try_emplace(std::move(name));
    for (auto& [server, tool] : group.list_all_tools()) tools[server].push_back(std::move(tool));
    return {std::make_move_iterator(tools.begin()), std::make_move_iterator(tools.end())};
}

} // namespace qorva_cli::json_stream
