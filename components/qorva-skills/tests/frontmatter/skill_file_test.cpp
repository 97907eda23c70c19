/*
 * Follows a skill text from the split at its --- lines to the finished record.
 * parse_skill_frontmatter cuts off the front matter and reads it; if that fails, it retries on the
 * text rewritten by rewrite_frontmatter_for_retry, reports failures on stderr and falls back to
 * empty front matter. build_skill_from_frontmatter then applies defaults and turns loose values
 * into lists, levels and flags. The helpers capture stderr around the parse, so the tests can
 * check that a good file prints nothing.
 */
#include <qorva_skills/frontmatter/skill_file.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qs = qorva_skills;
using qorva_types::EffortLevel;

namespace {

struct Parsed {
    qs::ParsedSkillFile file;
    std::string stderr_text;
};

// The capture has to start before the call and end after it. googletest allows one stderr capture
// at a time, so this helper must not run inside another capture.
Parsed parse(std::string_view text, std::optional<std::string_view> label = "L") {
    testing::internal::CaptureStderr();
    auto file = qs::parse_skill_frontmatter(text, label);
    return {std::move(file), testing::internal::GetCapturedStderr()};
}

// Runs both steps with a fixed name and source. What the parse wrote to stderr is dropped, so a
// test that cares about messages must use parse.
qs::SkillRecord record_of(std::string_view text) {
    auto parsed = parse(text);
    return qs::build_skill_from_frontmatter(parsed.file.front_matter, parsed.file.body, "s",
                                            qs::SkillSource::Project, qs::LoadedFrom::Skills,
                                            std::nullopt);
}

} // namespace

TEST(SkillFile, SplitsFrontMatterWithLfAndCrLf) {
    for (std::string_view text : {"---\nname: a\n---\nBody", "---\r\nname: a\r\n---\r\nBody"}) {
        auto parsed = parse(text);
        EXPECT_EQ(parsed.file.front_matter.name, "a");
        EXPECT_EQ(parsed.file.body, "Body");
        EXPECT_EQ(parsed.stderr_text, "");
    }
}

TEST(SkillFile, TextsWithoutFrontMatterAreAllBody) {
    // The first two texts lack a closing line. In the others a line is not exactly three dashes: a
    // trailing space, a fourth dash, a byte order mark or a leading space is enough. The whole
    // text, dashes included, then becomes the body, with no message.
    for (std::string_view text :
         {"---\n", "---\nname: a\n", "---\nname: a\n--- \nx", "---\nname: a\n----\nx",
          "\xEF\xBB\xBF---\nname: a\n---\n", " ---\nname: a\n---\n", "----\nname: a\n---\n"}) {
        auto parsed = parse(text);
        EXPECT_FALSE(parsed.file.front_matter.name) << text;
        EXPECT_EQ(parsed.file.body, text);
        EXPECT_EQ(parsed.stderr_text, "");
    }
    // A closing line at the very end counts even without a newline after it.
    auto closing_last = parse("---\nname: a\n---");
    EXPECT_EQ(closing_last.file.front_matter.name, "a");
    EXPECT_EQ(closing_last.file.body, "");
}

TEST(SkillFile, EmptyFrontMatterFailsBothPassesWithBothLines) {
    // The two fences enclose an empty document, which is an error and not an empty mapping.
    // Quoting cannot repair it, so both passes report, yet the body is still cut off correctly.
    auto parsed = parse("---\n---\nx", "path/SKILL.md");
    EXPECT_EQ(parsed.file.body, "x");
    EXPECT_EQ(parsed.stderr_text,
              "skills: frontmatter first-pass parse failed (path/SKILL.md): EOF while parsing a "
              "value\n"
              "skills: frontmatter second-pass parse failed (path/SKILL.md): EOF while parsing a "
              "value; returning empty frontmatter\n");
    auto no_label = parse("---\n---\nx", std::nullopt);
    EXPECT_THAT(no_label.stderr_text,
                testing::StartsWith("skills: frontmatter first-pass parse failed: EOF"));
}

