#pragma once
// The one failure type of the provider layer and its coarse classes.
//
//     auto stream = provider->stream(request, cancel);
//     if (!stream) {
//         const auto& error = stream.error();
//         print(error.display());                       // "API error 401: {...}"
//         auto cls = qorva_providers::classify_provider_error(error, error.status(), {}, {});
//     }
//
// Every variant has a fixed display text; it is what reaches people (the engine prints it, the
// chain reports it with circuit events, a stream reader sends it in its last error event).
// A vendor's text may quote the key it was sent: the texts of Api, SseParse, PromptTooLong and
// Connection are kept with every registered key masked (`qorva_base::mask_known_secrets`).

#include <qorva_egress/error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_providers {

class ProviderError {
public:
    enum class Kind {
        Http,          ///< the HTTP client failed (not a time-out, not a refused connection)
        Egress,        ///< the egress client reported a failure, as a rule a policy refusal
        Api,           ///< the vendor answered with a status outside 200-299 (not 429)
        SseParse,      ///< the streamed answer could not be framed
        RateLimited,   ///< 429, with the delay the vendor asked for
        PromptTooLong, ///< the prompt exceeds the model's context window
        Connection,    ///< time-outs, refused connections, requests that cannot be built
        NoApiKey,      ///< the key pool has no key that may be used now
        Unsupported,   ///< the configured endpoint speaks an API this client does not; nothing
                       ///< was sent, and asking again cannot help
    };

    /// "HTTP error: " + the client error's text (its URL left out).
    [[nodiscard]] static ProviderError http(qorva_egress::EgressError error);
    /// "egress error: " + the egress error's display text.
    [[nodiscard]] static ProviderError egress(qorva_egress::EgressError error);
    /// "API error <status>: <body as received, known keys masked>".
    [[nodiscard]] static ProviderError api(std::uint16_t status, std::string message);
    /// "SSE parse error: <text>".
    [[nodiscard]] static ProviderError sse_parse(std::string text);
    /// "Rate limited, retry after <n>ms".
    [[nodiscard]] static ProviderError rate_limited(std::uint64_t retry_after_ms);
    /// "Prompt too long: <text>".
    [[nodiscard]] static ProviderError prompt_too_long(std::string text);
    /// "Connection error: <text>".
    [[nodiscard]] static ProviderError connection(std::string text);
    /// "No API key. Set an api_key via --api-key, the config file, or an API-key environment
    /// variable."
    [[nodiscard]] static ProviderError no_api_key();
    /// `text` as it stands: the configured endpoint is not one this client can speak to.
    [[nodiscard]] static ProviderError unsupported(std::string text);
    /// Every key of the pool rests after the vendor refused it with `status` (401, 403; 0 when
    /// not known): NoApiKey whose text says so, with the time left. A key is there, only resting.
    [[nodiscard]] static ProviderError key_resting(std::uint16_t status, std::uint64_t left_ms);
    /// Every key of the pool rests after a rate limit: RateLimited with the time left, whose
    /// text adds that the provider rate-limited the key.
    [[nodiscard]] static ProviderError key_rate_limited(std::uint64_t left_ms);

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The status of an Api failure; nothing for the other kinds.
    [[nodiscard]] std::optional<std::uint16_t> status() const;
    /// The text of Api (the body), SseParse, PromptTooLong, Connection and Unsupported, and the note of a
    /// resting key (NoApiKey, RateLimited); "" otherwise.
    [[nodiscard]] const std::string& message() const { return m_message; }
    /// The delay of RateLimited; 0 otherwise.
    [[nodiscard]] std::uint64_t retry_after_ms() const { return m_retry_after_ms; }
    /// The wrapped error of Http and Egress.
    [[nodiscard]] const std::optional<qorva_egress::EgressError>& egress_error() const {
        return m_egress;
    }

    /// The display text of the variant (see the factories).
    [[nodiscard]] std::string display() const;

    friend bool operator==(const ProviderError&, const ProviderError&) = default;

private:
    explicit ProviderError(Kind kind) : m_kind(kind) {}

    Kind m_kind;
    std::uint16_t m_status = 0;
    std::uint64_t m_retry_after_ms = 0;
    std::string m_message;
    std::optional<qorva_egress::EgressError> m_egress;
};

/// The vendor's own words in an error body: the "message" of its "error" object (Anthropic,
/// OpenAI, Azure, Gemini), an "error" or "message" or "detail" text (Cohere, Bedrock, compatible
/// servers), also inside an array of one such object; otherwise the body itself, trimmed. So a
/// person reads "model: claude-sonet-4-6" rather than the JSON around it.
[[nodiscard]] std::string vendor_error_message(std::string_view body);

/// "Http", "Egress", "Api", ... (for test output and logs).
[[nodiscard]] std::string_view to_string(ProviderError::Kind kind);

/// Coarse classes of failures, used to decide what counts against a circuit breaker.
enum class ProviderErrorClass {
    Auth,           ///< the credentials were refused
    Forbidden,      ///< valid credentials, action not allowed (or refused for good)
    InvalidRequest, ///< the request itself was rejected
    RateLimit,      ///< rate limited, throttled, resource exhausted
    Overloaded,     ///< overloaded, busy or unavailable
    Billing,        ///< quota exhausted or payment required
    Transient,      ///< time-outs, server errors, network failures
    ModelNotFound,  ///< the model named does not exist
    SessionExpired, ///< the session or the credentials have expired
    ContextTooLong, ///< the prompt exceeds the context window
    Unknown,        ///< none of the above
};

[[nodiscard]] std::string_view to_string(ProviderErrorClass error_class);

/// Sorts a failure into a class: by `status` when given and known, else by `message` (ASCII
/// case-insensitive substrings, in a fixed order), else by `code` (exact after ASCII
/// lower-casing), else by the failure's own variant. Never fails.
[[nodiscard]] ProviderErrorClass classify_provider_error(const ProviderError& error,
                                                         std::optional<std::uint16_t> status,
                                                         std::optional<std::string_view> message,
                                                         std::optional<std::string_view> code);

} // namespace qorva_providers
