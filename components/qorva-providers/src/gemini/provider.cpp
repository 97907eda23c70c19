/*
 * Sends a chat request to Gemini's streaming endpoint and returns the answer as a stream of
 * events. A call to stream builds the URL and the JSON body, draws a key from the pool, turns it
 * into headers and hands the request to chat_exchange::exchange, with a callback that decodes the
 * answer. A bad base URL, the lack of a usable key or a malformed key is returned as an error
 * before that hand-over.
 */
#include <qorva_providers/gemini/provider.hpp>

#include <qorva_providers/retry.hpp>

#include <qorva_json/writer.hpp>

#include <utility>

namespace qorva_providers::gemini {

using qorva_egress::Sensitivity;
using qorva_runtime::CancelToken;

std::expected<std::string, ProviderError> gemini_stream_url(std::string_view base_url, std::string_view model) {
    // This client speaks the v1beta stream; a base naming a version ("…/v1") gives that
    // segment up to it.
    auto models = chat_exchange::join_versioned_path(chat_exchange::trim_trailing_slashes(base_url), "/v1beta/models/");
    if (!models) return models;
    // The model name is encoded because it must stay a single path segment. The alt=sse parameter
    // asks for server-sent events, the framing GeminiSseDecoder reads.
    return *models + chat_exchange::percent_encode_path_segment(model) + ":streamGenerateContent?alt=sse";
}

std::expected<qorva_egress::Headers, ProviderError> gemini_headers(std::string_view key) {
    // Checked before the headers are built, so a key that cannot stand in a header gives an error
    // whose text does not contain the key.
    if (!chat_exchange::is_header_value_safe(key)) {
        return std::unexpected(
            ProviderError::connection("invalid Gemini API key header value: failed to parse header value"));
    }
    qorva_egress::Headers headers;
    headers.append("content-type", "application/json");
    headers.append("x-goog-api-key", std::string(key), Sensitivity::Sensitive);
    return headers;
}

// The environment must hold a clock, since it is dereferenced here for the key pool. The key text
// may carry several keys, split at commas and whitespace, and an empty base URL selects the
// default one.
GeminiProvider::GeminiProvider(GeminiArgs args, chat_exchange::ClientEnvironment environment)
    : m_compat(std::move(args.compat)),
      m_base_url(args.base_url.empty() ? std::string(gemini_default_base_url) : std::move(args.base_url)),
      m_dumps(std::move(args.dumps)),
      m_client(chat_exchange::take_client(environment)),
      m_key_pool(key_rotation::SharedKeyPool::from_key_text(args.key_text, *environment.clock)),
      m_clock(environment.clock),
      m_retry_wait(chat_exchange::take_retry_wait(environment)) {}

std::expected<EventStream, ProviderError> GeminiProvider::stream(const ChatRequest& request,
                                                                 const CancelToken& cancel) const {
    const auto url = gemini_stream_url(m_base_url, request.model);
    if (!url) return std::unexpected(url.error());
    const nlohmann::json body = gemini_build_request(request, m_compat, m_safety_settings, request.system);
    // Dumped before a key is drawn, so a call that then fails for want of a key has still passed
    // its body to the dump.
    retry::dump_request_json(m_dumps, body);
    retry::clear_response_dump(m_dumps);

    const auto key = m_key_pool.current_key();
    if (!key) return std::unexpected(chat_exchange::no_usable_key(m_key_pool));
    auto headers = gemini_headers(*key);
    if (!headers) return std::unexpected(headers.error());

    auto builder = m_client.request("POST", *url);
    for (const auto& field : *headers) builder.header(field.name, field.value, field.sensitivity);
    builder.body(qorva_json::to_compact(body));

    // The settings carry the same key text that went into the headers, because the pool finds the
    // entry to mark by comparing that text.
    chat_exchange::ExchangeSettings settings{m_retry_wait, m_clock, &m_key_pool, *key};
    settings.vendor = "Gemini";
    settings.answer_bound = answer_byte_bound(request.max_tokens);
    // The callback captures copies of the dump settings and the clock handle instead of this, so
    // it does not reach back into the provider when it runs.
    return chat_exchange::exchange(
        builder, cancel, settings,
        [dumps = m_dumps, clock = m_clock](qorva_egress::ResponseStream& answer, EventSink& sink) {
            return gemini_read_stream(answer, dumps, sink, *clock);
        });
}

} // namespace qorva_providers::gemini
