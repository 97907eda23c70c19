/*
 * Builds, words and classifies the failures of a provider call. Each static builder of
 * ProviderError fixes a kind and fills the fields that kind uses; display() and class_of_variant()
 * later choose by that kind, so a new kind needs a branch in both. The builders for API, SSE,
 * prompt-length and connection failures mask known secrets while storing the text, so readers of
 * the message get the masked form. classify_provider_error() reduces an error and the loose
 * evidence about it to one class, asking the status, message and code tables in turn and the kind
 * last.
 */
#include <qorva_providers/error.hpp>

#include <qorva_base/secrets.hpp>
#include <qorva_base/text.hpp>
#include <qorva_json/reader.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>
#include <utility>

namespace qorva_providers {

namespace {

// Returns a pointer into `object`, so the JSON value must outlive it. A missing key, a value of
// another type and an empty string all give null, which lets message_in go on to its next
// candidate.
const std::string* text_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty()
               ? &it->get_ref<const std::string&>()
               : nullptr;
}

// Unwraps an array of exactly one element by calling itself; an empty or longer array gives null.
// The result points into `value`, as with text_member.
const std::string* message_in(const nlohmann::json& value) {
    if (value.is_array() && value.size() == 1) return message_in(value[0]);
    if (!value.is_object()) return nullptr;
    // The nested `error.message` is tried before the flat members. With
    // {"error":{"message":""},"detail":"no"} the empty message is passed over, the loop below
    // finds no string under `error`, and the answer is "no".
    if (const auto error = value.find("error"); error != value.end() && error->is_object()) {
        if (const std::string* message = text_member(*error, "message")) return message;
    }
    // The order matters when several are strings: {"error":"a","message":"b"} gives "a".
    for (std::string_view key : {"error", "message", "detail"}) {
        if (const std::string* text = text_member(value, key)) return text;
    }
    return nullptr;
}

} // namespace

// Gets the readable sentence out of a response body. A body that is not JSON, or JSON in a shape
// message_in does not know, comes back whole apart from the trimmed ends, so no detail is lost.
std::string vendor_error_message(std::string_view body) {
    const std::string_view trimmed = qorva_base::trim(body);
    if (auto parsed = qorva_json::parse(trimmed)) {
        // The pointer leads into `parsed`, so the text is copied while `parsed` is still in scope.
        if (const std::string* message = message_in(*parsed)) return *message;
    }
    return std::string(trimmed);
}

// Keeps the whole egress error instead of a text, so display() can pick the form without the URL.
ProviderError ProviderError::http(qorva_egress::EgressError error) {
    ProviderError e(Kind::Http);
    e.m_egress = std::move(error);
    return e;
}

// Stores the same data as http(), but the kind changes how it is read: display() uses the full
// egress text, and class_of_variant() asks is_transport() before it calls the failure transient.
ProviderError ProviderError::egress(qorva_egress::EgressError error) {
    ProviderError e(Kind::Egress);
    e.m_egress = std::move(error);
    return e;
}

// The status stays a number beside the message, because status() and the classification need it.
// The message may be a raw JSON body; actionable_provider_error() unpacks it later.
ProviderError ProviderError::api(std::uint16_t status, std::string message) {
    ProviderError e(Kind::Api);
    e.m_status = status;
    e.m_message = qorva_base::mask_known_secrets(message);
    return e;
}

ProviderError ProviderError::sse_parse(std::string text) {
    ProviderError e(Kind::SseParse);
    e.m_message = qorva_base::mask_known_secrets(text);
    return e;
}

ProviderError ProviderError::rate_limited(std::uint64_t retry_after_ms) {
    ProviderError e(Kind::RateLimited);
    e.m_retry_after_ms = retry_after_ms;
    return e;
}

ProviderError ProviderError::prompt_too_long(std::string text) {
    ProviderError e(Kind::PromptTooLong);
    e.m_message = qorva_base::mask_known_secrets(text);
    return e;
}

ProviderError ProviderError::connection(std::string text) {
    ProviderError e(Kind::Connection);
    e.m_message = qorva_base::mask_known_secrets(text);
    return e;
}

ProviderError ProviderError::unsupported(std::string text) {
    ProviderError e(Kind::Unsupported);
    e.m_message = std::move(text);
    return e;
}

ProviderError ProviderError::no_api_key() {
    return ProviderError(Kind::NoApiKey);
}

// Has the kind NoApiKey although a key exists, so status() gives nothing and the refusing status
// lives only in the text. A `status` of 0 means none is known and leaves out the bracketed part.
ProviderError ProviderError::key_resting(std::uint16_t status, std::uint64_t left_ms) {
    ProviderError e(Kind::NoApiKey);
    // Rounds up so that a wait still running is not shown as 0s: 1500 ms gives 1 + 1 = 2, 2000 ms
    // gives 2, and 1 ms gives 1. Adding 999 before dividing could overflow near the top of the
    // range; this form cannot.
    const std::uint64_t seconds = left_ms / 1000 + (left_ms % 1000 != 0 ? 1 : 0);
    const std::string refusal = status != 0 ? fmt::format(" (HTTP {})", status) : std::string();
    e.m_message = fmt::format(
        "The provider refused the API key{}; it rests for another {}s before it is tried again. "
        "Check the key given by --api-key, the config file or its environment variable.",
        refusal, seconds);
    return e;
}

