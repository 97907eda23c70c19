// The OAuth client: PKCE and the authorization URL, the callback query and its checks, the
// loopback listener driven by scripted browser connections, and the code exchange against a
// loopback token endpoint.

#include <qorva_agent/oauth/flow.hpp>

#include "backends/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/google.hpp>
#include <qorva_testkit/http_server.hpp>

#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qorva_agent::oauth {
namespace {

using nlohmann::json;

bool is_base64url(const std::string& text) {
    return std::ranges::all_of(text, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

OAuthClientConfig config_for(std::string auth_url, std::vector<std::string> scopes) {
    OAuthClientConfig config;
    config.client_id = "client 1";
    config.auth_url = std::move(auth_url);
    config.token_url = "https://oauth.example/token";
    config.scopes = std::move(scopes);
    return config;
}

/// A browser connection: sends `bytes` (then shuts its side when `close` is set) and reads the
/// whole answer.
std::string browse(std::uint16_t port, const std::string& bytes, bool send_nothing = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A listener that never answers fails the test instead of hanging it.
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "connect failed";
    }
    if (!send_nothing) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

/// The keys of a form body, joined by ",".
std::string decode_form_keys(std::string_view body) {
    std::string keys;
    for (const auto& [key, value] : qorva_testkit::decode_form(body)) keys += (keys.empty() ? "" : ",") + key;
    return keys;
}

std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

TEST(Pkce, ChallengeIsTheBase64urlSha256OfTheVerifierAndFreshEachTime) {
    // Digests as sha256sum computes them, written in base64url without padding.
    const auto pkce = pkce_from_verifier("dBjftJeZ4CVP-mJ92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(pkce.challenge, "ngF5GsXcbwljx6u133FFr3Xht9xooA_DuaX_3QwODtc");
    EXPECT_EQ(pkce_from_verifier("abc").challenge, "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
    EXPECT_EQ(pkce.method, PkceMethod::S256);
    const auto a = generate_pkce();
    const auto b = generate_pkce();
    for (const auto& text : {a.verifier, a.challenge, b.verifier}) {
        EXPECT_EQ(text.size(), 43U);
        EXPECT_TRUE(is_base64url(text)) << text;
    }
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_EQ(pkce_from_verifier(a.verifier).challenge, a.challenge);
}

TEST(AuthorizationUrl, ParametersInOrderAndEncoded) {
    const auto request = build_authorization_url(config_for("https://auth.example/o", {"s:a", "s/b"}),
                                                 "http://127.0.0.1:5/callback");
    ASSERT_TRUE(request.pkce);
    EXPECT_EQ(request.state.size(), 43U);
    EXPECT_TRUE(is_base64url(request.state));
    EXPECT_EQ(request.url, "https://auth.example/o?response_type=code&client_id=client%201&redirect_uri=http%3A%2F%2F"
                           "127.0.0.1%3A5%2Fcallback&state=" + request.state + "&scope=s%3Aa%20s%2Fb&code_challenge=" +
                               request.pkce->challenge + "&code_challenge_method=S256");

    auto config = config_for("https://auth.example/o?prompt=consent", {});
    config.skip_pkce = true;
    const auto plain = build_authorization_url(config, "r");
    EXPECT_EQ(plain.url, "https://auth.example/o?prompt=consent&response_type=code&client_id=client%201&redirect_uri=r&state=" +
                             plain.state);
    EXPECT_FALSE(plain.pkce);
    EXPECT_NE(build_authorization_url(config, "r").state, plain.state);
    EXPECT_EQ(loopback_redirect_uri(8123), "http://127.0.0.1:8123/callback");
}

TEST(CallbackQuery, DecodesValuesAndKeepsTheLastOfAKey) {
    EXPECT_EQ(parse_callback_query("/callback?state=a%2Bb&code=x&code=y&other=1"),
              (CallbackParams{.code = "y", .state = "a+b", .error = std::nullopt}));
    EXPECT_EQ(parse_callback_query("/callback?state=a+b&&error"), (CallbackParams{.code = std::nullopt, .state = "a+b", .error = ""}));
    EXPECT_EQ(parse_callback_query("/callback?state=%FF%FE"), (CallbackParams{.code = std::nullopt, .state = "%FF%FE", .error = std::nullopt}));
    EXPECT_EQ(parse_callback_query("/favicon.ico"), CallbackParams{});
    EXPECT_EQ(parse_callback_query("/x?Code=1"), CallbackParams{});
}

TEST(CallbackValidation, ErrorThenStateThenCode) {
    using K = OAuthFlowError::Kind;
    const std::string state = "abcdef";
    struct Case {
        CallbackParams params;
        std::expected<std::string, OAuthFlowError> result;
    };
    const std::vector<Case> cases = {
        {{.code = "c", .state = "abcdef", .error = std::nullopt}, "c"},
        {{.code = std::nullopt, .state = "wrong", .error = "access_denied"}, std::unexpected(OAuthFlowError(K::ProviderError, "access_denied"))},
        {{.code = "c", .state = "abcdeX", .error = std::nullopt}, std::unexpected(OAuthFlowError(K::StateMismatch))},
        {{.code = "c", .state = "abcdefg", .error = std::nullopt}, std::unexpected(OAuthFlowError(K::StateMismatch))},
        {{.code = "c", .state = std::nullopt, .error = std::nullopt}, std::unexpected(OAuthFlowError(K::StateMismatch))},
        {{.code = std::nullopt, .state = "abcdef", .error = std::nullopt}, std::unexpected(OAuthFlowError(K::MissingCode))},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_callback(c.params, state), c.result);
    EXPECT_EQ(OAuthFlowError(K::ProviderError, "access_denied").display(),
              "authorization server returned an error on the callback: access_denied");
    EXPECT_EQ(OAuthFlowError(K::StateMismatch).display(), "callback `state` did not match the expected CSRF token");
    EXPECT_EQ(OAuthFlowError(K::MissingCode).display(), "callback carried no `code` parameter");
}

TEST(CallbackPage, ExactBytes) {
    EXPECT_EQ(callback_page(success_page_message),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 118\r\nConnection: close\r\n\r\n"
              "<!doctype html><meta charset=\"utf-8\"><p>Authorization complete. You can close this tab and return to the "
              "terminal.</p>");
}

TEST(CallbackListener, SkipsIconsAndEmptyConnectionsThenTakesTheCode) {
    auto listener = CallbackListener::bind(std::nullopt);
    ASSERT_TRUE(listener) << listener.error().display();
    const auto port = listener->port();
    auto wait = std::async(std::launch::async, [&] { return listener->wait_for_code("st4te", std::chrono::seconds(20)); });
    EXPECT_EQ(browse(port, get("/favicon.ico")), callback_page(waiting_page_message));
    EXPECT_EQ(browse(port, "", /*send_nothing=*/true), "");
    EXPECT_EQ(browse(port, get("/callback?code=the%20code&state=st4te")), callback_page(success_page_message));
    EXPECT_EQ(wait.get(), "the code");
    // The listener is closed once the wait is over.
    EXPECT_EQ(browse(port, get("/callback?code=x&state=st4te")), "connect failed");
}

TEST(CallbackListener, RefusedCallbacksEndTheWaitWithTheFailurePage) {
    using K = OAuthFlowError::Kind;
    struct Case {
        std::string request;
        OAuthFlowError error;
    };
    const std::vector<Case> cases = {
        {get("/callback?error=access_denied&state=nope"), OAuthFlowError(K::ProviderError, "access_denied")},
        {get("/callback?code=c&state=st4tf"), OAuthFlowError(K::StateMismatch)},
        {get("/callback?code=c&state=st4te2"), OAuthFlowError(K::StateMismatch)},
        {get("/callback?state=st4te"), OAuthFlowError(K::MissingCode)},
        {"GET\r\n\r\n", OAuthFlowError(K::MalformedCallback, "no request target")},
    };
    for (const auto& c : cases) {
        auto listener = CallbackListener::bind(std::nullopt);
        ASSERT_TRUE(listener);
        auto wait = std::async(std::launch::async, [&] { return listener->wait_for_code("st4te", std::chrono::seconds(20)); });
        EXPECT_EQ(browse(listener->port(), c.request), callback_page(failure_page_message)) << c.request;
        EXPECT_EQ(wait.get(), std::unexpected(c.error)) << c.request;
    }
}

TEST(CallbackListener, EndsAtItsDeadlineAndOnCancel) {
    auto listener = CallbackListener::bind(std::nullopt);
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->wait_for_code("s", std::chrono::milliseconds(100)),
              std::unexpected(OAuthFlowError(OAuthFlowError::Kind::Timeout)));
    EXPECT_EQ(OAuthFlowError(OAuthFlowError::Kind::Timeout).display(),
              "callback listener timed out waiting for the browser redirect");
    auto again = CallbackListener::bind(std::nullopt);
    ASSERT_TRUE(again);
    auto cancel = qorva_runtime::CancelToken::never().child();
    cancel.cancel();
    EXPECT_FALSE(again->wait_for_code("s", std::chrono::seconds(30), cancel));
}

TEST(CallbackListener, ABusyPortIsABindError) {
    auto first = CallbackListener::bind(std::nullopt);
    ASSERT_TRUE(first);
    auto second = CallbackListener::bind(first->port());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), OAuthFlowError::Kind::Bind);
    EXPECT_TRUE(second.error().display().starts_with("failed to bind loopback callback listener: "));
}

TEST(TokenAnswer, Rules) {
    struct Case {
        json answer;
        std::expected<OAuthTokens, std::string> tokens;
    };
    const std::uint64_t now = 1000;
    const std::vector<Case> cases = {
        {{{"access_token", "a"}, {"expires_in", 600}, {"refresh_token", "r"}, {"scope", "s"}, {"token_type", "bearer"}},
         OAuthTokens{"a", "r", 1600, "bearer", "s"}},
        {{{"access_token", "a"}}, OAuthTokens{"a", std::nullopt, std::nullopt, "Bearer", std::nullopt}},
        {{{"access_token", "a"}, {"expires_in", "600"}, {"token_type", ""}}, OAuthTokens{"a", std::nullopt, std::nullopt, "", std::nullopt}},
        {{{"access_token", "a"}, {"expires_in", -1}, {"refresh_token", 5}}, OAuthTokens{"a", std::nullopt, std::nullopt, "Bearer", std::nullopt}},
        {{{"access_token", "a"}, {"expires_in", 1.5}}, OAuthTokens{"a", std::nullopt, std::nullopt, "Bearer", std::nullopt}},
        {{{"access_token", "a"}, {"expires_in", std::numeric_limits<std::uint64_t>::max()}},
         OAuthTokens{"a", std::nullopt, std::numeric_limits<std::uint64_t>::max(), "Bearer", std::nullopt}},
        {{{"access_token", 5}}, std::unexpected("missing access_token")},
        {json::array(), std::unexpected("missing access_token")},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens_from_answer(c.answer, now), c.tokens) << c.answer.dump();
    const auto bad = parse_token_response("{nope");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), OAuthFlowError::Kind::MalformedTokenResponse);
    EXPECT_TRUE(bad.error().display().starts_with("token endpoint returned a malformed response: "));
    qorva_testkit::FakeClock clock;
    EXPECT_EQ(parse_token_response(R"({"access_token":"x","expires_in":600})", clock)->expires_at_unix_secs,
              unix_seconds(clock) + 600);
}

