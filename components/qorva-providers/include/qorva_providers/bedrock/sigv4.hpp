#pragma once
// AWS Signature Version 4 request signing (header form), over libcrypto's SHA-256 and
// HMAC-SHA256.
//
//     qorva_providers::sigv4::AwsCredentials credentials{.access_key_id = "AKID...",
//                                                        .secret_access_key = "..."};
//     qorva_egress::Headers headers{{"content-type", "application/json"}};
//     auto signed_headers = qorva_providers::sigv4::sign_request(
//         {"POST", url, headers, body}, credentials, {"us-east-1", "bedrock", now});
//     // headers plus x-amz-date, x-amz-security-token (with a session token) and authorization
//
// The canonical URI is the request's path as it goes on the wire (already percent-encoded
// once), percent-encoded again byte by byte except for unreserved characters and "/": the
// double encoding every AWS service but S3 expects. The path is not normalised. The host header
// is the URL's host, with its port when one is written in the URL. Every header of the request
// is signed.

#include <qorva_base/time.hpp>
#include <qorva_egress/request.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_providers::sigv4 {

/// Credentials handed to the signer. `provider_label` says where they came from
/// ("quorvel-core" for configured keys, "quorvel-core-sdk" for the credential chain); it is
/// never sent.
struct AwsCredentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;
    std::optional<qorva_base::SystemTime> expiry;
    std::string provider_label;

    friend bool operator==(const AwsCredentials&, const AwsCredentials&) = default;
};

/// What gets signed.
struct SignableRequest {
    std::string method;           ///< "POST"
    std::string url;              ///< absolute: "https://host[:port]/path?query"
    qorva_egress::Headers headers; ///< without host, x-amz-date and authorization
    std::string body;             ///< the exact bytes sent (empty for none)
};

struct SigningParams {
    std::string region;  ///< "us-east-1"
    std::string service; ///< "bedrock"
    qorva_base::SystemTime time;
};

/// Why a request could not be signed; `message()` is the detail after the caller's prefix.
class SigningError {
public:
    enum class Kind {
        Params,      ///< empty region, service or key id
        Request,     ///< the URL cannot be read (no scheme, no host)
        HeaderName,  ///< a header name that is not an HTTP token
        HeaderValue, ///< a header value with a control byte (tab allowed)
    };
    SigningError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}
    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& message() const { return m_message; }
    friend bool operator==(const SigningError&, const SigningError&) = default;

private:
    Kind m_kind;
    std::string m_message;
};

/// The pieces of one signature, for tests and diagnostics.
struct SignatureParts {
    std::string amz_date;          ///< "20150830T123600Z"
    std::string canonical_request; ///< the six lines joined by "\n"
    std::string string_to_sign;
    std::string signed_headers;    ///< "host;x-amz-date"
    std::string signature;         ///< 64 lower-case hex digits
    std::string authorization;     ///< the whole authorization header value
};

/// Computes the signature of `request`. Fails on an unreadable URL, an empty region, service or
/// key id, and on header names or values that cannot go on the wire.
[[nodiscard]] std::expected<SignatureParts, SigningError>
compute_signature(const SignableRequest& request, const AwsCredentials& credentials,
                  const SigningParams& params);

/// `request.headers` plus x-amz-date, x-amz-security-token (with a session token; sensitive) and
/// authorization (sensitive), each replacing a header of the same name.
[[nodiscard]] std::expected<qorva_egress::Headers, SigningError>
sign_request(const SignableRequest& request, const AwsCredentials& credentials,
             const SigningParams& params);

/// "20150830T123600Z".
[[nodiscard]] std::string amz_date(qorva_base::SystemTime time);

/// Percent-encodes every byte that is not unreserved (A-Z a-z 0-9 - . _ ~), upper-case hex;
/// `keep_slash` leaves "/" as it is.
enum class KeepSlash { No, Yes };
[[nodiscard]] std::string uri_encode(std::string_view text, KeepSlash keep_slash);

/// Lower-case hex SHA-256 of `data`.
[[nodiscard]] std::string sha256_hex(std::string_view data);
/// Raw HMAC-SHA256 of `data` under `key` (32 bytes).
[[nodiscard]] std::string hmac_sha256(std::string_view key, std::string_view data);

} // namespace qorva_providers::sigv4
