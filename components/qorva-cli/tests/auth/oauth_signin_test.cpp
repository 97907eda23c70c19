// The sign-in of `/auth google-meet` in process: the command's answers, and the whole loopback
// flow with the fake browser (a real `xdg-open` script first on PATH) against a loopback Google
// token endpoint, ending in the token file.

#include <qorva_cli/auth/oauth_signin.hpp>

#include <gtest/gtest.h>
#include <qorva_agent/oauth/token_store.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/google.hpp>
#include <qorva_testkit/recording_sink.hpp>
#include <qorva_testkit/temp.hpp>

#include <thread>

namespace qorva_cli {
namespace {

namespace tk = qorva_testkit;
namespace oauth = qorva_agent::oauth;

std::shared_ptr<const qorva_base::Environment> env_of(
    std::initializer_list<std::pair<const std::string, std::string>> values) {
    return std::make_shared<qorva_base::MapEnvironment>(values);
}

TEST(AuthCommand, AnswersAtOnce) {
    qorva_runtime::Runtime runtime;
    auto sink = std::make_shared<tk::RecordingSink>();
    const OAuthSigninOptions no_id{.env = env_of({{"GOOGLE_CLIENT_ID", "  "}})};
    struct Case {
        std::string line;
        std::string answer;
    };
    const std::string usage = "Usage: `/auth google-meet`  (Spotify is coming in v0.9.1.)";
    const std::vector<Case> cases = {
        {"/auth", usage},
        {"  /auth   ", usage},
        {"/help", usage},
        {"/auth spotify", "Spotify OAuth is queued for v0.9.1 — the backend is built but the connect flow ships next "
                          "release. In the meantime, the spotify_* tools are hidden by the registry."},
        {"/auth Zoom now", "Unknown auth provider: `zoom`. Try: `/auth google-meet` (Spotify is coming in v0.9.1)."},
        {"/auth GOOGLE-MEET please",
         "Google Meet auth needs `GOOGLE_CLIENT_ID` (and `GOOGLE_CLIENT_SECRET`) in `~/.quorvel/.env`. Open `/config` "
         "→ Tools & Providers → Google Meet to set them, or add them directly to the env file."},
    };
    for (const auto& c : cases) EXPECT_EQ(start_oauth_signin(c.line, sink, &runtime, no_id), c.answer) << c.line;
    const OAuthSigninOptions with_id{.env = env_of({{"GOOGLE_CLIENT_ID", "cid"}})};
    EXPECT_EQ(start_oauth_signin("/auth gmeet", nullptr, &runtime, with_id),
              "Google Meet auth needs a live engine to complete the browser round-trip. Start a session and run "
              "`/auth google-meet` again.");
    EXPECT_EQ(sink->size(), 0U);
}

struct SignIn {
    tk::GoogleMeetFake google;
    tk::TempDir home;
    qorva_agent::backends::GoogleMeetEndpoints endpoints{
        .accounts = google.origin(), .oauth_token = google.origin(), .meet_api = google.origin()};
    std::vector<std::string> notes;

    oauth::OAuthClientConfig config(std::optional<std::string> secret = std::nullopt) const {
        auto c = qorva_agent::backends::google_meet_client_config("cid", std::move(secret), endpoints);
        c.callback_timeout = std::chrono::seconds(20);
        return c;
    }
    OAuthSigninOptions options() {
        return {.endpoints = endpoints,
                .open_url = nullptr,
                .client = std::nullopt,
                .env = env_of({{"HOME", home.path().string()}}),
                .notify = [this](const std::string& text) { notes.push_back(text); }};
    }
};

/// PATH with the fake browser's directory first, for the life of the scope.
struct BrowserOnPath {
    tk::FakeBrowser browser;
    tk::EnvScope scope;
    explicit BrowserOnPath(tk::FakeBrowser::Mode mode) : browser(mode) {
        scope.set("PATH", browser.dir().string() + ":" + tk::EnvScope::get("PATH").value_or("/usr/bin:/bin"));
    }
};

TEST(OAuthLoopback, ConsentEndsInTheTokenFile) {
    SignIn s;
    BrowserOnPath path(tk::FakeBrowser::Mode::Consent);
    EXPECT_EQ(run_oauth_loopback(s.config("sec"), s.options()),
              "Google Meet connected. Tokens stored. The google_meet_* tools are now live.");
    const auto opened = path.browser.opened_urls();
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_TRUE(opened[0].starts_with(s.google.origin() + "/o/oauth2/v2/auth?response_type=code&client_id=cid&"));
    EXPECT_NE(opened[0].find("&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fmeetings.space.created%20https%3A%2F%2F"
                             "www.googleapis.com%2Fauth%2Fmeetings.space.readonly&code_challenge="),
              std::string::npos);
    ASSERT_EQ(s.google.token_requests().size(), 1U);
    const auto requests = s.google.token_requests();
    const auto& form = requests[0];
    ASSERT_EQ(form.size(), 6U);
    EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"code", "the-code"}));
    EXPECT_EQ(form[4], (std::pair<std::string, std::string>{"client_secret", "sec"}));
    EXPECT_EQ(form[5].first, "code_verifier");
    auto store = oauth::OAuthTokenStore::open(s.home.path() / ".quorvel" / "oauth");
    const auto tokens = store->load("google_meet");
    ASSERT_TRUE(tokens && *tokens);
    EXPECT_EQ((*tokens)->access_token, "at-1");
    EXPECT_EQ((*tokens)->refresh_token, "rt-1");
    EXPECT_TRUE(s.notes.empty());
}

