/*
 * Gets Bot Framework access tokens and keeps the latest one in a cache. fetch_bot_token first asks
 * the cache and otherwise posts the credentials as a form, reads the JSON answer and stores the
 * token with a shortened expiry. Failures come back as a TeamsError that tells transport, HTTP
 * status and unreadable answers apart, and they leave the cache as it was.
 */
#include <nlohmann/json.hpp>
#include <qorva_base/time.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_channel_msteams/token/token.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_json/json.hpp>

namespace qorva_channel_msteams::token {

namespace {

// Both fields are required, so an answer lacking either fails to read and becomes a Parse error.
struct TokenResponse {
    std::string access_token;
    std::uint64_t expires_in = 0;
    static const qorva_json::Record<TokenResponse>& record() {
        static const auto r = qorva_json::Record<TokenResponse>("TokenResponse")
                                  .required("access_token", &TokenResponse::access_token)
                                  .required("expires_in", &TokenResponse::expires_in);
        return r;
    }
};

// A clock set before 1970 counts as 0; a plain cast would turn the negative value into a huge one.
std::uint64_t unix_now(const qorva_base::Clock& clock) {
    const auto seconds = qorva_base::to_unix_seconds(clock.now_system());
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

} // namespace

std::string TeamsError::display() const {
    switch (m_kind) {
    case Kind::TokenFetch:
        return "OAuth2 token fetch failed (" + std::to_string(m_status) + "): " + m_text;
    case Kind::Network:
        return "network: " + m_text;
    case Kind::Parse:
        return "parse: " + m_text;
    }
    return m_text;
}

// Returns a copy made under the lock, so a caller can go on using it while another thread replaces
// the token.
std::optional<CachedToken> TokenCache::get() const {
    std::lock_guard lock(m_mutex);
    return m_token;
}

void TokenCache::put(CachedToken token) {
    std::lock_guard lock(m_mutex);
    m_token = std::move(token);
}

std::expected<std::string, TeamsError> fetch_bot_token(const BotCredentials& credentials,
                                                       TokenCache& cache,
                                                       const qorva_egress::EgressClient& client,
                                                       const qorva_base::Clock& clock,
                                                       const qorva_runtime::CancelToken& cancel) {
    // Read before the request, so the time spent waiting for the answer shortens the cached
    // lifetime and never extends it.
    const std::uint64_t now = unix_now(clock);
    // With expires_in 3600 fetched at t, expires_at is t + 3300, so the token is served up to t +
    // 2999 and fetched anew from t + 3000.
    if (auto cached = cache.get(); cached && cached->expires_at > now + kExpiryMargin)
        return cached->access_token;
    auto answer =
        client.request("POST", credentials.token_url)
            .header("Content-Type", "application/x-www-form-urlencoded")
            .body(qorva_egress::form_urlencode({{"grant_type", "client_credentials"},
                                                {"client_id", credentials.app_id},
                                                {"client_secret", credentials.app_password},
                                                {"scope", std::string(kBotScope)}}))
            .send(cancel);
    if (!answer) return std::unexpected(TeamsError::network(answer.error().display()));
    if (answer->status < 200 || answer->status > 299)
        return std::unexpected(TeamsError::token_fetch(static_cast<std::uint16_t>(answer->status),
                                                       qorva_base::to_utf8_lossy(answer->body)));
    auto token = qorva_json::read<TokenResponse>(answer->body);
    if (!token) return std::unexpected(TeamsError::parse(token.error().display()));
    // The subtraction is unsigned, so short lifetimes are clamped to 0 to keep it from wrapping. A
    // token with expires_in of 600 or less is stored but not served again, as its expires_at is at
    // most now + 300.
    const std::uint64_t lifetime =
        token->expires_in > kExpiryMargin ? token->expires_in - kExpiryMargin : 0;
    // The cache gets a copy first, since the next line moves the string out.
    cache.put({token->access_token, now + lifetime});
    return std::move(token->access_token);
}

} // namespace qorva_channel_msteams::token
