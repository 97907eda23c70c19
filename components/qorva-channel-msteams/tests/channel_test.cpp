/*
 * Exercises the Teams channel against a fake Bot Framework server, a fake clock and a credentials
 * file in a temporary directory. Each test builds its own Fixture, so request counts, queued
 * answers and the cached token do not leak between tests. Most checks work from the outside, by
 * counting token requests and reading the requests the fake received. Tests that need a particular
 * answer queue it on the server before the call that should get it.
 */
#include <gtest/gtest.h>
#include <qorva_base/time.hpp>
#include <qorva_channel_msteams/channel.hpp>
#include <qorva_testkit/chat_services.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/google.hpp>
#include <qorva_testkit/temp.hpp>

namespace {

using namespace std::chrono_literals;
using namespace qorva_channel_msteams;
using qorva_channels::ChannelError;
using qorva_channels::ChannelStatus;
using qorva_runtime::CancelToken;
using qorva_testkit::Response;

constexpr const char* kAppId = "00000000-app";
// The marker "SECRET" is what StartFailures searches for in error texts, so it has to stay part of
// every test password.
constexpr const char* kPassword = "SECRET-teams-password";

// Member order matters: the credentials file lives inside dir, so dir is built first and removed
// last. Channels keep a pointer to clock, so a Fixture must be declared before its channels.
struct Fixture {
    qorva_testkit::TempDir dir;
    std::shared_ptr<qorva_config::PlainFileStore> credentials =
        std::make_shared<qorva_config::PlainFileStore>(dir.path() / "credentials.toml");
    qorva_testkit::FakeBotFramework bot{kAppId, kPassword};
    qorva_testkit::FakeClock clock;

    Fixture() {
        EXPECT_TRUE(credentials->set("teams_id", kAppId));
        EXPECT_TRUE(credentials->set("teams_password", kPassword));
    }
    std::string service() const { return bot.url() + "/amer/"; }
    // password_handle is the name of a store entry, not a password; passing an unknown or a
    // different name is how StartFailures provokes its errors. An empty service_url selects the
    // fake's own address.
    TeamsChannel channel(std::string password_handle = "teams_password",
                         std::string service_url = "") {
        qorva_channels::config::MsTeamsChannelConfig config{
            "teams_id", std::move(password_handle),
            service_url.empty() ? service() : std::move(service_url)};
        return TeamsChannel("msteams", config, bot.token_url(),
                            qorva_egress::EgressClient::make_default(), credentials, clock);
    }
    // Token requests reach the same server, so they are filtered out here; at(0) is then the first
    // message sent, whatever was fetched before it.
    std::vector<qorva_testkit::Request> activities() const {
        std::vector<qorva_testkit::Request> out;
        for (auto& r : bot.server().requests())
            if (r.path().ends_with("/activities")) out.push_back(r);
        return out;
    }
};

TEST(TeamsChannel, SplitsChatIdsAndEncodesTheConversation) {
    struct Case {
        std::string chat_id;
        ChatAddress address;
        std::string url;
    };
    // Written without a final slash, so the "19:abc" case also shows that the slash is added to
    // the configured address.
    const std::string conf = "https://smba.trafficmanager.net/amer";
    // The first two rows differ only in the slash before the bar and must give the same URL. The
    // last two fix the behaviour for several bars and for empty parts, which are split without
    // complaint.
    const Case cases[] = {
        {"https://smba.example/emea/|19:abc;x",
         {"https://smba.example/emea/", "19:abc;x"},
         "https://smba.example/emea/v3/conversations/19%3Aabc%3Bx/activities"},
        {"https://smba.example/emea|19:abc;x",
         {"https://smba.example/emea/", "19:abc;x"},
         "https://smba.example/emea/v3/conversations/19%3Aabc%3Bx/activities"},
        {"19:abc", {conf + "/", "19:abc"}, conf + "/v3/conversations/19%3Aabc/activities"},
        {"a|b|c", {"a|b/", "c"}, "a|b/v3/conversations/c/activities"},
        {"|", {"/", ""}, "/v3/conversations//activities"},
    };
    for (const auto& c : cases) {
        const auto address = split_chat_id(c.chat_id, conf);
        EXPECT_EQ(address, c.address) << c.chat_id;
        EXPECT_EQ(activities_url(address), c.url) << c.chat_id;
    }
}

TEST(TeamsChannel, StartFetchesATokenAndSendPostsTheActivity) {
    Fixture f;
    auto channel = f.channel();
    EXPECT_EQ(channel.kind(), "msteams");
    EXPECT_NE(channel.config_schema().find("\"MS Teams Channel Config\""), std::string_view::npos);
    // Before start there are no events and send is refused; the request count of 0 below shows
    // that the refusal comes before any network traffic.
    EXPECT_TRUE(channel.poll_events()->empty());
    EXPECT_EQ(channel.send({"19:abc", "x", std::nullopt}, CancelToken::never()).error().display(),
              "channel not started");
    EXPECT_EQ(f.bot.server().request_count(), 0u);
    ASSERT_TRUE(channel.start(CancelToken::never()));
    // The repeated start must return early, which the single token request confirms.
    ASSERT_TRUE(channel.start(CancelToken::never()));
    ASSERT_EQ(f.bot.token_requests(), 1u);
    const auto token_request = f.bot.server().requests().at(0);
    EXPECT_EQ(token_request.header("Content-Type"), "application/x-www-form-urlencoded");
    const auto form = qorva_testkit::decode_form(token_request.body);
    // Compared as a sequence, so the order of the form fields is fixed along with their values.
    const std::vector<std::pair<std::string, std::string>> expected_form = {
        {"grant_type", "client_credentials"},
        {"client_id", kAppId},
        {"client_secret", kPassword},
        {"scope", "https://api.botframework.com/.default"}};
    EXPECT_EQ(form, expected_form);

    // The quotes in the text test JSON escaping. The third field must leave no trace: the exact
    // body expected below has only type, text and textFormat.
    auto receipt = channel.send({"19:abc", "build \"done\"", "ignored"}, CancelToken::never());
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_TRUE(receipt->message_id.starts_with("1:"));
    EXPECT_EQ(receipt->conversation_id, "19:abc");
    EXPECT_EQ(receipt->timestamp, qorva_base::to_unix_seconds(f.clock.now_system()));
    const auto activity = f.activities().at(0);
    EXPECT_EQ(activity.target, "/amer/v3/conversations/19%3Aabc/activities");
    // This is the token that start fetched, taken from the cache.
    EXPECT_EQ(activity.header("Authorization"), "Bearer eyJ0eXAi.bot.1");
    EXPECT_EQ(activity.header("Content-Type"), "application/json");
    EXPECT_EQ(activity.body, R"({"type":"message","text":"build \"done\"","textFormat":"plain"})");

