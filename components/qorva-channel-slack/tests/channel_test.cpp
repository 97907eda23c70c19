#include <gtest/gtest.h>
#include <qorva_channel_slack/channel.hpp>
#include <qorva_testkit/chat_services.hpp>
#include <qorva_testkit/temp.hpp>

namespace {

using namespace qorva_channel_slack;
using qorva_channels::ChannelError;
using qorva_channels::ChannelStatus;
using qorva_runtime::CancelToken;
using qorva_testkit::Response;

constexpr const char* kToken = "xoxb-SECRET-slack-marker";

struct Fixture {
    qorva_testkit::TempDir dir;
    std::shared_ptr<qorva_config::PlainFileStore> credentials =
        std::make_shared<qorva_config::PlainFileStore>(dir.path() / "credentials.toml");
    qorva_testkit::FakeSlack slack{kToken};
    std::vector<std::int64_t> waits;

    Fixture() {
        EXPECT_TRUE(credentials->set("slack_bot", kToken));
        EXPECT_TRUE(credentials->set("slack_signing", "SECRET-signing"));
    }
    SlackChannel channel(std::uint32_t attempts = 5, std::string default_channel = "",
                         std::string base = "", std::string signing = "slack_signing") {
        qorva_channels::config::SlackChannelConfig config;
        config.workspace_name = "acme";
        config.default_channel_id = std::move(default_channel);
        config.credential_handle_bot_token = "slack_bot";
        config.credential_handle_signing_secret = std::move(signing);
        config.api_base_url = base.empty() ? slack.url() : base;
        config.max_retry_attempts = attempts;
        return SlackChannel("slack", config, qorva_egress::EgressClient::make_default(),
                            credentials,
                            {.wait = [this](std::chrono::milliseconds d, const CancelToken&) {
                                waits.push_back(d.count());
                            }});
    }
};

TEST(SlackChannel, PostsTheMessageAndReturnsItsTs) {
    Fixture f;
    auto channel = f.channel(5, "", f.slack.url() + "//");
    ASSERT_TRUE(channel.start(CancelToken::never()));
    auto receipt = channel.send({"C012ABCDE", "hi", std::nullopt}, CancelToken::never());
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(receipt->message_id, "1700000000.000100");
    EXPECT_EQ(receipt->conversation_id, "C012ABCDE");
    EXPECT_EQ(receipt->timestamp, 1700000000);
    const auto request = f.slack.server().requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/chat.postMessage");
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(request.header("User-Agent").has_value() &&
                 request.header("User-Agent")->starts_with("quorvel-core"));
    EXPECT_EQ(request.body, R"({"channel":"C012ABCDE","text":"hi"})");

    ASSERT_TRUE(channel.send({"C1", "t", ""}, CancelToken::never()));
    EXPECT_EQ(f.slack.server().requests().at(1).body,
              R"({"channel":"C1","text":"t","thread_ts":""})");
    ASSERT_TRUE(channel.send({"C1", "t", "1700000000.1"}, CancelToken::never()));
    EXPECT_EQ(f.slack.server().requests().at(2).body,
              R"({"channel":"C1","text":"t","thread_ts":"1700000000.1"})");
}

TEST(SlackChannel, LifecycleAndStatusEvents) {
    Fixture f;
    auto channel = f.channel();
    EXPECT_EQ(channel.kind(), "slack");
    EXPECT_NE(channel.config_schema().find("\"SlackChannelConfig\""), std::string_view::npos);
    EXPECT_EQ(channel.send({"C1", "x", std::nullopt}, CancelToken::never()).error().display(),
              "channel not started");
    EXPECT_TRUE(channel.stop());
    EXPECT_EQ(channel.poll_events().error().kind(), ChannelError::Kind::NotStarted);
    ASSERT_TRUE(channel.start(CancelToken::never()));
    ASSERT_TRUE(channel.start(CancelToken::never()));
    auto first = channel.poll_events();
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(first->at(0).as_status(), ChannelStatus::Started);
    EXPECT_TRUE(channel.poll_events()->empty());
    EXPECT_TRUE(channel.stop());
    auto stopped = channel.poll_events();
    ASSERT_EQ(stopped->size(), 1u);
    EXPECT_EQ(stopped->at(0).as_status(), ChannelStatus::Stopped);
    EXPECT_EQ(channel.poll_events().error().kind(), ChannelError::Kind::NotStarted);
}

TEST(SlackChannel, AMissingSigningSecretFailsTheStart) {
    Fixture f;
    auto channel = f.channel(5, "", "", "nope");
    auto started = channel.start(CancelToken::never());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "auth failed: no value for credential handle nope");
    EXPECT_EQ(channel.state(), ChannelStatus::Starting);
    EXPECT_EQ(channel.send({"C1", "x", std::nullopt}, CancelToken::never()).error().kind(),
              ChannelError::Kind::NotStarted);
    EXPECT_TRUE(channel.stop());
    auto stopped = channel.poll_events();
    ASSERT_EQ(stopped->size(), 1u);
    EXPECT_EQ(stopped->at(0).as_status(), ChannelStatus::Stopped);
}

