#pragma once
// The OAuth 2.0 client: the authorization-code grant with PKCE (S256), a redirect to a listener
// on 127.0.0.1, and the code-for-token exchange. Neutral about the provider: an
// `OAuthClientConfig` names the endpoints, the client and the scopes.
//
//     auto listener = CallbackListener::bind(config.redirect_port);        // or Bind error
//     const std::string redirect = loopback_redirect_uri(listener->port());
//     auto request = build_authorization_url(config, redirect);
//     open_in_browser(request.url);                                         // the caller's part
//     auto code = listener->wait_for_code(request.state, config.callback_timeout, cancel);
//     auto tokens = exchange_code(client, config, *code, redirect,
//                                 request.pkce ? std::optional(request.pkce->verifier) : std::nullopt,
//                                 cancel);
//
// The listener serves one connection at a time. A connection that sends no request line (closed
// empty, or silent for `quiet_connection_limit`) is skipped, as browsers open speculative
// connections; one without a request target ends the sign-in. Access tokens are secrets: no log
// line or error text carries one.

#include <qorva_base/clock.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_runtime/cancel.hpp>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_json {
template <class T>
class Record;
} // namespace qorva_json

namespace qorva_server {
class Connection;
class Listener;
} // namespace qorva_server

namespace qorva_agent::oauth {

struct OAuthClientConfig {
    std::string client_id;
    std::string auth_url;
    std::string token_url;
    std::vector<std::string> scopes;
    std::optional<std::string> client_secret;
    std::chrono::milliseconds callback_timeout = std::chrono::seconds(300);
    /// None: the operating system picks a free port.
    std::optional<std::uint16_t> redirect_port;
    bool skip_pkce = false;
};

enum class PkceMethod { S256 };

struct PkceChallenge {
    std::string verifier;  ///< 43 base64url characters
    std::string challenge; ///< base64url of SHA-256 over the verifier, 43 characters
    PkceMethod method = PkceMethod::S256;
};

struct AuthorizationRequest {
    std::string url;
    std::string state; ///< 43 base64url characters
    std::optional<PkceChallenge> pkce;
};

struct CallbackParams {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
    friend bool operator==(const CallbackParams&, const CallbackParams&) = default;
};

/// One provider's tokens, with an absolute expiry.
struct OAuthTokens {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_at_unix_secs;
    std::string token_type = "Bearer";
    std::optional<std::string> scope;
    /// The reader of a token file (see token_store.hpp).
    static const qorva_json::Record<OAuthTokens>& record();
    friend bool operator==(const OAuthTokens&, const OAuthTokens&) = default;
};

class OAuthFlowError {
public:
    enum class Kind {
        Bind,
        Timeout,
        MalformedCallback,
        ProviderError,
        MissingCode,
        StateMismatch,
        TokenTransport,
        TokenRejected,
        MalformedTokenResponse,
    };

    OAuthFlowError(Kind kind, std::string detail = {}) : m_kind(kind), m_detail(std::move(detail)) {}

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& detail() const { return m_detail; }
    /// "failed to bind loopback callback listener: …", "callback `state` did not match the
    /// expected CSRF token", … with the detail where the variant carries one.
    [[nodiscard]] std::string display() const;

    friend bool operator==(const OAuthFlowError&, const OAuthFlowError&) = default;

private:
    Kind m_kind;
    std::string m_detail;
};

/// A fresh verifier (32 random bytes) and its S256 challenge.
[[nodiscard]] PkceChallenge generate_pkce();
/// The S256 challenge of a given verifier.
[[nodiscard]] PkceChallenge pkce_from_verifier(std::string verifier);
/// Unpadded base64url (RFC 4648 section 5).
[[nodiscard]] std::string base64url(std::string_view bytes);

/// The authorization URL with a fresh state (and PKCE unless `skip_pkce`).
[[nodiscard]] AuthorizationRequest build_authorization_url(const OAuthClientConfig& config,
                                                           std::string_view redirect_uri);
/// "http://127.0.0.1:{port}/callback".
[[nodiscard]] std::string loopback_redirect_uri(std::uint16_t port);

/// `code`, `state` and `error` of the query after the first "?"; values percent-decoded ("+"
/// stays "+"), the raw value kept when the decoded bytes are not UTF-8; the last one wins.
[[nodiscard]] CallbackParams parse_callback_query(std::string_view target);
/// The code; or ProviderError, StateMismatch (compared in constant time), MissingCode.
[[nodiscard]] std::expected<std::string, OAuthFlowError>
validate_callback(const CallbackParams& params, std::string_view expected_state);

inline constexpr std::string_view waiting_page_message = "Waiting for the authorization redirect…";
inline constexpr std::string_view success_page_message =
    "Authorization complete. You can close this tab and return to the terminal.";
inline constexpr std::string_view failure_page_message =
    "Authorization failed. Return to the terminal for details.";

/// The whole HTTP response of a callback page: status 200, three headers, the body.
[[nodiscard]] std::string callback_page(std::string_view message);
/// Writes `callback_page(message)`; write failures are ignored.
void write_callback_page(qorva_server::Connection& connection, std::string_view message);

/// The loopback listener of one sign-in.
class CallbackListener {
public:
    /// A connection that sends no request line within this time is skipped.
    static constexpr std::chrono::milliseconds quiet_connection_limit = std::chrono::seconds(5);

    /// Binds 127.0.0.1 at `port` (0 when none).
    [[nodiscard]] static std::expected<CallbackListener, OAuthFlowError>
    bind(std::optional<std::uint16_t> port);

    CallbackListener(CallbackListener&&) noexcept;
    CallbackListener& operator=(CallbackListener&&) noexcept;
    ~CallbackListener();

    [[nodiscard]] std::uint16_t port() const;

    /// Serves connections until one carries the callback, `timeout` passes (Timeout) or `cancel`
    /// fires (Timeout as well); then closes the listener (a second wait answers Timeout).
    [[nodiscard]] std::expected<std::string, OAuthFlowError>
    wait_for_code(std::string_view expected_state, std::chrono::milliseconds timeout,
                  const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never());

private:
    explicit CallbackListener(std::unique_ptr<qorva_server::Listener> listener);
    std::unique_ptr<qorva_server::Listener> m_listener;
    std::uint16_t m_port = 0;
};

/// Whole seconds since the Unix epoch of `clock`'s wall time; 0 before it.
[[nodiscard]] std::uint64_t unix_seconds(const qorva_base::Clock& clock);

/// The `access_token` of a token answer, or "missing access_token".
[[nodiscard]] std::expected<std::string, std::string> require_access_token(const nlohmann::json& answer);
/// A parsed token answer by the token answer rules, with `now` for the expiry.
[[nodiscard]] std::expected<OAuthTokens, std::string> tokens_from_answer(const nlohmann::json& answer,
                                                                         std::uint64_t now);
/// A token answer body; MalformedTokenResponse with the parser's text or "missing access_token".
[[nodiscard]] std::expected<OAuthTokens, OAuthFlowError>
parse_token_response(std::string_view body, const qorva_base::Clock& clock = qorva_base::system_clock());

/// POSTs the authorization-code grant to `token_url` and reads the tokens.
[[nodiscard]] std::expected<OAuthTokens, OAuthFlowError>
exchange_code(const qorva_egress::EgressClient& client, const OAuthClientConfig& config,
              std::string_view code, std::string_view redirect_uri,
              const std::optional<std::string>& code_verifier, const qorva_runtime::CancelToken& cancel,
              const qorva_base::Clock& clock = qorva_base::system_clock());

} // namespace qorva_agent::oauth
