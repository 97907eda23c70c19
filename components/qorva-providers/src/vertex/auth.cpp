/*
 * Gets OAuth access tokens for Vertex calls and keeps the latest one in the provider. A caller
 * enters through access_token(), which serves the cached token while enough of its life is left
 * and otherwise runs one of three exchanges picked by the configured auth kind: a signed JWT made
 * from a service account key file, a refresh token from the gcloud credentials file, or a request
 * to the metadata server. The three exchanges share one response parser, and their failures come
 * back as connection errors with a short prefix naming the step. The cached token is shared by
 * concurrent callers, so it is read and written under m_token_mutex.
 */
#include <qorva_providers/vertex/provider.hpp>

#include <qorva_base/base64.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_json/record.hpp>
#include <qorva_json/writer.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <unistd.h>
#include <utility>

namespace qorva_providers::vertex {

using qorva_runtime::CancelToken;

// The record is a function-local static: it is built on the first call, with initialization that
// C++ makes thread-safe, and then returned by reference for the rest of the program.
const qorva_json::Record<GoogleTokenResponse>& GoogleTokenResponse::record() {
    static const auto r = qorva_json::Record<GoogleTokenResponse>("GoogleTokenResponse")
                              .required("access_token", &GoogleTokenResponse::access_token)
                              .defaulted("expires_in", &GoogleTokenResponse::expires_in);
    return r;
}

// token_uri matters twice later: it is signed into the assertion as the audience and it is the
// address the assertion is posted to.
const qorva_json::Record<ServiceAccountKey>& ServiceAccountKey::record() {
    static const auto r = qorva_json::Record<ServiceAccountKey>("ServiceAccountKey")
                              .required("client_email", &ServiceAccountKey::client_email)
                              .required("private_key", &ServiceAccountKey::private_key)
                              .required("token_uri", &ServiceAccountKey::token_uri);
    return r;
}

const qorva_json::Record<AdcCredentials>& AdcCredentials::record() {
    static const auto r = qorva_json::Record<AdcCredentials>("AdcCredentials")
                              .required("client_id", &AdcCredentials::client_id)
                              .required("client_secret", &AdcCredentials::client_secret)
                              .required("refresh_token", &AdcCredentials::refresh_token);
    return r;
}

namespace {

// Upper bound, 1 MiB, that each of the three token requests sets on its reply body.
constexpr std::size_t max_token_body_bytes = 1'048'576;

/// A JWT segment: URL-safe Base64 without padding.
std::string jwt_segment(std::string_view bytes) {
    return qorva_base::base64_encode(bytes, qorva_base::Base64::UrlSafeUnpadded);
}

// Reports the oldest entry of this thread's OpenSSL error queue and then empties the queue, so
// later entries are dropped and cannot show up in the text of another failure.
std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char buffer[256];
    // The _n form cuts the text to the buffer and always ends it with a zero byte, so converting
    // the buffer to a string is well defined.
    ERR_error_string_n(code, buffer, sizeof(buffer));
    return buffer;
}

// These deleters let unique_ptr own the OpenSSL objects, so each early return below frees what was
// already created.
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Parses a PEM private key and accepts it only if it is RSA, since the assertion header names
// RS256. The caller owns the returned key.
std::expected<std::unique_ptr<EVP_PKEY, PkeyDeleter>, std::string> load_rsa_key(std::string_view pem) {
    // Old entries may remain from earlier OpenSSL work on this thread. openssl_error_text() takes
    // the oldest entry, so without this it could report an unrelated error.
    ERR_clear_error();
    // The BIO reads straight from the bytes of pem without copying them, so pem has to stay alive
    // until the key is parsed.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return std::unexpected(openssl_error_text());
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return std::unexpected(openssl_error_text());
    if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return std::unexpected("the key is not an RSA key");
    return key;
}

// Signs with SHA-256 and OpenSSL's default RSA padding, PKCS #1 v1.5, which is the pair that RS256
// stands for. The key is borrowed and stays with the caller.
std::expected<std::string, std::string> rs256_sign(EVP_PKEY* key, std::string_view message) {
    ERR_clear_error();
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
        return std::unexpected(openssl_error_text());
    }
    std::size_t length = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    // With a null output buffer this call only reports how many bytes a signature may need, for
    // example 256 for a 2048-bit key. The second call does the signing.
    if (EVP_DigestSign(ctx.get(), nullptr, &length, data, message.size()) != 1) {
        return std::unexpected(openssl_error_text());
    }
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                       message.size()) != 1) {
        return std::unexpected(openssl_error_text());
    }
    // The first call gives an upper bound and the second stores the real size in length, so the
    // string is cut to what was written.
    signature.resize(length);
    return signature;
}

