#pragma once
// The Bot Framework access token: an OAuth 2.0 client-credentials grant against the token
// endpoint, cached until five minutes before it runs out, and served from the cache while more
// than five minutes of that remain (a token is used for at most expires_in − 600 seconds).
//
//     qorva_channel_msteams::token::TokenCache cache;
//     auto token = qorva_channel_msteams::token::fetch_bot_token(
//         {app_id, app_password, kBotTokenUrl}, cache, client, clock, cancel);
//     if (!token) return token.error().display();   // "OAuth2 token fetch failed (401): …"

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <qorva_base/clock.hpp>
#include <qorva_egress/client.hpp>
#include <string>
#include <string_view>

namespace qorva_channel_msteams::token {

/// The token endpoint of Bot Framework applications and the scope asked for.
inline constexpr std::string_view kBotTokenUrl =
    "https://login.microsoftonline.com/botframework.com/oauth2/v2.0/token";
inline constexpr std::string_view kBotScope = "https://api.botframework.com/.default";
/// Seconds of margin, once when a token is stored and once when it is served.
inline constexpr std::uint64_t kExpiryMargin = 300;

class TeamsError {
public:
    enum class Kind { TokenFetch, Network, Parse };

    static TeamsError token_fetch(std::uint16_t status, std::string body) {
        return {Kind::TokenFetch, std::move(body), status};
    }
    static TeamsError network(std::string text) { return {Kind::Network, std::move(text), 0}; }
    static TeamsError parse(std::string text) { return {Kind::Parse, std::move(text), 0}; }

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// "OAuth2 token fetch failed (<status>): <body>", "network: …", "parse: …".
    [[nodiscard]] std::string display() const;

private:
    TeamsError(Kind kind, std::string text, std::uint16_t status)
        : m_kind(kind), m_text(std::move(text)), m_status(status) {}
    Kind m_kind;
    std::string m_text;
    std::uint16_t m_status;
};

struct CachedToken {
    std::string access_token;
    /// Seconds since the Unix epoch after which the token is no longer used.
    std::uint64_t expires_at = 0;
};

/// The last token, shared by the sends of a channel; held only to read or replace it.
class TokenCache {
public:
    [[nodiscard]] std::optional<CachedToken> get() const;
    void put(CachedToken token);

private:
    mutable std::mutex m_mutex;
    std::optional<CachedToken> m_token;
};

struct BotCredentials {
    std::string app_id;
    std::string app_password;
    std::string token_url;
};

/// A token from the cache, or a new one from the endpoint (stored in the cache).
[[nodiscard]] std::expected<std::string, TeamsError>
fetch_bot_token(const BotCredentials& credentials, TokenCache& cache,
                const qorva_egress::EgressClient& client, const qorva_base::Clock& clock,
                const qorva_runtime::CancelToken& cancel);

} // namespace qorva_channel_msteams::token
