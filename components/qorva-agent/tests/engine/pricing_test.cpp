#include <gtest/gtest.h>
#include <qorva_agent/engine/pricing.hpp>
#include <qorva_base/log.hpp>

namespace {

namespace qe = qorva_agent::engine;
using qorva_providers::pricing::ModelPrice;
using qorva_providers::pricing::PricingCatalog;
using qorva_types::TokenUsage;

PricingCatalog catalog() {
    PricingCatalog::ProviderTable providers;
    providers["anthropic"]["plain"] = ModelPrice{3.0, 15.0, std::nullopt, std::nullopt};
    providers["anthropic"]["cached"] = ModelPrice{3.0, 15.0, 0.3, 3.75};
    providers["anthropic"]["tiny"] = ModelPrice{0.004, 0.0, std::nullopt, std::nullopt};
    return PricingCatalog(std::move(providers));
}

TEST(TurnPricing, CatalogPricesInputAndOutputRoundedToEightPlaces) {
    const auto prices = catalog();
    EXPECT_EQ(qe::lookup_model_pricing(prices, "anthropic", "plain", TokenUsage{1000, 500, 0, 0}),
              0.0105);
    EXPECT_EQ(qe::lookup_model_pricing(prices, "anthropic", "plain", TokenUsage{1, 0, 0, 0}),
              0.000003);
    EXPECT_EQ(qe::lookup_model_pricing(prices, "anthropic", "tiny", TokenUsage{1, 0, 0, 0}), 0.0);
}

TEST(TurnPricing, CacheTokensUseTheRowsCachePricesWhenItHasThem) {
    const auto prices = catalog();
    // 1000 cache-write tokens at 3.75 and 2000 cache-read tokens at 0.3 per million.
    const TokenUsage usage{1000, 500, 1000, 2000};
    EXPECT_EQ(qe::lookup_model_pricing(prices, "anthropic", "cached", usage), 0.01485);
    // A row without cache prices ignores the cache tokens.
    EXPECT_EQ(qe::lookup_model_pricing(prices, "anthropic", "plain", usage), 0.0105);
}

TEST(TurnPricing, MissFallsBackToCompatRatesAndLogs) {
    qorva_base::LogCapture capture;
    qorva_config::ProviderCompat compat;
    compat.cost_per_input_token = 0.000002;
    compat.cost_per_output_token = 0.00001;
    const auto price = qe::estimate_turn_cost(catalog(), "anthropic", "unlisted",
                                              TokenUsage{100, 10, 7, 9}, compat);
    EXPECT_EQ(price, (qe::TurnPrice{0.00001 * 10 + 0.000002 * 100, false}));
    const auto records = capture.records_for("qorva_agent::engine");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].message,
              "W7: qorva-pricing catalog miss; falling back to ProviderCompat cost heuristic");
    EXPECT_EQ(records[0].level, qorva_base::LogLevel::Warn);

    EXPECT_EQ(qe::estimate_turn_cost(catalog(), "x", "y", TokenUsage{100, 10, 7, 9}, {}),
              (qe::TurnPrice{0.0, false}));
    compat.cost_per_cache_read_token = 0.5;
    compat.cost_per_cache_write_token = 0.25;
    EXPECT_EQ(qe::estimate_turn_cost(catalog(), "x", "y", TokenUsage{0, 0, 4, 2}, compat).cost_usd,
              2 * 0.5 + 4 * 0.25);
}

TEST(TurnPricing, CatalogWinsOverCompatRates) {
    qorva_config::ProviderCompat compat;
    compat.cost_per_input_token = 1.0;
    EXPECT_EQ(qe::estimate_turn_cost(catalog(), "anthropic", "plain", TokenUsage{1000, 500, 0, 0},
                                     compat),
              (qe::TurnPrice{0.0105, true}));
}

} // namespace
