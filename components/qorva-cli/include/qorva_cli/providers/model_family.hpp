#pragma once
// Which provider a model belongs to, as the program's built-in tables list models (the price
// catalog and the short model names), and the guard that keeps a model of one provider from
// being sent to another.
//
//     auto config = qorva_config::load_config(overrides);
//     if (auto line = qorva_cli::providers::settle_foreign_model(*config, overrides)) warn(*line);
//     // PROVIDER=openai with `model = "claude-sonnet-4-6"` in the file: config->model is "gpt-4o"
//
// A provider reached through an endpoint of the user's own (a gateway, a proxy) serves
// whatever models it likes: its configured model always stays.

#include <qorva_config/loader.hpp>
#include <qorva_providers/pricing.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::providers {

/// Whether the built-in tables list `model` under another provider than `provider` (a provider
/// id such as "openai", "bedrock") and not under `provider` itself. Ids compare exactly, and
/// also with "." and "_" read as "-" (the price catalog writes "gemini-2-5-pro").
[[nodiscard]] bool listed_only_under_other_providers(std::string_view provider, std::string_view model);

/// When the command line or the environment chose the provider (`overrides.provider`) but not
/// the model (`overrides.model`), the resolved endpoint is the provider's own (no base URL was
/// given for it) and the model from the files is listed only under other providers: sets the
/// provider's default model in its place and returns the line that says so. Nothing, and
/// `config` unchanged, in every other case (a provider without a default model among them).
[[nodiscard]] std::optional<std::string> settle_foreign_model(qorva_config::LoadedConfig& config,
                                                              const qorva_config::ConfigOverrides& overrides);

/// The id `provider`'s vendor serves for the price catalog's key `key`, as `--model` takes it
/// with `--provider provider`: the catalog writes some keys its own way ("gemini-2-5-flash" for
/// Gemini's "gemini-2.5-flash"); nothing for a key that names no model of the vendor's (a
/// local server's "local", a reseller's model whose own id the program does not know). Keys
/// the program has no rule for (those of a user's own catalog among them) stand as written.
[[nodiscard]] std::optional<std::string> served_model_id(std::string_view provider, std::string_view key);

/// The lines of `models list`: "<provider>  <model>" for each model the catalog lists (only
/// those of `provider` when given, compared ignoring ASCII case), the provider padded to one
/// width, sorted, the model as `served_model_id` gives it.
[[nodiscard]] std::vector<std::string>
model_list_lines(const qorva_providers::pricing::PricingCatalog& catalog, const std::optional<std::string>& provider);

} // namespace qorva_cli::providers