TEST(CodeExchange, FormFieldsInOrderAndTheAnswer) {
    qorva_testkit::GoogleMeetFake google;
    auto config = config_for("unused", {});
    config.token_url = google.origin() + "/token";
    config.client_secret = "s3cret+";
    const auto client = qorva_egress::EgressClient::with_standard_timeouts();
    auto tokens = exchange_code(client, config, "the code", "http://127.0.0.1:9/callback", "verifier", {});
    ASSERT_TRUE(tokens) << tokens.error().display();
    EXPECT_EQ(tokens->access_token, "at-1");
    EXPECT_EQ(tokens->refresh_token, "rt-1");
    ASSERT_EQ(google.token_requests().size(), 1U);
    EXPECT_EQ(google.token_requests()[0], (qorva_testkit::GoogleMeetFake::Form{{"grant_type", "authorization_code"},
                                                                             {"code", "the code"},
                                                                             {"redirect_uri", "http://127.0.0.1:9/callback"},
                                                                             {"client_id", "client 1"},
                                                                             {"client_secret", "s3cret+"},
                                                                             {"code_verifier", "verifier"}}));
    const auto sent = google.server().requests()[0];
    EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent.body, "grant_type=authorization_code&code=the+code&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback"
                         "&client_id=client+1&client_secret=s3cret%2B&code_verifier=verifier");

    config.client_secret.reset();
    google.server().enqueue(qorva_testkit::Response::json(400, R"({"error":"invalid_grant"})"));
    auto rejected = exchange_code(client, config, "c", "r", std::nullopt, {});
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().display(), R"(token endpoint rejected the code: HTTP 400 — {"error":"invalid_grant"})");
    EXPECT_EQ(google.token_requests().size(), 1U);  // the scripted answer took that one
    EXPECT_EQ(decode_form_keys(google.server().requests()[1].body), "grant_type,code,redirect_uri,client_id");

    google.server().enqueue(qorva_testkit::Response::json(200, R"({"token_type":"Bearer"})"));
    EXPECT_EQ(exchange_code(client, config, "c", "r", std::nullopt, {}).error().display(),
              "token endpoint returned a malformed response: missing access_token");

    config.token_url = "http://127.0.0.1:" + std::to_string(qorva_testkit::unused_loopback_port()) + "/token";
    auto unreachable = exchange_code(client, config, "c", "r", std::nullopt, {});
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind(), OAuthFlowError::Kind::TokenTransport);
}

} // namespace
} // namespace qorva_agent::oauth