TEST(SkillFile, SecondPassRepairsIndicatorValues) {
    // The rewrite quotes both bracketed values, since it cannot tell the broken one from the valid
    // list. allowed-tools thus turns into the string "[Read, Grep]", and splitting that at the
    // comma leaves a bracket on each name, as checked below. One line on stderr means the second
    // pass succeeded.
    auto parsed = parse("---\ndescription: [WIP] more words\nallowed-tools: [Read, Grep]\n---\n");
    EXPECT_EQ(parsed.file.front_matter.description, "[WIP] more words");
    EXPECT_THAT(parsed.stderr_text,
                testing::StartsWith("skills: frontmatter first-pass parse failed (L): "));
    EXPECT_EQ(std::count(parsed.stderr_text.begin(), parsed.stderr_text.end(), '\n'), 1);
    auto record = qs::build_skill_from_frontmatter(parsed.file.front_matter, "", "s",
                                                   qs::SkillSource::User, qs::LoadedFrom::Skills,
                                                   std::nullopt);
    EXPECT_EQ(record.allowed_tools, (std::vector<std::string>{"[Read", "Grep]"}));
}

TEST(SkillFile, ColonInValueIsNotRepaired) {
    // The second colon makes the line invalid YAML, but a colon does not make the rewrite add
    // quotes, so both passes fail. The description then comes from the first line of the body that
    // is neither blank nor a heading.
    auto parsed = parse("---\ndescription: a: b\n---\n# T\n\nFrom body.\n");
    EXPECT_THAT(parsed.stderr_text, testing::HasSubstr("returning empty frontmatter\n"));
    auto record = qs::build_skill_from_frontmatter(parsed.file.front_matter, parsed.file.body,
                                                   "s", qs::SkillSource::User,
                                                   qs::LoadedFrom::Skills, std::nullopt);
    EXPECT_EQ(record.description, "From body.");
    EXPECT_FALSE(record.description_from_front_matter);
}

TEST(SkillFile, RewriteQuotesOnlyTopLevelIndicatorValues) {
    // Line a shows CRLF becoming LF. The indented b line and the values already in quotes stay as
    // they are. In e the backslash and the quote are escaped before the value is wrapped, or the
    // new string would end early or change meaning. A final newline is neither added nor lost.
    EXPECT_EQ(qs::rewrite_frontmatter_for_retry("a: x#y\r\n  b: [c]\nc: 'q#'\nd: \"x\\y\"\ne: a\\b\"c!"),
              "a: \"x#y\"\n  b: [c]\nc: 'q#'\nd: \"x\\y\"\ne: \"a\\\\b\\\"c!\"");
    EXPECT_EQ(qs::rewrite_frontmatter_for_retry("a: [b]\n"), "a: \"[b]\"\n");
    EXPECT_EQ(qs::rewrite_frontmatter_for_retry(""), "");
}

