/*
 * Pins how a skill body is completed from user arguments, first by splitting the argument text
 * into tokens, then by putting tokens, the directory and the session id in place of placeholders.
 * The tables feed one input per row to the splitter or substituter and compare the exact text.
 * Later tests go through the record-level entry point, which adds a directory preface, and the
 * callback form, which lets the caller choose the replacement text.
 */
#include <qorva_skills/substitute/substitute.hpp>

#include <gtest/gtest.h>

namespace qs = qorva_skills;

TEST(SplitSkillArgs, Table) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    // Quotes join text rather than delimit tokens, so a""b is one token, ab, and a lone "" yields
    // none. A tab separates but a newline does not, an unclosed quote runs to the end, and a
    // backslash is an ordinary character.
    const std::vector<Case> cases{
        {"a b \"c d\"", {"a", "b", "c d"}},
        {"'it''s'", {"its"}},
        {"a\tb", {"a", "b"}},
        {"a\nb", {"a\nb"}},
        {"   ", {}},
        {"\u3000", {}},
        {"", {}},
        {"x \"y z\" 'w'", {"x", "y z", "w"}},
        {"a\"\"b", {"ab"}},
        {"\"\" x", {"x"}},
        {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
        {"\"open quote", {"open quote"}},
        {"a\\ b", {"a\\", "b"}},
    };
    // Streaming the input names the failing row, since all rows share this line.
    for (const auto& c : cases) EXPECT_EQ(qs::split_skill_args(c.text), c.tokens) << c.text;
}

TEST(SubstituteSkillArgs, Table) {
    struct Case {
        std::string body;
        std::optional<std::string> args;
        std::vector<std::string> names;
        std::string expected;
    };
    // When nothing in the body matches and the arguments are not empty, they are appended after
    // "ARGUMENTS: "; absent arguments leave the body untouched. An index past the last token
    // becomes empty text, even one too large for an integer. A digit beats a declared name: with
    // names {"2"} and "a b c", $2 gives c, the token at index 2, not a, the token at the name's
    // position. A letter after the placeholder, as in $1x, prevents the match.
    const std::vector<Case> cases{
        {"Run $0.", "   ", {}, "Run ."},
        {"Plain body", "x y", {}, "Plain body\n\nARGUMENTS: x y"},
        {"Plain body", "", {}, "Plain body"},
        {"Keep $ARGUMENTS", std::nullopt, {}, "Keep $ARGUMENTS"},
        {"$1.", "a b", {}, "b."},
        {"end $10", "a b", {}, "end "},
        {"$1x", "a b", {}, "$1x\n\nARGUMENTS: a b"},
        {"$ARGUMENTS[1]", "a b", {}, "b"},
        {"$0$1", "a b", {}, "a$1"},
        {"$file is ready", "report.md", {"file"}, "report.md is ready"},
        {"$file[0] $filename", "report.md", {"file"},
         "$file[0] $filename\n\nARGUMENTS: report.md"},
        {"$2", "a b c", {"2"}, "c"},
        {"$ARGUMENTS[5]", "a b", {}, ""},
        {"$ARGUMENTS[99999999999999999999999]", "a", {}, ""},
        {"$ARGUMENTSfoo", "x y", {}, "x yfoo"},
        {"Read $file now, $file.", "a.txt fast", {"file", "mode"}, "Read a.txt now, a.txt."},
        {"$files", "a", {"file"}, "$files\n\nARGUMENTS: a"},
        {"tail $1", "a b", {}, "tail b"},
        {"$mode", "only", {"file", "mode"}, ""},
        {"$a.b", "v", {"a.b"}, "v"},
        {"$0\u00e9", "a", {}, "$0\u00e9\n\nARGUMENTS: a"},
        {"$\u0663", "a b c d", {}, ""},
        {"$name then $0", "\"$0\"", {"name"}, "$0 then $0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qs::substitute_skill_args(c.body, c.args, c.names, std::nullopt, std::nullopt),
                  c.expected)
            << c.body;
    }
}

TEST(SubstituteSkillArgs, DirectoryAndSessionPlaceholders) {
    EXPECT_EQ(qs::substitute_skill_args("${QORVA_SKILL_DIR}|${OSTREL_SKILL_DIR}|${QORVA_SESSION_ID}"
                                        "|${OSTREL_SESSION_ID}",
                                        std::nullopt, {}, "/d", "s1"),
              "/d|/d|s1|s1");
    // Without a directory or session id the placeholders stay as written rather than turning into
    // empty text.
    EXPECT_EQ(qs::substitute_skill_args("${QORVA_SKILL_DIR} ${QORVA_SESSION_ID}", std::nullopt, {},
                                        std::nullopt, std::nullopt),
              "${QORVA_SKILL_DIR} ${QORVA_SESSION_ID}");
}

TEST(SubstituteSkillBody, PrefaceUsesForwardSlashesAndPlaceholdersKeepTheDirectory) {
    qs::SkillRecord record;
    record.body = "dir=${QORVA_SKILL_DIR} $ARGUMENTS";
    record.skill_dir = "C:\\skills\\x";
    // The two spellings of the directory differ on purpose: the preface turns backslashes into
    // slashes, while the placeholder yields the stored path unchanged.
    EXPECT_EQ(qs::substitute_skill_body(record, "go", "sid"),
              "Base directory for this skill: C:/skills/x\n\ndir=C:\\skills\\x go");
    // Clearing the directory drops the preface too, and the next check relies on it still being
    // unset.
    record.skill_dir.reset();
    EXPECT_EQ(qs::substitute_skill_body(record, std::nullopt, std::nullopt),
              "dir=${QORVA_SKILL_DIR} $ARGUMENTS");
    record.body = "plain";
    EXPECT_EQ(qs::substitute_skill_body(record, "a b", std::nullopt), "plain\n\nARGUMENTS: a b");
}

TEST(ReplaceArgumentPlaceholders, GivesEachFormToTheCallback) {
    auto env_ref = [](qs::ArgumentRef ref) {
        return ref.index ? "${ARG_" + std::to_string(*ref.index) + "}" : std::string("${ALL}");
    };
    // $file is the first name, so it arrives as index 0, like $ARGUMENTS[0]; plain $ARGUMENTS
    // carries no index. $7 lies beyond the two tokens and becomes empty without the callback's
    // text, which leaves the trailing space.
    EXPECT_EQ(qs::replace_argument_placeholders("echo $file $1 $ARGUMENTS[0] $ARGUMENTS $7",
                                                "a b", {"file"}, env_ref),
              "echo ${ARG_0} ${ARG_1} ${ARG_0} ${ALL} ");
}
