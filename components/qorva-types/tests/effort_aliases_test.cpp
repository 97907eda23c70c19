/*
 * Checks effort level texts, model alias lookup and listing, and description summaries, mostly
 * through tables of cases run in one loop. The loops use EXPECT, so one failing case does not hide
 * the later ones, and the streamed text tells which case failed. Expected values are written out
 * here instead of being read from the library's tables, so a change to an alias or level text has
 * to be made in both places. The last alias test ties the full listing, the provider groups and
 * the resolver together.
 */
#include <qorva_types/effort.hpp>
#include <qorva_types/model_aliases.hpp>
#include <qorva_types/tool_summary.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qorva_types {
namespace {

// ---------------------------------------------------------------------------------------------
// EffortLevel

TEST(EffortLevel, TextOfEveryLevelAndBack) {
    struct Case {
        EffortLevel level;
        std::string text;
    };
    const std::vector<Case> cases{
        {EffortLevel::Low, "low"},
        {EffortLevel::Medium, "medium"},
        {EffortLevel::High, "high"},
        {EffortLevel::Max, "max"},
    };
    // Both directions run on the same row, so a text that is written but not parsed back to its
    // level fails here.
    for (const auto& c : cases) {
        EXPECT_EQ(as_str(c.level), c.text);
        EXPECT_EQ(parse_effort_level(c.text), std::optional<EffortLevel>(c.level)) << c.text;
    }
}

TEST(EffortLevel, MaxIsThreeLetters) {
    EXPECT_EQ(as_str(EffortLevel::Max), std::string("max"));
    EXPECT_EQ(as_str(EffortLevel::Max).size(), 3U);
}

TEST(EffortLevel, ParseAcceptsExactNamesOnly) {
    // "med" is a prefix of a level's text and "maximum" begins with one; both must fail because
    // the whole text is compared. The blanks around "max" show that nothing is trimmed.
    for (const std::string text : {"", "Low", "HIGH", " max", "max ", "maximum", "none", "med"}) {
        EXPECT_EQ(parse_effort_level(text), std::nullopt) << '"' << text << '"';
    }
}

// ---------------------------------------------------------------------------------------------
// resolve_model_alias

TEST(ResolveModelAlias, EveryKnownShortForm) {
    struct Case {
        std::string name;
        std::string id;
    };
    // Nineteen rows: the sixteen listed aliases and the three that only the resolver accepts.
    const std::vector<Case> cases{
        {"anthropic:opus", "claude-opus-4-8"},
        {"anthropic:sonnet", "claude-sonnet-4-6"},
        {"anthropic:haiku", "claude-haiku-4-5-20251001"},
        {"bedrock:opus", "anthropic.claude-opus-4-6-20251015-v1:0"},
        {"bedrock:sonnet", "anthropic.claude-sonnet-4-6-20251015-v1:0"},
        {"bedrock:haiku", "anthropic.claude-haiku-4-5-20251001-v1:0"},
        {"openai:gpt4o", "gpt-4o"},
        {"openai:gpt4.1-mini", "gpt-4.1-mini"},
        {"openai:gpt4o-mini", "gpt-4o-mini"},
        {"vertex:opus", "claude-opus-4-6@20251015"},
        {"vertex:sonnet", "claude-sonnet-4-6@20251015"},
        {"vertex:haiku", "claude-haiku-4-5@20251001"},
        {"vertex:gemini-pro", "gemini-2.5-pro"},
        {"vertex:gemini-flash", "gemini-2.5-flash"},
        {"gemini:pro", "gemini-2.5-pro"},
        {"gemini:flash", "gemini-2.5-flash"},
        // The hyphenated OpenAI spellings resolve too.
        {"openai:gpt-4o", "gpt-4o"},
        {"openai:gpt-4o-mini", "gpt-4o-mini"},
        {"openai:gpt-4.1-mini", "gpt-4.1-mini"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_model_alias(c.name), std::optional<std::string>(c.id)) << c.name;
    }
}

TEST(ResolveModelAlias, NamesThatAreNotAliases) {
    // The names fail at two different points. "sonnet", the empty name and "claude-opus-4-8" have
    // no colon and are turned away before any table is read. The rest, such as ":" or the Bedrock
    // id ending in "v1:0", do contain one and are turned away only because no row equals them
    // whole.
    const std::vector<std::string> names{
        // Case and blanks matter.
        "anthropic:Opus",
        "Anthropic:opus",
        " anthropic:opus",
        "anthropic:opus ",
        "anthropic: opus",
        "anthropic :opus",
        // An alias of another provider, or an unknown provider.
        "vertex:pro",
        "gemini:gemini-pro",
        "bedrock:gemini-pro",
        "azure:opus",
        "openai:opus",
        // No colon, or a colon inside the alias part.
        "sonnet",
        "anthropic:opus:1",
        "",
        ":",
        "anthropic:",
        ":opus",
        // A full model id is no short form.
        "claude-opus-4-8",
        "anthropic.claude-sonnet-4-6-20251015-v1:0",
        // Hyphenated spellings exist for the three OpenAI names only.
        "openai:gpt-4.1",
    };
    for (const auto& name : names) {
        EXPECT_EQ(resolve_model_alias(name), std::nullopt) << '"' << name << '"';
    }
}

// ---------------------------------------------------------------------------------------------
// model_aliases_for

std::vector<std::pair<std::string, std::string>> rows(std::span<const ModelAlias> aliases) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& alias : aliases) {
        // emplace_back builds the strings directly from the views; std::string's constructor from
        // a string_view is explicit, so a braced push_back would not compile.
        out.emplace_back(alias.short_form, alias.model_id);
    }
    return out;
}

