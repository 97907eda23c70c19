#pragma once
// The thirteen OpenAI-compatible preset vendors (xai, groq, qwen, nvidia, mistral, cerebras,
// deepseek, moonshot, together, fireworks, openrouter, perplexity, flux-router) and the
// constructor the factory uses for "openai" and every preset.
//
//     auto provider = qorva_providers::openai::make_openai_compatible_provider(args);
//
// A preset is an OpenAIProvider built with the preset's default base (or the configured one)
// and wrapped in a provider that forwards `stream` only: its name is "" and it lists no models.

#include <qorva_providers/factory.hpp>
#include <qorva_providers/openai/provider.hpp>

#include <qorva_config/provider_type.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace qorva_providers::openai {

/// The chat path a preset uses with its default base when the compat record names no
/// `api_path`: "/chat/completions" where the default base ends in a version segment,
/// "/v1/chat/completions" where it does not. Nothing for a type that is not a preset.
[[nodiscard]] std::optional<std::string_view> preset_chat_path(qorva_config::ProviderType type);

/// An OpenAI-compatible preset vendor: the inner provider's `stream`, the interface's default
/// name ("") and an empty model list.
class OpenAiPresetProvider final : public LlmProvider {
public:
    OpenAiPresetProvider(qorva_config::ProviderType type, std::shared_ptr<const OpenAIProvider> inner)
        : m_type(type), m_inner(std::move(inner)) {}

    [[nodiscard]] std::expected<EventStream, ProviderError>
    stream(const ChatRequest& request, const qorva_runtime::CancelToken& cancel) const override {
        return m_inner->stream(request, cancel);
    }
    [[nodiscard]] std::vector<ModelInfo> list_models(const qorva_runtime::CancelToken&) const override {
        return {};
    }

    [[nodiscard]] qorva_config::ProviderType type() const { return m_type; }
    [[nodiscard]] const OpenAIProvider& inner() const { return *m_inner; }

private:
    qorva_config::ProviderType m_type;
    std::shared_ptr<const OpenAIProvider> m_inner;
};

/// "openai": an OpenAIProvider with the key text and base URL as they stand. A preset type: the
/// base URL the factory chose, with the preset's chat path when that base is the preset's
/// default and the compat record names no `api_path`, wrapped in an OpenAiPresetProvider.
[[nodiscard]] std::shared_ptr<LlmProvider>
make_openai_compatible_provider(OpenAiCompatibleArgs args, chat_exchange::ClientEnvironment environment = {});

} // namespace qorva_providers::openai
