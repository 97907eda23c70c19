#pragma once
// The provider factory: the loaded configuration becomes the one provider an engine talks to,
// wrapped in the resilient chain.
//
//     auto loaded = qorva_config::load_config(overrides);
//     auto provider = qorva_providers::build_provider_chain(*loaded);
//     if (!provider) die(provider.error().display());  // "provider `gemini` is not available in
//                                                      //  this build"
//
// The factory hands every constructor exactly the settings it needs and derives the values no
// key holds directly (default base URLs of the presets, the Bedrock region and credentials, the
// Vertex settings, the Azure resource name). The constructors of the provider families that
// live outside this file come in through `ProviderConstructors`: a family whose constructor is
// not filled in yet makes the factory fail with a clear error, never with a stand-in provider.

#include <qorva_providers/provider.hpp>

#include <qorva_base/env.hpp>
#include <qorva_config/loader.hpp>
#include <qorva_config/provider_type.hpp>
#include <qorva_config/sections/cloud.hpp>
#include <qorva_config/sections/diagnostics.hpp>
#include <qorva_config/sections/providers.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_providers {

/// Where an OpenAI-family base URL came from: the preset providers use a different chat path
/// with their default base.
enum class BaseUrlSource { Configured, PresetDefault };

/// "openai" and the thirteen preset vendors.
struct OpenAiCompatibleArgs {
    qorva_config::ProviderType provider_type = qorva_config::ProviderType::Kind::OpenAi;
    std::string key_text;
    std::string base_url;
    BaseUrlSource base_url_source = BaseUrlSource::Configured;
    qorva_config::ProviderCompat compat;
    qorva_config::DebugConfig dumps;
};

struct GeminiArgs {
    std::string key_text;
    std::string base_url; ///< empty: the vendor's public API address
    qorva_config::ProviderCompat compat;
    qorva_config::DebugConfig dumps;
};

struct CohereArgs {
    std::string key_text;
    std::string base_url;
    std::string default_model;
    qorva_config::DebugConfig dumps;
};

/// The Bedrock credential choice.
struct BedrockCredentials {
    enum class Kind { Static, Profile, DefaultChain };
    Kind kind = Kind::DefaultChain;
    std::string access_key_id;                ///< Static
    std::string secret_access_key;            ///< Static
    std::optional<std::string> session_token; ///< Static
    std::string profile;                      ///< Profile

    friend bool operator==(const BedrockCredentials&, const BedrockCredentials&) = default;
};

struct BedrockArgs {
    std::string region;
    BedrockCredentials credentials;
    bool prompt_caching = false;
    qorva_config::ProviderCompat compat;
    qorva_config::DebugConfig dumps;
};

struct VertexArgs {
    std::string project_id;
    std::string region;
    std::optional<std::string> credentials_file;
    bool prompt_caching = false;
    qorva_config::ProviderCompat compat;
    qorva_config::DebugConfig dumps;

    friend bool operator==(const VertexArgs&, const VertexArgs&) = default;
};

struct AzureArgs {
    std::string key_text;
    std::string resource_name;
    std::string deployment;
    std::string api_version;
    qorva_config::ProviderCompat compat;
    qorva_config::DebugConfig dumps;
};

/// Constructors of the provider families built outside the Anthropic client. An empty member
/// means the family is not part of this build.
struct ProviderConstructors {
    template <class Args>
    using Constructor = std::function<std::shared_ptr<LlmProvider>(Args args)>;

    Constructor<OpenAiCompatibleArgs> openai_compatible;
    Constructor<GeminiArgs> gemini;
    Constructor<CohereArgs> cohere;
    Constructor<BedrockArgs> bedrock;
    Constructor<VertexArgs> vertex;
    Constructor<AzureArgs> azure;
};

/// The constructors this build has (src/constructors.cpp): each provider family's issue fills
/// in its member there.
[[nodiscard]] const ProviderConstructors& builtin_provider_constructors();

