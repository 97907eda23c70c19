#include <quorvel_movu/frontmatter.hpp>

#include "yaml_source.hpp"

#include <qorva_base/text.hpp>
#include <qorva_json/record.hpp>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace quorvel_movu::frontmatter {

namespace {

/// A plain (unquoted) YAML scalar on one line that reads as exactly its own text: no indicator
/// at its start, no ": " or " #" within, nothing the core schema would type as a null, a
/// boolean or a number.
bool plain_text_scalar(std::string_view value) {
    if (value.empty() || value.front() == ' ' || value.back() == ' ' || value.back() == ':') return false;
    if (std::string_view("-?:,[]{}#&*!|>'\"%@`~+.0123456789").find(value.front()) != std::string_view::npos)
        return false;
    if (value.find(": ") != std::string_view::npos || value.find(" #") != std::string_view::npos) return false;
    std::string lower(value);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower != "true" && lower != "false" && lower != "null";
}

/// A value in quotes on one line that holds no escape and no quote of its kind: its text is
/// what lies between the quotes.
std::optional<std::string_view> quoted_text(std::string_view value) {
    if (value.size() < 2) return std::nullopt;
    const char quote = value.front();
    if ((quote != '"' && quote != '\'') || value.back() != quote) return std::nullopt;
    const std::string_view inner = value.substr(1, value.size() - 2);
    if (inner.find(quote) != std::string_view::npos || (quote == '"' && inner.find('\\') != std::string_view::npos))
        return std::nullopt;
    return inner;
}

/// The front matter as a mapping of texts when every line is "key: value" with a text value in
/// one of the forms above and no key repeats: the form of the built-in documents, read here
/// without the YAML parser. Anything else (nothing at all, comments, blank or indented lines,
/// lists, escapes, typed scalars, a repeated key) is absent and goes to the parser, which
/// also words every error.
std::optional<qorva_json::Value> simple_mapping(std::string_view yaml) {
    const bool control = std::any_of(yaml.begin(), yaml.end(), [](unsigned char c) { return c < 0x20 && c != '\n'; });
    if (yaml.empty() || control) return std::nullopt;
    qorva_json::Value mapping = qorva_json::Value::object();
    while (!yaml.empty()) {
        const auto end = yaml.find('\n');
        const std::string_view line = yaml.substr(0, end);
        yaml.remove_prefix(end == std::string_view::npos ? yaml.size() : end + 1);
        const auto colon = line.find(": ");
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        const std::string_view key = line.substr(0, colon);
        const bool key_ok = std::all_of(key.begin(), key.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '_' || c == '-';
        });
        if (!key_ok || !std::isalpha(static_cast<unsigned char>(key.front()))) return std::nullopt;
        const std::string_view value = line.substr(colon + 2);
        std::optional<std::string_view> text = quoted_text(value);
        if (!text && plain_text_scalar(value)) text = value;
        if (!text || mapping.contains(key)) return std::nullopt;
        mapping[std::string(key)] = std::string(*text);
    }
    return mapping;
}

/// One YAML document read into T through the shared record rules, by the YAML parser.
template <class T>
std::expected<T, std::string> parse_document(std::string_view yaml) {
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

/// The same record, read without the parser when the front matter is a simple mapping of texts
/// (every built-in document's is: the parser was most of a start's plugin step).
template <class T>
std::expected<T, std::string> read_document(std::string_view yaml) {
    if (const auto mapping = simple_mapping(yaml)) {
        if (auto read = qorva_json::from_value<T>(*mapping)) return std::move(*read);
    }
    return parse_document<T>(yaml);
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

namespace detail {

bool simple_front_matter(std::string_view yaml) { return simple_mapping(yaml).has_value(); }

std::expected<AgentFrontmatter, std::string> parse_agent_frontmatter(std::string_view yaml) {
    return parse_document<AgentFrontmatter>(yaml);
}

std::expected<SkillFrontmatter, std::string> parse_skill_frontmatter(std::string_view yaml) {
    return parse_document<SkillFrontmatter>(yaml);
}

} // namespace detail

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
