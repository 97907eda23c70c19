/*
 * Sends chat requests to an Azure OpenAI deployment and returns the answer as a stream of events.
 * The body and the decoding of the answer come from the openai functions; what differs here is the
 * URL, which names a deployment and an API version, and the header that carries the key. A call to
 * stream draws a key from the pool, and hands the request and a decoding callback to
 * chat_exchange::exchange.
 */
#include <qorva_providers/openai/azure.hpp>

#include <qorva_providers/openai/provider.hpp>
#include <qorva_providers/retry.hpp>
#include <qorva_providers/tool_schema.hpp>

#include <qorva_json/writer.hpp>

#include <utility>

namespace qorva_providers::azure_openai {

using qorva_egress::Sensitivity;
using qorva_runtime::CancelToken;

namespace {

// Both values are inserted unchanged, so they must already be in URL form. Deployment "d1" with
// version "v1" gives /openai/deployments/d1/chat/completions?api-version=v1.
std::string deployment_path(std::string_view deployment, std::string_view api_version) {
    return "/openai/deployments/" + std::string(deployment) + "/chat/completions?api-version=" +
           std::string(api_version);
}

} // namespace

std::string azure_chat_url(std::string_view resource, std::string_view deployment,
                           std::string_view api_version) {
    return "https://" + std::string(resource) + std::string(azure_domain_suffix) +
           deployment_path(deployment, api_version);
}

// The key goes into an api-key header, not a bearer token, and is checked first so that a
// malformed one ends in an error before any header is built.
std::expected<qorva_egress::Headers, ProviderError> azure_headers(std::string_view key) {
    if (!chat_exchange::is_header_value_safe(key)) {
        return std::unexpected(ProviderError::connection("Invalid api-key header: failed to parse header value"));
    }
    qorva_egress::Headers headers;
    headers.append("api-key", std::string(key), Sensitivity::Sensitive);
    headers.append("content-type", "application/json");
    return headers;
}

// The client environment must hold a clock, since it is dereferenced here for the key pool.
AzureOpenAIProvider::AzureOpenAIProvider(AzureArgs args, AzureEnvironment environment)
    : m_compat(std::move(args.compat)),
      m_resource(std::move(args.resource_name)),
      m_deployment(std::move(args.deployment)),
      m_api_version(std::move(args.api_version)),
      m_dumps(std::move(args.dumps)),
      m_client(chat_exchange::take_client(environment.client)),
      m_key_pool(key_rotation::SharedKeyPool::from_key_text(args.key_text, *environment.client.clock)),
      m_clock(environment.client.clock),
      m_retry_wait(chat_exchange::take_retry_wait(environment.client)),
      m_origin_override(std::move(environment.origin_override)) {}

std::size_t AzureOpenAIProvider::max_tools() const { return schema_rules(SchemaFamily::OpenAI).max_tools; }

std::string AzureOpenAIProvider::chat_url() const {
    // The override replaces only scheme and host. The path is still appended and begins with a
    // slash, so the override should not end in one.
    if (m_origin_override) return *m_origin_override + deployment_path(m_deployment, m_api_version);
    return azure_chat_url(m_resource, m_deployment, m_api_version);
}

std::expected<EventStream, ProviderError> AzureOpenAIProvider::stream(const ChatRequest& request,
                                                                      const CancelToken& cancel) const {
    const std::string url = chat_url();
    // The deployment in the URL comes from the provider's arguments, so request.model has no part
    // in choosing the address.
    const nlohmann::json body = openai::openai_build_body(m_compat, request);
    retry::dump_request_json(m_dumps, body);
    retry::clear_response_dump(m_dumps);

    // Drawn after the body is built and dumped; when every key rests or none was given, the call
    // ends here without sending.
    const auto key = m_key_pool.current_key();
    if (!key) return std::unexpected(chat_exchange::no_usable_key(m_key_pool));
    auto headers = azure_headers(*key);
    if (!headers) return std::unexpected(headers.error());

    auto builder = m_client.request("POST", url);
    for (const auto& field : *headers) builder.header(field.name, field.value, field.sensitivity);
    builder.body(qorva_json::to_compact(body));

    // Passes the pool with the key actually used, because the pool marks a success or failure by
    // that text.
    chat_exchange::ExchangeSettings settings{m_retry_wait, m_clock, &m_key_pool, *key};
    settings.vendor = "Azure OpenAI";
    settings.answer_bound = answer_byte_bound(request.max_tokens);
    // The callback holds its own copy of the dump settings, so it does not depend on this provider
    // object when it runs.
    return chat_exchange::exchange(builder, cancel, settings,
                                   [dumps = m_dumps](qorva_egress::ResponseStream& answer, EventSink& sink) {
                                       return openai::openai_read_stream(answer, dumps, sink);
                                   });
}

} // namespace qorva_providers::azure_openai
