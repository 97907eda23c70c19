/*
 * Runs an OAuth authorization-code login over a loopback redirect. CallbackListener is bound
 * first, because its port is part of the redirect URI that goes into build_authorization_url. The
 * browser's redirect then reaches wait_for_code, which returns the code once the state matches,
 * and exchange_code trades that code for tokens. The caller carries the request's state into
 * wait_for_code, and its verifier and the same redirect URI into exchange_code. During the wait an
 * acceptor thread and its connection handlers share one WaitState, in which the first outcome
 * wins.
 */
#include <qorva_agent/oauth/flow.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_egress/url.hpp>
#include <qorva_base/base64.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_server/connection.hpp>
#include <qorva_server/guard.hpp>
#include <qorva_server/listener.hpp>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <array>
#include <condition_variable>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <thread>

namespace qorva_agent::oauth {

namespace {

// The TooLong error text in serve_callback_connection spells this number out, so the two must
// change together.
constexpr std::size_t max_request_line = 8192;

/// RFC 3986 unreserved characters stay; every other byte becomes "%XX".
std::string percent_encode(std::string_view text) {
    std::string out;
    // The byte is read as unsigned so that values from 0x80 up format as two hex digits: a space
    // becomes "%20" and "é" in UTF-8 becomes "%C3%A9".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Gives 43 characters: 32 random bytes are 256 bits, at 6 bits per character and without padding.
// That is also the shortest length PKCE allows for a verifier, so fewer bytes would break
// generate_pkce.
std::string random_base64url() {
    std::array<unsigned char, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void close_with_page(qorva_server::Connection& connection, std::string_view message) {
    write_callback_page(connection, message);
    connection.finish();
}

/// What the waiting thread and the connection threads share.
struct WaitState {
    // Guards `result` alone. The deadline and the expected state are set before the acceptor
    // thread starts and are read without the lock.
    std::mutex mutex;
    std::condition_variable changed;
    // Empty while the wait is open; a code or an error once it is decided.
    std::optional<std::expected<std::string, OAuthFlowError>> result;
    /// Connections are served one at a time, in accept order.
    std::mutex serial;
    // The end of the whole wait, shared by the waiting loop and by the read limit of each
    // connection.
    std::chrono::steady_clock::time_point deadline;
    std::string expected_state;

    bool decided() {
        std::lock_guard lock(mutex);
        return result.has_value();
    }
    // Stores the first outcome and drops later ones, so a second redirect cannot replace a code
    // that was already accepted.
    void decide(std::expected<std::string, OAuthFlowError> outcome) {
        {
            std::lock_guard lock(mutex);
            if (result) return;
            result = std::move(outcome);
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // mutex that is still held.
        changed.notify_all();
    }
};

// Handles one browser connection. It either returns without deciding, which keeps the wait open
// for the next connection, or answers with a page and decides the outcome, which ends the wait.
void serve_callback_connection(WaitState& state, qorva_server::Connection& connection) {
    std::lock_guard serial(state.serial);
    // Checked after taking `serial`: an earlier connection may have settled the outcome while this
    // one was queued, and then it gets no page.
    if (state.decided()) return;
    const auto now = std::chrono::steady_clock::now();
    // The shorter limit applies. A silent connection holds `serial`, so without the quiet limit it
    // could keep the real redirect queued until the whole wait ran out.
    connection.set_deadline(std::min(state.deadline, now + CallbackListener::quiet_connection_limit));
    std::string line;
    switch (connection.read_line(line, max_request_line)) {
    case qorva_server::ReadStatus::Closed:
    case qorva_server::ReadStatus::TimedOut:
        // A speculative or silent connection: skipped, the wait goes on (until its deadline).
        return;
    case qorva_server::ReadStatus::TooLong:
        close_with_page(connection, failure_page_message);
        state.decide(std::unexpected(OAuthFlowError(OAuthFlowError::Kind::MalformedCallback,
                                                    "request line longer than 8192 bytes")));
        return;
    case qorva_server::ReadStatus::Failed:
        close_with_page(connection, failure_page_message);
        state.decide(std::unexpected(
            OAuthFlowError(OAuthFlowError::Kind::MalformedCallback, "reading the request failed")));
        return;
    case qorva_server::ReadStatus::Ok: break;
    }
    // Strips the line ending in either form, "\r\n" or a bare "\n". The "\n" has to go first,
    // since the "\r" stands before it.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string text = qorva_base::to_utf8_lossy(line);
    const auto words = qorva_base::split_whitespace(text);
    // The target is the second word: "GET /callback?code=a&state=b HTTP/1.1" yields
    // "/callback?code=a&state=b". The method and the path are not looked at.
    if (words.size() < 2) {
        close_with_page(connection, failure_page_message);
        state.decide(std::unexpected(
            OAuthFlowError(OAuthFlowError::Kind::MalformedCallback, "no request target")));
        return;
    }
    const CallbackParams params = parse_callback_query(words[1]);
    // A request with none of the three parameters, such as a browser asking for "/favicon.ico", is
    // not the redirect. It gets the waiting page and leaves the outcome open.
    if (!params.code && !params.state && !params.error) {
        close_with_page(connection, waiting_page_message);
        return;
    }
    auto code = validate_callback(params, state.expected_state);
    // The page goes out before decide(), because decide() wakes the waiting thread, which then
    // stops the listener. `code` is also moved away by decide(), so it has to be tested first.
    close_with_page(connection, code ? success_page_message : failure_page_message);
    state.decide(std::move(code));
}

/// The member as a text, when it is a JSON string.
std::optional<std::string> string_member(const nlohmann::json& answer, std::string_view key) {
    auto found = answer.find(key);
    if (found == answer.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

} // namespace

// Kinds whose text is complete in itself leave out m_detail. The return after the switch answers a
// value that has no case.
std::string OAuthFlowError::display() const {
    switch (m_kind) {
    case Kind::Bind: return "failed to bind loopback callback listener: " + m_detail;
    case Kind::Timeout: return "callback listener timed out waiting for the browser redirect";
    case Kind::MalformedCallback: return "callback request was malformed: " + m_detail;
    case Kind::ProviderError: return "authorization server returned an error on the callback: " + m_detail;
    case Kind::MissingCode: return "callback carried no `code` parameter";
    case Kind::StateMismatch: return "callback `state` did not match the expected CSRF token";
    case Kind::TokenTransport: return "token exchange transport error: " + m_detail;
    case Kind::TokenRejected: return "token endpoint rejected the code: " + m_detail;
    case Kind::MalformedTokenResponse: return "token endpoint returned a malformed response: " + m_detail;
    }
    return m_detail;
}

std::string base64url(std::string_view bytes) { return qorva_base::base64_encode(bytes, qorva_base::Base64::UrlSafeUnpadded); }

// The digest is taken over the verifier's text as it will be sent, not over the random bytes
// behind it, because the server hashes the text it receives. The 32-byte digest encodes to 43
// characters.
PkceChallenge pkce_from_verifier(std::string verifier) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()),
                       verifier.size());
    PkceChallenge pkce;
    pkce.challenge = base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    // Moved last, since the digest above still reads the verifier.
    pkce.verifier = std::move(verifier);
    return pkce;
}

PkceChallenge generate_pkce() {
    return pkce_from_verifier(random_base64url());
}

// Each call draws a new state and, unless skip_pkce is set, a new verifier. Both are returned
// beside the URL because the later steps need them; only the challenge, not the verifier, appears
// in the URL.
AuthorizationRequest build_authorization_url(const OAuthClientConfig& config, std::string_view redirect_uri) {
    AuthorizationRequest request;
    request.state = random_base64url();
    if (!config.skip_pkce) request.pkce = generate_pkce();
    std::vector<std::pair<std::string, std::string>> pairs{{"response_type", "code"},
                                                           {"client_id", config.client_id},
                                                           {"redirect_uri", std::string(redirect_uri)},
                                                           {"state", request.state}};
    // Scopes travel as one space-separated parameter: "read" and "write" become
    // "scope=read%20write". With no scopes the parameter is left out altogether.
    if (!config.scopes.empty()) {
        std::string scope;
        for (std::size_t i = 0; i < config.scopes.size(); ++i) {
            if (i > 0) scope += ' ';
            scope += config.scopes[i];
        }
        pairs.emplace_back("scope", std::move(scope));
    }
    if (request.pkce) {
        pairs.emplace_back("code_challenge", request.pkce->challenge);
        pairs.emplace_back("code_challenge_method", "S256");
    }
    std::string query;
    for (const auto& [key, value] : pairs) {
        if (!query.empty()) query += '&';
        query += percent_encode(key) + "=" + percent_encode(value);
    }
    // An auth_url that already has a query is extended rather than given a second "?": one ending
    // in "/auth?x=1" continues with "&response_type=code".
    request.url = config.auth_url + (config.auth_url.find('?') != std::string::npos ? "&" : "?") + query;
    return request;
}

// Takes the port the listener really holds, so pass CallbackListener::port() and not a requested
// 0. The numeric address matches the one bind() uses, which a host name might not resolve to.
std::string loopback_redirect_uri(std::uint16_t port) {
    return fmt::format("http://127.0.0.1:{}/callback", port);
}

// Without a "?" nothing is set. Empty pieces and unknown keys are skipped, and a repeated key
// keeps its last value, so "code=a&code=b" gives "b".
CallbackParams parse_callback_query(std::string_view target) {
    CallbackParams params;
    auto mark = target.find('?');
    if (mark == std::string_view::npos) return params;
    for (auto piece : qorva_base::split(target.substr(mark + 1), "&")) {
        if (piece.empty()) continue;
        auto equals = piece.find('=');
        // With no "=" the position is npos and substr takes the whole piece, so a bare "code"
        // counts as present with an empty value.
        std::string_view key = piece.substr(0, equals);
        std::string_view raw = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
        std::string value = qorva_base::percent_decode(raw);
        // Falls back to the undecoded text when decoding gives invalid UTF-8: "%FF" stays as those
        // three characters.
        if (!qorva_base::is_valid_utf8(value)) value = std::string(raw);
        if (key == "code") {
            params.code = std::move(value);
        } else if (key == "state") {
            params.state = std::move(value);
        } else if (key == "error") {
            params.error = std::move(value);
        }
    }
    return params;
}

// The order decides which error is reported. A provider error comes first and needs no matching
// state; the state is checked before the code, so a code is returned only with a matching state.
std::expected<std::string, OAuthFlowError> validate_callback(const CallbackParams& params,
                                                             std::string_view expected_state) {
    if (params.error) return std::unexpected(OAuthFlowError(OAuthFlowError::Kind::ProviderError, *params.error));
    // The comparison takes constant time, so its duration does not reveal how much of the state
    // matched.
    if (!params.state || !qorva_server::constant_time_equal(*params.state, expected_state)) {
        return std::unexpected(OAuthFlowError(OAuthFlowError::Kind::StateMismatch));
    }
    if (!params.code) return std::unexpected(OAuthFlowError(OAuthFlowError::Kind::MissingCode));
    return *params.code;
}

std::string callback_page(std::string_view message) {
    const std::string body = "<!doctype html><meta charset=\"utf-8\"><p>" + std::string(message) + "</p>";
    // Content-Length counts bytes, which body.size() gives even when the message holds multi-byte
    // UTF-8.
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                       "{}\r\nConnection: close\r\n\r\n{}",
                       body.size(), body);
}

// A failed write is ignored: the page only informs the user, and the outcome of the login does not
// depend on it.
void write_callback_page(qorva_server::Connection& connection, std::string_view message) {
    (void)connection.write_all(callback_page(message));
}

// Without a port it asks for port 0, for which the system picks a free one; port() then tells
// which.
std::expected<CallbackListener, OAuthFlowError> CallbackListener::bind(std::optional<std::uint16_t> port) {
    auto listener = qorva_server::Listener::bind(
        qorva_server::Endpoint{.address = "127.0.0.1", .port = port.value_or(0), .loopback = true});
    if (!listener) return std::unexpected(OAuthFlowError(OAuthFlowError::Kind::Bind, listener.error().display()));
    return CallbackListener(std::make_unique<qorva_server::Listener>(std::move(*listener)));
}

// The port is read through m_listener because the parameter has already been moved from, so
// m_listener must stay declared before m_port. Keeping a copy lets port() answer after
// wait_for_code has dropped the listener.
CallbackListener::CallbackListener(std::unique_ptr<qorva_server::Listener> listener)
    : m_listener(std::move(listener)), m_port(m_listener->port()) {}
CallbackListener::CallbackListener(CallbackListener&&) noexcept = default;
CallbackListener& CallbackListener::operator=(CallbackListener&&) noexcept = default;
CallbackListener::~CallbackListener() = default;

std::uint16_t CallbackListener::port() const {
    return m_port;
}

// Blocks until a connection decides the outcome, the timeout passes or `cancel` fires. It works
// once per listener: the listener is destroyed at the end, and a later call returns Timeout at
// once.
std::expected<std::string, OAuthFlowError>
CallbackListener::wait_for_code(std::string_view expected_state, std::chrono::milliseconds timeout,
                                const qorva_runtime::CancelToken& cancel) {
    if (!m_listener) return std::unexpected(OAuthFlowError(OAuthFlowError::Kind::Timeout));
    // Shared ownership, because the handlers use the state from other threads; each lambda holds
    // its own reference.
    auto state = std::make_shared<WaitState>();
    state->deadline = std::chrono::steady_clock::now() + timeout;
    state->expected_state = std::string(expected_state);
    qorva_server::Listener& listener = *m_listener;
    // serve() occupies its thread until stop() is called, so it runs beside the waiting loop. The
    // listener is captured by reference and must outlive this thread.
    std::thread acceptor = qorva_base::start_thread_or_throw([state, &listener] {
        auto served = listener.serve(
            [state](qorva_server::Connection& connection) { serve_callback_connection(*state, connection); },
            [](qorva_server::Connection&) {}, {.max_connections = 8, .max_overflow_threads = 2,
                                               .drain_wait = std::chrono::seconds(6)});
        if (!served) {
            // Passes a failed serve() on as an outcome; otherwise the caller would sit out the
            // full timeout with nobody accepting.
            state->decide(std::unexpected(
                OAuthFlowError(OAuthFlowError::Kind::MalformedCallback, served.error().display())));
        }
    });
    {
        std::unique_lock lock(state->mutex);
        while (!state->result && !cancel.is_cancelled() && std::chrono::steady_clock::now() < state->deadline) {
            // Waits in steps of at most 50 ms because cancelling the token does not notify
            // `changed`; the loop has to look for it. The last step is cut short at the deadline.
            const auto step = std::min(state->deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
            state->changed.wait_until(lock, step);
        }
    }
    // Stop, join, then reset: stop() lets serve() return, and the join ensures the acceptor no
    // longer uses the listener when it is destroyed.
    listener.stop();
    acceptor.join();
    // Closed for good: a browser that comes later finds no listener.
    m_listener.reset();
    std::lock_guard lock(state->mutex);
    // An outcome that arrived while the listener was stopping still counts, even after a timeout
    // or a cancel. With none, a cancelled wait is reported as Timeout too.
    if (state->result) return *state->result;
    return std::unexpected(OAuthFlowError(OAuthFlowError::Kind::Timeout));
}

std::uint64_t unix_seconds(const qorva_base::Clock& clock) {
    const auto since = clock.now_system().time_since_epoch();
    // A clock set before 1970 gives 0; the cast to unsigned would otherwise turn it into a huge
    // time.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Also rejects an answer that is not a JSON object, which is why tokens_from_answer can look up
// members afterwards without checking again.
std::expected<std::string, std::string> require_access_token(const nlohmann::json& answer) {
    if (answer.is_object()) {
        if (auto token = string_member(answer, "access_token")) return *token;
    }
    return std::unexpected("missing access_token");
}

std::expected<OAuthTokens, std::string> tokens_from_answer(const nlohmann::json& answer, std::uint64_t now) {
    auto access = require_access_token(answer);
    if (!access) return std::unexpected(access.error());
    OAuthTokens tokens;
    tokens.access_token = std::move(*access);
    tokens.refresh_token = string_member(answer, "refresh_token");
    // A lifetime that is not a non-negative integer, such as -5, 1.5 or the text "3600", leaves
    // the expiry unset instead of failing the login.
    if (auto expires = answer.find("expires_in"); expires != answer.end()) {
        std::optional<std::uint64_t> seconds;
        if (expires->is_number_unsigned()) {
            seconds = expires->get<std::uint64_t>();
        } else if (expires->is_number_integer() && expires->get<std::int64_t>() >= 0) {
            seconds = static_cast<std::uint64_t>(expires->get<std::int64_t>());
        }
        if (seconds) {
            const auto max = std::numeric_limits<std::uint64_t>::max();
            // Turns the lifetime into a point in time: at now = 1000, 3600 seconds give 4600.
            // Comparing with max - now avoids the overflow that the sum itself could cause, and a
            // larger value stops at max.
            tokens.expires_at_unix_secs = *seconds > max - now ? max : now + *seconds;
        }
    }
    // The type falls back to "Bearer" when it is absent or not a string.
    tokens.token_type = string_member(answer, "token_type").value_or("Bearer");
    tokens.scope = string_member(answer, "scope");
    return tokens;
}

std::expected<OAuthTokens, OAuthFlowError> parse_token_response(std::string_view body,
                                                                const qorva_base::Clock& clock) {
    auto parsed = qorva_json::parse(body);
    if (!parsed) {
        return std::unexpected(
            OAuthFlowError(OAuthFlowError::Kind::MalformedTokenResponse, parsed.error().display()));
    }
    auto tokens = tokens_from_answer(*parsed, unix_seconds(clock));
    if (!tokens) return std::unexpected(OAuthFlowError(OAuthFlowError::Kind::MalformedTokenResponse, tokens.error()));
    return std::move(*tokens);
}

// Fails in three distinct ways: no response at all is TokenTransport, a non-success status is
// TokenRejected, and a body that cannot be used is MalformedTokenResponse.
std::expected<OAuthTokens, OAuthFlowError>
exchange_code(const qorva_egress::EgressClient& client, const OAuthClientConfig& config, std::string_view code,
              std::string_view redirect_uri, const std::optional<std::string>& code_verifier,
              const qorva_runtime::CancelToken& cancel, const qorva_base::Clock& clock) {
    std::vector<std::pair<std::string, std::string>> fields{{"grant_type", "authorization_code"},
                                                            {"code", std::string(code)},
                                                            {"redirect_uri", std::string(redirect_uri)},
                                                            {"client_id", config.client_id}};
    // The secret and the verifier are sent only when present. The verifier must be the one whose
    // challenge was in the authorization URL, and is absent when skip_pkce was set.
    if (config.client_secret) fields.emplace_back("client_secret", *config.client_secret);
    if (code_verifier) fields.emplace_back("code_verifier", *code_verifier);
    auto response = client.request("POST", config.token_url)
                        .header("Content-Type", "application/x-www-form-urlencoded")
                        .body(qorva_egress::form_urlencode(fields))
                        .send(cancel);
    if (!response) return std::unexpected(OAuthFlowError(OAuthFlowError::Kind::TokenTransport, response.error().display()));
    if (!response->is_success()) {
        return std::unexpected(OAuthFlowError(
            OAuthFlowError::Kind::TokenRejected,
            fmt::format("HTTP {} — {}", response->status, qorva_base::to_utf8_lossy(response->body))));
    }
    return parse_token_response(response->body, clock);
}

} // namespace qorva_agent::oauth
