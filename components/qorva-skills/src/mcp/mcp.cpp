#include <qorva_skills/mcp/mcp.hpp>

#include <qorva_skills/registry/registry.hpp>

#include <fmt/format.h>

namespace qorva_skills {

std::vector<LoadedSkill> list_mcp_skills(const SkillResourceSource& source) {
    std::vector<LoadedSkill> skills;
    for (const auto& server : source.server_names()) {
        if (!source.supports_resources(server)) continue;
        auto uris = source.list_resource_uris(server);
        if (!uris) {
            write_stderr_line(
                fmt::format("[skills/mcp] Failed to list resources from '{}': {}", server, uris.error()));
            continue;
        }
        for (const auto& uri : *uris) {
            if (!uri.starts_with("skill://")) continue;
            auto text = source.read_resource(server, uri);
            if (!text) {
                write_stderr_line(fmt::format("[skills/mcp] Failed to read resource '{}' from '{}': {}",
                                              uri, server, text.error()));
                continue;
            }
            std::string name = parse_skill_uri(server, uri);
            auto parsed = parse_skill_frontmatter(*text, fmt::format("mcp:{}:{}", server, uri));
            LoadedSkill skill;
            // There is no file, so a marker built from the name stands in its place. It has to be
            // set before name is moved into the record below.
            skill.source_path = "<mcp:" + name + ">";
            skill.record = build_skill_from_frontmatter(parsed.front_matter, std::move(parsed.body),
                                                        std::move(name), SkillSource::Mcp,
                                                        LoadedFrom::Mcp, std::nullopt);
            skills.push_back(std::move(skill));
        }
    }
    return skills;
}

} // namespace qorva_skills
