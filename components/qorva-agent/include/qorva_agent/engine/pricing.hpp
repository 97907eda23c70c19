#pragma once
// The price of one model response in US dollars.
//
//     auto price = qorva_agent::engine::estimate_turn_cost("anthropic", "claude-sonnet-4-6",
//                                                          usage, engine.provider_compat);
//     trace.cost_usd = price.cost_usd;             // catalog price, else the compat rates
//     if (!price.from_catalog) notify_miss();
//
// The catalog (prices per million tokens) wins whenever it has a row for the provider and model;
// its cache-read and cache-write prices apply to the cache tokens when the row has them. Without
// a row the provider's per-token compatibility rates apply, each unset rate adding nothing.

#include <optional>
#include <qorva_config/sections/providers.hpp>
#include <qorva_providers/pricing.hpp>
#include <qorva_types/usage.hpp>
#include <string_view>

namespace qorva_agent::engine {

/// The catalog price of `usage` (input, output and, when the row names their prices, cache-read
/// and cache-write tokens) by the row `PricingCatalog::find` chooses for the id, rounded to whole hundred-millionths of a dollar (halves away from
/// zero, saturating). Nothing when the catalog has no row; the miss is logged as the warning
/// "W7: qorva-pricing catalog miss; falling back to ProviderCompat cost heuristic" (fields
/// `provider`, `model`, `error`, target qorva_agent::engine).
[[nodiscard]] std::optional<double>
lookup_model_pricing(const qorva_providers::pricing::PricingCatalog& catalog,
                     std::string_view provider, std::string_view model,
                     const qorva_types::TokenUsage& usage);

/// The same against the process-wide catalog.
[[nodiscard]] std::optional<double> lookup_model_pricing(std::string_view provider,
                                                         std::string_view model,
                                                         const qorva_types::TokenUsage& usage);

/// A price and where it came from.
struct TurnPrice {
    double cost_usd = 0.0;
    bool from_catalog = false;

    friend bool operator==(const TurnPrice&, const TurnPrice&) = default;
};

/// `lookup_model_pricing`, else the unrounded sum of each count times its `compat` rate
/// (`cost_per_input_token`, `cost_per_output_token`, `cost_per_cache_read_token`,
/// `cost_per_cache_write_token`); 0.0 when nothing is known. Never fails.
[[nodiscard]] TurnPrice estimate_turn_cost(const qorva_providers::pricing::PricingCatalog& catalog,
                                           std::string_view provider, std::string_view model,
                                           const qorva_types::TokenUsage& usage,
                                           const qorva_config::ProviderCompat& compat);

/// The same against the process-wide catalog.
[[nodiscard]] TurnPrice estimate_turn_cost(std::string_view provider, std::string_view model,
                                           const qorva_types::TokenUsage& usage,
                                           const qorva_config::ProviderCompat& compat);

} // namespace qorva_agent::engine
