// A conversation's ids and reasoning written for the vendor and model a request goes to.
#include <qorva_providers/conversation_rules.hpp>

#include <gtest/gtest.h>

#include <set>

namespace qorva_providers {
namespace conversation_rules_test {

// The ids the vendors and the program make, and a few that no vendor would.
const std::vector<std::string> ids = {
    "toolu_01A09q90qw90lq917835lq9",
    "call_abc123",
    "gemini_call_1767152400123456789_0",
    "gemini_call_quorvel_status_1767152400123456789_12",
    "functions.Bash:0",
    "call_cohere_0a1b2c3d4e5f_3",
    "Xk29aPq0B",
    "a",
    std::string(80, 'x'),
    "naïve id with spaces and é",
};

TEST(ToolIdFor, EveryIdTakesTheFormOfEachRule) {
    for (ToolIdRule rule : {ToolIdRule::Anthropic, ToolIdRule::OpenAI, ToolIdRule::Mistral}) {
        for (const auto& id : ids) {
            const std::string mapped = tool_id_for(rule, id);
            EXPECT_TRUE(meets_tool_id_rule(rule, mapped)) << id << " -> " << mapped;
            // A call and its result are written apart: the same id gives the same result.
            EXPECT_EQ(tool_id_for(rule, id), mapped) << id;
            // An id of the form already is kept, so nothing the vendor gave changes.
            if (meets_tool_id_rule(rule, id)) {
                EXPECT_EQ(mapped, id);
            }
        }
    }
}

TEST(ToolIdFor, DistinctIdsStayDistinct) {
    for (ToolIdRule rule : {ToolIdRule::Anthropic, ToolIdRule::OpenAI, ToolIdRule::Mistral}) {
        std::set<std::string> seen;
        for (int n = 0; n < 2000; ++n) seen.insert(tool_id_for(rule, "toolu_01A09q90qw90lq917835lq9_" + std::to_string(n)));
        EXPECT_EQ(seen.size(), 2000u);
    }
}

TEST(ToolIdFor, AnEmptyIdNamesNoCallAndStays) {
    for (ToolIdRule rule : {ToolIdRule::Anthropic, ToolIdRule::OpenAI, ToolIdRule::Mistral})
        EXPECT_EQ(tool_id_for(rule, ""), "");
}

TEST(ToolIdRules, AsTheVendorsDocumentThem) {
    struct Case {
        ToolIdRule rule;
        std::string id;
        bool meets;
    };
    const Case cases[] = {
        {ToolIdRule::Mistral, "Xk29aPq0B", true},
        {ToolIdRule::Mistral, "Xk29aPq0", false},
        {ToolIdRule::Mistral, "Xk29aPq0_", false},
        {ToolIdRule::OpenAI, std::string(40, 'c'), true},
        {ToolIdRule::OpenAI, std::string(41, 'c'), false},
        {ToolIdRule::OpenAI, "functions.Bash:0", true},
        {ToolIdRule::Anthropic, "functions.Bash:0", false},
        {ToolIdRule::Anthropic, "toolu_01-A", true},
        {ToolIdRule::Anthropic, "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(meets_tool_id_rule(c.rule, c.id), c.meets) << c.id;
}

TEST(ReasoningBelongsTo, OnlyTheModelThatProducedIt) {
    qorva_types::ThinkingBlock signed_block{"thought", "sig", "claude-sonnet-4-5"};
    EXPECT_TRUE(reasoning_belongs_to(signed_block, "claude-sonnet-4-5"));
    EXPECT_FALSE(reasoning_belongs_to(signed_block, "claude-opus-4-5"));
    // Stored before producers were kept: the session's own.
    qorva_types::ThinkingBlock older{"thought", "sig", std::nullopt};
    EXPECT_TRUE(reasoning_belongs_to(older, "claude-opus-4-5"));
}

} // namespace conversation_rules_test
} // namespace qorva_providers
