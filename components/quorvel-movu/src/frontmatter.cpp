#include <quorvel_movu/frontmatter.hpp>

#include "yaml_source.hpp"

#include <qorva_base/text.hpp>
#include <qorva_json/record.hpp>

#include <yaml-cpp/yaml.h>

namespace quorvel_movu::frontmatter {

namespace {

/// One YAML document read into T through the shared record rules.
template <class T>
std::expected<T, std::string> read_document(std::string_view yaml) {
    std::vector<YAML::Node> documents;
    try {
        documents = YAML::LoadAll(std::string(yaml));
    } catch (const YAML::Exception& error) {
        return std::unexpected(error.what());
    }
    if (documents.empty()) return std::unexpected(std::string("EOF while parsing a value"));
    if (documents.size() > 1) {
        return std::unexpected(std::string("deserializing from YAML containing more than one document is not supported"));
    }
    detail::YamlSource source(documents.front());
    auto read = qorva_json::read_from<T>(source);
    if (!read) return std::unexpected(read.error().display());
    return std::move(*read);
}

} // namespace

std::optional<SplitDocument> split_front_matter(std::string_view text) {
    while (text.size() > 3 && text.starts_with("<!--")) {
        const auto close = text.find("-->", 4);
        if (close == std::string_view::npos) return std::nullopt;
        text.remove_prefix(close + 3);
        while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
    }
    if (text.size() <= 3 || !text.starts_with("---\n")) return std::nullopt;
    const std::string_view rest = text.substr(4);
    const auto end = rest.find("\n---");
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view body = rest.substr(end + 4);
    while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
    return SplitDocument{rest.substr(0, end), body};
}

const qorva_json::Record<AgentFrontmatter>& AgentFrontmatter::record() {
    static const auto r = qorva_json::Record<AgentFrontmatter>("AgentFrontmatter")
                              .required("name", &AgentFrontmatter::name)
                              .required("description", &AgentFrontmatter::description)
                              .optional("model", &AgentFrontmatter::model)
                              .optional("allowed-tools", &AgentFrontmatter::allowed_tools);
    return r;
}

const qorva_json::Record<SkillFrontmatter>& SkillFrontmatter::record() {
    static const auto r = qorva_json::Record<SkillFrontmatter>("SkillFrontmatter")
                              .required("description", &SkillFrontmatter::description)
                              .optional("name", &SkillFrontmatter::name)
                              .optional("when_to_use", &SkillFrontmatter::when_to_use)
                              .optional("argument_hint", &SkillFrontmatter::argument_hint)
                              .optional("allowed-tools", &SkillFrontmatter::allowed_tools)
                              .optional("model", &SkillFrontmatter::model)
                              .optional("agent", &SkillFrontmatter::agent);
    return r;
}

std::expected<AgentFrontmatter, std::string> read_agent_frontmatter(std::string_view yaml) {
    return read_document<AgentFrontmatter>(yaml);
}

std::expected<SkillFrontmatter, std::string> read_skill_frontmatter(std::string_view yaml) {
    return read_document<SkillFrontmatter>(yaml);
}

std::vector<std::string> allowed_tools_list(const std::optional<std::string>& text) {
    std::vector<std::string> names;
    if (!text) return names;
    std::string_view rest = *text;
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view piece = qorva_base::trim(rest.substr(0, comma));
        if (!piece.empty()) names.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return names;
}

} // namespace quorvel_movu::frontmatter
