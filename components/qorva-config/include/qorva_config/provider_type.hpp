#pragma once
// The native provider types and the names that select them.
//
//     auto type = qorva_config::ProviderType::parse("google");   // Gemini
//     if (type) family = type->family_code();                     // 4

#include <qorva_base/env.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qorva_config {

class ProviderType {
public:
    /// In family-code order, 0 to 19.
    enum class Kind : std::uint8_t {
        Anthropic, OpenAi, Bedrock, Vertex, Gemini, AzureOpenAi, Together, Fireworks, Nvidia,
        Perplexity, Cerebras, OpenRouter, FluxRouter, DeepSeek, Xai, Groq, Moonshot, Qwen,
        Mistral, Cohere,
    };

    constexpr ProviderType(Kind kind) : m_kind(kind) {} // NOLINT(google-explicit-constructor)

    /// The type `name` selects: a canonical id or an alias ("google", "azure", "flux", "grok",
    /// "kimi", "alibaba", "dashscope"), compared exactly; nothing for any other text.
    [[nodiscard]] static std::optional<ProviderType> parse(std::string_view name);

    [[nodiscard]] constexpr Kind kind() const { return m_kind; }
    [[nodiscard]] constexpr std::uint8_t family_code() const { return static_cast<std::uint8_t>(m_kind); }
    /// The canonical id ("anthropic", "azure-openai", ...).
    [[nodiscard]] std::string_view id() const;

    friend constexpr bool operator==(ProviderType, ProviderType) = default;

private:
    Kind m_kind;
};

/// The 289-character list of the native types with their aliases, used in the messages below.
[[nodiscard]] std::string_view provider_list_text();

/// Errors of resolving a provider name against the native types.
class ProviderNameError {
public:
    enum class Kind {
        AliasWithoutType,  ///< a `[providers.<alias>]` entry without `provider`
        NotFound,          ///< neither native, nor an alias, nor in the catalog
        AliasToNonNative,  ///< an alias whose `provider` is not native
    };

    /// "Provider alias '<alias>' requires a 'provider' field in [providers.<alias>] that maps to a
    /// built-in type (<list>)."
    [[nodiscard]] static ProviderNameError alias_without_type(std::string_view alias);
    /// "Unknown provider: '<name>'. Expected a built-in provider (<list>) or a custom alias
    /// defined in [providers.<name>]."
    [[nodiscard]] static ProviderNameError not_found(std::string_view name);
    /// "Provider alias '<alias>' maps to '<target>', which is not a built-in provider. Use one
    /// of: <list>."
    [[nodiscard]] static ProviderNameError alias_to_non_native(std::string_view alias,
                                                               std::string_view target);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& display() const { return m_message; }

private:
    ProviderNameError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}
    Kind m_kind;
    std::string m_message;
};

/// The built-in provider of a local Ollama server. It is no native family: it takes no key,
/// sends none, and is served by the built-in local-inference plugin. A model written
/// "ollama:<name>" goes to it whatever provider is named.
inline constexpr std::string_view ollama_provider_name = "ollama";
inline constexpr std::string_view ollama_model_prefix = "ollama:";
inline constexpr std::string_view ollama_default_chat_url = "http://localhost:11434/api/chat";
inline constexpr std::string_view ollama_default_model = "llama3";

/// Where the local server's chat requests go. OLLAMA_BASE_URL, when set to valid UTF-8 text that
/// is not empty, is the server's address: one without a path, or with the path "/", gets
/// "/api/chat"; one with any other path is the chat URL as it stands (so a value ending in
/// "/api/chat" still works). Else the default chat URL.
[[nodiscard]] std::string ollama_chat_url(const qorva_base::Environment& env = qorva_base::process_environment());

/// The server's model list beside `chat_url`: a trailing "/api/chat" becomes "/api/tags", any
/// other URL gets "/api/tags" after its last non-slash character.
[[nodiscard]] std::string ollama_tags_url(std::string_view chat_url);

} // namespace qorva_config
