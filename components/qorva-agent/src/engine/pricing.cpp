#include <cmath>
#include <cstdint>
#include <limits>
#include <qorva_agent/engine/pricing.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/saturating.hpp>
#include <string>
#include <utility>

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

/// The prompt's parts by how they are billed: `input_tokens` counts the whole prompt, the
/// tokens read from the cache and written to it included.
struct PromptParts {
    std::uint64_t plain;
    std::uint64_t read;
    std::uint64_t written;
};

PromptParts prompt_parts(const qorva_types::TokenUsage& usage) {
    using qorva_base::saturating_sub;
    return {saturating_sub(saturating_sub(usage.input_tokens, usage.cache_read_tokens),
                           usage.cache_creation_tokens),
            usage.cache_read_tokens, usage.cache_creation_tokens};
}

} // namespace

std::optional<double> lookup_model_pricing(const qorva_providers::pricing::PricingCatalog& catalog,
                                           std::string_view provider, std::string_view model,
                                           const qorva_types::TokenUsage& usage,
                                           qorva_providers::CacheTtl cache_ttl) {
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
    const auto& row = match->price;
    const PromptParts prompt = prompt_parts(usage);
    // Cached prompt tokens are billed at their own rates where the catalog knows them, else as
    // the input they are part of. The catalog's write rate is that of five-minute entries; an
    // entry kept for an hour is written at twice the input price.
    const double read_rate = row.cache_read_per_mtok_usd.value_or(row.input_per_mtok_usd);
    const double write_rate = cache_ttl == qorva_providers::CacheTtl::OneHour
                                  ? 2.0 * row.input_per_mtok_usd
                                  : row.cache_write_per_mtok_usd.value_or(row.input_per_mtok_usd);
    const double raw = per_million(prompt.plain, row.input_per_mtok_usd) +
                       per_million(usage.output_tokens, row.output_per_mtok_usd) +
                       per_million(prompt.read, read_rate) + per_million(prompt.written, write_rate);
    return round_to_eight_places(raw);
}

std::optional<double> lookup_model_pricing(std::string_view provider, std::string_view model,
                                           const qorva_types::TokenUsage& usage,
                                           qorva_providers::CacheTtl cache_ttl) {
    return lookup_model_pricing(qorva_providers::pricing::default_pricing_catalog(), provider,
                                model, usage, cache_ttl);
}

TurnPrice estimate_turn_cost(const qorva_providers::pricing::PricingCatalog& catalog,
                             std::string_view provider, std::string_view model,
                             const qorva_types::TokenUsage& usage,
                             const qorva_config::ProviderCompat& compat,
                             qorva_providers::CacheTtl cache_ttl) {
    if (model.starts_with(local_model_prefix)) {
        // A model the user's own Ollama server runs costs nothing, unless the user's pricing
        // gives it a price (under the provider "ollama", by the name after the prefix).
        const std::string_view local = model.substr(local_model_prefix.size());
        for (const std::string_view name : {local, model}) {
            if (catalog.lookup("ollama", name))
                return TurnPrice{
                    lookup_model_pricing(catalog, "ollama", name, usage, cache_ttl).value_or(0.0), true};
        }
        return TurnPrice{0.0, true};
    }
    if (auto cost = lookup_model_pricing(catalog, provider, model, usage, cache_ttl))
        return TurnPrice{*cost, true};
    // Cache tokens without a rate of their own are billed as the input they are part of.
    PromptParts prompt = prompt_parts(usage);
    if (!compat.cost_per_cache_read_token) prompt.plain += std::exchange(prompt.read, 0);
    if (!compat.cost_per_cache_write_token) prompt.plain += std::exchange(prompt.written, 0);
    const double cost = per_token(usage.output_tokens, compat.cost_per_output_token) +
                        per_token(prompt.plain, compat.cost_per_input_token) +
                        per_token(prompt.read, compat.cost_per_cache_read_token) +
                        per_token(prompt.written, compat.cost_per_cache_write_token);
    return TurnPrice{cost, false};
}

TurnPrice estimate_turn_cost(std::string_view provider, std::string_view model,
                             const qorva_types::TokenUsage& usage,
                             const qorva_config::ProviderCompat& compat,
                             qorva_providers::CacheTtl cache_ttl) {
    return estimate_turn_cost(qorva_providers::pricing::default_pricing_catalog(), provider, model,
                              usage, compat, cache_ttl);
}

} // namespace qorva_agent::engine
