// The meeting bridge client against a loopback Google fake with a fake clock: the access token,
// its refresh (shared by concurrent calls), the answer rules of every operation and the error
// texts of each status.

#include "backends/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/backends/google_meet.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/google.hpp>
#include <qorva_testkit/temp.hpp>

#include <future>
#include <thread>

namespace qorva_agent::backends {
namespace {

namespace tk = qorva_testkit;
using nlohmann::json;
using oauth::OAuthTokens;
using qorva_runtime::CancelToken;
using qorva_tools::MeetError;

// Runs GoogleMeetBackend against a fake Google server and checks the requests sent, the answers as
// read and the token file left on disk. Bridge joins one fake, one temporary token store and one
// fake clock. Test and backend share the store, so a token written by seed is found by the next
// call, and a refresh made by the backend can be loaded back. A typical test seeds a token, queues
// an answer where the fake's own reply is not wanted, then calls an operation. The last test
// leaves Bridge out and checks the wiring and the default client configuration.
struct Bridge {
    testing::TestResolver resolver;
    std::shared_ptr<testing::RecordingPolicy> policy = std::make_shared<testing::RecordingPolicy>();
    tk::GoogleMeetFake google;
    tk::TempDir home;
    std::shared_ptr<tk::FakeClock> clock = std::make_shared<tk::FakeClock>();
    // Opened under home, so home has to stay declared above it: members are initialized in the
    // order of their declaration.
    oauth::OAuthTokenStore store = *oauth::OAuthTokenStore::open(home.path() / "oauth");
    std::shared_ptr<GoogleMeetBackend> backend;

