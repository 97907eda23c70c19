#pragma once
// Skills served by MCP servers as "skill://" resources. The skill layer sees the MCP client
// through this small interface, which the bootstrap fills from its MCP manager.
//
//     auto skills = qorva_skills::list_mcp_skills(source);   // "docs:deploy:prod", …
//
// Only servers that announced resources are asked; every resource whose URI begins with
// "skill://" is read and parsed like a SKILL.md. Failures are one line on standard error each
// ("[skills/mcp] Failed to list resources from 'docs': …") and leave that server or resource
// out. MCP skills have no directory, never get hooks, and their shell markers never run.

#include <qorva_skills/loader/loader.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_skills {

class SkillResourceSource {
public:
    virtual ~SkillResourceSource() = default;
    /// The connected servers, in the manager's order.
    [[nodiscard]] virtual std::vector<std::string> server_names() const = 0;
    /// False for an unknown server or one whose initialize result had no "resources".
    [[nodiscard]] virtual bool supports_resources(std::string_view server) const = 0;
    /// The URIs of the server's resources in list order, or the error's display text.
    [[nodiscard]] virtual std::expected<std::vector<std::string>, std::string>
    list_resource_uris(std::string_view server) const = 0;
    /// The first text content of the resource, or the error's display text.
    [[nodiscard]] virtual std::expected<std::string, std::string>
    read_resource(std::string_view server, std::string_view uri) const = 0;
};

/// The skills of every server, in server order and then resource order; source path
/// "<mcp:NAME>", source and loaded-from `Mcp`.
[[nodiscard]] std::vector<LoadedSkill> list_mcp_skills(const SkillResourceSource& source);

} // namespace qorva_skills
