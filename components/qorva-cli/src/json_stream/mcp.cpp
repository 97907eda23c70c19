#include <qorva_cli/json_stream/mcp.hpp>

#include <fmt/format.h>

namespace qorva_cli::json_stream {

namespace {

class UnavailableConnector final : public McpConnector {
public:
    std::expected<std::shared_ptr<McpServerGroup>, std::string>
    connect_all(const std::map<std::string, qorva_config::McpServerConfig>&) override {
        return std::unexpected(std::string(kMcpUnavailable));
    }
};

} // namespace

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
