#pragma once
// The hosted providers whose keys the program manages (`auth`, onboarding): which provider a
// pasted key belongs to, a live check of a key against the provider's model list, and the probe
// of a local Ollama server.
//
//     auto found = qorva_cli::providers::detect_provider_from_key(key);
//     if (found.kind == KeyDetection::Kind::Provider)
//         if (auto why = qorva_cli::providers::validate_provider_key(found.provider, key)) show(*why);
//
// The checks send one authenticated GET through the egress client and read nothing of the key
// back; the key travels only in its header, marked sensitive.

#include <qorva_cli/providers/provider_id.hpp>

#include <qorva_base/env.hpp>
#include <qorva_egress/client.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

/// Checks `key` against the model list of `provider`; nothing when the answer's
/// status is 2xx, else "key rejected (<status>)" for 401 and 403, "unexpected response
/// (<status>)", "timed out — check your connection", or "network error". The API base is the
/// provider's own unless `<SLUG>_API_BASE` is set in `env` (for example GROQ_API_BASE).
[[nodiscard]] std::optional<std::string>
validate_provider_key(ProviderId provider, std::string_view key,
                      const qorva_base::Environment& env = qorva_base::process_environment(),
                      const std::optional<qorva_egress::EgressClient>& client = std::nullopt);

/// What the local Ollama server answered.
struct OllamaProbe {
    enum class Kind { Answered, TimedOut, Failed };
    Kind kind = Kind::Failed;
    std::uint16_t status = 0; ///< with Answered
    friend bool operator==(const OllamaProbe&, const OllamaProbe&) = default;
};

/// The URL the probe asks: scheme, host and port of OLLAMA_BASE_URL when set (the provider reads
/// it as its whole chat URL), else http://127.0.0.1:11434; the path is /v1/models.
[[nodiscard]] std::string ollama_probe_url(const qorva_base::Environment& env = qorva_base::process_environment());

/// One GET of the local Ollama server's model list, 2 s at most. Blocking.
[[nodiscard]] OllamaProbe probe_ollama_server(const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_cli::providers
