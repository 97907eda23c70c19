// Splitting the companion documents and reading their front matter through the record rules.

#include <quorvel_movu/documents.hpp>
#include <quorvel_movu/frontmatter.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quorvel_movu::frontmatter;

TEST(SplitFrontMatter, CommentsOpeningAndClosingLines) {
    struct Case {
        std::string document;
        std::optional<SplitDocument> split;
    };
    const std::vector<Case> cases = {
        {"---\nname: a\n---\nbody\n", SplitDocument{"name: a", "body\n"}},
        {"<!-- one -->\n<!-- two -->\r\n---\nname: a\n---\nbody", SplitDocument{"name: a", "body"}},
        {"<!-- one --><!-- two -->---\nk: v\n---\n", SplitDocument{"k: v", ""}},
        {"<!-- never closed\n---\nname: a\n---\nbody", std::nullopt},
        {"---\r\nname: a\r\n---\r\nbody", std::nullopt},
        {"---", std::nullopt},
        {"--- \nname: a\n---\n", std::nullopt},
        {"---\nname: a\nbody without a closing line\n", std::nullopt},
        // Only line feeds are dropped from the body's start; the rest of the closing line stays.
        {"---\nname: a\n---\n\n\n \r\nbody", SplitDocument{"name: a", " \r\nbody"}},
        {"---\nname: a\n--- trailing\nbody", SplitDocument{"name: a", " trailing\nbody"}},
        {"---\n---\nbody", std::nullopt},
        {"---\n\n---\nbody", SplitDocument{"", "body"}},
        {"no front matter", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(split_front_matter(c.document), c.split) << c.document;
}

TEST(AllowedTools, SplitAtCommasTrimmedEmptyPiecesDropped) {
    EXPECT_EQ(allowed_tools_list(std::string(" a, ,b ,")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(allowed_tools_list(std::string("Read, Grep,\tGlob")), (std::vector<std::string>{"Read", "Grep", "Glob"}));
    EXPECT_EQ(allowed_tools_list(std::string("")), std::vector<std::string>{});
    EXPECT_EQ(allowed_tools_list(std::nullopt), std::vector<std::string>{});
}

TEST(AgentFrontmatter, ReadsTheKnownKeysAndIgnoresTheRest) {
    const auto read = read_agent_frontmatter(
        "name: scout\ndescription: \"Fast: exploration\"\nmodel: haiku\neffort: low\n"
        "allowed-tools: Read, Grep\ncontext: {nested: [1, 2]}\n");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (AgentFrontmatter{"scout", "Fast: exploration", "haiku", "Read, Grep"}));
}

TEST(AgentFrontmatter, FailuresCarryTheReadersText) {
    struct Case {
        std::string yaml;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"description: d\n", "missing field `name` at line 1 column 1"},
        {"name: a\n", "missing field `description` at line 1 column 1"},
        {"name: a\nname: b\ndescription: d\n", "duplicate field `name` at line 2 column 7"},
        {"name: a\ndescription: [1]\n", "invalid type: sequence, expected a string at line 2 column 14"},
        {"name: a\ndescription: d\nmodel: 3\n", "invalid type: integer `3`, expected a string at line 3 column 8"},
        {"name: a\ndescription: true\n", "invalid type: boolean `true`, expected a string at line 2 column 14"},
        {"", "EOF while parsing a value"},
        {"name: a\ndescription: d\n---\nname: b\ndescription: e\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"just text\n", "invalid type: string \"just text\", expected struct AgentFrontmatter at line 1 column 1"},
    };
    for (const auto& c : cases) {
        const auto read = read_agent_frontmatter(c.yaml);
        ASSERT_FALSE(read) << c.yaml;
        EXPECT_EQ(read.error(), c.error) << c.yaml;
    }
    // Malformed YAML: the parser's own text.
    const auto broken = read_agent_frontmatter("name: [unclosed\n");
    ASSERT_FALSE(broken);
    EXPECT_FALSE(broken.error().empty());
}

TEST(SkillFrontmatter, NameIsOptionalAndQuotedTextsStayTexts) {
    const auto read = read_skill_frontmatter(
        "description: '1.10'\nwhen_to_use: \"true\"\nargument_hint: <file>\nallowed-tools: a, b\n"
        "model: sonnet\nagent: builder\neffort: low\ncontext: fork\n");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (SkillFrontmatter{"1.10", std::nullopt, "true", "<file>", "a, b", "sonnet", "builder"}));

    const auto nulls = read_skill_frontmatter("description: d\nname: ~\nmodel:\n");
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_EQ(nulls->name, std::nullopt);
    EXPECT_EQ(nulls->model, std::nullopt);

    const auto missing = read_skill_frontmatter("name: x\n");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `description` at line 1 column 1");
}

// The front matter of the built-in documents is read without the YAML parser; what the readers
// give must be what the parser gives, for every built-in document and at the edges of the
// simple form, errors included.
TEST(FrontMatterReading, TheQuickReadingAgreesWithTheParser) {
    const auto agree_on_every_document = [](auto documents, auto read, auto parse) {
        for (const auto& entry : documents) {
            const auto split = split_front_matter(entry.text);
            ASSERT_TRUE(split.has_value()) << entry.key;
            EXPECT_TRUE(detail::simple_front_matter(split->front_matter)) << entry.key;
            const auto parsed = parse(split->front_matter);
            ASSERT_TRUE(parsed.has_value()) << entry.key;
            EXPECT_EQ(read(split->front_matter), parsed) << entry.key;
        }
    };
    agree_on_every_document(quorvel_movu::documents::embedded_skills(), read_skill_frontmatter,
                            detail::parse_skill_frontmatter);
    agree_on_every_document(quorvel_movu::documents::embedded_agents(), read_agent_frontmatter,
                            detail::parse_agent_frontmatter);
    struct Case {
        std::string yaml;
        bool simple;
    };
    const std::vector<Case> cases = {
        {"description: plain text, with a comma, an 'apostrophe' and (parens)", true},
        {"description: \"quoted: with a colon # and a hash\"\nname: n", true},
        {"description: 'single quoted: too'", true},
        {"description: caf\u00e9 \u2014 r\u00e9sum\u00e9 C# [not a list]", true},
        {"description: d\nunknown-key: ignored\nmodel: opus", true},
        {"name: only-a-name", true}, // the record's own error: a missing field
        {"description:  two spaces first", false},
        {"description: trailing comment # here", false},
        {"description: a: b", false},
        {"description: \"an \\\"escape\\\" inside\"", false},
        {"description: 'it''s'", false},
        {"description: true", false},
        {"description: Null", false},
        {"description: ~", false},
        {"description: 12", false},
        {"description: .5", false},
        {"description: -x", false},
        {"description: [a, b]", false},
        {"description: {a: b}", false},
        {"description: x\n  continued on the next line", false},
        {"description: x\n\nname: after a blank line", false},
        {"description: x\ndescription: y", false},
        {"description: tab\there", false},
        {"description: x\r\nname: y", false},
        {"description: ends with a colon:", false},
        {"# a comment\ndescription: x", false},
        {"description: x\nextra: 1", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::simple_front_matter(c.yaml), c.simple) << c.yaml;
        EXPECT_EQ(read_skill_frontmatter(c.yaml), detail::parse_skill_frontmatter(c.yaml)) << c.yaml;
        EXPECT_EQ(read_agent_frontmatter(c.yaml), detail::parse_agent_frontmatter(c.yaml)) << c.yaml;
    }
}

} // namespace
