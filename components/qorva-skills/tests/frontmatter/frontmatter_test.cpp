/*
 * Feeds small YAML texts to read_frontmatter and checks either the typed members it fills or the
 * exact wording of its error. Results come back as a value or a message, so the tests assert
 * success before they touch a member. The reader leaves hooks and artifacts as generic YAML
 * values; yaml_to_json and read_artifact_specs take those values in a second step with errors of
 * their own. Text for a refused document goes through error_of, which turns both outcomes into one
 * string.
 */
#include <qorva_skills/frontmatter/frontmatter.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qs = qorva_skills;

namespace {

// Success becomes "<ok>", so one string comparison covers both outcomes, and a document accepted
// by mistake shows up as "<ok>" in the failure output.
std::string error_of(std::string_view yaml) {
    auto data = qs::read_frontmatter(yaml);
    return data ? std::string("<ok>") : data.error();
}

} // namespace

TEST(Frontmatter, TextMembersKeepScalarsAsWritten) {
    // A text member keeps the source spelling: 1.10 read as a number would lose its last zero, and
    // true would become a boolean. The key with underscores is unknown and skipped, so the two
    // when-to-use lines do not count as duplicates.
    auto data = qs::read_frontmatter("name: true\nversion: 1.10\ndescription: \"x: y\"\n"
                                     "when_to_use: skipped\nwhen-to-use: read\n");
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(data->name, "true");
    EXPECT_EQ(data->version, "1.10");
    EXPECT_EQ(data->description, "x: y");
    EXPECT_EQ(data->when_to_use, "read");
}

TEST(Frontmatter, NullFormsLeaveMembersAbsent) {
    struct Case {
        std::string yaml;
        std::optional<std::string> name;
    };
    // A plain scalar is null when empty, ~, null or NULL. Quotes turn the same characters into
    // text, and nULL is text because the core schema does not list that mix of cases. An empty
    // quoted string is a present, empty name, which differs from an absent one.
    const std::vector<Case> cases{
        {"name:\n", std::nullopt},     {"name: ~\n", std::nullopt},
        {"name: null\n", std::nullopt}, {"name: NULL\n", std::nullopt},
        {"name: '~'\n", "~"},          {"name: nULL\n", "nULL"},
        {"name: \"null\"\n", "null"},  {"name: ''\n", ""},
    };
    for (const auto& c : cases) {
        auto data = qs::read_frontmatter(c.yaml);
        ASSERT_TRUE(data) << c.yaml << data.error();
        EXPECT_EQ(data->name, c.name) << c.yaml;
    }
}

TEST(Frontmatter, EitherOrMembersResolvePlainScalarsByTheCoreSchema) {
    // The core schema has no yes/no booleans, so yes arrives as a string and code that uses the
    // member has to decide what it means.
    auto yes = qs::read_frontmatter("user-invocable: yes\n");
    ASSERT_TRUE(yes);
    EXPECT_EQ(yes->user_invocable, qs::BoolOrString(std::string("yes")));
    auto upper = qs::read_frontmatter("user-invocable: TRUE\n");
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->user_invocable, qs::BoolOrString(true));
    // Quoting fixes the type as string, even where the same characters in plain form would be a
    // boolean or, further down, a number.
    auto quoted = qs::read_frontmatter("user-invocable: \"true\"\n");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->user_invocable, qs::BoolOrString(std::string("true")));

    auto tools = qs::read_frontmatter("allowed-tools: [Read, Grep]\n");
    ASSERT_TRUE(tools);
    EXPECT_EQ(tools->allowed_tools, qs::StringOrVec(std::vector<std::string>{"Read", "Grep"}));
    // Without brackets this is one plain scalar, comma included. The reader does not split it;
    // that is left to a later step.
    auto comma = qs::read_frontmatter("allowed-tools: Read, Grep\n");
    ASSERT_TRUE(comma);
    EXPECT_EQ(comma->allowed_tools, qs::StringOrVec(std::string("Read, Grep")));
    auto quoted_number = qs::read_frontmatter("allowed-tools: \"42\"\n");
    ASSERT_TRUE(quoted_number);
    EXPECT_EQ(quoted_number->allowed_tools, qs::StringOrVec(std::string("42")));
    // An empty list is held as an empty vector, so it stays distinct from a key that was not
    // given.
    auto empty = qs::read_frontmatter("allowed-tools: []\n");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->allowed_tools, qs::StringOrVec(std::vector<std::string>{}));

    auto two = qs::read_frontmatter("effort: 2\n");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->effort, qs::StringOrNumber(std::int64_t{2}));
    auto quoted_two = qs::read_frontmatter("effort: \"2\"\n");
    ASSERT_TRUE(quoted_two);
    EXPECT_EQ(quoted_two->effort, qs::StringOrNumber(std::string("2")));
    // Hexadecimal is part of the core schema's integers: 0x10 is 1 * 16 + 0 = 16.
    auto hex = qs::read_frontmatter("effort: 0x10\n");
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->effort, qs::StringOrNumber(std::int64_t{16}));
}

