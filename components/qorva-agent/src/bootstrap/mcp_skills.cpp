/*
 * Lets the skill catalog read skills from MCP servers by passing its questions to the connection
 * manager and turning the manager's errors into display text.
 */
#include <qorva_agent/bootstrap/mcp_skills.hpp>

#include <qorva_mcp/client/manager.hpp>

namespace qorva_agent::bootstrap {

std::vector<std::string> McpSkillSource::server_names() const {
    return m_manager->server_names();
}

bool McpSkillSource::supports_resources(std::string_view server) const {
    const auto* conn = m_manager->find(server);
    // A server the manager does not know counts as one without resources, not as an error.
    return conn != nullptr && conn->supports_resources;
}

std::expected<std::vector<std::string>, std::string> McpSkillSource::list_resource_uris(std::string_view server) const {
    auto listed = m_manager->list_resources(server);
    if (!listed) return std::unexpected(listed.error().display());
    std::vector<std::string> uris;
    uris.reserve(listed->size());
    // The listing is local, so its URIs can be moved out; their order is kept.
    for (auto& resource : *listed) uris.push_back(std::move(resource.uri));
    return uris;
}

std::expected<std::string, std::string> McpSkillSource::read_resource(std::string_view server,
                                                                      std::string_view uri) const {
    auto text = m_manager->read_resource(server, uri);
    if (!text) return std::unexpected(text.error().display());
    return std::move(*text);
}

} // namespace qorva_agent::bootstrap
