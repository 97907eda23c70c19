#pragma once
// The thirteen OpenAI-compatible preset vendors (xai, groq, qwen, nvidia, mistral, cerebras,
// deepseek, moonshot, together, fireworks, openrouter, perplexity, flux-router) and the
// constructor the factory uses for "openai" and every preset.
//
//     auto provider = qorva_providers::openai::make_openai_compatible_provider(args);
//
// A preset is an OpenAIProvider built with the preset's default base (or the configured one)
// and wrapped in a provider named after the preset ("groq", …) that lists the vendor's models
// through the inner provider.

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

/// An OpenAI-compatible preset vendor: the inner provider's `stream` and model listing, under
/// the preset's own name.
class OpenAiPresetProvider final : public LlmProvider {
public:
    OpenAiPresetProvider(qorva_config::ProviderType type, std::shared_ptr<const OpenAIProvider> inner)
        : m_type(type), m_inner(std::move(inner)) {}

    [[nodiscard]] std::expected<EventStream, ProviderError>
    stream(const ChatRequest& request, const qorva_runtime::CancelToken& cancel) const override {
        return m_inner->stream(request, cancel);
    }
    /// The preset's id, such as "groq".
    [[nodiscard]] std::string name() const override { return std::string(m_type.id()); }
    [[nodiscard]] std::size_t max_tools() const override { return m_inner->max_tools(); }
    /// The vendor's models endpoint through the inner provider (the models path beside the
    /// chat path), or the aliases of the preset's name when that gives nothing.
    [[nodiscard]] std::vector<ModelInfo> list_models(const qorva_runtime::CancelToken& cancel) const override {
        auto models = m_inner->list_models(cancel);
        return models.empty() ? model_aliases(name()) : models;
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