TEST(Frontmatter, ErrorsEndTheReadingWithTheirMessages) {
    struct Case {
        std::string yaml;
        std::string expected_part;
    };
    // The expected text is a fragment where the rest of the message does not matter.
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold, so it is
    // refused and not rounded. In the case of name: followed by name: b, the first value is null
    // but the key still counts as seen, so the second is a duplicate. In [WIP] more words the
    // bracket opens a flow sequence, and the words after its end break the syntax.
    const std::vector<Case> cases{
        {"user-invocable: 1\n", "data did not match any variant of untagged enum BoolOrString"},
        {"allowed-tools: 42\n", "data did not match any variant of untagged enum StringOrVec"},
        {"allowed-tools: [Read, ~]\n", "untagged enum StringOrVec"},
        {"effort: 2.5\n", "data did not match any variant of untagged enum StringOrNumber"},
        {"effort: true\n", "untagged enum StringOrNumber"},
        {"effort: 9223372036854775808\n", "invalid value: integer `9223372036854775808`"},
        {"name: a\nname: b\n", "duplicate field `name`"},
        {"name:\nname: b\n", "duplicate field `name`"},
        {"skills: [a, b]\n", "expected a string"},
        {"description: [x]\n", "description: invalid type: sequence, expected a string"},
        {"hello\n", "expected struct FrontmatterData"},
        {"- a\n", "invalid type: sequence, expected struct FrontmatterData"},
        {"[a]: 1\n", "expected field identifier"},
        {"name: !!null x\n", "invalid value: string \"x\", expected null"},
        {"", "EOF"},
        {"# only a comment\n", "EOF"},
        {"a: 1\n---\nb: 2\n", "more than one document"},
        {"description: [WIP] more words\n", "line 1"},
        // yaml-cpp offers an empty document at a token no node begins with, again and again.
        {",", "did not find expected node content at line 1 column 1"},
        {"! 1\n,1\n", "did not find expected node content at line 2 column 1"},
        {"&a x\n, y\n", "did not find expected node content at line 2 column 1"},
        {"name: a\n,\n", "line 2"},
    };
    for (const auto& c : cases) {
        const std::string error = error_of(c.yaml);
        EXPECT_NE(error.find(c.expected_part), std::string::npos) << c.yaml << " -> " << error;
    }
}

TEST(Frontmatter, UnknownKeysAreSkippedEvenWhenRepeated) {
    // Field names match by exact case, so Name is an unknown key. Unknown keys may repeat and may
    // be numbers or null, unlike known fields, whose second occurrence is an error. A sequence as
    // key is still refused, as the [a]: 1 case above shows.
    auto data = qs::read_frontmatter("Name: x\nextra: [1, {a: b}]\nextra: 2\n1: one\n~: n\n");
    ASSERT_TRUE(data) << data.error();
    EXPECT_FALSE(data->name);
}

TEST(Frontmatter, AliasesReadLikeTheAnchoredValue) {
    auto data = qs::read_frontmatter("x: &n lint\nname: *n\n");
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(data->name, "lint");
}

