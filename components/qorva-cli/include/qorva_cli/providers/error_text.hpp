#pragma once
// A failed model request as the user can act on it.
//
//     auto text = qorva_cli::providers::actionable_provider_error(error, config);
//     // API error 401: invalid x-api-key
//     // The provider refused the API key from the variable ANTHROPIC_API_KEY: check that key, or
//     // give another with --api-key.
//
// A refused key (401) names where the key came from; a missing model (404) points to the
// model list; both show the vendor's own words rather than its JSON. Every other failure keeps
// its display text.

#include <qorva_config/loader.hpp>
#include <qorva_providers/error.hpp>

#include <string>

namespace qorva_cli::providers {

/// The display text of `error` with what the user can do about it, for the run of `config`.
[[nodiscard]] std::string actionable_provider_error(const qorva_providers::ProviderError& error,
                                                    const qorva_config::LoadedConfig& config);

} // namespace qorva_cli::providers
