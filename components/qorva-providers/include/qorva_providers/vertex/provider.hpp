#pragma once
// Google Vertex AI: Gemini models (publisher "google", the Gemini wire format) and Claude
// models (publisher "anthropic", the Anthropic Messages format) of one project and region,
// authenticated with OAuth access tokens.
//
//     VertexArgs args = vertex_settings(config.vertex);             // project, region, key file
//     auto provider = std::make_shared<qorva_providers::vertex::VertexProvider>(
//         args.project_id, args.region, VertexAuth::service_account(*args.credentials_file),
//         args.prompt_caching, args.compat, args.dumps);
//     auto stream = provider->stream(request, cancel);
//
// The token comes from one source fixed at construction: a service-account key file (an RS256
// JSON Web Token exchanged at the key's token URI), the application-default credentials file
// (a refresh-token grant) or the metadata server. It is cached and used until 60 seconds before
// it expires; a token the service refuses with 401 is dropped from the cache.

#include <qorva_providers/chat_exchange.hpp>
#include <qorva_providers/factory.hpp>
#include <qorva_providers/gemini/provider.hpp>
#include <qorva_providers/provider.hpp>

#include <qorva_base/clock.hpp>
#include <qorva_config/sections/diagnostics.hpp>
#include <qorva_config/sections/providers.hpp>
#include <qorva_egress/client.hpp>

#include <qorva_json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_providers::vertex {

/// The cloud's OAuth 2.0 token endpoint (refresh-token grant of the ADC file).
inline constexpr std::string_view google_oauth_token_url = "https://oauth2.googleapis.com/token";
/// The metadata server's token URL (plain HTTP, on the instance itself).
inline constexpr std::string_view metadata_token_url =
    "http://metadata.google.internal/computeMetadata/v1/instance/service-accounts/default/token";
/// The one scope a service-account assertion asks for.
inline constexpr std::string_view cloud_platform_scope = "https://www.googleapis.com/auth/cloud-platform";
/// The platform domain behind "<region>-".
inline constexpr std::string_view vertex_api_domain = "aiplatform.googleapis.com";
inline constexpr std::string_view vertex_anthropic_version = "vertex-2023-10-16";
/// A cached token is not used in its last minute.
inline constexpr std::uint64_t token_refresh_margin_secs = 60;
/// Key and credentials files are read up to this size.
inline constexpr std::size_t max_credentials_file_bytes = 1'048'576;

/// The token source of a provider.
struct VertexAuth {
    enum class Kind { ServiceAccount, ApplicationDefault, MetadataServer };
    Kind kind = Kind::ApplicationDefault;
    std::string key_file; ///< ServiceAccount only

    [[nodiscard]] static VertexAuth service_account(std::string key_file) {
        return {Kind::ServiceAccount, std::move(key_file)};
    }
    [[nodiscard]] static VertexAuth application_default() { return {Kind::ApplicationDefault, {}}; }
    [[nodiscard]] static VertexAuth metadata_server() { return {Kind::MetadataServer, {}}; }

    friend bool operator==(const VertexAuth&, const VertexAuth&) = default;
};

struct CachedToken {
    std::string access_token;
    std::uint64_t expires_at = 0; ///< Unix seconds

    friend bool operator==(const CachedToken&, const CachedToken&) = default;
};

/// The answer of every token endpoint.
struct GoogleTokenResponse {
    std::string access_token;
    std::uint64_t expires_in = 3600;

    friend bool operator==(const GoogleTokenResponse&, const GoogleTokenResponse&) = default;
    static const qorva_json::Record<GoogleTokenResponse>& record();
};

struct ServiceAccountKey {
    std::string client_email;
    std::string private_key; ///< PEM
    std::string token_uri;

    friend bool operator==(const ServiceAccountKey&, const ServiceAccountKey&) = default;
    static const qorva_json::Record<ServiceAccountKey>& record();
};

struct AdcCredentials {
    std::string client_id;
    std::string client_secret;
    std::string refresh_token;

    friend bool operator==(const AdcCredentials&, const AdcCredentials&) = default;
    static const qorva_json::Record<AdcCredentials>& record();
};

/// The signed assertion of the JWT bearer grant: header {"typ":"JWT","alg":"RS256"}, claims
/// iss, scope, aud, iat, exp (= iat + 3600) in that order, RS256 over both, all unpadded
/// base64url. Fails with Connection "Invalid RSA key: …" when `private_key` is not an RSA PEM
/// key and "JWT encode error: …" when signing fails.
[[nodiscard]] std::expected<std::string, ProviderError>
vertex_service_account_assertion(const ServiceAccountKey& key, std::uint64_t issued_at);