TEST(OAuthLoopback, RefusedCallbacksAndTheirTexts) {
    struct Case {
        tk::FakeBrowser::Mode mode;
        std::string text;
    };
    const std::vector<Case> cases = {
        {tk::FakeBrowser::Mode::WrongState,
         "Google Meet authorization did not complete: callback `state` did not match the expected CSRF token"},
        {tk::FakeBrowser::Mode::Denied,
         "Google Meet authorization did not complete: authorization server returned an error on the callback: "
         "access_denied"},
        {tk::FakeBrowser::Mode::NoCode, "Google Meet authorization did not complete: callback carried no `code` parameter"},
    };
    for (const auto& c : cases) {
        SignIn s;
        BrowserOnPath path(c.mode);
        EXPECT_EQ(run_oauth_loopback(s.config(), s.options()), c.text);
        EXPECT_TRUE(s.google.token_requests().empty());
        EXPECT_FALSE(std::filesystem::exists(s.home.path() / ".quorvel" / "oauth" / "google_meet.json"));
    }
}

TEST(OAuthLoopback, WithoutABrowserTheLinkIsShownAtOnceAndAtTheEnd) {
    SignIn s;
    BrowserOnPath path(tk::FakeBrowser::Mode::Refuse);
    auto config = s.config();
    config.callback_timeout = std::chrono::milliseconds(300);
    const std::string text = run_oauth_loopback(config, s.options());
    const auto opened = path.browser.opened_urls();
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_EQ(text, "Google Meet authorization did not complete: callback listener timed out waiting for the browser "
                    "redirect\n\nCould not open a browser. Authorize manually:\n" + opened[0]);
    EXPECT_EQ(s.notes, (std::vector<std::string>{"Could not open a browser. Authorize manually:\n" + opened[0]}));
}

TEST(OAuthLoopback, ExchangeAndStoreFailures) {
    {
        SignIn s;
        BrowserOnPath path(tk::FakeBrowser::Mode::Consent);
        s.google.server().enqueue(tk::Response::json(400, R"({"error":"invalid_grant"})"));
        EXPECT_EQ(run_oauth_loopback(s.config(), s.options()),
                  R"(Google Meet token exchange failed: token endpoint rejected the code: HTTP 400 — {"error":"invalid_grant"})");
    }
    {
        SignIn s;
        BrowserOnPath path(tk::FakeBrowser::Mode::Consent);
        s.google.server().enqueue(tk::Response::json(200, R"({"expires_in":5})"));
        EXPECT_EQ(run_oauth_loopback(s.config(), s.options()),
                  "Google Meet token exchange failed: token endpoint returned a malformed response: missing access_token");
        EXPECT_FALSE(std::filesystem::exists(s.home.path() / ".quorvel"));
    }
    {
        SignIn s;
        BrowserOnPath path(tk::FakeBrowser::Mode::Consent);
        s.home.write(".quorvel", "a file where the directory belongs");
        EXPECT_TRUE(run_oauth_loopback(s.config(), s.options())
                        .starts_with("Google Meet authorized, but the token store could not be opened: io error: "));
    }
}

TEST(OAuthLoopback, StartedFromTheCommandTheOutcomeArrivesOnTheSink) {
    SignIn s;
    BrowserOnPath path(tk::FakeBrowser::Mode::Consent);
    qorva_runtime::Runtime runtime;
    auto sink = std::make_shared<tk::RecordingSink>();
    auto options = s.options();
    options.env = env_of({{"HOME", s.home.path().string()}, {"GOOGLE_CLIENT_ID", "cid"}, {"GOOGLE_CLIENT_SECRET", "  "}});
    EXPECT_EQ(start_oauth_signin("/auth google_meet", sink, &runtime, options),
              "Connecting Google Meet… opening your browser to authorize. Complete the consent there; this terminal "
              "will confirm when the tokens are stored.");
    ASSERT_TRUE(sink->wait_for(1, std::chrono::seconds(30)));
    EXPECT_EQ(sink->infos(), (std::vector<std::string>{
                                 "Google Meet connected. Tokens stored. The google_meet_* tools are now live."}));
    // A blank secret is no secret: the exchange carries no client_secret.
    ASSERT_EQ(s.google.token_requests().size(), 1U);
    const auto requests = s.google.token_requests();
    for (const auto& [key, value] : requests[0]) EXPECT_NE(key, "client_secret");
}

} // namespace
} // namespace qorva_cli
