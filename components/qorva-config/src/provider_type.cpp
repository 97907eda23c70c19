#include <qorva_config/provider_type.hpp>

#include <qorva_base/utf8.hpp>

#include <array>
#include <utility>

namespace qorva_config {

namespace {

using K = ProviderType::Kind;

constexpr std::array<std::string_view, 20> canonical_ids{
    "anthropic", "openai",     "bedrock",    "vertex",      "gemini",   "azure-openai", "together",
    "fireworks", "nvidia",     "perplexity", "cerebras",    "openrouter", "flux-router", "deepseek",
    "xai",       "groq",       "moonshot",   "qwen",        "mistral",  "cohere",
};

constexpr std::array<std::pair<std::string_view, K>, 7> aliases{{
    {"google", K::Gemini},
    {"azure", K::AzureOpenAi},
    {"flux", K::FluxRouter},
    {"grok", K::Xai},
    {"kimi", K::Moonshot},
    {"alibaba", K::Qwen},
    {"dashscope", K::Qwen},
}};

constexpr std::string_view list_text =
    "anthropic, openai, bedrock, vertex, gemini (alias: google), azure-openai (alias: azure), "
    "together, fireworks, nvidia, perplexity, cerebras, openrouter, flux-router (alias: flux), "
    "deepseek, xai (alias: grok), groq, moonshot (alias: kimi), qwen (aliases: alibaba, "
    "dashscope), mistral, cohere";

static_assert(list_text.size() == 289);

} // namespace

std::optional<ProviderType> ProviderType::parse(std::string_view name) {
    // Every accepted name has 3 to 12 characters.
    if (name.size() < 3 || name.size() > 12) return std::nullopt;
    for (std::size_t i = 0; i < canonical_ids.size(); ++i) {
        if (canonical_ids[i] == name) return ProviderType(static_cast<K>(i));
    }
    for (const auto& [alias, kind] : aliases) {
        if (alias == name) return ProviderType(kind);
    }
    return std::nullopt;
}

std::string_view ProviderType::id() const { return canonical_ids[family_code()]; }

std::string_view provider_list_text() { return list_text; }

ProviderNameError ProviderNameError::alias_without_type(std::string_view alias) {
    std::string message = "Provider alias '";
    message += alias;
    message += "' requires a 'provider' field in [providers.";
    message += alias;
    message += "] that maps to a built-in type (";
    message += list_text;
    message += ").";
    return ProviderNameError(Kind::AliasWithoutType, std::move(message));
}

ProviderNameError ProviderNameError::not_found(std::string_view name) {
    std::string message = "Unknown provider: '";
    message += name;
    message += "'. Expected a built-in provider (";
    message += list_text;
    message += ") or a custom alias defined in [providers.";
    message += name;
    message += "].";
    return ProviderNameError(Kind::NotFound, std::move(message));
}

ProviderNameError ProviderNameError::alias_to_non_native(std::string_view alias, std::string_view target) {
    std::string message = "Provider alias '";
    message += alias;
    message += "' maps to '";
    message += target;
    message += "', which is not a built-in provider. Use one of: ";
    message += list_text;
    message += ".";
    return ProviderNameError(Kind::AliasToNonNative, std::move(message));
}

std::string ollama_chat_url(const qorva_base::Environment& env) {
    const auto value = env.get("OLLAMA_BASE_URL");
    if (!value || value->empty() || !qorva_base::is_valid_utf8(*value)) return std::string(ollama_default_chat_url);
    std::string_view url = *value;
    // The path starts at the first "/" after the authority ("http://127.0.0.1:11434").
    const std::size_t scheme = url.find("://");
    const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t path = url.find('/', authority);
    if (path != std::string_view::npos && url.substr(path) != "/") return std::string(url);
    if (path != std::string_view::npos) url.remove_suffix(1);
    return std::string(url) + "/api/chat";
}

std::string ollama_tags_url(std::string_view chat_url) {
    constexpr std::string_view chat_path = "/api/chat";
    std::string_view base = chat_url;
    if (base.ends_with(chat_path)) base.remove_suffix(chat_path.size());
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + "/api/tags";
}

} // namespace qorva_config