TEST(ModelAliasesFor, EachProviderInTableOrder) {
    using Rows = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string provider;
        Rows expected;
    };
    // The last three providers match no row: the search for the first row runs to the end of the
    // table, and the result is the empty span at offset 16. "Anthropic" shows that case counts.
    const std::vector<Case> cases{
        {"anthropic",
         {{"anthropic:opus", "claude-opus-4-8"},
          {"anthropic:sonnet", "claude-sonnet-4-6"},
          {"anthropic:haiku", "claude-haiku-4-5-20251001"}}},
        {"bedrock",
         {{"bedrock:opus", "anthropic.claude-opus-4-6-20251015-v1:0"},
          {"bedrock:sonnet", "anthropic.claude-sonnet-4-6-20251015-v1:0"},
          {"bedrock:haiku", "anthropic.claude-haiku-4-5-20251001-v1:0"}}},
        // The hyphenated spellings are accepted but not listed.
        {"openai",
         {{"openai:gpt4o", "gpt-4o"},
          {"openai:gpt4.1-mini", "gpt-4.1-mini"},
          {"openai:gpt4o-mini", "gpt-4o-mini"}}},
        {"vertex",
         {{"vertex:opus", "claude-opus-4-6@20251015"},
          {"vertex:sonnet", "claude-sonnet-4-6@20251015"},
          {"vertex:haiku", "claude-haiku-4-5@20251001"},
          {"vertex:gemini-pro", "gemini-2.5-pro"},
          {"vertex:gemini-flash", "gemini-2.5-flash"}}},
        {"gemini", {{"gemini:pro", "gemini-2.5-pro"}, {"gemini:flash", "gemini-2.5-flash"}}},
        {"azure", {}},
        {"Anthropic", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rows(model_aliases_for(c.provider)), c.expected) << c.provider;
    }
}

TEST(ModelAliasesFor, AliasAndProviderParts) {
    const auto vertex = model_aliases_for("vertex");
    // ASSERT and not EXPECT, since the lines below index element 3 and must not run on a shorter
    // span.
    ASSERT_EQ(vertex.size(), 5U);
    EXPECT_EQ(vertex[3].provider(), "vertex");
    // "vertex:gemini-pro" has its colon at offset 6, so the provider is the first 6 characters and
    // the alias starts at 7.
    EXPECT_EQ(vertex[3].alias(), "gemini-pro");
}