// Reads a whole file but gives up once it passes max_credentials_file_bytes. The check runs after
// each chunk, so memory use exceeds the limit by at most about one 8192-byte chunk.
std::expected<std::string, std::string> read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    std::string text;
    char buffer[8192];
    // A short last read sets the fail bit although it delivered bytes, hence the gcount test. A
    // 10000-byte file gives 8192 bytes, then 1808 with a failed stream, then 0, which ends the
    // loop.
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > max_credentials_file_bytes) {
            return std::unexpected("the file is larger than " + std::to_string(max_credentials_file_bytes) +
                                   " bytes");
        }
    }
    // Reaching the end of the file sets the eof and fail bits but not the bad bit, so this catches
    // only real read errors.
    if (in.bad()) return std::unexpected(std::string(std::strerror(errno)));
    return text;
}

// HOME wins over the password database, and an empty HOME counts as unset. Returns nullopt when
// neither source gives a non-empty directory.
std::optional<std::filesystem::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both are
    // tested. The strings of the entry live in buffer, which is why the path is copied out before
    // returning.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

// Shared last step of the three exchanges. The body is made valid UTF-8 first, so stray bytes are
// replaced before the JSON reader sees them, and a body that does not fit the record becomes a
// connection error.
std::expected<GoogleTokenResponse, ProviderError> read_token_response(const qorva_egress::Response& response) {
    auto token = qorva_json::read<GoogleTokenResponse>(qorva_base::to_utf8_lossy(response.body));
    if (!token) return std::unexpected(ProviderError::connection("Token parse error: " + token.error().display()));
    return std::move(*token);
}

} // namespace

// Builds the compact JWT form header.claims.signature, each part in URL-safe Base64. The token is
// valid for one hour from issued_at: 1700000000 gives an exp of 1700003600.
std::expected<std::string, ProviderError> vertex_service_account_assertion(const ServiceAccountKey& key,
                                                                         std::uint64_t issued_at) {
    auto rsa = load_rsa_key(key.private_key);
    if (!rsa) return std::unexpected(ProviderError::connection("Invalid RSA key: " + rsa.error()));

    // Both objects are written member by member: their order is part of the token.
    const std::string header = R"({"typ":"JWT","alg":"RS256"})";
    std::string claims;
    {
        // The block ends the writer's life before claims is encoded below.
        qorva_json::Writer writer(claims);
        writer.begin_object();
        writer.key("iss");
        writer.write_string(key.client_email);
        writer.key("scope");
        writer.write_string(cloud_platform_scope);
        writer.key("aud");
        writer.write_string(key.token_uri);
        writer.key("iat");
        writer.write_uint(issued_at);
        writer.key("exp");
        writer.write_uint(issued_at + 3600);
        writer.end_object();
    }
    // The signature covers the encoded text including the dot, not the raw JSON. The same string
    // is reused in the result, so what was signed is exactly what is sent.
    const std::string signing_input = jwt_segment(header) + "." + jwt_segment(claims);
    auto signature = rs256_sign(rsa->get(), signing_input);
    if (!signature) return std::unexpected(ProviderError::connection("JWT encode error: " + signature.error()));
    return signing_input + "." + jwt_segment(*signature);
}