TEST(SkillFile, RecordRules) {
    // A description of blanks counts as missing, so the trimmed body sentence takes its place. The
    // value inherit leaves model unset, and level names and the quoted "TRUE" match in either
    // case.
    auto record = record_of("---\ndescription: \"   \"\nmodel: inherit\neffort: High\n"
                            "user-invocable: \"TRUE\"\ncontext: fork\n---\n# Title\n\n  A sentence. \n");
    EXPECT_EQ(record.description, "A sentence.");
    EXPECT_FALSE(record.model);
    EXPECT_EQ(record.effort, EffortLevel::High);
    EXPECT_TRUE(record.user_invocable);
    EXPECT_FALSE(record.hide_from_slash_command_tool);
    EXPECT_TRUE(record.context_fork);
    EXPECT_EQ(record.body_len, record.body.size());

    struct EffortCase {
        std::string value;
        std::optional<EffortLevel> effort;
    };
    // Plain integers map to levels, and both 7 and -1 give Max. Quoted values are strings and must
    // be level names: "2" is not one, and " High" fails because it is not trimmed.
    for (const auto& c : std::vector<EffortCase>{{"2", EffortLevel::High},
                                                 {"7", EffortLevel::Max},
                                                 {"-1", EffortLevel::Max},
                                                 {"normal", EffortLevel::Medium},
                                                 {"MAXIMUM", EffortLevel::Max},
                                                 {"\" High\"", std::nullopt},
                                                 {"\"2\"", std::nullopt}}) {
        EXPECT_EQ(record_of("---\neffort: " + c.value + "\n---\n").effort, c.effort) << c.value;
    }
    // Unlike effort names, inherit is matched by exact case, so Inherit is kept as a model name. A
    // user-invocable string other than true, such as yes, means false, while a missing key means
    // true.
    EXPECT_EQ(record_of("---\nmodel: Inherit\n---\n").model, "Inherit");
    EXPECT_FALSE(record_of("---\nuser-invocable: yes\n---\n").user_invocable);
    EXPECT_TRUE(record_of("---\nname: x\n---\n").user_invocable);
}

TEST(SkillFile, ListsAndPaths) {
    // Splitting a string trims the pieces and drops the empty one after the last comma. A real
    // YAML list is kept as written, blanks and empty entries included.
    EXPECT_EQ(record_of("---\nallowed-tools: Read, Grep,\n---\n").allowed_tools,
              (std::vector<std::string>{"Read", "Grep"}));
    EXPECT_EQ(record_of("---\nallowed-tools: [\" Read\", \"\"]\n---\n").allowed_tools,
              (std::vector<std::string>{" Read", ""}));
    // The string is split first, at commas outside braces, and each pattern is expanded
    // afterwards.
    EXPECT_EQ(record_of("---\npaths: \"src/{a,b}/x, docs/*.md\"\n---\n").paths,
              (std::vector<std::string>{"src/a/x", "src/b/x", "docs/*.md"}));
    // A group ends at the first closing brace, so nesting is not understood. The first group holds
    // "a,{b,c", which gives "a}", "{b}" and "c}", and "{b}" then expands to "b".
    EXPECT_EQ(qs::expand_braces("{a,{b,c}}"), (std::vector<std::string>{"a}", "b", "c}"}));
    EXPECT_EQ(qs::expand_braces("{a,b}{c,d}"),
              (std::vector<std::string>{"ac", "ad", "bc", "bd"}));
    EXPECT_EQ(qs::split_path_patterns("{a,{b,c}}, d"),
              (std::vector<std::string>{"{a,{b,c}}", "d"}));
    // Twenty groups of four would be 4^20 patterns: the first 1024 in order.
    std::string groups;
    for (int i = 0; i < 20; ++i) groups += "{a,b,c,d}";
    const auto many = qs::expand_braces(groups);
    ASSERT_EQ(many.size(), 1024u);
    EXPECT_EQ(many.front(), std::string(20, 'a'));
    // 1024 is 4^5, so the last five groups run through all their letters while the first fifteen
    // stay at a. That makes the last kept pattern fifteen a's and five d's.
    EXPECT_EQ(many.back(), std::string(15, 'a') + "ddddd");
}

TEST(SkillFile, HooksAndArtifacts) {
    // A mapping instead of a list of artifacts gives an empty list and does not spoil the rest of
    // the record. Hooks that cannot become JSON, as with the .nan key below, are left unset.
    auto record = record_of("---\nhooks:\n  1: x\n  y: .nan\nartifacts:\n  path: a\n---\n");
    ASSERT_TRUE(record.hooks_raw);
    EXPECT_EQ(record.hooks_raw->dump(), R"({"1":"x","y":null})");
    EXPECT_TRUE(record.artifacts.empty());
    EXPECT_FALSE(record_of("---\nhooks:\n  .nan: 1\n---\n").hooks_raw);
}
