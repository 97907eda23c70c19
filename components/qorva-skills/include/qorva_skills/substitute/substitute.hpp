#pragma once
// Skill body expansion: the base-directory preface, the directory and session placeholders,
// and the invocation's arguments by name, by position and whole.
//
//     auto text = qorva_skills::substitute_skill_body(record, "a.txt fast", session_id);
//     // "Base directory for this skill: /p/skills/x\n\n" + body with $file, $0, $ARGUMENTS, …
//
//     qorva_skills::split_skill_args("a b \"c d\"")     // {"a", "b", "c d"}
//
// Placeholders, in the order they are replaced (each step works on the previous one's text):
// "${QORVA_SKILL_DIR}" / "${OSTREL_SKILL_DIR}", "${QORVA_SESSION_ID}" / "${OSTREL_SESSION_ID}",
// and only when an argument text is given (even an empty one): "$name" for each declared
// argument name, "$ARGUMENTS[n]", "$n" and "$ARGUMENTS"; when none of these changed the text and
// the argument text is not empty, "\n\nARGUMENTS: " and the text are appended. Indexes count from
// 0. `\w` and `\d` in the patterns are the Unicode classes; nothing here can fail.

#include <qorva_skills/frontmatter/skill_file.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_skills {

/// The argument values: split at spaces and tabs outside quotes; quotes group and are removed;
/// no escape character; empty values dropped; white space alone gives none.
[[nodiscard]] std::vector<std::string> split_skill_args(std::string_view text);

/// Steps for all placeholders (see above) on `body`.
[[nodiscard]] std::string substitute_skill_args(std::string_view body,
                                                std::optional<std::string_view> arguments,
                                                const std::vector<std::string>& argument_names,
                                                std::optional<std::string_view> skill_dir,
                                                std::optional<std::string_view> session_id);

/// The preface "Base directory for this skill: {dir with / separators}\n\n" (when the skill has
/// a directory) followed by `substitute_skill_args` of the record's body; the preface itself is
/// never substituted into.
[[nodiscard]] std::string substitute_skill_body(const SkillRecord& record,
                                                std::optional<std::string_view> arguments,
                                                std::optional<std::string_view> session_id);

/// The preface line alone ("" for a skill without a directory).
[[nodiscard]] std::string skill_preface_line(const SkillRecord& record);

/// Which argument a placeholder stands for: one value by index, or the whole text.
struct ArgumentRef {
    std::optional<std::size_t> index; ///< absent: the whole argument text
};

/// Replaces the argument placeholders of `text` (the named, indexed, positional and whole
/// forms, in that order) by what `value_of` gives for each, with the values of `arguments`
/// counted as `substitute_skill_args` counts them; an index outside the values gives "". No
/// fallback line is appended. Used for the commands of shell markers, where each value becomes
/// a reference to an environment variable instead of shell text.
[[nodiscard]] std::string
replace_argument_placeholders(std::string_view text, std::string_view arguments,
                              const std::vector<std::string>& argument_names,
                              const std::function<std::string(ArgumentRef)>& value_of);

} // namespace qorva_skills
