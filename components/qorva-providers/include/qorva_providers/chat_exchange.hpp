#pragma once
// The request skeleton that the OpenAI-compatible, Azure, Gemini, Vertex AI and Cohere clients
// share: send a built request under the retry policy, mark the key from the answer's status,
// and either start the producer task that decodes a successful answer or turn the answer into
// a ProviderError.
//
//     auto builder = client.request("POST", url);
//     builder.header("Authorization", "Bearer " + key, Sensitivity::Sensitive).body(wire);
//     return chat_exchange::exchange(builder, cancel, {.wait = retry_wait, .clock = clock,
//                                                      .pool = &pool, .key = key},
//                                    [dumps](ResponseStream& body, EventSink& sink) {
//                                        MyDecoder decoder(dumps);
//                                        return chat_exchange::pump_body(body, sink, decoder);
//                                    });
//
// The answer's body is read by `pump_body` through a `ChunkDecoder`, the one per wire format:
// it turns each received chunk into events and says when the answer is complete.

#include <qorva_providers/error.hpp>
#include <qorva_providers/key_rotation.hpp>
#include <qorva_providers/provider.hpp>
#include <qorva_providers/retry.hpp>

#include <qorva_base/clock.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_runtime/cancel.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_providers::chat_exchange {

/// Wait for each further piece of an answer.
inline constexpr std::chrono::seconds request_read_timeout{300};
/// Whole-request limit of a model list.
inline constexpr std::chrono::seconds models_timeout{30};
/// Cap of one pending line (or one server-sent event) of a streamed answer.
inline constexpr std::size_t max_stream_line_bytes = 1'048'576;
/// Error bodies are read whole up to this size; beyond it the body counts as unreadable.
inline constexpr std::size_t max_error_body_bytes = 4u * 1024 * 1024;

/// What a client is built with beyond its settings; the defaults are the real ones. Tests pass
/// a client with short time-outs, a fake clock and waits that return at once.
struct ClientEnvironment {
    /// The HTTP client; absent: `EgressClient::with_timeout(300 s)`.
    std::optional<qorva_egress::EgressClient> client;
    /// The clock of the key pool, the Retry-After dates and token expiry; must outlive the
    /// provider.
    const qorva_base::Clock* clock = &qorva_base::system_clock();
    /// The waits of the retry policy; absent: real sleeps.
    retry::RetryWait retry_wait;
};

/// The environment's client, or the providers' profile (read time-out 300 s).
[[nodiscard]] qorva_egress::EgressClient take_client(ClientEnvironment& environment);
/// The environment's retry waits, or real sleeps.
[[nodiscard]] retry::RetryWait take_retry_wait(ClientEnvironment& environment);

/// True when `value` holds no control byte (below 0x20 other than tab, or 0x7F): what an HTTP
/// header value may carry.
[[nodiscard]] bool is_header_value_safe(std::string_view value);

/// `segment` percent-encoded byte by byte as one URL path segment: ASCII letters and digits and
/// "-", ".", "_", "~", ":" stay; every other byte becomes "%" and two upper-case hex digits (so
/// "/" becomes "%2F").
[[nodiscard]] std::string percent_encode_path_segment(std::string_view segment);

/// `url` without its trailing slashes.
[[nodiscard]] std::string trim_trailing_slashes(std::string_view url);

/// `base_url` followed by an API path that opens with its version segment ("/v1/…",
/// "/v1beta/…"). Many services publish their base URL with the version on it
/// ("https://api.example.com/v1"): a base that already ends in a version segment (trailing
/// slashes aside) gives up that segment to the path's, so that neither "/v1/v1/…" nor
/// "/v1/v1beta/…" is ever sent. Any other base is followed by the path as it stands (plain
/// concatenation: a trailing slash stays). This is where every chat and model-list URL is
/// joined: a path that does not start with "/" and so names another scheme, host or port than
/// the base URL's ("0/v1/…" after "http://h:1", "@other/…", ".other/…") is refused as
/// Unsupported, naming `api_path`; the empty path (a base that is the whole endpoint) is the
/// base itself.
[[nodiscard]] std::expected<std::string, ProviderError> join_versioned_path(std::string_view base_url,
                                                                            std::string_view path);

/// Where the model list of an API root is asked: `base_url` without its trailing slashes, then
/// `list_path` (a path that opens with its version segment) joined as join_versioned_path
/// joins it. A base ending in "/v1" gets "/models", any other "/v1/models" (default path). Both
/// the runs' model lists and the key checks of a named base ask here.
[[nodiscard]] std::expected<std::string, ProviderError> models_list_url(std::string_view base_url,
                                                                        std::string_view list_path = "/v1/models");

