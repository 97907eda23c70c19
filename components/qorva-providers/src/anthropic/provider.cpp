/*
 * Talks to an Anthropic Messages endpoint in two ways: streaming one chat answer and listing the
 * models on offer. Both paths build their URL from the configured base, take the current key from
 * the shared key pool and turn it into headers through `anthropic_headers`, in that order, before
 * anything is sent. They differ in failure: `stream` hands the error to its caller, while
 * `list_models` swallows it and answers with the built-in aliases. Retrying and decoding of a chat
 * answer are left to the shared exchange and the SSE decoder passed to it.
 */
#include <qorva_providers/anthropic/provider.hpp>

#include <qorva_providers/anthropic/shared.hpp>
#include <qorva_providers/chat_exchange.hpp>

#include <qorva_base/utf8.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

namespace qorva_providers::anthropic {

using qorva_egress::EgressClient;
using qorva_egress::Sensitivity;
using qorva_runtime::CancelToken;

namespace {

constexpr std::size_t max_models_body_bytes = 8u * 1024 * 1024;

} // namespace

// The key is the one value here that is not a constant, so it alone is checked, and first. The
// error has a fixed text and never repeats the key. The beta header goes out only with prompt
// caching.
std::expected<qorva_egress::Headers, ProviderError> anthropic_headers(bool prompt_caching,
                                                                      std::string_view key) {
    if (!chat_exchange::is_header_value_safe(key)) {
        return std::unexpected(
            ProviderError::connection("Invalid x-api-key header: failed to parse header value"));
    }
    qorva_egress::Headers headers;
    headers.append("x-api-key", std::string(key), Sensitivity::Sensitive);
    headers.append("anthropic-version", std::string(anthropic_version));
    headers.append("content-type", "application/json");
    if (prompt_caching) headers.append("anthropic-beta", std::string(prompt_caching_beta));
    return headers;
}

// `environment.clock` must not be null, since it is dereferenced here, and must outlive the
// provider, which keeps the bare pointer. An absent client or wait is replaced by the default one.
AnthropicProvider::AnthropicProvider(std::string_view key_text, std::string base_url,
                                     qorva_config::ProviderCompat compat,
                                     qorva_config::DebugConfig dumps,
                                     AnthropicEnvironment environment)
    : m_compat(std::move(compat)),
      m_base_url(std::move(base_url)),
      m_dumps(std::move(dumps)),
      m_client(environment.client ? std::move(*environment.client)
                                  : EgressClient::with_timeout(request_read_timeout)),
      m_key_pool(key_rotation::SharedKeyPool::from_key_text(key_text, *environment.clock)),
      m_clock(environment.clock),
      m_retry_wait(environment.retry_wait ? std::move(environment.retry_wait)
                                          : retry::sleeping_wait()) {}

std::expected<EventStream, ProviderError> AnthropicProvider::stream(const ChatRequest& request,
                                                                    const CancelToken& cancel) const {
    const bool caching = prompt_caching();
    const auto url = chat_exchange::join_versioned_path(m_base_url, "/v1/messages");
    if (!url) return std::unexpected(url.error());

    // The body's document is made only for the request dump; the request writes it directly.
    if (m_dumps.dump_request_path) {
        nlohmann::json body = anthropic_shared::anthropic_build_body(request, m_compat);
        // `anthropic_build_body` leaves these markers out, whereas `anthropic_body_text` adds them
        // itself when given `caching`. Without this step the dump would differ from the body sent.
        if (caching) anthropic_shared::apply_prompt_cache_markers(body, request.cache_ttl);
        retry::dump_request_json(m_dumps, body);
    }
    // One answer at a time in the response dump, so it cannot grow without end.
    retry::clear_response_dump(m_dumps);

    // Looked up after the dumps, so a request that fails for want of a key has still been dumped.
    // This same value goes into the headers and into the exchange, which must agree on the key in
    // use.
    const auto key = m_key_pool.current_key();
    if (!key) return std::unexpected(chat_exchange::no_usable_key(m_key_pool));
    auto headers = anthropic_headers(caching, *key);
    if (!headers) return std::unexpected(headers.error());

    // The body first: the request's builder waits for the HTTP library, which a start may still
    // be loading, and the body needs nothing of it.
    std::string body = anthropic_shared::anthropic_body_text(request, m_compat, caching);
    auto builder = m_client.request("POST", *url);
    for (const auto& field : *headers) builder.header(field.name, field.value, field.sensitivity);
    builder.body(std::move(body));

    // Copied so that the decoder below captures no `this`; the clock stays a pointer and must
    // outlive the decoding.
    const qorva_config::DebugConfig dumps = m_dumps;
    const qorva_base::Clock* clock = m_clock;
    return chat_exchange::exchange(
        builder, cancel,
        {.wait = m_retry_wait,
         .clock = m_clock,
         .pool = &m_key_pool,
         .key = *key,
         .capacity = EventStream::default_capacity,
         .answer_bound = answer_byte_bound(request.max_tokens),
         .vendor = "Anthropic"},
        [dumps, clock, ttl = anthropic_shared::sent_cache_ttl(request.cache_ttl)](qorva_egress::ResponseStream& answer,
                                                                EventSink& sink) {
            // `ttl` is one hour only if the request asked for that; unset and disabled both arrive
            // as five minutes.
            return anthropic_shared::anthropic_sse_stream(answer, dumps, sink, *clock, ttl);
        });
}

std::vector<ModelInfo> AnthropicProvider::list_models(const CancelToken& cancel) const {
    const auto fallback = [] { return model_aliases("anthropic"); };
    const auto url = chat_exchange::models_list_url(m_base_url);
    if (!url) return fallback();

    const auto key = m_key_pool.current_key();
    if (!key) return fallback();
    auto headers = anthropic_headers(prompt_caching(), *key);
    if (!headers) return fallback();

    auto builder = m_client.get(*url);
    for (const auto& field : *headers) builder.header(field.name, field.value, field.sensitivity);
    // Sent directly with its own time and size limits (8 MiB), outside the retry policy, so one
    // failed attempt already gives the aliases.
    builder.total_timeout(models_timeout).max_body_bytes(max_models_body_bytes);
    auto response = builder.send(cancel);
    if (!response || !response->is_success()) return fallback();

    auto document = qorva_json::parse(qorva_base::to_utf8_lossy(response->body));
    if (!document || !document->is_object()) return fallback();
    const auto data = document->find("data");
    if (data == document->end() || !data->is_array()) return fallback();
    auto models = models_from_list_with_names(*data);
    // `{"data": []}` passes the checks above and ends here, so an empty listing also yields the
    // aliases.
    if (models.empty()) return fallback();
    return models;
}

} // namespace qorva_providers::anthropic
