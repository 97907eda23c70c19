/*
 * Signs HTTP requests with AWS Signature Version 4. A request is checked and reduced to a
 * canonical text, whose hash goes into a string to sign; a key derived from the secret through
 * chained HMACs then signs that string. sign_request is a thin layer that runs compute_signature
 * and puts the results on a copy of the caller's headers. Nothing is kept between calls, and bad
 * input comes back as a SigningError in the std::expected result. The signature covers method,
 * path, query, headers and body, so a later change to a signed part invalidates it.
 */
#include <qorva_providers/bedrock/sigv4.hpp>

#include <qorva_base/text.hpp>
#include <qorva_egress/url.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace qorva_providers::sigv4 {

namespace {

constexpr std::string_view algorithm = "AWS4-HMAC-SHA256";
constexpr char hex_lower[] = "0123456789abcdef";

// Two lowercase digits per byte, high nibble first: 0xAF gives "af". The unsigned cast matters
// because a byte of 0x80 or more may be a negative char, which would index outside the digit
// table.
std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out.push_back(hex_lower[c >> 4]);
        out.push_back(hex_lower[c & 0x0F]);
    }
    return out;
}

// Compares ranges itself instead of calling std::tolower, so the result doesn't depend on the
// locale and bytes outside A-Z pass unchanged.
char ascii_lower(char ch) {
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// RFC 7230 token characters.
bool is_token_char(char ch) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

// Rejects control characters except tab. This keeps CR and LF out of the canonical text, where a
// newline separates fields. Through the unsigned cast, bytes from 0x80 up are accepted rather than
// read as negative and below 0x20.
bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

// Leading and trailing blanks removed, inner runs of blanks made one space.
std::string canonical_header_value(std::string_view value) {
    std::string out;
    bool pending_space = false;
    for (const char ch : value) {
        if (ch == ' ' || ch == '\t') {
            // A blank is only noted here and written once another character follows, so trailing
            // blanks never reach the output. While out is empty nothing is noted, which drops
            // leading ones: "  a \t b " becomes "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(ch);
    }
    return out;
}

struct UrlParts {
    std::string host_header; // host[:port] as written
    std::string path;        // as written, "/" when empty
    std::string query;       // after '?', without the fragment
};

std::expected<UrlParts, SigningError> split_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
        return std::unexpected(
            SigningError(SigningError::Kind::Request, "URL has no scheme: " + std::string(url)));
    }
    std::string_view rest = url.substr(scheme_end + 3);
    // The fragment goes first, so a '/' or '?' inside it can't be taken for the start of the path
    // or query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const auto path_start = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, path_start);
    // User info isn't part of the Host header, so all up to the last '@' is dropped.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    if (authority.empty() || authority.starts_with(':')) {
        return std::unexpected(
            SigningError(SigningError::Kind::Request, "URL has no host: " + std::string(url)));
    }
    UrlParts parts;
    parts.host_header = lower(authority);
    std::string_view tail = path_start == std::string_view::npos ? std::string_view{}
                                                                 : rest.substr(path_start);
    const auto question = tail.find('?');
    std::string_view path = tail.substr(0, question);
    parts.path = path.empty() ? "/" : std::string(path);
    if (question != std::string_view::npos) parts.query = std::string(tail.substr(question + 1));
    return parts;
}

// Brings a query to one spelling and order: "b=2&&a=%7E&c" becomes "a=~&b=2&c=". Empty items
// vanish, and a key without '=' gets an empty value.
std::string canonical_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start <= query.size() && !query.empty()) {
        const auto amp = query.find('&', start);
        const std::string_view item =
            query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!item.empty()) {
            const auto eq = item.find('=');
            const std::string key = qorva_base::percent_decode(item.substr(0, eq));
            const std::string value =
                eq == std::string_view::npos ? std::string() : qorva_base::percent_decode(item.substr(eq + 1));
            // Decoding before encoding gives equal data equal text, whether or not the caller had
            // escaped it; encoding the raw item would escape its '%' signs again.
            pairs.emplace_back(uri_encode(key, KeepSlash::No), uri_encode(value, KeepSlash::No));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    // Sorts the encoded forms, by key and then by value, so repeated keys also get a fixed order.
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        out += key;
        out.push_back('=');
        out += value;
    }
    return out;
}

} // namespace

// A slash stays literal in a path, where it separates segments, but is escaped in query keys and
// values.
std::string uri_encode(std::string_view text, KeepSlash keep_slash) {
    return qorva_egress::percent_encode(text, keep_slash == KeepSlash::Yes ? "-._~/" : "-._~");
}

std::string sha256_hex(std::string_view data) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Returns the raw digest bytes, not hex, because the key derivation feeds each result in as the
// next key. The buffer fits the largest digest OpenSSL has; length cuts it to the 32 bytes of
// SHA-256.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &length);
    return std::string(reinterpret_cast<const char*>(out.data()), length);
}

std::string amz_date(qorva_base::SystemTime time) {
    // "2015-08-30T12:36:00Z" -> "20150830T123600Z"
    std::string out;
    for (const char ch : qorva_base::format_rfc3339_secs(time)) {
        if (ch != '-' && ch != ':') out.push_back(ch);
    }
    return out;
}