/// True when `model`, ASCII lower-cased, starts with "gemini" or contains "/gemini".
[[nodiscard]] bool is_gemini_model(std::string_view model);

/// "https://<region>-aiplatform.googleapis.com" (or the override) + "/v1/projects/<project>/
/// locations/<region>/publishers/<publisher>/models/" + the model as one percent-encoded path
/// segment + the publisher's method suffix.
[[nodiscard]] std::string vertex_stream_url(std::string_view project_id, std::string_view region,
                                            std::string_view model,
                                            const std::optional<std::string>& origin_override = std::nullopt);

/// The body for the "anthropic" publisher: anthropic_version, max_tokens, messages, stream,
/// system (a string; with prompt caching one cached text block), thinking when enabled, tools
/// when there are any (the last one cached with prompt caching).
[[nodiscard]] nlohmann::json vertex_anthropic_body(const ChatRequest& request,
                                                   const qorva_config::ProviderCompat& compat,
                                                   bool prompt_caching);

/// Where the token sources and the API are reached; the defaults are the real ones.
struct VertexEndpoints {
    std::string oauth_token_url = std::string(google_oauth_token_url);
    std::string metadata_token_url = std::string(vertex::metadata_token_url);
    /// Replaces "https://<region>-aiplatform.googleapis.com" (tests use a loopback server).
    std::optional<std::string> api_origin_override;
    /// The user's home directory for the ADC file; absent: $HOME, else the password database.
    std::optional<std::filesystem::path> home;
};

struct VertexEnvironment {
    chat_exchange::ClientEnvironment client;
    VertexEndpoints endpoints;
};

class VertexProvider final : public LlmProvider {
public:
    VertexProvider(std::string project_id, std::string region, VertexAuth auth, bool prompt_caching,
                   qorva_config::ProviderCompat compat, qorva_config::DebugConfig dumps,
                   VertexEnvironment environment = {});

    [[nodiscard]] std::expected<EventStream, ProviderError>
    stream(const ChatRequest& request, const qorva_runtime::CancelToken& cancel) const override;
    /// No listing: an empty list, nothing sent.
    [[nodiscard]] std::vector<ModelInfo> list_models(const qorva_runtime::CancelToken&) const override {
        return {};
    }

    /// The cached token while more than 60 seconds of it are left, else a new one from the
    /// source (stored in the cache). Failures are Connection errors with the source's text.
    [[nodiscard]] std::expected<std::string, ProviderError>
    access_token(const qorva_runtime::CancelToken& cancel) const;
    /// Drops the cached token when it is `token`.
    void forget_token(std::string_view token) const;
    [[nodiscard]] std::optional<CachedToken> cached_token() const;

    /// The three sources, each one request; none touches the cache.
    [[nodiscard]] std::expected<GoogleTokenResponse, ProviderError>
    service_account_token(const std::string& key_file, const qorva_runtime::CancelToken& cancel) const;
    [[nodiscard]] std::expected<GoogleTokenResponse, ProviderError>
    adc_access_token(const qorva_runtime::CancelToken& cancel) const;
    [[nodiscard]] std::expected<GoogleTokenResponse, ProviderError>
    metadata_access_token(const qorva_runtime::CancelToken& cancel) const;

    [[nodiscard]] const std::string& project_id() const { return m_project_id; }
    [[nodiscard]] const std::string& region() const { return m_region; }
    [[nodiscard]] const VertexAuth& auth() const { return m_auth; }
    [[nodiscard]] bool prompt_caching() const { return m_prompt_caching; }

private:
    [[nodiscard]] std::uint64_t now_secs() const;

    qorva_config::ProviderCompat m_compat;
    std::string m_project_id;
    std::string m_region;
    std::vector<gemini::SafetySetting> m_safety_settings;
    qorva_config::DebugConfig m_dumps;
    VertexAuth m_auth;
    qorva_egress::EgressClient m_client;
    mutable std::mutex m_token_mutex;
    mutable std::optional<CachedToken> m_token;
    bool m_prompt_caching;
    const qorva_base::Clock* m_clock;
    retry::RetryWait m_retry_wait;
    VertexEndpoints m_endpoints;
};

/// The factory's constructor: the key file when `credentials_file` is set, else the ADC file.
[[nodiscard]] std::shared_ptr<LlmProvider> make_vertex_provider(VertexArgs args,
                                                                VertexEnvironment environment = {});

} // namespace qorva_providers::vertex