    // The same connector named in the chat id, with or without its final "/".
    ASSERT_TRUE(
        channel.send({f.bot.url() + "/amer|19:x", "y", std::nullopt}, CancelToken::never()));
    EXPECT_EQ(f.activities().at(1).target, "/amer/v3/conversations/19%3Ax/activities");
    // One start and two sends have shared a single token.
    EXPECT_EQ(f.bot.token_requests(), 1u);

    EXPECT_TRUE(channel.stop());
    auto events = channel.poll_events();
    // Exactly two events: the repeated start added none, and the earlier poll came before the
    // channel had started.
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ(events->at(0).as_status(), ChannelStatus::Started);
    EXPECT_EQ(events->at(1).as_status(), ChannelStatus::Stopped);
    // A restart while the cached token is still good asks for none.
    ASSERT_TRUE(channel.start(CancelToken::never()));
    // stop drops the credentials, so start looks them up again, but the token cache survives and
    // answers in place of the endpoint.
    EXPECT_EQ(f.bot.token_requests(), 1u);
}

// The chat id may name a service address, so this checks that a send to any but the configured one
// fails before a request carrying the token goes out.
TEST(TeamsChannel, AnotherServiceAddressNeverReceivesTheToken) {
    Fixture f;
    qorva_testkit::LoopbackServer elsewhere;
    auto channel = f.channel();
    ASSERT_TRUE(channel.start(CancelToken::never()));
    // A real listener on another port, so a request that slipped through would be counted.
    const std::string other_port = elsewhere.url() + "/";
    // Keeps the fake's port and changes the scheme to https, so a check of host and port alone
    // would let it pass. The third address in the loop does not parse as a URL at all.
    const std::string other_scheme =
        "https://127.0.0.1:" + std::to_string(f.bot.server().port()) + "/";
    for (const std::string& service : {other_port, other_scheme, std::string("not a url/")}) {
        auto sent = channel.send({service + "|19:abc", "x", std::nullopt}, CancelToken::never());
        ASSERT_FALSE(sent) << service;
        EXPECT_EQ(sent.error().display(), "rejected by platform: service address " +
                                              (service.ends_with('/') ? service : service + "/") +
                                              " is not the configured service_url");
    }
    EXPECT_EQ(elsewhere.request_count(), 0u);
    // Only the token request made by start; the refused sends added none.
    EXPECT_EQ(f.bot.token_requests(), 1u);
}