TEST(Frontmatter, AliasesThatMultiplyOrRepeatAValueAreRefused) {
    // Nine levels of nine aliases each stand for 9^9 strings.
    std::string yaml = "l0: &l0 x\n";
    // Level n is a list of nine aliases to level n - 1, so ten short lines describe 9^9 =
    // 387420489 strings. The reader must stop counting at its limit, since building the copies
    // first would exhaust memory.
    for (int level = 1; level <= 9; ++level) {
        yaml += fmt::format("l{0}: &l{0} [", level);
        for (int i = 0; i < 9; ++i) yaml += fmt::format("{}*l{}", i == 0 ? "" : ", ", level - 1);
        yaml += "]\n";
    }
    // An alias is its anchored node, so the position is that of l9's value.
    EXPECT_EQ(error_of(yaml + "hooks: *l9\n"),
              "a value holds more than 100000 values once its aliases are copied at line 10 "
              "column 5");
    // An alias inside its own anchored value: yaml-cpp makes the node its own child.
    EXPECT_EQ(error_of("hooks: &h [a, *h]\n"), "a value nests more than 128 levels deep at line 1 column 8");
    // Both sides of the limit are pinned: 129 nested lists fail and 128 pass.
    EXPECT_EQ(error_of("hooks: " + std::string(129, '[') + std::string(129, ']') + "\n"),
              "a value nests more than 128 levels deep at line 1 column 8");
    EXPECT_EQ(error_of("hooks: " + std::string(128, '[') + std::string(128, ']') + "\n"), "<ok>");
    // A few copies are fine, and unknown keys are never expanded.
    auto data = qs::read_frontmatter(yaml + "hooks: [*l2, *l2]\n");
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(std::get<qs::YamlValue::Sequence>(data->hooks->data).size(), 2u);
}

TEST(Frontmatter, ArtifactListRules) {
    // The quotes around 3 matter: template must be a string, and the unquoted 3 in the next case
    // is refused. The extra key inside an entry is ignored.
    auto ok = qs::read_frontmatter(
        "artifacts:\n  - path: out/a.md\n    template: \"3\"\n    extra: 1\n");
    ASSERT_TRUE(ok) << ok.error();
    auto specs = qs::read_artifact_specs(*ok->artifacts);
    ASSERT_TRUE(specs) << specs.error();
    EXPECT_EQ(*specs, (std::vector<qs::ArtifactSpec>{{"out/a.md", "3"}}));

    auto number = qs::read_frontmatter("artifacts:\n  - path: a\n    template: 3\n");
    // Reading the front matter succeeds even with bad artifacts. The shape is checked later by
    // read_artifact_specs, so one wrong entry does not cost the other members.
    ASSERT_TRUE(number);
    EXPECT_FALSE(qs::read_artifact_specs(*number->artifacts));

    auto single = qs::read_frontmatter("artifacts:\n  path: a\n  template: b\n");
    ASSERT_TRUE(single);
    auto single_specs = qs::read_artifact_specs(*single->artifacts);
    ASSERT_FALSE(single_specs);
    EXPECT_NE(single_specs.error().find("expected a sequence"), std::string::npos);

    auto missing = qs::read_frontmatter("artifacts:\n  - path: a\n");
    ASSERT_TRUE(missing);
    EXPECT_EQ(qs::read_artifact_specs(*missing->artifacts).error(), "missing field `template`");

    // Null leaves the member absent, while [] gives a present, empty list. Code that dereferences
    // artifacts has to test for it first.
    auto absent = qs::read_frontmatter("artifacts: ~\n");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->artifacts);
    auto empty = qs::read_frontmatter("artifacts: []\n");
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->artifacts);
    EXPECT_EQ(qs::read_artifact_specs(*empty->artifacts)->size(), 0U);
}

TEST(Frontmatter, YamlToJsonKeepsIntegersAndNamesTags) {
    // JSON keys are strings, so the integer key 1 becomes "1", and .nan, which JSON cannot
    // express, comes out as null. The tagged scalar !x y turns into an object with the tag as its
    // one key, so the tag is not lost.
    auto data = qs::read_frontmatter("hooks:\n  1: .nan\n  b: [1, 2.5, !x y]\n");
    ASSERT_TRUE(data) << data.error();
    auto json = qs::yaml_to_json(*data->hooks);
    ASSERT_TRUE(json);
    EXPECT_EQ(json->dump(), R"({"1":null,"b":[1,2.5,{"!x":"y"}]})");

    auto bad_key = qs::read_frontmatter("hooks:\n  .nan: 1\n");
    ASSERT_TRUE(bad_key);
    EXPECT_FALSE(qs::yaml_to_json(*bad_key->hooks));
}
