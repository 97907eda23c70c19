#include <gtest/gtest.h>
#include <qorva_channel_sms/channel.hpp>
#include <qorva_testkit/chat_services.hpp>
#include <qorva_testkit/temp.hpp>

namespace {

using namespace qorva_channel_sms;
using qorva_channels::ChannelError;
using qorva_channels::ChannelStatus;
using qorva_runtime::CancelToken;
using qorva_testkit::Response;

constexpr const char* kSid = "ACSECRETsid0000000000000000000000";
constexpr const char* kToken = "SECRET-twilio-auth";

struct Fixture {
    qorva_testkit::TempDir dir;
    std::shared_ptr<qorva_config::PlainFileStore> credentials =
        std::make_shared<qorva_config::PlainFileStore>(dir.path() / "credentials.toml");
    qorva_testkit::FakeTwilio twilio{kSid, kToken};
    std::vector<std::int64_t> waits;

    Fixture() {
        EXPECT_TRUE(credentials->set("twilio_sid", kSid));
        EXPECT_TRUE(credentials->set("twilio_token", kToken));
    }
    SmsChannel channel(std::uint32_t attempts = 5, std::string base = "",
                       std::string token_handle = "twilio_token") {
        qorva_channels::config::SmsChannelConfig config;
        config.from_number = "+15550001111";
        config.credential_handle_account_sid = "twilio_sid";
        config.credential_handle_auth_token = std::move(token_handle);
        config.api_base_url = base.empty() ? twilio.url() : base;
        config.max_retry_attempts = attempts;
        return SmsChannel("sms", config, qorva_egress::EgressClient::make_default(), credentials,
                          {.wait = [this](std::chrono::milliseconds d, const CancelToken&) {
                              waits.push_back(d.count());
                          }});
    }
};

TEST(SmsChannel, CreatesOneMessageWithTheForm) {
    Fixture f;
    auto channel = f.channel(5, f.twilio.url() + "///");
    ASSERT_TRUE(channel.start(CancelToken::never()));
    auto receipt =
        channel.send({"+15551234567", "fish & chips at 5", std::nullopt}, CancelToken::never());
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_TRUE(receipt->message_id.starts_with("SM"));
    EXPECT_EQ(receipt->conversation_id, "+15551234567");
    const auto request = f.twilio.server().requests().at(0);
    EXPECT_EQ(request.target, std::string("/2010-04-01/Accounts/") + kSid + "/Messages.json");
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.body, "From=%2B15550001111&To=%2B15551234567&Body=fish+%26+chips+at+5");
    ASSERT_EQ(f.twilio.deliveries().size(), 1u);
    EXPECT_EQ(f.twilio.deliveries()[0].text, "fish & chips at 5");
}

TEST(SmsChannel, LifecycleAndChecksBeforeAnyRequest) {
    Fixture f;
    auto channel = f.channel();
    EXPECT_EQ(channel.kind(), "sms");
    EXPECT_NE(channel.config_schema().find("\"SmsChannelConfig\""), std::string_view::npos);
    EXPECT_EQ(channel.send({"+1", "x", std::nullopt}, CancelToken::never()).error().display(),
              "channel not started");
    ASSERT_TRUE(channel.start(CancelToken::never()));
    ASSERT_TRUE(channel.start(CancelToken::never()));
    auto first = channel.poll_events();
    ASSERT_EQ(first->size(), 1u);
    EXPECT_TRUE(channel.poll_events()->empty());
    EXPECT_EQ(
        channel.send({"", "x", std::nullopt}, CancelToken::never()).error().display(),
        "rejected by platform: OutgoingMessage.conversation_id is empty (twilio requires To)");
    EXPECT_EQ(f.twilio.server().request_count(), 0u);

    auto broken = f.channel(5, "", "absent");
    EXPECT_EQ(broken.start(CancelToken::never()).error().display(),
              "auth failed: no value for credential handle absent");
    EXPECT_EQ(broken.poll_events().error().kind(), ChannelError::Kind::NotStarted);
    EXPECT_TRUE(broken.stop());
    auto stopped = broken.poll_events();
    ASSERT_EQ(stopped->size(), 1u);
    EXPECT_EQ(stopped->at(0).as_status(), ChannelStatus::Stopped);
}

TEST(SmsChannel, AnswersAndWaits) {
    struct Case {
        const char* name;
        std::vector<Response> script;
        std::string error; // "" for success
        std::vector<std::int64_t> waits;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"401", {Response::text(401, "nope")}, "auth failed: HTTP 401: nope", {}, 1},
        {"404 empty", {Response::text(404, "")}, "rejected by platform: HTTP 404: ", {}, 1},
        {"201 without sid",
         {Response::json(201, R"({"status":"queued"})")},
         "rejected by platform: decode Messages.json response: missing field `sid` at line 1 column 19",
         {},
         1},
        {"201 with extra keys",
         {Response::json(201, R"({"sid":"S","status":"queued","x":1})")},
         "",
         {},
         1},
        {"429 of 120 s waits 30 s",
         {Response::text(429, "").with_header("Retry-After", "120"),
          Response::json(201, R"({"sid":"S"})")},
         "",
         {30000},
         2},
        {"five 503",
         {Response::text(503, ""), Response::text(503, ""), Response::text(503, ""),
          Response::text(503, ""), Response::text(503, "")},
         "transport: retry budget exhausted (5): HTTP 503",
         {250, 500, 1000, 2000},
         5},
    };
    for (const auto& c : cases) {
        Fixture f;
        for (const auto& r : c.script)
            f.twilio.server().enqueue(r);
        auto channel = f.channel();
        ASSERT_TRUE(channel.start(CancelToken::never()));
        auto sent = channel.send({"+1555", "x", std::nullopt}, CancelToken::never());
        if (c.error.empty()) {
            ASSERT_TRUE(sent) << c.name << ": " << sent.error().display();
            EXPECT_EQ(sent->message_id, "S");
        } else {
            ASSERT_FALSE(sent) << c.name;
            EXPECT_EQ(sent.error().display(), c.error) << c.name;
            EXPECT_EQ(sent.error().display().find("SECRET"), std::string::npos);
        }
        EXPECT_EQ(f.waits, c.waits) << c.name;
        EXPECT_EQ(f.twilio.server().request_count(), c.requests) << c.name;
    }
}

TEST(SmsChannel, WrongCredentialsAndNetworkFailuresKeepTheSecretsOut) {
    Fixture f;
    ASSERT_TRUE(f.credentials->set("wrong", "SECRET-wrong"));
    auto refused = f.channel(5, "", "wrong");
    ASSERT_TRUE(refused.start(CancelToken::never()));
    auto sent = refused.send({"+1555", "x", std::nullopt}, CancelToken::never());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), ChannelError::Kind::AuthFailed);
    EXPECT_EQ(sent.error().display().find("SECRET"), std::string::npos) << sent.error().display();

    const auto port = qorva_testkit::unused_loopback_port();
    auto unreachable = f.channel(2, "http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(unreachable.start(CancelToken::never()));
    auto failed = unreachable.send({"+1555", "x", std::nullopt}, CancelToken::never());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with(
        "transport: retry budget exhausted (2): send error: "));
    EXPECT_EQ(failed.error().display().find("SECRET"), std::string::npos)
        << failed.error().display();
}

} // namespace