TEST(SlackChannel, DefaultConversationAndNone) {
    Fixture f;
    auto with_default = f.channel(5, "CDEF");
    ASSERT_TRUE(with_default.start(CancelToken::never()));
    auto receipt = with_default.send({"", "x", std::nullopt}, CancelToken::never());
    ASSERT_TRUE(receipt);
    EXPECT_EQ(f.slack.deliveries().at(0).conversation, "CDEF");
    auto without = f.channel();
    ASSERT_TRUE(without.start(CancelToken::never()));
    EXPECT_EQ(without.send({"", "x", std::nullopt}, CancelToken::never()).error().display(),
              "rejected by platform: no conversation_id and no default_channel_id configured");
    EXPECT_EQ(f.slack.server().request_count(), 1u);
}

TEST(SlackChannel, AnswersTable) {
    struct Case {
        const char* name;
        std::vector<Response> script;
        std::uint32_t attempts;
        std::string error; // "" for success
        std::size_t requests;
    };
    const std::string big(1000, 'b');
    const std::vector<Case> cases = {
        {"invalid_auth",
         {Response::json(200, R"({"ok":false,"error":"invalid_auth"})")},
         5,
         "auth failed: invalid_auth",
         1},
        {"token_expired",
         {Response::json(200, R"({"ok":false,"error":"token_expired"})")},
         5,
         "auth failed: token_expired",
         1},
        {"rate_limited code is not retried",
         {Response::json(200, R"({"ok":false,"error":"rate_limited"})")},
         5,
         "rejected by platform: rate_limited",
         1},
        {"capital code",
         {Response::json(200, R"({"ok":false,"error":"INVALID_AUTH"})")},
         5,
         "rejected by platform: INVALID_AUTH",
         1},
        {"no error",
         {Response::json(200, R"({"ok":false})")},
         5,
         "rejected by platform: unknown",
         1},
        {"only ok",
         {Response::json(200, R"({"ok":true})")},
         5,
         "rejected by platform: slack response missing ts",
         1},
        {"no ok",
         {Response::json(200, R"({"ts":"1"})")},
         5,
         "rejected by platform: decode chat.postMessage response: missing field `ok`",
         1},
        {"not json",
         {Response::text(200, "<html>")},
         5,
         "rejected by platform: decode chat.postMessage response: ",
         1},
        {"403 with a long body", {Response::text(403, big)}, 5, "auth failed: HTTP 403: " + big, 1},
        {"404", {Response::text(404, "gone")}, 5, "rejected by platform: HTTP 404: gone", 1},
        {"5xx then success",
         {Response::text(503, ""), Response::json(200, R"({"ok":true,"ts":"5.1"})")},
         5,
         "",
         2},
        {"attempts used up",
         {Response::text(503, ""), Response::text(503, ""), Response::text(500, "")},
         3,
         "transport: retry budget exhausted (3): HTTP 500",
         3},
        {"no attempts", {}, 0, "transport: retry budget exhausted (0): unknown", 0},
    };
    for (const auto& c : cases) {
        Fixture f;
        for (const auto& r : c.script)
            f.slack.server().enqueue(r);
        auto channel = f.channel(c.attempts);
        ASSERT_TRUE(channel.start(CancelToken::never()));
        auto sent = channel.send({"C1", "x", std::nullopt}, CancelToken::never());
        if (c.error.empty()) {
            EXPECT_TRUE(sent) << c.name;
        } else {
            ASSERT_FALSE(sent) << c.name;
            EXPECT_TRUE(sent.error().display().starts_with(c.error))
                << c.name << ": " << sent.error().display();
            EXPECT_EQ(sent.error().display().find("SECRET"), std::string::npos);
        }
        EXPECT_EQ(f.slack.server().request_count(), c.requests) << c.name;
    }
}

TEST(SlackChannel, TheReceiptTime) {
    EXPECT_EQ(ts_seconds("1700000000.123456"), 1700000000);
    EXPECT_EQ(ts_seconds("1700000000"), 1700000000);
    EXPECT_EQ(ts_seconds("-5.1"), -5);
    EXPECT_EQ(ts_seconds(""), 0);
    EXPECT_EQ(ts_seconds(".5"), 0);
    EXPECT_EQ(ts_seconds("+.5"), 0);
    EXPECT_EQ(ts_seconds("17a.5"), 0);
    Fixture f;
    f.slack.server().enqueue(Response::json(200, R"({"ok":true,"ts":"12.5"})"));
    auto channel = f.channel();
    ASSERT_TRUE(channel.start(CancelToken::never()));
    auto receipt = channel.send({"C9", "x", std::nullopt}, CancelToken::never());
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->conversation_id, "C9");
    EXPECT_EQ(receipt->timestamp, 12);
}

} // namespace
