// Provider errors: display texts and the classifier.
#include "provider_test_support.hpp"

#include <qorva_providers/error.hpp>

#include <gtest/gtest.h>

namespace qorva_providers {
namespace {

using qorva_egress::EgressError;
using C = ProviderErrorClass;

// Each row pairs an error with the whole string display() returns, prefix included. Two rows hold
// rules that are easy to lose. The transport error is given a URL with a key in its query, and the
// expected text carries only the detail, so the URL must stay out of display(). The 401 body comes
// back byte for byte, down to the spaces in " x ", because display() does not unpack JSON; that is
// the work of vendor_error_message.
TEST(ProviderError, DisplayTexts) {
    struct Case {
        ProviderError error;
        std::string display;
    };
    const std::vector<Case> cases{
        {ProviderError::http(EgressError::transport(EgressError::Kind::Io, "connection reset",
                                                    "https://h/v1?key=secret")),
         "HTTP error: connection reset"},
        {ProviderError::egress(EgressError::denied("host not allowed")),
         "egress error: egress denied: host not allowed"},
        {ProviderError::api(401, R"({"type":"error", "message":" x "})"),
         R"(API error 401: {"type":"error", "message":" x "})"},
        {ProviderError::sse_parse("bad"), "SSE parse error: bad"},
        {ProviderError::rate_limited(1500), "Rate limited, retry after 1500ms"},
        {ProviderError::prompt_too_long("200k"), "Prompt too long: 200k"},
        {ProviderError::connection("all providers in chain failed"),
         "Connection error: all providers in chain failed"},
        {ProviderError::no_api_key(),
         "No API key. Set an api_key via --api-key, the config file, or an API-key environment "
         "variable."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

// The text is looked for in several shapes: error.message, the same inside a one-element array, a
// top-level message, error as a plain string, and detail. JSON with none of these, such as an
// error object holding just a code, comes back whole so the user still sees something. A body that
// is no JSON is trimmed, and an empty one stays empty.
TEST(VendorErrorMessage, TheVendorsWordsWithoutTheirJson) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-sonet-4-6"}})",
         "model: claude-sonet-4-6"},
        {R"({"error":{"message":"Incorrect API key provided: sk-...","type":"invalid_request_error","code":"invalid_api_key"}})",
         "Incorrect API key provided: sk-..."},
        {R"([{"error":{"code":404,"message":"models/gemini-9 is not found","status":"NOT_FOUND"}}])",
         "models/gemini-9 is not found"},
        {R"({"message":"invalid api token"})", "invalid api token"},
        {R"({"error":"unauthorized"})", "unauthorized"},
        {R"({"detail":"Not Found"})", "Not Found"},
        {R"({"error":{"code":401}})", R"({"error":{"code":401}})"},
        {"  Unauthorized\n", "Unauthorized"},
        {"", ""},
    };
    for (const auto& [body, message] : cases) EXPECT_EQ(vendor_error_message(body), message) << body;
}

// The status, message and code are handed over beside the error, and the error's own kind decides
// when they settle nothing. A status with a class of its own beats the message: 400 with "rate
// limit" is InvalidRequest, while 405 has none, so "TOO MANY REQUESTS" makes it RateLimit.
TEST(ClassifyProviderError, Table) {
    const auto api = [](std::uint16_t status) { return ProviderError::api(status, ""); };
    // With no evidence beside it this error is Transient, as the last row shows, so a conn row
    // expecting another class proves that its message or code decided.
    const auto conn = ProviderError::connection("x");
    struct Case {
        ProviderError error;
        std::optional<std::uint16_t> status;
        std::optional<std::string_view> message;
        std::optional<std::string_view> code;
        ProviderErrorClass expected;
    };
    // Where a message fits two classes the order of the checks shows: "rate limit hit: invalid api
    // key" is Auth, and "timed out at capacity" is Overloaded. Case is ignored in messages and
    // codes, but a code is not trimmed, so " rate_limit_error" with its leading space matches
    // nothing and ends as Unknown. 599 still counts as a server failure and is Transient; 600 lies
    // outside that range and is Unknown.
    const std::vector<Case> cases{
        {api(400), 400, "rate limit", std::nullopt, C::InvalidRequest},
        {api(401), 401, std::nullopt, std::nullopt, C::Auth},
        {api(402), 402, std::nullopt, std::nullopt, C::Billing},
        {api(403), 403, std::nullopt, std::nullopt, C::Forbidden},
        {api(404), 404, std::nullopt, std::nullopt, C::ModelNotFound},
        {api(408), 408, std::nullopt, std::nullopt, C::Transient},
        {api(413), 413, std::nullopt, std::nullopt, C::ContextTooLong},
        {api(429), 429, std::nullopt, std::nullopt, C::RateLimit},
        {api(503), 503, std::nullopt, std::nullopt, C::Overloaded},
        {api(529), 529, std::nullopt, std::nullopt, C::Overloaded},
        {api(599), 599, std::nullopt, std::nullopt, C::Transient},
        {api(405), 405, "TOO MANY REQUESTS", std::nullopt, C::RateLimit},
        {conn, std::nullopt, "rate limit hit: invalid api key", std::nullopt, C::Auth},
        {conn, std::nullopt, "timed out at capacity", std::nullopt, C::Overloaded},
        {conn, std::nullopt, "INSUFFICIENT_QUOTA", std::nullopt, C::Billing},
        {conn, std::nullopt, "session has expired", std::nullopt, C::SessionExpired},
        {conn, std::nullopt, "prompt is too long", std::nullopt, C::ContextTooLong},
        {conn, std::nullopt, "\xC3\x89RROR FORBIDDEN", std::nullopt, C::Forbidden},
        {conn, std::nullopt, "", std::nullopt, C::Transient},
        {conn, std::nullopt, std::nullopt, "RATE_LIMIT_ERROR", C::RateLimit},
        {conn, std::nullopt, std::nullopt, "ThrottlingException", C::RateLimit},
        {conn, std::nullopt, std::nullopt, "ValidationException", C::InvalidRequest},
        {ProviderError::no_api_key(), std::nullopt, std::nullopt, " rate_limit_error", C::Unknown},
        {api(600), 600, std::nullopt, std::nullopt, C::Unknown},
        {ProviderError::no_api_key(), std::nullopt, std::nullopt, std::nullopt, C::Unknown},
        {ProviderError::sse_parse("x"), std::nullopt, std::nullopt, std::nullopt, C::InvalidRequest},
        {ProviderError::http(EgressError::transport(EgressError::Kind::Io, "x")), std::nullopt,
         std::nullopt, std::nullopt, C::Transient},
        {ProviderError::egress(EgressError::denied("no")), std::nullopt, std::nullopt,
         std::nullopt, C::Unknown},
        {ProviderError::egress(EgressError::transport(EgressError::Kind::Connect, "x")),
         std::nullopt, std::nullopt, std::nullopt, C::Transient},
        {ProviderError::rate_limited(5), std::nullopt, std::nullopt, std::nullopt, C::RateLimit},
        {ProviderError::prompt_too_long("x"), std::nullopt, std::nullopt, std::nullopt,
         C::ContextTooLong},
        {conn, std::nullopt, std::nullopt, std::nullopt, C::Transient},
    };
    // The rows have no names, so a failure reports the index, counted from 0; a row inserted in
    // the middle shifts the numbers after it.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(to_string(classify_provider_error(c.error, c.status, c.message, c.code)),
                  to_string(c.expected))
            << "case " << i;
    }
}

} // namespace
} // namespace qorva_providers