// ---------------------------------------------------------------------------------------------
// Reading an answer

/// Whether a decoder wants more of the body.
enum class Flow { Continue, Stop };

/// The decoder of one wire format, used for one answer.
class ChunkDecoder {
public:
    virtual ~ChunkDecoder() = default;
    /// Decodes the next piece of the body, appending the events it completes to `out`. `Stop`
    /// when the answer is complete (the rest of the body is not read); an error ends the answer
    /// after the events already appended are delivered.
    [[nodiscard]] virtual std::expected<Flow, ProviderError> feed(std::string_view chunk,
                                                                  std::vector<StreamEvent>& out) = 0;
    /// The body ended: appends what the end completes; an error when the answer was truncated.
    [[nodiscard]] virtual std::expected<void, ProviderError> finish(std::vector<StreamEvent>& out) = 0;
};

/// Reads `body` through `decoder` and delivers the events to `sink` in order, until the
/// decoder stops, the body ends (then `finish`), or the consumer goes away (a quiet end). A
/// failure of the body is `Connection` with the transport's text (without the URL).
[[nodiscard]] std::expected<void, ProviderError>
pump_body(qorva_egress::ResponseStream& body, EventSink& sink, ChunkDecoder& decoder);

// ---------------------------------------------------------------------------------------------
// The exchange

/// Reads a successful answer; its error is sent as the stream's last `ErrorEvent`.
using StreamReader =
    std::function<std::expected<void, ProviderError>(qorva_egress::ResponseStream&, EventSink&)>;

/// How an exchange sends and whose key it marks.
struct ExchangeSettings {
    retry::RetryWait wait = retry::sleeping_wait();
    const qorva_base::Clock* clock = &qorva_base::system_clock();
    /// The pool the key came from; none for token-authenticated vendors.
    const key_rotation::SharedKeyPool* pool = nullptr;
    std::string key;
    /// Bound of the event queue.
    std::size_t capacity = EventStream::default_capacity;
    /// Bound of the answer in bytes (`answer_byte_bound` of the request's `max_tokens`); none
    /// leaves it unbounded.
    std::optional<std::size_t> answer_bound = std::nullopt;
    /// Whose API the endpoint should speak ("OpenAI"), for the failure of a web page.
    std::string_view vendor = "the vendor";
};

/// Whether a 2xx answer is a web page (a proxy's login page, a site at a wrong base URL) rather
/// than `vendor`'s API: by an HTML Content-Type, or by a body that opens with markup ("<" after
/// white space), which no answer of a model API does. Looks at the body's first bytes and puts
/// them back for the reader. The failure, `Unsupported` (asked again, a page stays a page): "the
/// endpoint answered with a web page (HTTP <status>, <Content-Type>, "<first line>"), not
/// <vendor>'s API: check base_url (the page came from <URL without its query>)". Every road
/// that reads an answer passes it.
[[nodiscard]] std::expected<void, ProviderError>
refuse_web_page(qorva_egress::ResponseStream& answer, std::string_view vendor,
                const qorva_runtime::CancelToken& cancel);

/// Sends `builder` under the retry policy. A 2xx answer that is a web page fails
/// (`refuse_web_page`); any other 2xx answer marks the key good and starts a
/// producer running `reader` over the body (its failure becomes the last `ErrorEvent`); 401,
/// 403 and 429 mark the key refused; 429 gives `RateLimited` with `retry_after_delay_ms` of the
/// answer; any other status `Api` with the status and the body text (empty when unreadable).
/// Send failures come back from `retry_request` unchanged.
[[nodiscard]] std::expected<EventStream, ProviderError>
exchange(const qorva_egress::EgressRequestBuilder& builder, const qorva_runtime::CancelToken& cancel,
         const ExchangeSettings& settings, StreamReader reader);

/// Why `pool` gives no key: the rest of its keys when they all rest (refused, or rate-limited),
/// else NoApiKey.
[[nodiscard]] ProviderError no_usable_key(const key_rotation::SharedKeyPool& pool);

/// The error of an answer whose status is outside 200-299: reads the body (up to
/// `max_error_body_bytes`, lossy UTF-8, "" when unreadable); `RateLimited` for 429, else `Api`.
[[nodiscard]] ProviderError error_from_answer(qorva_egress::ResponseStream& answer,
                                              const qorva_runtime::CancelToken& cancel,
                                              const qorva_base::Clock& clock);

} // namespace qorva_providers::chat_exchange
