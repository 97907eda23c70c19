/*
 * Builds the provider for a chat service that speaks the OpenAI format. A table gives the chat
 * path for each preset service kind, and the factory uses it as a default before it wraps a plain
 * OpenAI provider in a preset one. The OpenAI kind bypasses both the table and the wrapper.
 */
#include <qorva_providers/openai/presets.hpp>

#include <utility>

namespace qorva_providers::openai {

using Kind = qorva_config::ProviderType::Kind;

std::optional<std::string_view> preset_chat_path(qorva_config::ProviderType type) {
    switch (type.kind()) {
    case Kind::Xai:
    case Kind::Qwen:
    case Kind::Nvidia:
    case Kind::Mistral:
    case Kind::Cerebras:
    case Kind::Moonshot:
    case Kind::Together:
    case Kind::Fireworks:
    case Kind::FluxRouter: return "/chat/completions";
    case Kind::Groq:
    case Kind::DeepSeek:
    case Kind::OpenRouter:
    case Kind::Perplexity: return "/v1/chat/completions";
    default: return std::nullopt;
    }
}

std::shared_ptr<LlmProvider> make_openai_compatible_provider(OpenAiCompatibleArgs args,
                                                             chat_exchange::ClientEnvironment environment) {
    if (args.provider_type.kind() == Kind::OpenAi) {
        return std::make_shared<OpenAIProvider>(args.key_text, std::move(args.base_url), std::move(args.compat),
                                                std::move(args.dumps), std::move(environment));
    }
    const auto chat_path = preset_chat_path(args.provider_type);
    // A kind without a table entry yields a null pointer, so callers must test the result before
    // using it.
    if (!chat_path) return nullptr;
    // A configured path wins, and with a base URL that is not the preset's own api_path stays
    // unset, so chat_path() falls back to default_chat_path.
    if (args.base_url_source == BaseUrlSource::PresetDefault && !args.compat.api_path) {
        args.compat.api_path = std::string(*chat_path);
    }
    auto inner = std::make_shared<const OpenAIProvider>(args.key_text, std::move(args.base_url),
                                                        std::move(args.compat), std::move(args.dumps),
                                                        std::move(environment));
    return std::make_shared<OpenAiPresetProvider>(args.provider_type, std::move(inner));
}

} // namespace qorva_providers::openai