// Returns the intermediate texts along with the signature, so a mismatch can be traced to the
// canonical request or the string to sign.
std::expected<SignatureParts, SigningError> compute_signature(const SignableRequest& request,
                                                              const AwsCredentials& credentials,
                                                              const SigningParams& params) {
    if (params.region.empty())
        return std::unexpected(SigningError(SigningError::Kind::Params, "region is empty"));
    if (params.service.empty())
        return std::unexpected(SigningError(SigningError::Kind::Params, "service name is empty"));
    if (credentials.access_key_id.empty())
        return std::unexpected(SigningError(SigningError::Kind::Params, "access key id is empty"));
    auto url = split_url(request.url);
    if (!url) return std::unexpected(url.error());

    SignatureParts parts;
    parts.amz_date = amz_date(params.time);
    // Cut from the timestamp itself, "20150830T123600Z" to "20150830", so the scope and signing
    // key can't name another day than x-amz-date.
    const std::string date = parts.amz_date.substr(0, 8);

    // Lower-cased names; values of a repeated name joined by ",".
    std::vector<std::pair<std::string, std::string>> headers;
    const auto add = [&headers](std::string name, std::string value) {
        for (auto& [existing, existing_value] : headers) {
            if (existing == name) {
                existing_value += ",";
                existing_value += value;
                return;
            }
        }
        headers.emplace_back(std::move(name), std::move(value));
    };
    for (const auto& field : request.headers) {
        if (field.name.empty() || !std::all_of(field.name.begin(), field.name.end(), is_token_char))
            return std::unexpected(SigningError(SigningError::Kind::HeaderName,
                                                "invalid HTTP header name: " + field.name));
        if (!is_valid_header_value(field.value))
            return std::unexpected(SigningError(SigningError::Kind::HeaderValue,
                                                "invalid HTTP header value for " + field.name));
        const std::string name = lower(field.name);
        // These names are left out of the caller's set: host, date and token are added below from
        // the URL, params and credentials, and a caller's copy would be joined to them with a
        // comma. The authorization header can't be signed, since it carries the signature.
        if (name == "host" || name == "x-amz-date" || name == "authorization" ||
            name == "x-amz-security-token")
            continue;
        add(name, canonical_header_value(field.value));
    }
    // The token comes from the credentials and so bypasses the loop's check.
    if (credentials.session_token && !is_valid_header_value(*credentials.session_token))
        return std::unexpected(SigningError(SigningError::Kind::HeaderValue,
                                            "invalid HTTP header value for x-amz-security-token"));
    add("host", url->host_header);
    add("x-amz-date", parts.amz_date);
    if (credentials.session_token) add("x-amz-security-token", *credentials.session_token);
    // Signature Version 4 wants headers ordered by name. Names are unique after add, so values
    // never decide the order.
    std::sort(headers.begin(), headers.end());

    std::string canonical_headers;
    for (const auto& [name, value] : headers) {
        canonical_headers += name + ":" + value + "\n";
        if (!parts.signed_headers.empty()) parts.signed_headers.push_back(';');
        parts.signed_headers += name;
    }

    // The path is encoded as written, without the decoding the query gets. Each canonical header
    // line already ends in a newline, so the "\n" after them produces the blank line required
    // before the signed header names. An empty body still contributes its hash.
    parts.canonical_request = request.method + "\n" + uri_encode(url->path, KeepSlash::Yes) +
                              "\n" + canonical_query(url->query) + "\n" + canonical_headers +
                              "\n" + parts.signed_headers + "\n" + sha256_hex(request.body);

    const std::string scope = date + "/" + params.region + "/" + params.service + "/aws4_request";
    parts.string_to_sign = std::string(algorithm) + "\n" + parts.amz_date + "\n" + scope + "\n" +
                           sha256_hex(parts.canonical_request);

    // Each HMAC keys the next, in the same order as the scope: date, region, service,
    // "aws4_request". The resulting key is valid only for that day, region and service, and the
    // secret itself never leaves this step.
    const std::string k_date = hmac_sha256("AWS4" + credentials.secret_access_key, date);
    const std::string k_region = hmac_sha256(k_date, params.region);
    const std::string k_service = hmac_sha256(k_region, params.service);
    const std::string k_signing = hmac_sha256(k_service, "aws4_request");
    parts.signature = to_hex(hmac_sha256(k_signing, parts.string_to_sign));
    parts.authorization = std::string(algorithm) + " Credential=" + credentials.access_key_id +
                          "/" + scope + ", SignedHeaders=" + parts.signed_headers +
                          ", Signature=" + parts.signature;
    return parts;
}

std::expected<qorva_egress::Headers, SigningError> sign_request(const SignableRequest& request,
                                                                const AwsCredentials& credentials,
                                                                const SigningParams& params) {
    auto parts = compute_signature(request, credentials, params);
    if (!parts) return std::unexpected(parts.error());
    // Works on a copy, so the request keeps its own headers. The date and token set here are the
    // same values that were signed; the authorization value and token are marked sensitive.
    qorva_egress::Headers headers = request.headers;
    headers.set("x-amz-date", parts->amz_date);
    if (credentials.session_token) {
        headers.set("x-amz-security-token", *credentials.session_token,
                    qorva_egress::Sensitivity::Sensitive);
    }
    headers.set("authorization", parts->authorization, qorva_egress::Sensitivity::Sensitive);
    return headers;
}

} // namespace qorva_providers::sigv4
