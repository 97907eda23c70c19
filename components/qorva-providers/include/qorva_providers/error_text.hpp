#pragma once
// A failed model request as the user can act on it.
//
//     auto text = qorva_providers::actionable_provider_error(error, error_party(config));
//     // API error 401: invalid x-api-key
//     // The provider refused the API key from the variable ANTHROPIC_API_KEY: check that key, or
//     // give another with --api-key.
//
// A refused key (401) names where the key came from; a missing model (404) names the model and
// the way to list the models of this front end; every vendor refusal shows the vendor's own
// words rather than its JSON. Every other failure keeps its display text. Every front end (the
// one-shot, the line prompt, the full-screen UI, the host protocol and the agent protocol
// server) words a provider's refusal here.

#include <qorva_providers/error.hpp>

#include <string>

namespace qorva_config {
struct LoadedConfig;
}

namespace qorva_providers {

/// Who a failed request went to, and with which key.
struct ErrorParty {
    std::string provider_name;  ///< "anthropic", "openai", ...
    std::string model;          ///< the model the request named
    std::string api_key_source; ///< "the variable ANTHROPIC_API_KEY", "--api-key"; "" without a key
    friend bool operator==(const ErrorParty&, const ErrorParty&) = default;
};

/// The party of a run of `config`.
[[nodiscard]] ErrorParty error_party(const qorva_config::LoadedConfig& config);

/// How a front end lists the models one may switch to.
enum class ModelListRoad {
    Command,      ///< "run `quorvel-core models list`" (the one-shot, line prompt, host protocols)
    SlashCommand, ///< "type /model" (the full-screen UI)
};

/// The display text of `error` with what the user can do about it, for a request to `party`.
[[nodiscard]] std::string actionable_provider_error(const ProviderError& error, const ErrorParty& party,
                                                    ModelListRoad road = ModelListRoad::Command);

} // namespace qorva_providers
