#pragma once
// Skill files: splitting a `SKILL.md` into front matter and body, the two reading passes, and
// the `SkillRecord` every other part of the skill layer works with.
//
//     auto [front, body] = qorva_skills::parse_skill_frontmatter(text, path.string());
//     auto record = qorva_skills::build_skill_from_frontmatter(
//         front, body, "tools:lint", SkillSource::Project, LoadedFrom::Skills, dir.string());
//
// Neither step fails. A front matter that YAML rejects is rewritten once (top-level values with
// YAML indicator characters are double-quoted) and read again; each failed pass writes one line
// to standard error ("skills: frontmatter first-pass parse failed (label): …", then
// "skills: frontmatter second-pass parse failed (label): …; returning empty frontmatter"), and
// the skill goes on with an empty front matter and its description taken from the body.

#include <qorva_skills/frontmatter/frontmatter.hpp>
#include <qorva_types/effort.hpp>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_skills {

/// Where a skill comes from; the numbers are stored and compared.
enum class SkillSource : std::uint8_t {
    User = 0,
    Project = 1,
    Managed = 2,
    Bundled = 3,
    Mcp = 4,
    Legacy = 5,
};

/// How a skill was loaded; the numbers are stored and compared.
enum class LoadedFrom : std::uint8_t {
    Skills = 0,
    CommandsDeprecated = 1,
    Managed = 2,
    Bundled = 3,
    Mcp = 4,
};

/// The variant names ("User", "CommandsDeprecated", …), as the skill display prints them.
[[nodiscard]] std::string_view to_string(SkillSource source);
[[nodiscard]] std::string_view to_string(LoadedFrom loaded_from);

/// One parsed skill. Built once and then shared read-only.
struct SkillRecord {
    std::string name; ///< given by the caller (the loader derives it from the folder)
    std::optional<std::string> display_name;
    std::string description;
    bool description_from_front_matter = false;
    std::optional<std::string> when_to_use;
    std::optional<std::string> argument_hint;
    std::optional<std::string> version;
    std::vector<std::string> arguments;
    std::vector<std::string> allowed_tools;
    std::vector<std::string> paths;
    std::optional<std::string> model; ///< absent when the front matter says exactly "inherit"
    std::optional<qorva_types::EffortLevel> effort;
    std::optional<std::string> agent;
    bool context_fork = false;
    std::optional<std::string> shell;
    bool user_invocable = true;
    bool hide_from_slash_command_tool = false;
    std::optional<nlohmann::json> hooks_raw;
    std::vector<ArtifactSpec> artifacts;
    std::string body;
    std::size_t body_len = 0;
    std::optional<std::string> skill_dir;
    SkillSource source = SkillSource::User;
    LoadedFrom loaded_from = LoadedFrom::Skills;
    /// What the run held back because the skill's project is not trusted
    /// (`with_trusted_hooks`): its hooks, and the paths of its artifacts.
    bool hooks_withheld = false;
    std::vector<std::string> artifacts_withheld;

    friend bool operator==(const SkillRecord&, const SkillRecord&) = default;
};

struct ParsedSkillFile {
    FrontmatterData front_matter;
    std::string body;
};

/// Splits `text` and reads its front matter (two passes, see above). `label` names the text in
/// the two standard-error lines (the file's path, or "mcp:server:uri").
[[nodiscard]] ParsedSkillFile parse_skill_frontmatter(std::string_view text,
                                                      std::optional<std::string_view> label);

/// The second-pass text: top-level "key: value" lines whose value holds one of
/// ! # % & * > @ [ ] ` { | } (and is not already quoted) get the value double-quoted.
[[nodiscard]] std::string rewrite_frontmatter_for_retry(std::string_view yaml);

/// The record from a front matter and the body `parse_skill_frontmatter` returned.
[[nodiscard]] SkillRecord build_skill_from_frontmatter(const FrontmatterData& front_matter,
                                                       std::string body, std::string name,
                                                       SkillSource source, LoadedFrom loaded_from,
                                                       std::optional<std::string> skill_dir);

/// A list value: a text split at commas (pieces trimmed, empty ones dropped), or a list as it is.
[[nodiscard]] std::vector<std::string> split_list_value(const std::optional<StringOrVec>& value);

/// A `paths` text cut at the commas that stand outside braces (pieces trimmed, empty dropped).
[[nodiscard]] std::vector<std::string> split_path_patterns(std::string_view text);

/// Every alternative of the first "{…}" of `pattern`, expanded again: "src/{a,b}/x" gives
/// "src/a/x" and "src/b/x". Braces do not nest. At most 1024 patterns, the first in order.
[[nodiscard]] std::vector<std::string> expand_braces(std::string_view pattern);

/// Writes `line` and a line feed to standard error in one piece, so that lines from different
/// threads never interleave.
void write_stderr_line(std::string_view line);

} // namespace qorva_skills