TEST(ModelAliases, WholeTableIsTheProviderGroupsInOrderAndEveryRowResolves) {
    // The listing for a provider is one unbroken run of rows, so a row placed away from its group
    // would be missing from the joined list and fail the comparison. The groups hold 3, 3, 3, 5
    // and 2 rows, which makes 16.
    std::vector<std::pair<std::string, std::string>> joined;
    for (const std::string provider : {"anthropic", "bedrock", "openai", "vertex", "gemini"}) {
        const auto group = rows(model_aliases_for(provider));
        joined.insert(joined.end(), group.begin(), group.end());
    }
    EXPECT_EQ(rows(model_aliases()), joined);
    EXPECT_EQ(joined.size(), 16U);
    // The resolver returns the first match, so a short form listed twice with different ids would
    // fail here.
    for (const auto& [short_form, id] : joined) {
        EXPECT_EQ(resolve_model_alias(short_form), std::optional<std::string>(id)) << short_form;
    }
}

// ---------------------------------------------------------------------------------------------
// tool_description_summary

TEST(ToolDescriptionSummary, Cases) {
    // The ellipsis is itself three bytes and comes on top of the limit: a cut at 200 gives a
    // summary of 203 bytes.
    const std::string ellipsis = "\u2026";
    const std::string three_byte = "\u20ac"; // "€", three bytes in UTF-8
    const std::string two_byte = "\u00e9";   // "é", two bytes
    struct Case {
        std::string name;
        std::string description;
        std::string expected;
    };
    // Byte positions count from 0, so byte 200 is the first one past the limit. A character over
    // bytes 198 to 200 has its last byte there and moves the cut to 201, while one starting at
    // byte 200 has its lead byte there, and the cut stays. "Short." with a blank line after it has
    // a limit of 6 against a size of 8, so it gets the ellipsis although only line feeds are lost.
    const std::vector<Case> cases{
        {"empty", "", ""},
        {"150 bytes unchanged", std::string(150, 'x'), std::string(150, 'x')},
        {"exactly 200 bytes unchanged", std::string(200, 'x'), std::string(200, 'x')},
        {"201 bytes cut to 200", std::string(201, 'x'), std::string(200, 'x') + ellipsis},
        {"first paragraph", "Reads a file.\n\nMore text follows here.", "Reads a file." + ellipsis},
        {"begins with a blank line", "\n\nEverything after it.", ellipsis},
        {"single line feeds are no paragraph break", "one\ntwo\nthree", "one\ntwo\nthree"},
        {"blank line at the very end", "Short.\n\n", "Short." + ellipsis},
        {"blank line at byte 300 does not matter",
         std::string(300, 'y') + "\n\n" + std::string(50, 'z'), std::string(200, 'y') + ellipsis},
        {"blank line at byte 200 of a longer text",
         std::string(200, 'y') + "\n\nrest", std::string(200, 'y') + ellipsis},
        {"three-byte character over bytes 199 to 201 kept whole",
         std::string(199, 'a') + three_byte + "tail",
         std::string(199, 'a') + three_byte + ellipsis},
        {"three-byte character over bytes 198 to 200 kept whole",
         std::string(198, 'a') + three_byte + "tail",
         std::string(198, 'a') + three_byte + ellipsis},
        {"character starting at the limit is dropped",
         std::string(200, 'a') + three_byte, std::string(200, 'a') + ellipsis},
        {"two-byte character over bytes 199 and 200 kept whole",
         std::string(199, 'a') + two_byte + "b", std::string(199, 'a') + two_byte + ellipsis},
        {"multi-byte text that fits is unchanged", three_byte + three_byte, three_byte + three_byte},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tool_description_summary(c.description), c.expected) << c.name;
    }
}

} // namespace
} // namespace qorva_types
