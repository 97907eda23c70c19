#pragma once
// The AWS Bedrock provider: Anthropic models streamed as AWS event-stream frames, Mistral and
// Cohere models answered whole; every request signed with AWS Signature Version 4.
//
//     auto provider = qorva_providers::bedrock::make_bedrock_provider(args);   // from the factory
//     auto stream = provider->stream(request, cancel);
//
// One chat turn is one POST to https://bedrock-runtime.<region>.amazonaws.com/model/<id>/invoke
// (buffered families) or .../invoke-with-response-stream (Anthropic family). The model id is one
// path segment, percent-encoded (":" becomes "%3A"); the signature covers that encoded path.

#include <qorva_providers/factory.hpp>
#include <qorva_providers/provider.hpp>
#include <qorva_providers/retry.hpp>
#include <qorva_providers/bedrock/sigv4.hpp>

#include <qorva_base/env.hpp>
#include <qorva_config/sections/cloud.hpp>
#include <qorva_config/sections/diagnostics.hpp>
#include <qorva_config/sections/providers.hpp>
#include <qorva_egress/client.hpp>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_config {
class CredentialsStore;
}

namespace qorva_providers::bedrock {

using BedrockCredentialSource = BedrockCredentials;

enum class BedrockFamily { Anthropic, Mistral, Cohere };

/// Credential handles of the `[bedrock]` secrets in the credentials store.
inline constexpr std::string_view access_key_id_handle = "bedrock.access_key_id";
inline constexpr std::string_view secret_access_key_handle = "bedrock.secret_access_key";
inline constexpr std::string_view session_token_handle = "bedrock.session_token";
/// A `[bedrock]` secret written as "credential:<handle>" names a handle instead of a value.
inline constexpr std::string_view credential_reference_prefix = "credential:";

inline constexpr std::chrono::seconds request_read_timeout{300};

// ---------------------------------------------------------------------------------------------
// Model families and bodies

/// The full Bedrock id of the thirteen short names ("claude-3-5-sonnet", ...); any other id
/// unchanged.
[[nodiscard]] std::string resolve_bedrock_model_id(std::string_view model);
/// Mistral for "mistral." ids or ids containing ".mistral.", Cohere for "cohere.command" ids
/// (with or without a region prefix such as "us."), Anthropic otherwise.
[[nodiscard]] BedrockFamily bedrock_model_family(std::string_view model);
/// The vendor of a Bedrock model id: its first dot-separated segment, or its second when the
/// first is a region prefix of a cross-region inference profile ("us.", "eu.", "apac.",
/// "global.", ...). Nothing for an id it cannot place (an ARN, a name without a dot).
[[nodiscard]] std::optional<std::string_view> bedrock_model_vendor(std::string_view model);
/// Refuses, before anything is sent, a model of a vendor family no request body here speaks
/// (Meta Llama, Amazon Nova and Titan, AI21, Cohere's other models, ...): Unsupported naming the
/// model and the families that work. Claude, Mistral and Cohere Command models, and every id it
/// cannot place, pass. `model` is the id as the user gave it, `resolved` its full Bedrock id.
[[nodiscard]] std::expected<BedrockFamily, ProviderError> bedrock_served_family(std::string_view model,
                                                                               std::string_view resolved);

[[nodiscard]] nlohmann::json build_mistral_body(std::string_view system,
                                                const std::vector<qorva_types::Message>& messages,
                                                std::uint32_t max_tokens,
                                                std::optional<float> temperature,
                                                std::optional<float> top_p);
[[nodiscard]] nlohmann::json build_cohere_body(const ChatRequest& request);
/// The Anthropic-family body under `compat` (sanitize_schema) and `prompt_caching`.
[[nodiscard]] nlohmann::json build_anthropic_body(const ChatRequest& request,
                                                  const qorva_config::ProviderCompat& compat,
                                                  bool prompt_caching);

// ---------------------------------------------------------------------------------------------
// Buffered answers and error messages

[[nodiscard]] std::expected<std::vector<StreamEvent>, ProviderError>
decode_buffered_response(BedrockFamily family, std::string_view body);
[[nodiscard]] std::expected<std::vector<StreamEvent>, ProviderError>
decode_cohere_response(std::string_view body);
/// The body, " [<__type or type>]" when the body names one, and "\nHint: ..." for 400, 403,
/// 404, 503 and 529.
[[nodiscard]] std::string bedrock_error_message(std::uint16_t status, std::string_view body);

// ---------------------------------------------------------------------------------------------
// Credentials

/// Static keys when both key fields are present, else the profile, else the default chain.
/// Secrets may be literal values (a WARN without the value is logged, since configuration
/// should hold handles), "credential:<handle>" references, or absent and filed in `store`
/// under the handles above. A store failure counts as absent.
[[nodiscard]] BedrockCredentialSource
bedrock_credential_source_from_config(const qorva_config::BedrockConfig& config,
                                      const qorva_config::CredentialsStore* store);

/// Static keys labelled "quorvel-core", or the chain (aws_credentials.hpp in this folder) with the profile.
[[nodiscard]] std::expected<sigv4::AwsCredentials, ProviderError>
resolve_bedrock_credentials(const BedrockCredentialSource& source, const qorva_base::Environment& env);

/// What a provider is built with beyond its settings; the defaults are the real ones.
struct BedrockEnvironment {
    std::optional<qorva_egress::EgressClient> client;
    /// Replaces "https://bedrock-runtime.<region>.amazonaws.com" (tests).
    std::optional<std::string> endpoint;
    retry::RetryWait retry_wait;
    const qorva_base::Environment* env = &qorva_base::process_environment();
    /// Signing time; absent: now.
    std::function<qorva_base::SystemTime()> now;
};

class BedrockProvider final : public LlmProvider {
public:
    BedrockProvider(std::string region, BedrockCredentialSource credentials, bool prompt_caching,
                    qorva_config::ProviderCompat compat, qorva_config::DebugConfig debug,
                    BedrockEnvironment environment = {});