class ProviderBuildError {
public:
    enum class Kind {
        NotAvailable, ///< the family's constructor is not part of this build
    };
    [[nodiscard]] static ProviderBuildError not_available(std::string provider_id);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& provider_id() const { return m_provider_id; }
    /// "provider `<id>` is not available in this build".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const ProviderBuildError&, const ProviderBuildError&) = default;

private:
    ProviderBuildError(Kind kind, std::string id) : m_kind(kind), m_provider_id(std::move(id)) {}
    Kind m_kind;
    std::string m_provider_id;
};

/// The provider of `config.provider_type`, built with the settings it needs (a run the local
/// Ollama server serves is the built-in plugin's: not available here). Of the loaded
/// configuration it reads provider_type, provider_name, api_key, base_url, model (the Azure
/// deployment), prompt_caching, compat, debug, bedrock, vertex and provider_chain. Reads the
/// environment only for the Bedrock region. Adds the provider's hosts to the installed egress
/// guard (`provider_endpoint_hosts`). No other input or output.
[[nodiscard]] std::expected<SharedProvider, ProviderBuildError>
build_provider(const qorva_config::LoadedConfig& config,
               const ProviderConstructors& constructors = builtin_provider_constructors(),
               const qorva_base::Environment& env = qorva_base::process_environment());

/// The hosts the provider of `config` talks to, lower case, in order, each once: its base URL's
/// (the configured one, else the family's default), for Vertex AI the regional endpoint and the
/// token endpoint (a service account's `token_uri`, else Google's), for Bedrock the regional
/// runtime endpoint, for Azure the resource's host. `build_provider` adds them to the installed
/// egress guard's host list.
[[nodiscard]] std::vector<std::string>
provider_endpoint_hosts(const qorva_config::LoadedConfig& config,
                        const qorva_base::Environment& env = qorva_base::process_environment());

/// `build_provider` wrapped in a ResilientProvider named `provider_name`, without fallbacks,
/// whose breaker has threshold `failure_threshold` and `recovery_timeout_secs` as both failure
/// window and recovery time, and a sink that ignores every event. `enabled` is not read.
[[nodiscard]] std::expected<SharedProvider, ProviderBuildError>
build_provider_chain(const qorva_config::LoadedConfig& config,
                     const ProviderConstructors& constructors = builtin_provider_constructors(),
                     const qorva_base::Environment& env = qorva_base::process_environment());

/// `primary` wrapped as `build_provider_chain` wraps the provider it builds.
[[nodiscard]] SharedProvider provider_chain_around(const qorva_config::LoadedConfig& config, SharedProvider primary);

// Derived settings, each as the factory computes it.

/// The base URL of a preset vendor: `configured` trimmed of white space, or the vendor's
/// default (its HTTPS API root and the preset's path) when nothing is left. Nothing for a type
/// that is not one of the thirteen presets or Cohere.
[[nodiscard]] std::optional<std::string> preset_base_url(qorva_config::ProviderType type,
                                                         std::string_view configured);
/// The default base of a preset vendor or Cohere; nothing for other types.
[[nodiscard]] std::optional<std::string_view> preset_default_base_url(qorva_config::ProviderType type);

/// The Azure resource from a base URL: a bare name, the resource's host or a URL on it give
/// the bare name (".openai.azure.com" cut off); a URL on another host gives that host.
[[nodiscard]] std::string azure_resource_name(std::string_view base_url);
/// The Azure OpenAI API version the factory passes.
inline constexpr std::string_view azure_api_version = "2024-10-21";
/// The default model the factory gives Cohere.
inline constexpr std::string_view cohere_default_model = "command-r-plus-08-2024";

/// `region` of `[bedrock]`, else AWS_REGION, else AWS_DEFAULT_REGION (a variable counts when
/// set to valid UTF-8, even empty), else "us-east-1".
[[nodiscard]] std::string bedrock_region(const std::optional<qorva_config::BedrockConfig>& bedrock,
                                         const qorva_base::Environment& env);
/// Static keys when both key fields are present, else the named profile, else the default chain.
[[nodiscard]] BedrockCredentials
bedrock_credentials(const std::optional<qorva_config::BedrockConfig>& bedrock);
/// Project id (else ""), region (else "us-central1") and credentials file of `[vertex]`.
[[nodiscard]] VertexArgs vertex_settings(const std::optional<qorva_config::VertexConfig>& vertex);

} // namespace qorva_providers