    Bridge() {
        // All three endpoints share one origin, so token requests and Meet calls end up in the
        // same request list. A test that needs to tell them apart looks at the path.
        const GoogleMeetEndpoints endpoints{.accounts = google.origin(), .oauth_token = google.origin(),
                                            .meet_api = google.origin()};
        auto config = std::make_shared<const oauth::OAuthClientConfig>(
            google_meet_client_config("cid", "csecret", endpoints));
        backend = std::make_shared<GoogleMeetBackend>(
            config, store,
            GoogleMeetOptions{.network = testing::loopback_network(resolver, policy), .endpoints = endpoints,
                              .stage_timeout = std::chrono::seconds(20), .clock = clock});
    }
    // Reads the same fake clock as the backend, so an expiry computed in a test and one computed
    // by a refresh can be compared exactly.
    std::uint64_t now() const { return oauth::unix_seconds(*clock); }
    /// Seeds the token file with a token the bridge accepts.
    void seed(std::optional<std::int64_t> expires_in, std::optional<std::string> refresh = "rt-0") {
        google.accept_token("at-0");
        std::optional<std::uint64_t> at;
        // Added as signed numbers so that -5000 really subtracts: a clock at 10000 gives 5000. The
        // sum must not fall below zero, since the cast back to unsigned would turn it into an
        // expiry far in the future.
        if (expires_in) at = static_cast<std::uint64_t>(static_cast<std::int64_t>(now()) + *expires_in);
        // ASSERT_TRUE leaves the function with a plain return, so seed has to stay void.
        ASSERT_TRUE(store.save("google_meet", OAuthTokens{"at-0", std::move(refresh), at, "Bearer", std::nullopt}));
    }
    std::string bearer_of_last() {
        // Needs at least one recorded request. After a refresh, the last request is the Meet call
        // and not the token request, so this shows the token that was put to use.
        return google.server().last_request()->header("Authorization").value_or("");
    }
};

const std::string kNoTokens =
    "google_meet backend is not configured: no stored Google Meet OAuth tokens — run `/auth google-meet` "
    "first (or seed ~/.quorvel/oauth/google_meet.json manually).";

TEST(GoogleMeetBackend, WithoutTokensUntilASignInWritesThem) {
    Bridge b;
    // The same backend object is used before and after the token is saved. The second call
    // succeeds, so a missing file is not remembered and signing in needs no restart.
    auto first = b.backend->meeting_status(std::nullopt, CancelToken());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().display(), kNoTokens);
    EXPECT_EQ(b.google.server().request_count(), 0U);
    b.seed(std::nullopt);
    auto later = b.backend->meeting_status(std::nullopt, CancelToken());
    ASSERT_TRUE(later) << later.error().display();
    EXPECT_EQ(b.bearer_of_last(), "Bearer at-0");
    EXPECT_EQ(b.google.server().last_request()->header("Accept"), "application/json");
    // Without a named meeting, a dash takes the place of the space name in the path.
    EXPECT_EQ(b.google.server().last_request()->target, "/v2/spaces/-/status");
}

TEST(GoogleMeetBackend, RefreshesOnlyInsideTheLastMinute) {
    struct Case {
        std::optional<std::int64_t> expires_in;
        bool refreshed;
    };
    // A token is due once 60 seconds or less remain, so 61 is kept and 30 is renewed. One long
    // expired is renewed as well, and one without an expiry is used as it is.
    for (const auto& c : std::vector<Case>{{100, false}, {61, false}, {30, true}, {std::nullopt, false}, {-5000, true}}) {
        Bridge b;
        b.seed(c.expires_in);
        ASSERT_TRUE(b.backend->meeting_status(std::nullopt, CancelToken()));
        EXPECT_EQ(b.google.token_requests().size(), c.refreshed ? 1U : 0U) << c.expires_in.value_or(-1);
        // at-1 is the token the fake hands out on the first refresh, so this also proves that the
        // new token is used for the very call that triggered it.
        EXPECT_EQ(b.bearer_of_last(), c.refreshed ? "Bearer at-1" : "Bearer at-0");
    }
}

TEST(GoogleMeetBackend, AnExpiryBelowSixtyIsDueAtOnce) {
    Bridge b;
    b.google.accept_token("at-0");
    // Saved directly because seed counts from now(), while this needs the absolute time 30. Taking
    // the 60 second margin off in unsigned arithmetic would wrap to 18446744073709551586 and make
    // the token look valid almost forever.
    ASSERT_TRUE(b.store.save("google_meet", OAuthTokens{"at-0", "rt-0", 30, "Bearer", std::nullopt}));
    ASSERT_TRUE(b.backend->meeting_status(std::nullopt, CancelToken()));
    EXPECT_EQ(b.google.token_requests().size(), 1U);
}

TEST(GoogleMeetBackend, RefreshKeepsTheOldRefreshTokenAndRewritesTheFile) {
    Bridge b;
    // Ten seconds lie inside the last minute, so the next call has to refresh first.
    b.seed(10);
    ASSERT_TRUE(b.backend->meeting_status(std::nullopt, CancelToken()));
    ASSERT_EQ(b.google.token_requests().size(), 1U);
    EXPECT_EQ(b.google.token_requests()[0], (tk::GoogleMeetFake::Form{{"grant_type", "refresh_token"},
                                                                      {"refresh_token", "rt-0"},
                                                                      {"client_id", "cid"},
                                                                      {"client_secret", "csecret"}}));
    const auto stored = b.store.load("google_meet");
    // Two checks in one: the load itself succeeded, and it found tokens.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->access_token, "at-1");
    // The refresh token saved at the start must survive the rewrite, or the next refresh would
    // have nothing to send.
    EXPECT_EQ((*stored)->refresh_token, "rt-0");
    // The lifetime of 3600 seconds is stored as an absolute time, counted from the fake clock.
    EXPECT_EQ((*stored)->expires_at_unix_secs, b.now() + 3600);
    // The cache serves later calls; no second refresh.
    ASSERT_TRUE(b.backend->meeting_status(std::nullopt, CancelToken()));
    EXPECT_EQ(b.google.token_requests().size(), 1U);
}

TEST(GoogleMeetBackend, ConcurrentCallsShareOneRefresh) {
    Bridge b;
    b.seed(10);
    auto gate = tk::make_gate();
    // Queued answers go to requests in order of arrival. The seeded token is due, so the first
    // request is the refresh, and the gate keeps that refresh open until the second call has
    // started.
    b.google.server().enqueue(
        tk::Response::json_value(200, json{{"access_token", "at-shared"}, {"expires_in", 3600}}).with_gate(gate));
    // This token comes from a queued answer and not from the fake's own token handling, so the
    // fake has to be told to accept it.
    b.google.accept_token("at-shared");
    auto one = std::async(std::launch::async, [&] { return b.backend->meeting_status(std::nullopt, CancelToken()); });
    // Waits until the refresh has reached the server. Started any earlier, the second call might
    // be the one that refreshes, and the overlap would not be certain.
    ASSERT_TRUE(b.google.server().wait_for_requests(1, std::chrono::seconds(10)));
    auto two = std::async(std::launch::async, [&] { return b.backend->meeting_status(std::nullopt, CancelToken()); });
    // Give the second call the chance to find the refresh running before it ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate->open();
    ASSERT_TRUE(one.get());
    ASSERT_TRUE(two.get());
    // Counts token requests by path. A second call that refreshed for itself would raise this to
    // 2, and every other request has to carry the shared token.
    std::size_t refreshes = 0;
    for (const auto& request : b.google.server().requests()) {
        if (request.path() == "/token") {
            ++refreshes;
        } else {
            EXPECT_EQ(request.header("Authorization"), "Bearer at-shared");
        }
    }
    EXPECT_EQ(refreshes, 1U);
    EXPECT_EQ((*b.store.load("google_meet"))->access_token, "at-shared");
}

TEST(GoogleMeetBackend, RefreshFailures) {
    {
        Bridge b;
        // The token is due but there is nothing to renew it with. That counts as not configured
        // and tells the user to sign in again, unlike the failed refreshes below.
        b.seed(10, std::nullopt);
        EXPECT_EQ(b.backend->meeting_status(std::nullopt, CancelToken()).error().display(),
                  "google_meet backend is not configured: stored tokens have no refresh_token — re-run `/auth google-meet`.");
    }
    Bridge b;
    b.seed(10);
    // The seeded token stays due after a failure, so each call in this block starts with a refresh
    // and takes the answer queued just before it.
    b.google.server().enqueue(tk::Response::json(400, R"({"error":"invalid_grant"})"));
    EXPECT_EQ(b.backend->meeting_status(std::nullopt, CancelToken()).error().display(),
              R"(google_meet error: oauth refresh failed: HTTP 400 — {"error":"invalid_grant"})");
    b.google.server().enqueue(tk::Response::json(200, "{]"));
    // Compared by its start because the rest is the JSON parser's own wording.
    EXPECT_TRUE(b.backend->meeting_status(std::nullopt, CancelToken())
                    .error()
                    .display()
                    .starts_with("google_meet error: oauth refresh failed: malformed token JSON: "));
    // A failed refresh leaves the file as it was; the next call tries again and succeeds.
    EXPECT_EQ((*b.store.load("google_meet"))->access_token, "at-0");
    // Nothing is queued any more, so the fake answers the refresh and the status call itself.
    EXPECT_TRUE(b.backend->meeting_status(std::nullopt, CancelToken()));
}

TEST(GoogleMeetBackend, AnUnreadableTokenFileIsAnApiError) {
    Bridge b;
    // A file that is there but broken is reported as a storage error, where a missing file gives
    // the "not configured" text.
    b.home.write("oauth/google_meet.json", "{");
    const auto failed = b.backend->meeting_status(std::nullopt, CancelToken());
    EXPECT_TRUE(failed.error().display().starts_with("google_meet error: oauth storage load failed: json error: "));
}

TEST(GoogleMeetBackend, StatusTexts) {
    struct Case {
        tk::Response response;
        std::string text;
    };
    const std::string capability =
        "google_meet error: MeetApiCapabilityError { method: \"meeting_status\", reason: \"Meet API v2 returned 501 "
        "Not Implemented — requires Meet API v2+ TTS capability — see Google Meet REST docs for current status.\" }";
    std::vector<Case> cases;
    // For 401 and 403 the text leaves out the response body and asks for a new sign-in. The texts
    // for 429, 500 and 404 quote the body.
    cases.push_back({tk::Response::text(401, "secret body"),
                     "google_meet backend is not configured: meeting_status: HTTP 401 — token may be invalid or revoked; "
                     "re-run /auth google-meet"});
    cases.push_back({tk::Response::text(403, "x"),
                     "google_meet backend is not configured: meeting_status: HTTP 403 — token may be invalid or revoked; "
                     "re-run /auth google-meet"});
    cases.push_back({tk::Response::text(429, "slow down"), "google_meet error: meeting_status: HTTP 429 (rate-limited) — slow down"});
    cases.push_back({tk::Response::text(500, "oops"), "google_meet error: meeting_status: HTTP 500 (server error) — oops"});
    cases.push_back({tk::Response::text(501, "nope"), capability});
    cases.push_back({tk::Response::text(404, "gone"), "google_meet error: meeting_status: HTTP 404 — gone"});
    // The empty text marks the case that is checked by its start, since the parser's wording
    // follows.
    cases.push_back({tk::Response::text(200, "{x"), ""});
    // Not const, because the loop moves each response into the server's queue.
    for (auto& c : cases) {
        Bridge b;
        b.seed(std::nullopt);
        b.google.server().enqueue(std::move(c.response));
        const auto text = b.backend->meeting_status(std::nullopt, CancelToken()).error().display();
        if (c.text.empty()) {
            EXPECT_TRUE(text.starts_with("google_meet error: meeting_status: malformed JSON: ")) << text;
        } else {
            EXPECT_EQ(text, c.text);
        }
        // The access token must not leak into an error text, whatever the status.
        EXPECT_EQ(text.find("at-0"), std::string::npos);
    }
    Bridge b;
    b.seed(std::nullopt);
    // The same 404 reads differently per operation: for say_in_meeting it means the speech
    // capability is not there, while join_meeting, like meeting_status above, reports a plain HTTP
    // error.
    b.google.server().enqueue(tk::Response::text(404, "no say"));
    EXPECT_EQ(b.backend->say_in_meeting("hi", std::nullopt, CancelToken()).error().display(),
              "google_meet error: MeetApiCapabilityError { method: \"say_in_meeting\", reason: \"Requires Meet API v2+ TTS "
              "capability — see Google Meet REST docs for current status. HTTP 404 from /spaces/-:say.\" }");
    b.google.server().enqueue(tk::Response::text(404, "no join"));
    EXPECT_EQ(b.backend->join_meeting({.url = "u", .meeting_code = "abc-defg-hij", .guest_name = "G"}, CancelToken())
                  .error()
                  .display(),
              "google_meet error: join_meeting: HTTP 404 — no join");
}

TEST(GoogleMeetBackend, RequestsAndAnswerReadingOfEveryOperation) {
    Bridge b;
    b.seed(std::nullopt);
    b.google.add_caption("Ada", "hello", 1.5);
    b.google.add_caption("Bob", "hi", 2);
    auto joined = b.backend->join_meeting({.url = "u", .meeting_code = "abc-defg-hij", .guest_name = "Bot", .realtime = true},
                                          CancelToken());
    ASSERT_TRUE(joined) << joined.error().display();
    EXPECT_EQ(joined->meeting_id, "abc-defg-hij");
    // The url is not sent; the meeting code identifies the meeting. The realtime flag becomes the
    // mode REALTIME.
    EXPECT_EQ(b.google.server().last_request()->body, R"({"displayName":"Bot","meetingCode":"abc-defg-hij","mode":"REALTIME"})");
    EXPECT_EQ(b.google.server().last_request()->header("Content-Type"), "application/json");

    auto status = b.backend->meeting_status("node-x", CancelToken());
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->alive);
    EXPECT_EQ(status->transcript_lines, 2U);
    EXPECT_EQ(status->last_caption_at, 2.0);

