#pragma once
// The skill catalog's view of the MCP servers: the `skill://` resources of the servers that
// announced resources, read through the MCP manager.
//
//     qorva_agent::bootstrap::McpSkillSource source(manager);
//     auto catalog = qorva_skills::load_catalog(cwd, extra_dirs, &source);   // docs:deploy:prod, …

#include <qorva_skills/mcp/mcp.hpp>

#include <memory>

namespace qorva_mcp {
class McpManager;
} // namespace qorva_mcp

namespace qorva_agent::bootstrap {

class McpSkillSource final : public qorva_skills::SkillResourceSource {
public:
    explicit McpSkillSource(std::shared_ptr<qorva_mcp::McpManager> manager) : m_manager(std::move(manager)) {}

    std::vector<std::string> server_names() const override;
    bool supports_resources(std::string_view server) const override;
    std::expected<std::vector<std::string>, std::string> list_resource_uris(std::string_view server) const override;
    std::expected<std::string, std::string> read_resource(std::string_view server, std::string_view uri) const override;

private:
    std::shared_ptr<qorva_mcp::McpManager> m_manager;
};

} // namespace qorva_agent::bootstrap
