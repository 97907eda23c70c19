/*
 * Checks what a model turn costs, given its token counts. A lookup finds the row for a provider
 * and model in the catalog and charges plain input, cache writes, cache reads and output at that
 * row's prices per million tokens. The turn estimate tries the catalog first and falls back to the
 * per-token rates of the provider's settings when there is no row. Its result also carries a flag
 * that tells a catalog price from a fallback one.
 */
#include <gtest/gtest.h>
#include <qorva_agent/engine/pricing.hpp>
#include <qorva_base/log.hpp>

namespace {

namespace qe = qorva_agent::engine;
using qorva_providers::pricing::ModelPrice;
using qorva_providers::pricing::PricingCatalog;
using qorva_types::TokenUsage;

// The three rows cover a model without cache prices, one with them (0.3 to read, 3.75 to write)
// and one so cheap that rounding matters.
PricingCatalog catalog() {
    PricingCatalog::ProviderTable providers;
    providers["anthropic"]["plain"] = ModelPrice{3.0, 15.0, std::nullopt, std::nullopt};
    providers["anthropic"]["cached"] = ModelPrice{3.0, 15.0, 0.3, 3.75};
    providers["anthropic"]["tiny"] = ModelPrice{0.004, 0.0, std::nullopt, std::nullopt};
    return PricingCatalog(std::move(providers));
}

TEST(TurnPricing, CatalogPricesInputAndOutputRoundedToEightPlaces) {
    const auto prices = catalog();
    // 1000 input tokens at 3.0 per million are 0.003 and 500 output tokens at 15.0 are 0.0075,
    // together 0.0105.
    EXPECT_EQ(qe::lookup_model_pricing(prices, "anthropic", "plain", TokenUsage{1000, 500, 0, 0}),
              0.0105);
    EXPECT_EQ(qe::lookup_model_pricing(prices, "anthropic", "plain", TokenUsage{1, 0, 0, 0}),
              0.000003);
    // One token at 0.004 per million is 0.000000004, which disappears when rounded to eight
    // places.
    EXPECT_EQ(qe::lookup_model_pricing(prices, "anthropic", "tiny", TokenUsage{1, 0, 0, 0}), 0.0);
}

TEST(TurnPricing, CacheTokensUseTheRowsCachePricesWhenItHasThem) {
    const auto prices = catalog();
    // A prompt of 4000 tokens: 1000 plain, 1000 written to the cache at 3.75 and 2000 read
    // from it at 0.3 per million.
    const TokenUsage usage{4000, 500, 1000, 2000};
    // The sum is 0.003 plain, 0.00375 written, 0.0006 read and 0.0075 output. Cache tokens are
    // taken out of the 4000 first; otherwise they would be charged twice.
    EXPECT_EQ(qe::lookup_model_pricing(prices, "anthropic", "cached", usage), 0.01485);
    // A row without cache prices bills the cache tokens as the input they are part of.
    EXPECT_EQ(qe::lookup_model_pricing(prices, "anthropic", "plain", usage), 0.0195);
}

// Each vendor's documented usage, decoded as its stream reader gives it (`input_tokens` the
// whole prompt), priced as the vendor bills it.
TEST(TurnPricing, DocumentedUsagesArePricedAsBilled) {
    PricingCatalog::ProviderTable providers;
    providers["anthropic"]["claude-sonnet-4-6"] = ModelPrice{3.0, 15.0, 0.3, 3.75};
    providers["deepseek"]["deepseek-chat"] = ModelPrice{0.14, 0.28, std::nullopt, std::nullopt};
    providers["deepseek"]["deepseek-v4-pro"] = ModelPrice{0.55, 2.19, 0.07, std::nullopt};
    providers["openai"]["gpt-4o"] = ModelPrice{2.5, 10.0, 1.25, std::nullopt};
    providers["openai"]["gpt-4o-mini"] = ModelPrice{0.15, 0.6, std::nullopt, std::nullopt};
    const PricingCatalog prices(std::move(providers));
    using qorva_providers::CacheTtl;
    struct Case {
        std::string name;
        std::string provider;
        std::string model;
        TokenUsage usage;
        CacheTtl ttl;
        double cost;
    };
    // In the first row 188107 - 188086 leaves 21 plain tokens: 21 x 3 + 188086 x 3.75 + 393 x 15 =
    // 711280.5 millionths. The one-hour write doubles the input price to 6 per million instead of
    // using the row's 3.75. The lifetime has no effect on reads, which stay at 0.3.
    const Case cases[] = {
        // Anthropic's prompt-caching guide: input_tokens 21, cache_creation_input_tokens
        // 188086, output_tokens 393; written for five minutes at 1.25 times the input price,
        // for an hour at twice it.
        {"anthropic, five-minute write", "anthropic", "claude-sonnet-4-6", {188107, 393, 188086, 0},
         CacheTtl::FiveMinutes, 0.7112805},
        {"anthropic, one-hour write", "anthropic", "claude-sonnet-4-6", {188107, 393, 188086, 0},
         CacheTtl::OneHour, 1.134474},
        {"anthropic, the cache read back", "anthropic", "claude-sonnet-4-6", {188107, 393, 0, 188086},
         CacheTtl::OneHour, 0.0623838},
        // DeepSeek: prompt_tokens 100 of which prompt_cache_hit_tokens 40.
        {"deepseek, no cache rate: the hits are input", "deepseek", "deepseek-chat", {100, 1, 0, 40},
         CacheTtl::FiveMinutes, 0.00001428},
        {"deepseek, the cache-hit rate", "deepseek", "deepseek-v4-pro", {100, 1, 0, 40},
         CacheTtl::FiveMinutes, 0.00003799},
        // OpenAI's prompt-caching guide: prompt_tokens 2006, cached_tokens 1920,
        // completion_tokens 300.
        {"openai, the cached-input rate", "openai", "gpt-4o", {2006, 300, 0, 1920}, CacheTtl::FiveMinutes,
         0.005615},
        {"openai, no cached rate: the cached tokens are input", "openai", "gpt-4o-mini", {2006, 300, 0, 1920},
         CacheTtl::FiveMinutes, 0.0004809},
    };
    for (const auto& c : cases) {
        const auto cost = qe::lookup_model_pricing(prices, c.provider, c.model, c.usage, c.ttl);
        ASSERT_TRUE(cost) << c.name;
        // The expected costs are decimal literals, so the comparison allows the last few bits to
        // differ.
        EXPECT_DOUBLE_EQ(*cost, c.cost) << c.name;
    }
}

TEST(TurnPricing, MissFallsBackToCompatRatesAndLogs) {
    qorva_base::LogCapture capture;
    qorva_config::ProviderCompat compat;
    compat.cost_per_input_token = 0.000002;
    compat.cost_per_output_token = 0.00001;
    // No row matches, so the cost is 100 x 0.000002 + 10 x 0.00001 = 0.0003. The 7 and 9 cache
    // tokens add nothing while the settings have no cache rates.
    const auto price = qe::estimate_turn_cost(catalog(), "anthropic", "unlisted",
                                              TokenUsage{100, 10, 7, 9}, compat);
    EXPECT_EQ(price, (qe::TurnPrice{0.00001 * 10 + 0.000002 * 100, false}));
    const auto records = capture.records_for("qorva_agent::engine");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].message,
              "W7: qorva-pricing catalog miss; falling back to ProviderCompat cost heuristic");
    EXPECT_EQ(records[0].level, qorva_base::LogLevel::Warn);

    // With neither a row nor any rates the turn costs 0, and the flag still says that the price
    // did not come from the catalog.
    EXPECT_EQ(qe::estimate_turn_cost(catalog(), "x", "y", TokenUsage{100, 10, 7, 9}, {}),
              (qe::TurnPrice{0.0, false}));
    compat.cost_per_cache_read_token = 0.5;
    compat.cost_per_cache_write_token = 0.25;
    // The third count is cache writes and the fourth cache reads, so 4 x 0.25 + 2 x 0.5 = 2.0;
    // swapped rates would give 2.5.
    EXPECT_EQ(qe::estimate_turn_cost(catalog(), "x", "y", TokenUsage{0, 0, 4, 2}, compat).cost_usd,
              2 * 0.5 + 4 * 0.25);
}

TEST(TurnPricing, CatalogWinsOverCompatRates) {
    qorva_config::ProviderCompat compat;
    // At 1.0 per token the fallback would charge at least 1000 for this usage, so a wrong choice
    // of source cannot go unnoticed.
    compat.cost_per_input_token = 1.0;
    EXPECT_EQ(qe::estimate_turn_cost(catalog(), "anthropic", "plain", TokenUsage{1000, 500, 0, 0},
                                     compat),
              (qe::TurnPrice{0.0105, true}));
}

} // namespace
