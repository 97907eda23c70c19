#pragma once
// The provider for chat completions served by an Azure OpenAI resource.
//
//     auto provider = std::make_shared<qorva_providers::azure_openai::AzureOpenAIProvider>(args);
//     auto stream = provider->stream(request, cancel);
//
// The body and the stream decoding are the OpenAI-compatible ones; the endpoint is the
// resource's host, the deployment's path and an `api-version` query, and the key travels in an
// `api-key` header.

#include <qorva_providers/chat_exchange.hpp>
#include <qorva_providers/factory.hpp>
#include <qorva_providers/key_rotation.hpp>
#include <qorva_providers/provider.hpp>

#include <qorva_config/sections/diagnostics.hpp>
#include <qorva_config/sections/providers.hpp>
#include <qorva_egress/client.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_providers::azure_openai {

/// The DNS domain under which every Azure OpenAI resource host lies.
inline constexpr std::string_view azure_domain_suffix = ".openai.azure.com";

/// "https://" + resource + the domain suffix + "/openai/deployments/" + deployment +
/// "/chat/completions?api-version=" + api version, each inserted as it is.
[[nodiscard]] std::string azure_chat_url(std::string_view resource, std::string_view deployment,
                                         std::string_view api_version);

/// api-key (sensitive), then content-type: application/json. A key holding a control byte
/// fails with Connection "Invalid api-key header: failed to parse header value".
[[nodiscard]] std::expected<qorva_egress::Headers, ProviderError> azure_headers(std::string_view key);

struct AzureEnvironment {
    chat_exchange::ClientEnvironment client;
    /// Replaces "https://<resource><suffix>" in the request URL (tests point it at a loopback
    /// server); the path and query stay.
    std::optional<std::string> origin_override;
};

class AzureOpenAIProvider final : public LlmProvider {
public:
    explicit AzureOpenAIProvider(AzureArgs args, AzureEnvironment environment = {});

    [[nodiscard]] std::expected<EventStream, ProviderError>
    stream(const ChatRequest& request, const qorva_runtime::CancelToken& cancel) const override;
    /// No listing: an empty list, nothing sent.
    [[nodiscard]] std::vector<ModelInfo> list_models(const qorva_runtime::CancelToken&) const override {
        return {};
    }
    /// OpenAI's limit: Azure serves OpenAI's models with its request format.
    [[nodiscard]] std::size_t max_tools() const override;

    /// The URL every chat request is posted to.
    [[nodiscard]] std::string chat_url() const;
    [[nodiscard]] const std::string& resource() const { return m_resource; }
    [[nodiscard]] const std::string& deployment() const { return m_deployment; }
    [[nodiscard]] const std::string& api_version() const { return m_api_version; }
    [[nodiscard]] const key_rotation::SharedKeyPool& key_pool() const { return m_key_pool; }

private:
    qorva_config::ProviderCompat m_compat;
    std::string m_resource;
    std::string m_deployment;
    std::string m_api_version;
    qorva_config::DebugConfig m_dumps;
    qorva_egress::EgressClient m_client;
    key_rotation::SharedKeyPool m_key_pool;
    const qorva_base::Clock* m_clock;
    retry::RetryWait m_retry_wait;
    std::optional<std::string> m_origin_override;
};

} // namespace qorva_providers::azure_openai