    [[nodiscard]] std::expected<EventStream, ProviderError>
    stream(const ChatRequest& request, const qorva_runtime::CancelToken& cancel) const override;

    /// The URL of one invocation of `model_id` (already resolved).
    [[nodiscard]] std::string invoke_url(std::string_view model_id, BedrockFamily family) const;
    /// `headers` plus the SigV4 headers for service "bedrock" in the provider's region.
    [[nodiscard]] std::expected<qorva_egress::Headers, ProviderError>
    sign_bedrock_request(std::string_view method, std::string_view url,
                         const qorva_egress::Headers& headers, std::string_view body,
                         const sigv4::AwsCredentials& credentials) const;

    [[nodiscard]] const std::string& region() const { return m_region; }
    [[nodiscard]] const BedrockCredentialSource& credentials() const { return m_credentials; }
    [[nodiscard]] bool prompt_caching() const { return m_prompt_caching; }
    [[nodiscard]] const qorva_config::ProviderCompat& compat() const { return m_compat; }
    [[nodiscard]] nlohmann::json build_bedrock_body(const ChatRequest& request) const;

private:
    qorva_config::ProviderCompat m_compat;
    std::string m_region;
    qorva_config::DebugConfig m_debug;
    BedrockCredentialSource m_credentials;
    qorva_egress::EgressClient m_client;
    bool m_prompt_caching;
    std::string m_endpoint;
    retry::RetryWait m_retry_wait;
    const qorva_base::Environment* m_env;
    std::function<qorva_base::SystemTime()> m_now;
};

/// The factory's constructor for "bedrock" (`ProviderConstructors::bedrock`).
[[nodiscard]] std::shared_ptr<LlmProvider> make_bedrock_provider(BedrockArgs args);

} // namespace qorva_providers::bedrock
