/*
 * Fills the placeholders in skill text with the skill's directory, the session id and the caller's
 * arguments. The directory and session pass runs first, then named, indexed and positional
 * arguments, and the whole argument string last. Each pass works on the result of the one before,
 * so the order matters: text inserted early is seen by later passes, though not by the pass that
 * inserted it. substitute_skill_body adds a line with the base directory in front of the finished
 * text.
 */
#include <qorva_skills/substitute/substitute.hpp>

#include "regex_matches.hpp"

#include <qorva_base/text.hpp>

#include <algorithm>
#include <charconv>

namespace qorva_skills {
namespace {


// The search text must not be empty, since an empty one would match at the same position forever.
// Without a hit the text is left untouched and nothing is copied.
void replace_literal(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    bool any = false;
    while (true) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        any = true;
        out.append(text, pos, hit - pos);
        out += to;
        pos = hit + from.size();
    }
    if (!any) return;
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

// Every non-overlapping match of `re`, left to right, replaced by `rewrite(groups)`; the
// inserted text is never rescanned by this pass.
template <std::size_t Groups, class Rewrite>
std::string replace_matches(const RE2& re, std::string_view text, Rewrite&& rewrite) {
    std::string out;
    std::size_t pos = 0;
    detail::for_each_match<Groups>(re, text, [&](const auto& groups) {
        // The groups are views into the text, so a match's offset is the distance between the two
        // pointers.
        const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
        out.append(text.substr(pos, start - pos));
        out += rewrite(groups);
        pos = start + groups[0].size();
    });
    out.append(text.substr(pos));
    return out;
}

// The whole run of digits must parse. A number too large for size_t gives no index, which
// replace_arguments turns into an empty value.
std::optional<std::size_t> ascii_index(std::string_view digits) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

// An all-digit name would read the same as a positional placeholder such as $1, so it is left to
// that pass.
bool skipped_name(std::string_view name) {
    return name.empty() ||
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const RE2& indexed_pattern() {
    static const RE2 re("\\$ARGUMENTS\\[(" QORVA_RE_DIGIT "+)\\]");
    return re;
}

// RE2 has no lookahead, so the character after the digits is consumed as group 2 and the rewrite
// has to put it back. A digit run followed by a word character is not matched.
const RE2& positional_pattern() {
    static const RE2 re("\\$(" QORVA_RE_DIGIT "+)([^" QORVA_RE_WORD "]|$)");
    return re;
}

// The bare $ARGUMENTS must come last, because it is also the start of $ARGUMENTS[0] and would
// break the indexed form. value_of gets an index only when it is below token_count, and no index
// when the whole string is wanted; that last call is made even if the text holds no $ARGUMENTS.
std::string replace_arguments(std::string text, std::size_t token_count,
                              const std::vector<std::string>& names,
                              const std::function<std::string(ArgumentRef)>& value_of) {
    auto value_at = [&](std::optional<std::size_t> index) -> std::string {
        // A placeholder beyond the supplied tokens becomes empty instead of staying in the text.
        if (!index || *index >= token_count) return {};
        return value_of({*index});
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (skipped_name(names[i])) continue;
        // The name is quoted so that it matches literally. For a name "file", "$file." is
        // replaced, while "$files" and "$file[" are left alone.
        RE2 named("\\$" + RE2::QuoteMeta(names[i]) + "([^\\[" QORVA_RE_WORD "]|$)");
        if (!named.ok()) continue;
        // Names pair with tokens by position, and a skipped name still uses up its place: with
        // names {"", "b"} and tokens x and y, $b becomes y.
        const std::string value = value_at(i);
        text = replace_matches<1>(named, text, [&](const auto& g) {
            return value + std::string(g[1]);
        });
    }
    text = replace_matches<1>(indexed_pattern(), text, [&](const auto& g) {
        return value_at(ascii_index(g[1]));
    });
    text = replace_matches<2>(positional_pattern(), text, [&](const auto& g) {
        return value_at(ascii_index(g[1])) + std::string(g[2]);
    });
    replace_literal(text, "$ARGUMENTS", value_of({std::nullopt}));
    return text;
}

// An absent value leaves its placeholders in the text, while a present but empty one removes them.
std::string replace_dir_and_session(std::string text, std::optional<std::string_view> skill_dir,
                                    std::optional<std::string_view> session_id) {
    if (skill_dir) {
        replace_literal(text, "${QORVA_SKILL_DIR}", *skill_dir);
        replace_literal(text, "${OSTREL_SKILL_DIR}", *skill_dir);
    }
    if (session_id) {
        replace_literal(text, "${QORVA_SESSION_ID}", *session_id);
        replace_literal(text, "${OSTREL_SESSION_ID}", *session_id);
    }
    return text;
}

// Absent arguments leave every argument placeholder as it stands; an empty string replaces them
// with nothing.
std::string substitute_arguments_only(std::string text, std::optional<std::string_view> arguments,
                                      const std::vector<std::string>& names) {
    if (!arguments) return text;
    const std::vector<std::string> tokens = split_skill_args(*arguments);
    const std::string snapshot = text;
    text = replace_arguments(std::move(text), tokens.size(), names, [&](ArgumentRef ref) {
        return ref.index ? tokens[*ref.index] : std::string(*arguments);
    });
    // Unchanged text means the arguments had no effect on it, so they are appended rather than
    // lost: the body "Run it" with "fast" gains a blank line and "ARGUMENTS: fast".
    if (text == snapshot && !arguments->empty()) {
        text += "\n\nARGUMENTS: ";
        text += *arguments;
    }
    return text;
}

} // namespace

// Quotes group characters and are dropped, and they may sit inside a token: a "b c" d'e f' gives
// a, b c and de f. An empty pair of quotes yields no token, and an unclosed quote runs to the end.
// Only spaces and tabs separate tokens, so a newline inside the text stays in its token.
std::vector<std::string> split_skill_args(std::string_view text) {
    std::vector<std::string> out;
    if (qorva_base::trim(text).empty()) return out;
    bool in_double = false;
    bool in_single = false;
    std::string current;
    for (char c : text) {
        if ((c == ' ' || c == '\t') && !in_double && !in_single) {
            if (!current.empty()) out.push_back(std::move(current));
            // The moved-from string has an unspecified value, so it is cleared before the next
            // token is built.
            current.clear();
        } else if (c == '"' && !in_single) {
            in_double = !in_double;
        } else if (c == '\'' && !in_double) {
            in_single = !in_single;
        } else {
            current += c;
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// The directory and session values go in before the argument code takes its snapshot, so replacing
// them does not count as use of the arguments and the trailing ARGUMENTS text can still be added.
std::string substitute_skill_args(std::string_view body, std::optional<std::string_view> arguments,
                                  const std::vector<std::string>& argument_names,
                                  std::optional<std::string_view> skill_dir,
                                  std::optional<std::string_view> session_id) {
    return substitute_arguments_only(
        replace_dir_and_session(std::string(body), skill_dir, session_id), arguments,
        argument_names);
}

// Backslashes become slashes in this line only; the directory placeholder in the body gets the
// stored path as it is.
std::string skill_preface_line(const SkillRecord& record) {
    if (!record.skill_dir) return {};
    std::string dir = *record.skill_dir;
    std::replace(dir.begin(), dir.end(), '\\', '/');
    return "Base directory for this skill: " + dir + "\n\n";
}

// The preface is joined on after substitution, so a directory name containing something like $1 is
// not altered in it.
std::string substitute_skill_body(const SkillRecord& record,
                                  std::optional<std::string_view> arguments,
                                  std::optional<std::string_view> session_id) {
    return skill_preface_line(record) +
           substitute_skill_args(record.body, arguments, record.arguments, record.skill_dir, session_id);
}

// The arguments are split here only to learn how many tokens exist; the values come from value_of.
// Unlike the body substitution, nothing is appended when no placeholder is found.
std::string replace_argument_placeholders(std::string_view text, std::string_view arguments,
                                          const std::vector<std::string>& argument_names,
                                          const std::function<std::string(ArgumentRef)>& value_of) {
    return replace_arguments(std::string(text), split_skill_args(arguments).size(), argument_names,
                             value_of);
}

} // namespace qorva_skills