    // Asking for one line gives the newest one, Bob's, while total_lines still counts both
    // captions. Without a number, the query string is left out altogether.
    auto transcript = b.backend->meeting_transcript(std::nullopt, 1, CancelToken());
    ASSERT_TRUE(transcript);
    EXPECT_EQ(b.google.server().last_request()->target, "/v2/spaces/-/transcripts?last=1");
    ASSERT_EQ(transcript->lines.size(), 1U);
    EXPECT_EQ(transcript->lines[0], (qorva_tools::CaptionLine{"Bob", "hi", 2.0}));
    EXPECT_EQ(transcript->total_lines, 2U);
    ASSERT_TRUE(b.backend->meeting_transcript(std::nullopt, std::nullopt, CancelToken()));
    EXPECT_EQ(b.google.server().last_request()->target, "/v2/spaces/-/transcripts");

    EXPECT_EQ(b.backend->say_in_meeting("hello all", std::nullopt, CancelToken()), 1U);
    EXPECT_EQ(b.google.server().last_request()->body, R"({"text":"hello all"})");
    auto left = b.backend->leave_meeting(std::nullopt, CancelToken());
    ASSERT_TRUE(left);
    EXPECT_EQ(left->meeting_id, "abc-defg-hij");
    EXPECT_EQ(left->reason, "left");
    EXPECT_EQ(b.google.server().last_request()->body, "");
}