// Pins the exact second at which a token stops being reused. With expires_in 3600 it is stored as
// t + 3300 and served while that is more than 300 seconds ahead.
TEST(TeamsChannel, TokenReuseUntilItsMarginAndRefetch) {
    Fixture f;
    auto channel = f.channel();
    ASSERT_TRUE(channel.start(CancelToken::never())); // token fetched at t, expires_in 3600
    // At t + 2999 the test is 3300 > 3299, so the cached token still serves.
    f.clock.advance(2999s);
    ASSERT_TRUE(channel.send({"19:a", "x", std::nullopt}, CancelToken::never()));
    EXPECT_EQ(f.bot.token_requests(), 1u);
    // At t + 3000 it is 3300 > 3300, which is false, so this send fetches a new token first.
    f.clock.advance(1s);
    ASSERT_TRUE(channel.send({"19:a", "x", std::nullopt}, CancelToken::never()));
    EXPECT_EQ(f.bot.token_requests(), 2u);
    // The send must carry the new token, not the one it replaced. The refetch was the third
    // request to the server, after the first token and the first message.
    EXPECT_EQ(f.activities().back().header("Authorization"), "Bearer eyJ0eXAi.bot.3");
}

// Three ways for start to fail: a handle missing from the store, a password the endpoint refuses,
// and a token answer that cannot be read. All surface as auth_failed, with the cause in the text.
TEST(TeamsChannel, StartFailures) {
    {
        Fixture f;
        auto channel = f.channel("absent");
        EXPECT_EQ(channel.start(CancelToken::never()).error().display(),
                  "auth failed: MS Teams app_password not found at absent");
        // starting() runs before the lookups and a failure does not set the state back, so it
        // stays at Starting without queuing an event.
        EXPECT_EQ(channel.state(), ChannelStatus::Starting);
        // Both lookups come before the token fetch, so a missing credential costs no request.
        EXPECT_EQ(f.bot.server().request_count(), 0u);
        EXPECT_TRUE(channel.poll_events()->empty());
    }
    {
        Fixture f;
        ASSERT_TRUE(f.credentials->set("wrong", "SECRET-wrong"));
        auto channel = f.channel("wrong");
        auto started = channel.start(CancelToken::never());
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().display().starts_with(
            "auth failed: Bot Framework token: OAuth2 token fetch failed (401): {\"error\":"
            "\"invalid_client\""))
            << started.error().display();
        // The endpoint's answer is copied into the error text, so this makes sure that neither
        // password shows up in it.
        EXPECT_EQ(started.error().display().find("SECRET"), std::string::npos);
    }
    {
        Fixture f;
        // Takes the place of the fake's usual token answer. Status 200 with valid JSON gets past
        // the status check, so the failure comes from reading the record.
        f.bot.server().enqueue(Response::json(200, R"({"access_token":"t"})"));
        auto channel = f.channel();
        auto started = channel.start(CancelToken::never());
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().display().starts_with(
            "auth failed: Bot Framework token: parse: missing field `expires_in`"))
            << started.error().display();
    }
}

// Covers how send reads the service's answer: any 2xx is a success even without a usable id, and
// anything else is a rejection quoting the status and body.
TEST(TeamsChannel, SendAnswers) {
    struct Case {
        const char* name;
        Response answer;
        std::string result; // the message id, or the error display
        bool ok;
    };
    // The empty body and the numeric id both fall back to "unknown". The 599 row has no standard
    // reason phrase, so it also covers the placeholder wording.
    const std::vector<Case> cases = {
        {"201 with an id", Response::json(201, R"({"id":"1:xyz"})"), "1:xyz", true},
        {"empty 200", Response::text(200, ""), "unknown", true},
        {"id not a text", Response::json(200, R"({"id":5})"), "unknown", true},
        {"403", Response::text(403, "denied"),
         "rejected by platform: Teams send failed (403 Forbidden): denied", false},
        {"599", Response::text(599, ""),
         "rejected by platform: Teams send failed (599 <unknown status code>): ", false},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto channel = f.channel();
        ASSERT_TRUE(channel.start(CancelToken::never()));
        // Queued only after start, which would otherwise receive this answer to its token request.
        f.bot.server().enqueue(c.answer);
        auto sent = channel.send({"19:a", "x", std::nullopt}, CancelToken::never());
        if (c.ok) {
            ASSERT_TRUE(sent) << c.name;
            EXPECT_EQ(sent->message_id, c.result) << c.name;
        } else {
            ASSERT_FALSE(sent) << c.name;
            EXPECT_EQ(sent.error().display(), c.result) << c.name;
        }
    }
}

} // namespace