// Shares its kind with rate_limited(), so both classify alike; the message set here is what
// display() adds in brackets.
ProviderError ProviderError::key_rate_limited(std::uint64_t left_ms) {
    ProviderError e(Kind::RateLimited);
    e.m_retry_after_ms = left_ms;
    e.m_message = "the provider rate-limited the API key";
    return e;
}

// Other kinds answer nothing, so that a status nobody set is not taken for one the server sent.
std::optional<std::uint16_t> ProviderError::status() const {
    if (m_kind != Kind::Api) return std::nullopt;
    return m_status;
}

std::string ProviderError::display() const {
    switch (m_kind) {
    case Kind::Http:
        // The URL may carry a key in its query: it never reaches a message.
        return "HTTP error: " + (m_egress ? m_egress->text_without_url() : std::string());
    case Kind::Egress:
        return "egress error: " + (m_egress ? m_egress->display() : std::string());
    case Kind::Api: return fmt::format("API error {}: {}", m_status, m_message);
    case Kind::SseParse: return "SSE parse error: " + m_message;
    case Kind::RateLimited: {
        std::string text = fmt::format("Rate limited, retry after {}ms", m_retry_after_ms);
        if (!m_message.empty()) text += " (" + m_message + ")";
        return text;
    }
    case Kind::PromptTooLong: return "Prompt too long: " + m_message;
    case Kind::Connection: return "Connection error: " + m_message;
    case Kind::NoApiKey:
        // key_resting() fills the message; no_api_key() leaves it empty and gets the general hint
        // below. Without this test a refused key would be reported as a missing one.
        if (!m_message.empty()) return m_message;
        return "No API key. Set an api_key via --api-key, the config file, or an API-key "
               "environment variable.";
    case Kind::Unsupported: return m_message;
    }
    return m_message;
}

std::string_view to_string(ProviderError::Kind kind) {
    switch (kind) {
    case ProviderError::Kind::Http: return "Http";
    case ProviderError::Kind::Egress: return "Egress";
    case ProviderError::Kind::Api: return "Api";
    case ProviderError::Kind::SseParse: return "SseParse";
    case ProviderError::Kind::RateLimited: return "RateLimited";
    case ProviderError::Kind::PromptTooLong: return "PromptTooLong";
    case ProviderError::Kind::Connection: return "Connection";
    case ProviderError::Kind::NoApiKey: return "NoApiKey";
    case ProviderError::Kind::Unsupported: return "Unsupported";
    }
    return "Unknown";
}

std::string_view to_string(ProviderErrorClass error_class) {
    switch (error_class) {
    case ProviderErrorClass::Auth: return "Auth";
    case ProviderErrorClass::Forbidden: return "Forbidden";
    case ProviderErrorClass::InvalidRequest: return "InvalidRequest";
    case ProviderErrorClass::RateLimit: return "RateLimit";
    case ProviderErrorClass::Overloaded: return "Overloaded";
    case ProviderErrorClass::Billing: return "Billing";
    case ProviderErrorClass::Transient: return "Transient";
    case ProviderErrorClass::ModelNotFound: return "ModelNotFound";
    case ProviderErrorClass::SessionExpired: return "SessionExpired";
    case ProviderErrorClass::ContextTooLong: return "ContextTooLong";
    case ProviderErrorClass::Unknown: return "Unknown";
    }
    return "Unknown";
}

