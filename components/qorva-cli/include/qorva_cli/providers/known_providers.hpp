#pragma once
// The hosted providers whose keys the program manages (`auth`, onboarding): which provider a
// pasted key belongs to, a live check of a key against the provider's model list, and the probe
// of a local Ollama server.
//
//     auto found = qorva_cli::providers::detect_provider_from_key(key);
//     if (found.kind == KeyDetection::Kind::Provider) {
//         const auto url = qorva_cli::providers::key_check_url(found.provider, base_url, config_file);
//         if (auto why = qorva_cli::providers::validate_provider_key(found.provider, key, url)) show(why->text);
//     }
//
// The checks send one authenticated GET through the egress client and read nothing of the key
// back; the key travels only in its header, marked sensitive.

#include <qorva_cli/providers/provider_id.hpp>

#include <qorva_base/env.hpp>
#include <qorva_egress/client.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::providers {

/// What a key's prefix tells about the provider that issued it.
struct KeyDetection {
    enum class Kind : std::uint8_t {
        Provider,  ///< one provider's prefix
        Ambiguous, ///< begins "sk-" and fits several providers
        Unknown,   ///< no known shape
    };
    Kind kind = Kind::Unknown;
    ProviderId provider = ProviderId::Anthropic; ///< with Provider
    friend bool operator==(const KeyDetection&, const KeyDetection&) = default;
};

/// The provider the (trimmed) key's prefix names, or why none is named.
[[nodiscard]] KeyDetection detect_provider_from_key(std::string_view key);

/// The provider with this slug (exact, case-sensitive).
[[nodiscard]] std::optional<ProviderId> provider_by_slug(std::string_view slug);

/// The time a key check may take.
inline constexpr std::chrono::seconds key_check_timeout{12};

/// Why a key check did not accept a key.
struct KeyCheckFailure {
    enum class Kind : std::uint8_t {
        Rejected,   ///< 401 or 403: "key rejected (<status>)"
        Unexpected, ///< another status outside 2xx: "unexpected response (<status>)"
        TimedOut,   ///< no answer in time: "timed out — check your connection"
        Unreachable, ///< nobody answered at the URL: "could not reach <url>"
    };
    Kind kind = Kind::Unreachable;
    std::string text;
    friend bool operator==(const KeyCheckFailure&, const KeyCheckFailure&) = default;
};

/// Where a check of a key of `provider` asks, the endpoint the run would use: `given` (the
/// command line's --base-url), else BASE_URL, else the `base_url` of `[providers.<slug>]` in
/// the configuration file `config_file`, each followed by the model list's path under the API
/// root ("/v1/models", Gemini "/v1beta/models") as a run joins it (a root ending in "/v1" gets
/// "/models"); else `<SLUG>_API_BASE` (for example
/// GROQ_API_BASE) or the vendor's own host, with the vendor's model list path.
[[nodiscard]] std::string key_check_url(ProviderId provider, const std::optional<std::string>& given,
                                        const std::filesystem::path& config_file,
                                        const qorva_base::Environment& env = qorva_base::process_environment());

/// Checks `key` with one GET of `url` (key_check_url) authenticated as `provider` expects;
/// nothing when the answer's status is 2xx, else why not.
[[nodiscard]] std::optional<KeyCheckFailure>
validate_provider_key(ProviderId provider, std::string_view key, const std::string& url,
                      const std::optional<qorva_egress::EgressClient>& client = std::nullopt);

/// What the local Ollama server answered.
struct OllamaProbe {
    enum class Kind { Answered, TimedOut, Failed };
    Kind kind = Kind::Failed;
    std::uint16_t status = 0; ///< with Answered
    /// With Answered: the models of its list, in its order (empty when it listed none or its
    /// answer was no list).
    std::vector<std::string> models;
    friend bool operator==(const OllamaProbe&, const OllamaProbe&) = default;
};

/// The URL the probe asks: the model list beside the chat URL the run would post to
/// (qorva_config::ollama_tags_url of ollama_chat_url), so that the probe asks the server the
/// run will use.
[[nodiscard]] std::string ollama_probe_url(const qorva_base::Environment& env = qorva_base::process_environment());

/// One GET of the local Ollama server's model list, 2 s at most. Blocking.
[[nodiscard]] OllamaProbe probe_ollama_server(const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_cli::providers