// Seconds since the epoch from the injected clock. A time before the epoch becomes 0, because -1
// cast to unsigned would turn into the largest 64-bit value and upset the expiry comparisons.
std::uint64_t VertexProvider::now_secs() const {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(m_clock->now_system().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The key file is read again on each exchange, so a replaced file takes effect at the next fetch.
// now_secs() supplies the issue time of the assertion.
std::expected<GoogleTokenResponse, ProviderError>
VertexProvider::service_account_token(const std::string& key_file, const CancelToken& cancel) const {
    auto text = read_small_file(key_file);
    if (!text) return std::unexpected(ProviderError::connection("Failed to read key file: " + text.error()));
    auto key = qorva_json::read<ServiceAccountKey>(*text);
    if (!key) return std::unexpected(ProviderError::connection("Failed to parse key file: " + key.error().display()));
    auto assertion = vertex_service_account_assertion(*key, now_secs());
    if (!assertion) return std::unexpected(std::move(assertion.error()));

    auto builder = m_client.request("POST", key->token_uri);
    builder.header("Content-Type", "application/x-www-form-urlencoded")
        .body(qorva_egress::form_urlencode({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                              {"assertion", std::move(*assertion)}}))
        .max_body_bytes(max_token_body_bytes);
    auto response = builder.send(cancel);
    if (!response) {
        // The error text is taken without its URL, so the endpoint address does not end up in the
        // message.
        return std::unexpected(ProviderError::connection("Token exchange error: " + response.error().text_without_url()));
    }
    return read_token_response(*response);
}

// Exchanges the refresh token stored by gcloud for an access token. A missing file and a malformed
// one give different messages, and the first tells the user which command creates the file.
std::expected<GoogleTokenResponse, ProviderError> VertexProvider::adc_access_token(const CancelToken& cancel) const {
    // A home set in the endpoints replaces the lookup entirely; the environment and password
    // database are consulted only without it.
    const auto home = m_endpoints.home ? m_endpoints.home : home_directory();
    if (!home) return std::unexpected(ProviderError::connection("Cannot determine home dir"));
    const std::filesystem::path path = *home / ".config/gcloud/application_default_credentials.json";
    auto text = read_small_file(path);
    if (!text) {
        return std::unexpected(ProviderError::connection("Failed to read ADC at " + path.string() + ": " + text.error() +
                                                         ". Run 'gcloud auth application-default login'."));
    }
    auto credentials = qorva_json::read<AdcCredentials>(*text);
    if (!credentials) {
        return std::unexpected(ProviderError::connection("Failed to parse ADC: " + credentials.error().display()));
    }
    // The address comes from the provider's endpoints here, unlike the service account path, which
    // takes it from the key file.
    auto builder = m_client.request("POST", m_endpoints.oauth_token_url);
    builder.header("Content-Type", "application/x-www-form-urlencoded")
        .body(qorva_egress::form_urlencode({{"client_id", credentials->client_id},
                              {"client_secret", credentials->client_secret},
                              {"refresh_token", credentials->refresh_token},
                              {"grant_type", "refresh_token"}}))
        .max_body_bytes(max_token_body_bytes);
    auto response = builder.send(cancel);
    if (!response) {
        return std::unexpected(
            ProviderError::connection("ADC token refresh error: " + response.error().text_without_url()));
    }
    return read_token_response(*response);
}

std::expected<GoogleTokenResponse, ProviderError>
VertexProvider::metadata_access_token(const CancelToken& cancel) const {
    auto builder = m_client.get(m_endpoints.metadata_token_url);
    // Google's metadata server refuses token requests that lack this header.
    builder.header("Metadata-Flavor", "Google").max_body_bytes(max_token_body_bytes);
    auto response = builder.send(cancel);
    if (!response) {
        return std::unexpected(ProviderError::connection("Metadata server error: " + response.error().text_without_url()));
    }
    return read_token_response(*response);
}

// Because the lock is released during the fetch, callers that miss the cache together each fetch a
// token, and the last to finish leaves its own in the cache. A failed fetch leaves the cache as it
// was.
std::expected<std::string, ProviderError> VertexProvider::access_token(const CancelToken& cancel) const {
    {
        std::lock_guard lock(m_token_mutex);
        // The comparison is strict. If the margin were 60, then at time 1000 a token expiring at
        // 1061 would be served and one expiring at 1060 would be replaced.
        if (m_token && m_token->expires_at > now_secs() + token_refresh_margin_secs) return m_token->access_token;
    }
    // The lock is never held while a token is fetched.
    std::expected<GoogleTokenResponse, ProviderError> fetched;
    switch (m_auth.kind) {
    case VertexAuth::Kind::ServiceAccount: fetched = service_account_token(m_auth.key_file, cancel); break;
    case VertexAuth::Kind::ApplicationDefault: fetched = adc_access_token(cancel); break;
    case VertexAuth::Kind::MetadataServer: fetched = metadata_access_token(cancel); break;
    }
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    // The clock is read again after the exchange, so the lifetime counts from when the reply was
    // handled, not from when the call began.
    const std::uint64_t now = now_secs();
    // Saturating sum: 1000 plus 3600 gives 4600, while a lifetime too large for the type gives
    // UINT64_MAX instead of wrapping round to a time in the past.
    const std::uint64_t expires_at = now > UINT64_MAX - fetched->expires_in ? UINT64_MAX : now + fetched->expires_in;
    std::lock_guard lock(m_token_mutex);
    // The cache takes a copy, since the next statement moves the string out to the caller.
    m_token = CachedToken{fetched->access_token, expires_at};
    return std::move(fetched->access_token);
}

// Drops the cached token only if it is still the one given. Another caller may have stored a newer
// token since, and that one has to stay.
void VertexProvider::forget_token(std::string_view token) const {
    std::lock_guard lock(m_token_mutex);
    if (m_token && m_token->access_token == token) m_token.reset();
}

// Returns a copy made under the lock, so the caller holds nothing that a later fetch could change.
// Expiry is not checked, so the token may be out of date.
std::optional<CachedToken> VertexProvider::cached_token() const {
    std::lock_guard lock(m_token_mutex);
    return m_token;
}

} // namespace qorva_providers::vertex