namespace {

using C = ProviderErrorClass;

// An empty result means the status alone does not decide, as with 422, and
// classify_provider_error() then looks at the message.
std::optional<ProviderErrorClass> class_of_status(std::uint16_t status) {
    switch (status) {
    case 400: return C::InvalidRequest;
    case 401: return C::Auth;
    case 402: return C::Billing;
    case 403: return C::Forbidden;
    case 404: return C::ModelNotFound;
    case 408: return C::Transient;
    case 413: return C::ContextTooLong;
    case 429: return C::RateLimit;
    case 503:
    case 529: return C::Overloaded;
    default: break;
    }
    // 503 and 529 have returned already, so the range covers the other server errors: 500 and 502
    // become Transient.
    if (status >= 500 && status <= 599) return C::Transient;
    return std::nullopt;
}

// Changes ASCII letters only and ignores the locale; the bytes of UTF-8 sequences pass through
// untouched.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The needles must be written in lower case, since they are searched for in a lowered message.
struct MessageRule {
    std::initializer_list<std::string_view> needles;
    ProviderErrorClass error_class;
};

// Tested in this order; the first rule with a needle in the message decides.
const std::array<MessageRule, 11>& message_rules() {
    // Position settles messages that fit several rules. "Rate limit reached, check billing"
    // contains needles of both Billing and RateLimit and becomes Billing, because that rule stands
    // earlier. Moving a rule can therefore change the class of existing messages.
    static const std::array<MessageRule, 11> rules{{
        {{"session expired", "session has expired"}, C::SessionExpired},
        {{"insufficient_quota", "insufficient quota", "billing", "payment required"}, C::Billing},
        {{"invalid api key", "invalid_api_key", "unauthorized"}, C::Auth},
        {{"permission denied", "forbidden"}, C::Forbidden},
        {{"rate limit", "rate_limit", "too many requests"}, C::RateLimit},
        {{"not allowed"}, C::Forbidden},
        {{"overloaded", "server is busy", "capacity"}, C::Overloaded},
        {{"model not found", "model_not_found", "unknown model"}, C::ModelNotFound},
        {{"context length exceeded", "context_length_exceeded", "prompt is too long",
          "prompt too long", "context window", "request_too_large", "max_tokens_to_sample",
          "token limit exceeded"},
         C::ContextTooLong},
        {{"timed out", "timeout", "deadline exceeded"}, C::Transient},
        {{"invalid request", "malformed", "bad request", "invalid json", "invalid_argument"},
         C::InvalidRequest},
    }};
    return rules;
}

// Looks for each needle anywhere in the lowered message, even inside a longer word, so a short
// needle catches more than it seems to.
std::optional<ProviderErrorClass> class_of_message(std::string_view message) {
    if (message.empty()) return std::nullopt;
    const std::string lower = ascii_lower(message);
    for (const auto& rule : message_rules()) {
        for (const std::string_view needle : rule.needles) {
            if (lower.find(needle) != std::string::npos) return rule.error_class;
        }
    }
    return std::nullopt;
}

// Compares whole codes, unlike the substring search for messages: "RESOURCE_EXHAUSTED" lowers to a
// table entry and gives RateLimit, while the same word inside a longer code gives nothing. New
// entries must be in lower case to match.
std::optional<ProviderErrorClass> class_of_code(std::string_view code) {
    if (code.empty()) return std::nullopt;
    static constexpr std::pair<std::string_view, ProviderErrorClass> codes[] = {
        {"invalid_api_key", C::Auth},
        {"unauthenticated", C::Auth},
        {"authentication_error", C::Auth},
        {"invalid_authorization", C::Auth},
        {"auth_permanent", C::Forbidden},
        {"permission_error", C::Forbidden},
        {"permission_denied", C::Forbidden},
        {"validationexception", C::InvalidRequest},
        {"failed_precondition", C::InvalidRequest},
        {"invalid_request_error", C::InvalidRequest},
        {"rate_limit_error", C::RateLimit},
        {"resource_exhausted", C::RateLimit},
        {"rate_limit_exceeded", C::RateLimit},
        {"throttlingexception", C::RateLimit},
        {"unavailable", C::Overloaded},
        {"overloaded_error", C::Overloaded},
        {"modelnotreadyexception", C::Overloaded},
        {"insufficient_quota", C::Billing},
        {"etimedout", C::Transient},
        {"eai_again", C::Transient},
        {"econnreset", C::Transient},
        {"econnaborted", C::Transient},
        {"ehostunreach", C::Transient},
        {"deadline_exceeded", C::Transient},
        {"model_not_found", C::ModelNotFound},
        {"session_expired", C::SessionExpired},
        {"context_length_exceeded", C::ContextTooLong},
    };
    const std::string lower = ascii_lower(code);
    for (const auto& [name, error_class] : codes) {
        if (name == lower) return error_class;
    }
    return std::nullopt;
}

// The last resort, which has an answer for every kind. An Api error is judged by its own status,
// so 429 gives RateLimit and 422 gives Unknown.
ProviderErrorClass class_of_variant(const ProviderError& error) {
    switch (error.kind()) {
    case ProviderError::Kind::Http: return C::Transient;
    case ProviderError::Kind::Egress:
        return error.egress_error() && error.egress_error()->is_transport() ? C::Transient
                                                                            : C::Unknown;
    case ProviderError::Kind::Api:
        return class_of_status(error.status().value_or(0)).value_or(C::Unknown);
    case ProviderError::Kind::SseParse: return C::InvalidRequest;
    case ProviderError::Kind::RateLimited: return C::RateLimit;
    case ProviderError::Kind::PromptTooLong: return C::ContextTooLong;
    case ProviderError::Kind::Connection: return C::Transient;
    case ProviderError::Kind::NoApiKey: return C::Unknown;
    case ProviderError::Kind::Unsupported: return C::InvalidRequest;
    }
    return C::Unknown;
}

} // namespace

// The first source that yields a class wins, and an absent or undecided one passes the question
// on. Status 422 with the message "context window exceeded" gets nothing from the status table and
// ContextTooLong from the message; with status 429 the message would not be read at all.
ProviderErrorClass classify_provider_error(const ProviderError& error,
                                           std::optional<std::uint16_t> status,
                                           std::optional<std::string_view> message,
                                           std::optional<std::string_view> code) {
    if (status) {
        if (auto c = class_of_status(*status)) return *c;
    }
    if (message) {
        if (auto c = class_of_message(*message)) return *c;
    }
    if (code) {
        if (auto c = class_of_code(*code)) return *c;
    }
    return class_of_variant(error);
}

} // namespace qorva_providers
