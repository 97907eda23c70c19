#pragma once
// The front matter of a skill file: the YAML block between the "---" lines, read into
// `FrontmatterData` with exact shapes per key.
//
//     auto data = qorva_skills::read_frontmatter("name: lint\nallowed-tools: [Read, Grep]\n");
//     if (!data) std::cerr << data.error();     // e.g. "duplicate field `name` at line 2 column 1"
//     auto& tools = std::get<std::vector<std::string>>(*data->allowed_tools);
//
// Rules: exactly one YAML document whose root is a mapping; the 19 keys are compared byte for
// byte (no other spellings), unknown keys are skipped whatever they hold, a known key given
// twice is an error, and a plain null (nothing, "~", "null", "Null", "NULL") leaves a member
// absent. Text members take any scalar as written ("1.10" stays "1.10"); the either-or members
// resolve plain scalars by the YAML 1.2 core schema first (so `yes` is a string and `TRUE` a
// boolean). `hooks` and `artifacts` are kept unread as `YamlValue` trees. The first error ends
// the reading; there is never a partial record.

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_skills {

/// A YAML value kept as read, anchors and aliases resolved into copies.
struct YamlValue {
    struct Mapping {
        std::vector<YamlValue> keys; ///< in document order, repeats kept
        std::vector<YamlValue> values;
    };
    struct Tagged {
        std::string tag; ///< as the reader gives it, e.g. "!custom"
        std::shared_ptr<const YamlValue> value;
    };
    using Sequence = std::vector<YamlValue>;
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Sequence,
                 Mapping, Tagged>
        data;

    [[nodiscard]] bool is_null() const { return std::holds_alternative<std::monostate>(data); }
};

/// A text, or a list of texts.
using StringOrVec = std::variant<std::string, std::vector<std::string>>;
/// A boolean, or a text.
using BoolOrString = std::variant<bool, std::string>;
/// A text, or a signed 64-bit integer.
using StringOrNumber = std::variant<std::string, std::int64_t>;

/// One entry of `artifacts`: a file written at each invocation.
struct ArtifactSpec {
    std::string path;
    std::string template_text; ///< key "template"

    friend bool operator==(const ArtifactSpec&, const ArtifactSpec&) = default;
};

/// The front matter, one optional member per key, in the keys' declared order.
struct FrontmatterData {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<StringOrVec> allowed_tools;
    std::optional<std::string> argument_hint;
    std::optional<StringOrVec> arguments;
    std::optional<std::string> when_to_use;
    std::optional<std::string> version;
    std::optional<std::string> model;
    std::optional<StringOrNumber> effort;
    std::optional<std::string> context;
    std::optional<std::string> agent;
    std::optional<StringOrVec> paths;
    std::optional<std::string> shell;
    std::optional<BoolOrString> user_invocable;
    std::optional<BoolOrString> hide_from_slash_command_tool;
    std::optional<YamlValue> hooks;
    std::optional<std::string> type;
    std::optional<std::string> skills;
    std::optional<YamlValue> artifacts;
};

/// Reads `yaml` (the text between the fences) as a `FrontmatterData`; the error is one message
/// with the key and the line and column where the reader knows them. Text with no document
/// (empty, blank, only comments) is an error.
[[nodiscard]] std::expected<FrontmatterData, std::string> read_frontmatter(std::string_view yaml);

/// Reads a kept value as a list of artifacts: tags stripped, null gives the empty list, a
/// sequence one entry per element (each a mapping with string `path` and `template`).
[[nodiscard]] std::expected<std::vector<ArtifactSpec>, std::string>
read_artifact_specs(const YamlValue& value);

/// The JSON form of a kept value: integers stay integers, non-finite floats become null, a
/// tagged value becomes {"!tag": value}; mapping keys must be strings, booleans or finite
/// numbers (their text), any other key fails (nothing).
[[nodiscard]] std::optional<nlohmann::json> yaml_to_json(const YamlValue& value);

} // namespace qorva_skills
