/*
 * Turns a loaded configuration into a ready provider. Small resolvers settle base URLs, regions
 * and credentials; build_configured_provider() passes their results to the constructor for the
 * provider type, and provider_endpoint_urls() uses the same kind of rules to work out which hosts
 * that provider will contact. build_provider() joins the two: after a successful build it
 * registers the hosts with the installed egress policy. build_provider_chain() adds the
 * circuit-breaking wrapper on top. A change to how an endpoint is chosen has to be made on both
 * sides, or the guard will be told about the wrong host.
 */
#include <qorva_providers/factory.hpp>

#include <qorva_providers/anthropic/provider.hpp>
#include <qorva_providers/bedrock/provider.hpp>
#include <qorva_providers/gemini/provider.hpp>
#include <qorva_providers/openai/azure.hpp>
#include <qorva_providers/openai/provider.hpp>
#include <qorva_providers/vertex/provider.hpp>
#include <qorva_providers/resilient.hpp>

#include <qorva_base/secrets.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/credentials/store.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_egress/egress_policy.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_json/reader.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

#include <chrono>
#include <utility>

namespace qorva_providers {

using qorva_config::ProviderType;
using Kind = qorva_config::ProviderType::Kind;

ProviderBuildError ProviderBuildError::not_available(std::string provider_id) {
    return ProviderBuildError(Kind::NotAvailable, std::move(provider_id));
}

std::string ProviderBuildError::display() const {
    return "provider `" + m_provider_id + "` is not available in this build";
}

// An empty result also marks a type as having no preset, and preset_base_url() relies on that. The
// Cohere branch of the build dereferences the result without a test, so its row here must stay.
std::optional<std::string_view> preset_default_base_url(ProviderType type) {
    switch (type.kind()) {
    case Kind::Together: return "https://api.together.xyz/v1";
    case Kind::Fireworks: return "https://api.fireworks.ai/inference/v1";
    case Kind::Nvidia: return "https://integrate.api.nvidia.com/v1";
    case Kind::Perplexity: return "https://api.perplexity.ai";
    case Kind::Cerebras: return "https://api.cerebras.ai/v1";
    case Kind::OpenRouter: return "https://openrouter.ai/api";
    case Kind::FluxRouter: return "https://api.fluxrouter.ai/v1";
    case Kind::DeepSeek: return "https://api.deepseek.com";
    case Kind::Xai: return "https://api.x.ai/v1";
    case Kind::Groq: return "https://api.groq.com/openai";
    case Kind::Moonshot: return "https://api.moonshot.ai/v1";
    case Kind::Qwen: return "https://dashscope-intl.aliyuncs.com/compatible-mode/v1";
    case Kind::Mistral: return "https://api.mistral.ai/v1";
    case Kind::Cohere: return "https://api.cohere.com/v1";
    default: return std::nullopt;
    }
}

// A type without a preset gives nothing even when `configured` is filled. For a preset, white
// space alone counts as not configured and selects the default; other text is used with its ends
// trimmed.
std::optional<std::string> preset_base_url(ProviderType type, std::string_view configured) {
    const auto fallback = preset_default_base_url(type);
    if (!fallback) return std::nullopt;
    const std::string_view trimmed = qorva_base::trim(configured);
    if (trimmed.empty()) return std::string(*fallback);
    return std::string(trimmed);
}

// Accepts a bare resource name as well as a full URL and returns the name in front of the Azure
// suffix. "myres" stays "myres", and an https URL whose host is MyRes.openai.azure.com gives
// "myres". A host with another ending is returned whole.
std::string azure_resource_name(std::string_view base_url) {
    static constexpr std::string_view suffix = ".openai.azure.com";
    const std::string_view trimmed = qorva_base::trim(base_url);
    if (trimmed.empty()) return {};
    std::string taken(trimmed);
    // A text that does not parse as a URL, or has no host, is kept as typed; that is how a plain
    // resource name gets through.
    if (auto url = qorva_egress::Url::parse(trimmed); url && !url->host().empty()) {
        taken = url->host();
        if (url->scheme() == "http" || url->scheme() == "https") {
            // Host names of web URLs compare without case, and are written in lower case.
            taken = qorva_base::to_ascii_lowercase(taken);
        }
    }
    // The comparison is exact, which is why the host of a web URL is lowered first. A text that is
    // just the suffix leaves an empty name.
    if (taken.size() >= suffix.size() && taken.ends_with(suffix)) {
        taken.resize(taken.size() - suffix.size());
    }
    return taken;
}

// The configured region wins, then AWS_REGION, then AWS_DEFAULT_REGION, then the fixed fallback. A
// variable whose value is not valid UTF-8 is skipped: if AWS_REGION is broken and
// AWS_DEFAULT_REGION is eu-west-1, the result is eu-west-1.
std::string bedrock_region(const std::optional<qorva_config::BedrockConfig>& bedrock,
                           const qorva_base::Environment& env) {
    if (bedrock && bedrock->region) return *bedrock->region;
    for (const std::string_view variable : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
        if (auto value = env.get(variable); value && qorva_base::is_valid_utf8(*value)) {
            return *value;
        }
    }
    return "us-east-1";
}

BedrockCredentials bedrock_credentials(const std::optional<qorva_config::BedrockConfig>& bedrock) {
    BedrockCredentials credentials;
    if (!bedrock) return credentials;
    // Static keys need both halves. An access key without its secret falls through to the profile,
    // and without a profile the credentials keep their default kind. When both keys and a profile
    // are set, the profile is ignored.
    if (bedrock->access_key_id && bedrock->secret_access_key) {
        credentials.kind = BedrockCredentials::Kind::Static;
        credentials.access_key_id = *bedrock->access_key_id;
        credentials.secret_access_key = *bedrock->secret_access_key;
        credentials.session_token = bedrock->session_token;
    } else if (bedrock->profile) {
        credentials.kind = BedrockCredentials::Kind::Profile;
        credentials.profile = *bedrock->profile;
    }
    return credentials;
}

// Fills only what the `[vertex]` section can say; the caller adds caching, compatibility and dump
// settings. It serves both the build and the endpoint list, so the two agree on the region.
VertexArgs vertex_settings(const std::optional<qorva_config::VertexConfig>& vertex) {
    VertexArgs args;
    args.region = "us-central1";
    if (!vertex) return args;
    if (vertex->project_id) args.project_id = *vertex->project_id;
    if (vertex->region) args.region = *vertex->region;
    args.credentials_file = vertex->credentials_file;
    return args;
}

namespace {

// Reports an empty constructor slot and a constructor that returns null as the same error, so a
// successful result from here holds a provider. `type` is used only to name the provider in that
// error.
template <class Args>
std::expected<SharedProvider, ProviderBuildError>
construct(const ProviderConstructors::Constructor<Args>& constructor, Args args, ProviderType type) {
    if (!constructor) {
        return std::unexpected(ProviderBuildError::not_available(std::string(type.id())));
    }
    std::shared_ptr<LlmProvider> provider = constructor(std::move(args));
    if (!provider) {
        return std::unexpected(ProviderBuildError::not_available(std::string(type.id())));
    }
    return SharedProvider(std::move(provider));
}

} // namespace

namespace {

/// The host of `url`, lower case; nothing when it does not parse or names none.
std::optional<std::string> url_host(std::string_view url) {
    // Lower case lets hosts_of() find duplicates by plain string comparison.
    auto parsed = qorva_egress::Url::parse(qorva_base::trim(url));
    if (!parsed || parsed->host().empty()) return std::nullopt;
    return qorva_base::to_ascii_lowercase(parsed->host());
}

/// `configured` when it holds more than white space, else `fallback`.
std::string_view configured_or(std::string_view configured, std::string_view fallback) {
    // Returns the configured text untrimmed, as a view of one of its arguments; callers copy it
    // into a string at once, and url_host() trims it later.
    return qorva_base::trim(configured).empty() ? fallback : configured;
}

/// The token endpoint named in a service-account key file; nothing when it cannot be read.
std::optional<std::string> service_account_token_uri(const std::string& key_file) {
    // The size limit is the Vertex client's own constant for credentials files.
    auto text = qorva_base::read_file_capped(key_file, vertex::max_credentials_file_bytes);
    if (!text) return std::nullopt;
    auto document = qorva_json::parse(*text);
    if (!document || !document->is_object()) return std::nullopt;
    const auto it = document->find("token_uri");
    if (it == document->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

/// The URLs whose hosts `provider_endpoint_hosts` names.
std::vector<std::string> provider_endpoint_urls(const qorva_config::LoadedConfig& config,
                                                const qorva_base::Environment& env) {
    const ProviderType type = config.provider_type;
    std::vector<std::string> urls;
    // Follows the choices of build_configured_provider() type by type. It reads the configuration
    // and the environment, and for Vertex possibly a key file, but contacts nothing.
    switch (type.kind()) {
    case Kind::Anthropic:
        urls.emplace_back(configured_or(config.base_url, anthropic::anthropic_default_base_url));
        break;
    case Kind::OpenAi:
        urls.emplace_back(configured_or(config.base_url, openai::openai_default_base_url));
        break;
    case Kind::Gemini:
        urls.emplace_back(configured_or(config.base_url, gemini::gemini_default_base_url));
        break;
    case Kind::AzureOpenAi:
        // An empty resource name would produce a URL whose host is the bare domain suffix, so none
        // is added.
        if (const std::string resource = azure_resource_name(config.base_url); !resource.empty())
            urls.push_back("https://" + resource + std::string(azure_openai::azure_domain_suffix));
        break;
    case Kind::Bedrock:
        urls.push_back("https://bedrock-runtime." + bedrock_region(config.bedrock, env) +
                       ".amazonaws.com");
        break;
    // Vertex involves two destinations: the regional API and the endpoint that issues access
    // tokens. Region us-central1 gives a host that starts with "us-central1-".
    case Kind::Vertex: {
        const VertexArgs args = vertex_settings(config.vertex);
        urls.push_back("https://" + args.region + "-" + std::string(vertex::vertex_api_domain));
        // A key file names its own token endpoint, which replaces the Google default. If the file
        // cannot be read or lacks the member, only the API host is listed.
        if (args.credentials_file) {
            if (auto token_uri = service_account_token_uri(*args.credentials_file))
                urls.push_back(std::move(*token_uri));
        } else {
            urls.emplace_back(vertex::google_oauth_token_url);
        }
        break;
    }
    default:
        // Covers Cohere and the OpenAI-compatible presets; a type without a preset adds no URL.
        if (auto base = preset_base_url(type, config.base_url)) urls.push_back(std::move(*base));
        break;
    }
    return urls;
}

// Keeps the order of first appearance. Two URLs on one host give one entry, and a URL without a
// readable host is dropped without an error.
std::vector<std::string> hosts_of(const std::vector<std::string>& urls) {
    std::vector<std::string> hosts;
    for (const auto& url : urls) {
        auto host = url_host(url);
        if (host && std::find(hosts.begin(), hosts.end(), *host) == hosts.end())
            hosts.push_back(std::move(*host));
    }
    return hosts;
}

} // namespace

// Parses the URLs at once, so the result is complete on return; build_provider() puts the same
// parsing off until the guard needs it.
std::vector<std::string> provider_endpoint_hosts(const qorva_config::LoadedConfig& config,
                                                 const qorva_base::Environment& env) {
    return hosts_of(provider_endpoint_urls(config, env));
}

namespace {

std::expected<SharedProvider, ProviderBuildError>
build_configured_provider(const qorva_config::LoadedConfig& config,
                          const ProviderConstructors& constructors,
                          const qorva_base::Environment& env) {
    // Whatever the key's source (a flag, a file, the environment), a vendor's error that quotes
    // it shows it masked.
    qorva_base::register_secret(config.api_key);
    // The local server's provider is the built-in plugin's, which this factory does not build.
    if (config.model_host == qorva_config::ModelHost::LocalOllama)
        return std::unexpected(ProviderBuildError::not_available(config.provider_name));
    const ProviderType type = config.provider_type;
    switch (type.kind()) {
    // Built directly instead of through `constructors`, so this type works even when the caller
    // filled in no constructor.
    case Kind::Anthropic: {
        auto provider = std::make_shared<anthropic::AnthropicProvider>(
            config.api_key, config.base_url, config.compat, config.debug);
        provider->set_prompt_caching(config.prompt_caching);
        return SharedProvider(std::move(provider));
    }
    case Kind::OpenAi:
        // The base URL is passed on as written and marked Configured, even when blank; for the
        // blank case provider_endpoint_urls() lists the default OpenAI URL.
        return construct(constructors.openai_compatible,
                         OpenAiCompatibleArgs{type, config.api_key, config.base_url,
                                              BaseUrlSource::Configured, config.compat, config.debug},
                         type);
    case Kind::Bedrock: {
        // `[bedrock]` may name its secrets by credential handle; those resolve through the
        // user's credentials store, so the file itself never has to hold the keys.
        BedrockCredentials credentials = bedrock_credentials(config.bedrock);
        // With a `[bedrock]` section the resolved credentials replace the ones read above. Without
        // a section no store is opened and the default credentials stay.
        if (config.bedrock) {
            qorva_config::CredentialsOptions options;
            options.env = &env;
            // A store that fails to open does not end the build: the lookup gets a null store and
            // works from the section alone.
            auto store = qorva_config::open_credentials_store(config.storage.credentials, options);
            credentials = bedrock::bedrock_credential_source_from_config(
                *config.bedrock, store ? store->get() : nullptr);
        }
        return construct(constructors.bedrock,
                         BedrockArgs{bedrock_region(config.bedrock, env), std::move(credentials),
                                     config.prompt_caching, config.compat, config.debug},
                         type);
    }
    case Kind::Vertex: {
        // Starts from the same settings the endpoint list uses, then adds the switches that
        // concern only the requests.
        VertexArgs args = vertex_settings(config.vertex);
        args.prompt_caching = config.prompt_caching;
        args.compat = config.compat;
        args.dumps = config.debug;
        return construct(constructors.vertex, std::move(args), type);
    }
    case Kind::Gemini:
        return construct(constructors.gemini,
                         GeminiArgs{config.api_key, config.base_url, config.compat, config.debug},
                         type);
    case Kind::AzureOpenAi:
        // The base URL is reduced to a resource name by the same function the endpoint list uses,
        // so the allowed host is built from the same name.
        return construct(constructors.azure,
                         AzureArgs{config.api_key, azure_resource_name(config.base_url), config.model,
                                   std::string(azure_api_version), config.compat, config.debug},
                         type);
    // The dereference relies on Cohere having a row in preset_default_base_url(). Removing that
    // row would dereference an empty optional.
    case Kind::Cohere:
        // Cohere takes no compatibility switches.
        return construct(constructors.cohere,
                         CohereArgs{config.api_key, *preset_base_url(type, config.base_url),
                                    std::string(cohere_default_model), config.debug},
                         type);
    default: {
        // The thirteen OpenAI-compatible presets.
        const bool configured = !qorva_base::trim(config.base_url).empty();
        return construct(constructors.openai_compatible,
                         OpenAiCompatibleArgs{type, config.api_key,
                                              preset_base_url(type, config.base_url).value_or(""),
                                              configured ? BaseUrlSource::Configured
                                                         : BaseUrlSource::PresetDefault,
                                              config.compat, config.debug},
                         type);
    }
    }
}

} // namespace

// Registers hosts only after the build has succeeded, so a failed build opens no destination. The
// URLs are worked out during this call and copied into the callback, which therefore does not
// depend on `config` or `env` still existing when it runs.
std::expected<SharedProvider, ProviderBuildError>
build_provider(const qorva_config::LoadedConfig& config, const ProviderConstructors& constructors,
               const qorva_base::Environment& env) {
    auto provider = build_configured_provider(config, constructors, env);
    // The hosts of a provider the user configured are destinations the user chose, as a chat
    // channel's are: the egress guard lets them through from now on.
    if (provider) {
        // The policy is looked up once, at this moment. With none installed nothing is registered,
        // so a policy has to be in place before the provider is built for its hosts to be let
        // through.
        if (auto guard = qorva_egress::installed_egress_policy()) {
            // Reading a host out of a URL takes the HTTP library, which may still be loading:
            // the guard does it when it first decides.
            guard->allow_hosts_when_built(
                [urls = provider_endpoint_urls(config, env)] { return hosts_of(urls); });
        }
    }
    return provider;
}

// Returns a build error as it is; only a provider that was really built gets the wrapper.
std::expected<SharedProvider, ProviderBuildError>
build_provider_chain(const qorva_config::LoadedConfig& config, const ProviderConstructors& constructors,
                     const qorva_base::Environment& env) {
    auto primary = build_provider(config, constructors, env);
    if (!primary) return primary;
    return provider_chain_around(config, std::move(*primary));
}

// Wraps a provider that already exists, so a caller that made its own can get the same breaker.
// The fallback list is empty: the chain holds just the primary, under the configured provider
// name, and its circuit events go to a null sink.
SharedProvider provider_chain_around(const qorva_config::LoadedConfig& config, SharedProvider primary) {
    // One setting supplies both durations of the breaker: a recovery_timeout_secs of 60 gives 60
    // seconds for each.
    const auto window = std::chrono::seconds(config.provider_chain.recovery_timeout_secs);
    resilient::BreakerSettings breaker{config.provider_chain.failure_threshold, window, window};
    return SharedProvider(std::make_shared<resilient::ResilientProvider>(
        config.provider_name, std::move(primary), std::vector<resilient::Fallback>{}, breaker,
        std::make_shared<resilient::NullCircuitEventSink>()));
}

} // namespace qorva_providers
