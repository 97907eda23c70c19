#pragma once
// The Markdown documents of the companion framework: a YAML front matter between "---" lines,
// optionally preceded by HTML comment lines, then the body.
//
//     auto split = quorvel_movu::frontmatter::split_front_matter(document);
//     if (!split) return missing_front_matter(key);
//     auto agent = quorvel_movu::frontmatter::read_agent_frontmatter(split->front_matter);
//     if (!agent) return parse_error(key, agent.error());   // e.g. "missing field `name` at line 1 column 1"
//     auto tools = quorvel_movu::frontmatter::allowed_tools_list(agent->allowed_tools);

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_json {
template <class T>
class Record;
} // namespace qorva_json

namespace quorvel_movu::frontmatter {

struct SplitDocument {
    /// The YAML between the opening "---" line and the line feed before the closing "---".
    std::string_view front_matter;
    /// What follows the closing "---", its leading line feeds removed.
    std::string_view body;

    friend bool operator==(const SplitDocument&, const SplitDocument&) = default;
};

/// Drops leading "<!-- … -->" comments (each with the carriage returns and line feeds right
/// after it), then takes the front matter that opens with "---" and a line feed and ends at the
/// first line feed followed by "---". Absent when there is none (an unterminated comment, a
/// document of 3 bytes or less, an opening line ended by CR LF, no closing line).
[[nodiscard]] std::optional<SplitDocument> split_front_matter(std::string_view document);

/// The front matter of an agent document; other keys are ignored.
struct AgentFrontmatter {
    /// Required, though the document's key names the agent.
    std::string name;
    std::string description;
    std::optional<std::string> model;
    /// "allowed-tools": names separated by commas.
    std::optional<std::string> allowed_tools;

    static const qorva_json::Record<AgentFrontmatter>& record();
    friend bool operator==(const AgentFrontmatter&, const AgentFrontmatter&) = default;
};

/// The front matter of a skill document; other keys (such as `effort` and `context`) are
/// ignored.
struct SkillFrontmatter {
    std::string description;
    std::optional<std::string> name;
    std::optional<std::string> when_to_use;
    std::optional<std::string> argument_hint;
    /// "allowed-tools": names separated by commas.
    std::optional<std::string> allowed_tools;
    std::optional<std::string> model;
    std::optional<std::string> agent;

    static const qorva_json::Record<SkillFrontmatter>& record();
    friend bool operator==(const SkillFrontmatter&, const SkillFrontmatter&) = default;
};

/// Reads `yaml` as exactly one YAML document into the record. Fails with the reader's text for
/// an empty front matter, a second document, malformed YAML, a root that is no mapping, a
/// missing required key, a repeated key or a value of the wrong type.
[[nodiscard]] std::expected<AgentFrontmatter, std::string> read_agent_frontmatter(std::string_view yaml);
[[nodiscard]] std::expected<SkillFrontmatter, std::string> read_skill_frontmatter(std::string_view yaml);

namespace detail {
/// The readers above with the YAML parser alone, which they take for every front matter that is
/// not a plain mapping of one-line texts and whose results they match.
[[nodiscard]] std::expected<AgentFrontmatter, std::string> parse_agent_frontmatter(std::string_view yaml);
[[nodiscard]] std::expected<SkillFrontmatter, std::string> parse_skill_frontmatter(std::string_view yaml);
/// Whether the readers take `yaml` without the parser: "key: value" lines only, each value a text
/// on its line (plain, or quoted without escapes), no key twice.
[[nodiscard]] bool simple_front_matter(std::string_view yaml);
} // namespace detail

/// The text split at every comma, each piece trimmed of white space, empty pieces dropped;
/// absent gives the empty list.
[[nodiscard]] std::vector<std::string> allowed_tools_list(const std::optional<std::string>& text);

} // namespace quorvel_movu::frontmatter
