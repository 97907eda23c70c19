#pragma once
// The hosted providers the program knows by name, as a closed set: the slug that configuration
// files and commands use, and the name the screens show. Kept apart from the key checks so that
// the screens that only name a provider do not pull in the egress client.
//
//     const auto& p = qorva_cli::providers::known_provider(ProviderId::Groq);   // "groq", "Groq"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qorva_cli::providers {

struct KnownProvider {
    std::string_view slug;
    std::string_view display_name;
};

/// The thirteen providers, in the order of KNOWN_PROVIDERS.
enum class ProviderId : std::uint8_t {
    Anthropic, OpenAi, OpenRouter, Gemini, Groq, Xai, Mistral, DeepSeek, Fireworks, Together, Cerebras, Perplexity, Moonshot,
};

/// The thirteen providers, in their fixed order.
inline constexpr std::array<KnownProvider, 13> KNOWN_PROVIDERS{{
    {"anthropic", "Anthropic"},
    {"openai", "OpenAI"},
    {"openrouter", "OpenRouter"},
    {"gemini", "Google Gemini"},
    {"groq", "Groq"},
    {"xai", "xAI"},
    {"mistral", "Mistral"},
    {"deepseek", "DeepSeek"},
    {"fireworks", "Fireworks"},
    {"together", "Together"},
    {"cerebras", "Cerebras"},
    {"perplexity", "Perplexity"},
    {"moonshot", "Moonshot"},
}};

/// The slug and display name of a provider.
[[nodiscard]] constexpr const KnownProvider& known_provider(ProviderId id) {
    return KNOWN_PROVIDERS[static_cast<std::size_t>(id)];
}

/// The provider at `index` of KNOWN_PROVIDERS; nothing past its end.
[[nodiscard]] constexpr std::optional<ProviderId> provider_at(std::size_t index) {
    if (index >= KNOWN_PROVIDERS.size()) return std::nullopt;
    return static_cast<ProviderId>(index);
}

} // namespace qorva_cli::providers
