/*
 * Sends chat requests to an OpenAI-style endpoint and fetches its model list. A chat request has
 * its URL, body, key and headers prepared in turn, then goes through the shared exchange, which is
 * handed openai_read_stream to decode the answer. Both operations draw keys from one pool and
 * build the same headers. They differ on failure: a chat reports an error, while the model list
 * falls back to the known aliases.
 */
#include <qorva_providers/openai/provider.hpp>

#include <qorva_providers/retry.hpp>
#include <qorva_providers/tool_schema.hpp>

#include <qorva_base/utf8.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>

#include <memory>
#include <utility>

namespace qorva_providers::openai {

using qorva_egress::Sensitivity;
using qorva_runtime::CancelToken;

namespace {

constexpr std::size_t max_models_body_bytes = 8u * 1024 * 1024;
constexpr std::string_view chat_completions_suffix = "/chat/completions";

} // namespace

// The check covers the whole "Bearer ..." value, so a key that cannot stand in a header fails here
// as a connection error, before a request is built.
std::expected<qorva_egress::Headers, ProviderError> openai_headers(std::string_view key) {
    std::string authorization = "Bearer " + std::string(key);
    if (!chat_exchange::is_header_value_safe(authorization)) {
        return std::unexpected(
            ProviderError::connection("Invalid authorization header: failed to parse header value"));
    }
    qorva_egress::Headers headers;
    headers.append("Authorization", std::move(authorization), Sensitivity::Sensitive);
    headers.append("Content-Type", "application/json");
    return headers;
}

// The list URL keeps the prefix of the chat path: "/v1/chat/completions" leaves "/v1" and gives
// "/v1/models", while a bare "/chat/completions" leaves nothing and gives "/models". A path with
// another ending says nothing about the prefix, so models_list_url works from the base alone.
std::expected<std::string, ProviderError> openai_models_url(std::string_view base_url, std::string_view chat_path) {
    const std::string base = chat_exchange::trim_trailing_slashes(base_url);
    if (chat_path.size() >= chat_completions_suffix.size() && chat_path.ends_with(chat_completions_suffix)) {
        return chat_exchange::join_versioned_path(
            base,
            std::string(chat_path.substr(0, chat_path.size() - chat_completions_suffix.size())) +
                "/models");
    }
    return chat_exchange::models_list_url(base);
}

std::vector<ModelInfo> openai_model_entries(const nlohmann::json& data) {
    return models_from_list_ids(data);
}

// The clock is dereferenced to build the key pool, so environment.clock must not be null.
OpenAIProvider::OpenAIProvider(std::string_view key_text, std::string base_url, ProviderCompat compat,
                               qorva_config::DebugConfig dumps,
                               chat_exchange::ClientEnvironment environment)
    : m_compat(std::move(compat)),
      m_base_url(std::move(base_url)),
      m_dumps(std::move(dumps)),
      m_client(chat_exchange::take_client(environment)),
      m_key_pool(key_rotation::SharedKeyPool::from_key_text(key_text, *environment.clock)),
      m_clock(environment.clock),
      m_retry_wait(chat_exchange::take_retry_wait(environment)) {}

std::size_t OpenAIProvider::max_tools() const { return schema_rules(SchemaFamily::OpenAI).max_tools; }

// The fallback "unknown" is also what list_models passes to model_aliases when no provider type is
// configured.
std::string OpenAIProvider::name() const {
    return m_compat.provider_type.value_or("unknown");
}

std::string OpenAIProvider::chat_path() const {
    return m_compat.api_path.value_or(std::string(default_chat_path));
}

std::expected<EventStream, ProviderError> OpenAIProvider::stream(const ChatRequest& request,
                                                                 const CancelToken& cancel) const {
    const auto url = chat_url();
    if (!url) return std::unexpected(url.error());
    const nlohmann::json body = openai_build_body(m_compat, request);
    retry::dump_request_json(m_dumps, body);
    // One answer at a time in the response dump.
    retry::clear_response_dump(m_dumps);

    // The key is taken after the dump calls, so the request dump is attempted even when no key is
    // usable and nothing is sent.
    const auto key = m_key_pool.current_key();
    if (!key) return std::unexpected(chat_exchange::no_usable_key(m_key_pool));
    auto headers = openai_headers(*key);
    if (!headers) return std::unexpected(headers.error());

    auto builder = m_client.request("POST", *url);
    for (const auto& field : *headers) builder.header(field.name, field.value, field.sensitivity);
    builder.body(qorva_json::to_compact(body));

    // The settings point at this provider's key pool and name the key the headers were built with;
    // the provider must outlive their use.
    chat_exchange::ExchangeSettings settings{m_retry_wait, m_clock, &m_key_pool, *key};
    settings.vendor = "OpenAI";
    settings.answer_bound = answer_byte_bound(request.max_tokens);
    // The lambda copies the dump settings instead of capturing this, so the reader itself does not
    // depend on the provider's lifetime.
    return chat_exchange::exchange(builder, cancel, settings,
                                   [dumps = m_dumps](qorva_egress::ResponseStream& answer, EventSink& sink) {
                                       return openai_read_stream(answer, dumps, sink);
                                   });
}

std::vector<ModelInfo> OpenAIProvider::list_models(const CancelToken& cancel) const {
    const auto fallback = [this] { return model_aliases(name()); };
    const auto url = openai_models_url(m_base_url, chat_path());
    if (!url) return fallback();

    const auto key = m_key_pool.current_key();
    if (!key) return fallback();
    auto headers = openai_headers(*key);
    if (!headers) return fallback();

    auto builder = m_client.get(*url);
    for (const auto& field : *headers) builder.header(field.name, field.value, field.sensitivity);
    builder.total_timeout(chat_exchange::models_timeout).max_body_bytes(max_models_body_bytes);
    auto response = builder.send(cancel);
    // A transport error and a non-success status are treated alike: the caller gets the aliases
    // and no reason.
    if (!response || !response->is_success()) return fallback();

    // The body is made valid UTF-8 first, so stray bytes in a model name do not by themselves cost
    // the whole list.
    auto document = qorva_json::parse(qorva_base::to_utf8_lossy(response->body));
    if (!document || !document->is_object()) return fallback();
    const auto data = document->find("data");
    if (data == document->end() || !data->is_array()) return fallback();
    auto models = openai_model_entries(*data);
    // An array that gives no usable entry counts as a failure too, so an empty remote list is
    // replaced by the aliases.
    if (models.empty()) return fallback();
    return models;
}

} // namespace qorva_providers::openai