TEST(GoogleMeetBackend, LenientAnswers) {
    Bridge b;
    b.seed(std::nullopt);
    auto& server = b.google.server();
    // A field of the wrong type or range falls back to its default and does not fail the call:
    // "yes" is not a boolean, so alive is false, and -1 lines become 0. The whole number 12 is
    // accepted as a time.
    server.enqueue(tk::Response::json_value(200, json{{"alive", "yes"}, {"transcriptLines", -1}, {"lastCaptionAt", 12},
                                                      {"message", "lobby"}}));
    auto status = b.backend->meeting_status(std::nullopt, CancelToken());
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->alive);
    EXPECT_EQ(status->transcript_lines, 0U);
    EXPECT_EQ(status->last_caption_at, 12.0);
    EXPECT_EQ(status->message, "lobby");

    // A body of blanks is read as an answer without fields, not as malformed JSON.
    server.enqueue(tk::Response::json(200, "  "));
    status = b.backend->meeting_status(std::nullopt, CancelToken());
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->in_meeting);
    EXPECT_FALSE(status->last_caption_at);

    // Entries without a text string are dropped: the bare 1 and the one whose text is 2. The
    // speaker 3 becomes empty but its line is kept. The total "9" is a string, so it reads as 0
    // and is not replaced by the number of lines.
    server.enqueue(tk::Response::json_value(
        200, json{{"lines", json::array({1, json{{"speaker", 3}, {"text", "a"}}, json{{"text", 2}}, json{{"text", "b"}, {"tSeconds", 7}}})},
                  {"totalLines", "9"}}));
    auto transcript = b.backend->meeting_transcript(std::nullopt, std::nullopt, CancelToken());
    ASSERT_TRUE(transcript);
    EXPECT_EQ(transcript->lines, (std::vector<qorva_tools::CaptionLine>{{"", "a", std::nullopt}, {"", "b", 7.0}}));
    EXPECT_EQ(transcript->total_lines, 0U);

    // With nothing in the answer, the meeting id stays empty and the reason is filled with a fixed
    // text.
    server.enqueue(tk::Response::json(200, ""));
    auto left = b.backend->leave_meeting(std::nullopt, CancelToken());
    ASSERT_TRUE(left);
    EXPECT_EQ(left->meeting_id, "");
    EXPECT_EQ(left->reason, "agent called meet_leave");

    // The code in the answer is not a string, so the result takes the code from the request.
    server.enqueue(tk::Response::json_value(200, json{{"meetingCode", 5}}));
    EXPECT_EQ(b.backend->join_meeting({.url = "u", .meeting_code = "abc-defg-hij", .guest_name = "G"}, CancelToken())->meeting_id,
              "abc-defg-hij");
}

