// A Claude request's token limits as the vendor takes them, and the bodies of every family
// that writes them.
#include <qorva_providers/anthropic/shared.hpp>
#include <qorva_providers/request_limits.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorva_providers {
namespace request_limits_test {

// A ceiling is found under the different spellings of one model: the short alias, the dated id,
// the id with a vendor prefix and version suffix, with or without a region, and the form with "@".
// An id without an entry gives nullopt, which the fitting code treats as no ceiling and not as
// zero.
TEST(ClaudeOutputCeiling, KnownOnlyByTheExactId) {
    struct Case {
        std::string model;
        std::optional<std::uint32_t> ceiling;
    };
    const Case cases[] = {
        {"claude-opus-4-1", 32000},
        {"claude-opus-4-1-20250805", 32000},
        {"anthropic.claude-opus-4-1-20250805-v1:0", 32000},
        {"us.anthropic.claude-opus-4-1-20250805-v1:0", 32000},
        {"claude-opus-4-1@20250805", 32000},
        {"claude-opus-4-0", 32000},
        {"claude-opus-4-20250514", 32000},
        {"claude-sonnet-4-5", 64000},
        {"claude-3-5-haiku-20241022", 8192},
        // Never by prefix: another model, or an id the vendor may give a new model.
        {"claude-opus-4-1-preview", std::nullopt},
        {"claude-opus-4-10", std::nullopt},
        {"claude-opus", std::nullopt},
        {"claude-sonnet-4-6", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(claude_output_ceiling(c.model), c.ceiling) << c.model;
}

// The expected pair is the max_tokens to send and the thinking budget, if there is one. The budget
// must stay below max_tokens, because thinking is paid from the same limit and the answer needs
// what is left.
TEST(FitClaudeTokenLimits, ThinkingAndCeilingsAsTheVendorTakesThem) {
    struct Case {
        std::string name;
        std::string model;
        std::uint32_t max_tokens;
        std::optional<ThinkingConfig> thinking;
        ClaudeTokenLimits expected;
    };
    // A limit of 8192 does not exceed a budget of 10000, so the two are added: 18192. With 8192
    // and 30000 the sum of 38192 is cut to the ceiling of 32000, which still exceeds the budget. A
    // budget of 40000 cannot fit under 32000 and becomes 16000, half the ceiling and not half the
    // budget. A limit of 0 counts as 1, hence 2001 beside a budget of 2000.
    const Case cases[] = {
        {"no thinking: as given", "claude-sonnet-4-6", 8192, std::nullopt, {8192, std::nullopt}},
        {"thinking off: as given", "claude-sonnet-4-6", 8192, ThinkingConfig::disabled(), {8192, std::nullopt}},
        {"the default budget beside the default limit: the answer keeps its room", "claude-sonnet-4-6", 8192,
         ThinkingConfig::enabled(10000), {18192, 10000}},
        {"a limit above the budget stays", "claude-sonnet-4-6", 20000, ThinkingConfig::enabled(10000), {20000, 10000}},
        {"a budget below the vendor's least is raised", "claude-sonnet-4-6", 8192, ThinkingConfig::enabled(500),
         {8192, 1024}},
        {"above the ceiling of a known model: lowered", "claude-opus-4-1", 64000, std::nullopt, {32000, std::nullopt}},
        {"raised by the budget only up to the ceiling", "claude-opus-4-1", 8192, ThinkingConfig::enabled(30000),
         {32000, 30000}},
        {"a budget that cannot fit the ceiling is halved", "claude-opus-4-1", 64000, ThinkingConfig::enabled(40000),
         {32000, 16000}},
        {"an unknown model is not lowered", "claude-opus-4-7", 64000, ThinkingConfig::enabled(10000), {64000, 10000}},
        {"a zero limit with thinking still leaves room for an answer", "claude-sonnet-4-6", 0,
         ThinkingConfig::enabled(2000), {2001, 2000}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fit_claude_token_limits(c.model, c.max_tokens, c.thinking), c.expected) << c.name;
}

TEST(FitClaudeTokenLimits, TheNoticeNamesTheCeiling) {
    EXPECT_EQ(max_tokens_ceiling_notice("claude-opus-4-1", 64000),
              "max_tokens 64000 is above what claude-opus-4-1 can write (32000): its requests ask for 32000");
    // An empty notice means there is nothing to tell: the limit is exactly at the ceiling, or the
    // model has no known one.
    EXPECT_EQ(max_tokens_ceiling_notice("claude-opus-4-1", 32000), "");
    EXPECT_EQ(max_tokens_ceiling_notice("gpt-4o", 64000), "");
}

TEST(AnthropicBody, CarriesTheFittedLimits) {
    ChatRequest request;
    request.model = "claude-opus-4-1";
    request.max_tokens = 8192;
    // 500 is below the least budget of 1024, so the body can only be right if the builder sends
    // the fitted value and not the one in the request. max_tokens stays at 8192, since it already
    // exceeds 1024.
    request.thinking = ThinkingConfig::enabled(500);
    request.messages.push_back(qorva_types::Message::text(qorva_types::Role::User, "hi"));
    const nlohmann::json body = anthropic_shared::anthropic_build_body(request, {});
    EXPECT_EQ(body.at("max_tokens"), 8192);
    EXPECT_EQ(body.at("thinking"), (nlohmann::json{{"budget_tokens", 1024}, {"type", "enabled"}}));
}

} // namespace request_limits_test
} // namespace qorva_providers
