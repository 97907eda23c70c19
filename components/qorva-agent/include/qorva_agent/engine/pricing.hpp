#pragma once
// The price of one model response in US dollars.
//
//     auto price = qorva_agent::engine::estimate_turn_cost("anthropic", "claude-sonnet-4-6",
//                                                          usage, engine.provider_compat);
//     trace.cost_usd = price.cost_usd;             // catalog price, else the compat rates
//     if (!price.from_catalog) notify_miss();
//
// The catalog (prices per million tokens) wins whenever it has a row for the provider and model.
// A usage's `input_tokens` count the whole prompt; the part read from the cache is billed at the
// row's cache-read price and the part written to it at its cache-write price (twice the input
// price for entries kept an hour), each as plain input where the row has no such price. Without
// a row the provider's per-token compatibility rates apply the same way, an unset input or output
// rate adding nothing.

#include <optional>
#include <qorva_config/sections/providers.hpp>
#include <qorva_providers/provider.hpp>
#include <qorva_providers/pricing.hpp>
#include <qorva_types/usage.hpp>
#include <string_view>

namespace qorva_agent::engine {

/// The catalog price of `usage` (the prompt's plain, cache-read and cache-written tokens and the
/// output; cache writes at the rate of `cache_ttl`, the lifetime the request asked for) by the
/// row `PricingCatalog::find` chooses for the id, rounded to whole hundred-millionths of a
/// dollar (halves away from zero, saturating). Nothing when the catalog has no row; the miss is logged as the warning
/// "W7: qorva-pricing catalog miss; falling back to ProviderCompat cost heuristic" (fields
/// `provider`, `model`, `error`, target qorva_agent::engine).
[[nodiscard]] std::optional<double>
lookup_model_pricing(const qorva_providers::pricing::PricingCatalog& catalog,
                     std::string_view provider, std::string_view model,
                     const qorva_types::TokenUsage& usage,
                     qorva_providers::CacheTtl cache_ttl = qorva_providers::CacheTtl::FiveMinutes);

/// The same against the process-wide catalog.
[[nodiscard]] std::optional<double>
lookup_model_pricing(std::string_view provider, std::string_view model, const qorva_types::TokenUsage& usage,
                     qorva_providers::CacheTtl cache_ttl = qorva_providers::CacheTtl::FiveMinutes);

/// A price and where it came from.
struct TurnPrice {
    double cost_usd = 0.0;
    bool from_catalog = false;

    friend bool operator==(const TurnPrice&, const TurnPrice&) = default;
};

/// `lookup_model_pricing`, else the unrounded sum of each count times its `compat` rate
/// (`cost_per_input_token`, `cost_per_output_token`, `cost_per_cache_read_token`,
/// `cost_per_cache_write_token`, cache tokens without a rate at the input rate); 0.0 when
/// nothing is known. Never fails.
[[nodiscard]] TurnPrice
estimate_turn_cost(const qorva_providers::pricing::PricingCatalog& catalog, std::string_view provider,
                   std::string_view model, const qorva_types::TokenUsage& usage,
                   const qorva_config::ProviderCompat& compat,
                   qorva_providers::CacheTtl cache_ttl = qorva_providers::CacheTtl::FiveMinutes);

/// The same against the process-wide catalog.
[[nodiscard]] TurnPrice
estimate_turn_cost(std::string_view provider, std::string_view model, const qorva_types::TokenUsage& usage,
                   const qorva_config::ProviderCompat& compat,
                   qorva_providers::CacheTtl cache_ttl = qorva_providers::CacheTtl::FiveMinutes);

} // namespace qorva_agent::engine