TEST(GoogleMeetWiring, NeedsTheClientIdAndAStore) {
    // A temporary HOME keeps the token store away from the real home directory.
    tk::TempDir home;
    EXPECT_EQ(wire_google_meet_backend(qorva_base::MapEnvironment{{"HOME", home.path().string()}}, {}), nullptr);
    // A client id made of blanks counts as missing.
    EXPECT_EQ(wire_google_meet_backend(qorva_base::MapEnvironment{{"HOME", home.path().string()}, {"GOOGLE_CLIENT_ID", " "}}, {}),
              nullptr);
    EXPECT_NE(wire_google_meet_backend(qorva_base::MapEnvironment{{"HOME", home.path().string()}, {"GOOGLE_CLIENT_ID", "c"}}, {}),
              nullptr);
    // Wiring creates the store directory under HOME, so a first sign-in has a place to write to.
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".quorvel" / "oauth"));
    // Default endpoints have to give Google's public addresses, the ones that Bridge replaces with
    // the fake. The client secret is optional here.
    const auto config = google_meet_client_config("c", std::nullopt, {});
    EXPECT_EQ(config.auth_url, "https://accounts.google.com/o/oauth2/v2/auth");
    EXPECT_EQ(config.token_url, "https://oauth2.googleapis.com/token");
    EXPECT_EQ(config.scopes, google_meet_scopes());
    EXPECT_EQ(config.callback_timeout, std::chrono::seconds(300));
}

} // namespace
} // namespace qorva_agent::backends
