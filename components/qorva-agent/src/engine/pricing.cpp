#include <cmath>
#include <cstdint>
#include <limits>
#include <qorva_agent/engine/pricing.hpp>
#include <qorva_base/log.hpp>
#include <string>

namespace qorva_agent::engine {

namespace {

constexpr std::string_view log_target = "qorva_agent::engine";
/// The prefix of the models the local Ollama provider serves.
constexpr std::string_view local_model_prefix = "ollama:";

/// Whole hundred-millionths of a dollar, halves away from zero, saturating at the u64 range.
double round_to_eight_places(double raw) {
    const double scaled = std::round(raw * 100.0 * 1'000'000.0);
    if (!(scaled > 0.0)) return 0.0; // negative, zero and NaN
    constexpr double max_u64 = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    const std::uint64_t units = scaled >= max_u64 ? std::numeric_limits<std::uint64_t>::max()
                                                  : static_cast<std::uint64_t>(scaled);
    return static_cast<double>(units) / 100'000'000.0;
}

double per_million(std::uint64_t tokens, double price) {
    return static_cast<double>(tokens) / 1'000'000.0 * price;
}

double per_token(std::uint64_t tokens, const std::optional<double>& rate) {
    return rate ? static_cast<double>(tokens) * *rate : 0.0;
}

} // namespace

std::optional<double> lookup_model_pricing(const qorva_providers::pricing::PricingCatalog& catalog,
                                           std::string_view provider, std::string_view model,
                                           const qorva_types::TokenUsage& usage) {
    // The ids users type and vendors report ("gemini-2.5-flash", Bedrock's and Vertex's
    // spellings) find the row that prices them, not only the catalog's own keys.
    const auto match = catalog.find(provider, model);
    if (!match) {
        QLOG_WARN(log_target,
                  "W7: qorva-pricing catalog miss; falling back to ProviderCompat cost heuristic",
                  {{"provider", std::string(provider)},
                   {"model", std::string(model)},
                   {"error", catalog.lookup(provider, model).error().display()}});
        return std::nullopt;
    }
    const auto* row = &match->price;
    double raw = per_million(usage.input_tokens, row->input_per_mtok_usd) +
                 per_million(usage.output_tokens, row->output_per_mtok_usd);
    // Cached prompt tokens are billed at their own rates when the catalog knows them; a row
    // without them prices input and output alone.
    if (row->cache_read_per_mtok_usd)
        raw += per_million(usage.cache_read_tokens, *row->cache_read_per_mtok_usd);
    if (row->cache_write_per_mtok_usd)
        raw += per_million(usage.cache_creation_tokens, *row->cache_write_per_mtok_usd);
    return round_to_eight_places(raw);
}

std::optional<double> lookup_model_pricing(std::string_view provider, std::string_view model,
                                           const qorva_types::TokenUsage& usage) {
    return lookup_model_pricing(qorva_providers::pricing::default_pricing_catalog(), provider,
                                model, usage);
}

TurnPrice estimate_turn_cost(const qorva_providers::pricing::PricingCatalog& catalog,
                             std::string_view provider, std::string_view model,
                             const qorva_types::TokenUsage& usage,
                             const qorva_config::ProviderCompat& compat) {
    if (model.starts_with(local_model_prefix)) {
        // A model the user's own Ollama server runs costs nothing, unless the user's pricing
        // gives it a price (under the provider "ollama", by the name after the prefix).
        const std::string_view local = model.substr(local_model_prefix.size());
        for (const std::string_view name : {local, model}) {
            if (catalog.lookup("ollama", name))
                return TurnPrice{lookup_model_pricing(catalog, "ollama", name, usage).value_or(0.0), true};
        }
        return TurnPrice{0.0, true};
    }
    if (auto cost = lookup_model_pricing(catalog, provider, model, usage))
        return TurnPrice{*cost, true};
    const double cost = per_token(usage.output_tokens, compat.cost_per_output_token) +
                        per_token(usage.input_tokens, compat.cost_per_input_token) +
                        per_token(usage.cache_read_tokens, compat.cost_per_cache_read_token) +
                        per_token(usage.cache_creation_tokens, compat.cost_per_cache_write_token);
    return TurnPrice{cost, false};
}

TurnPrice estimate_turn_cost(std::string_view provider, std::string_view model,
                             const qorva_types::TokenUsage& usage,
                             const qorva_config::ProviderCompat& compat) {
    return estimate_turn_cost(qorva_providers::pricing::default_pricing_catalog(), provider, model,
                              usage, compat);
}

} // namespace qorva_agent::engine
