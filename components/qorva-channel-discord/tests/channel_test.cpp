/*
 * Drives a whole DiscordChannel against a loopback REST server and a scripted gateway. Fixture
 * owns both servers and the credentials file and builds channels that point at them. A test stores
 * the token and queues the REST answer first, then starts the channel, collects events with
 * poll_until, sends, and stops. Each channel is declared after its Fixture, so it is destroyed
 * while the servers still exist.
 */
#include <gtest/gtest.h>
#include <qorva_channel_discord/channel.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_testkit/websocket_server.hpp>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace qorva_channel_discord;
using qorva_channels::ChannelEvent;
using qorva_channels::ChannelStatus;
using qorva_runtime::CancelToken;

struct Fixture {
    qorva_testkit::TempDir dir;
    std::shared_ptr<qorva_config::PlainFileStore> credentials =
        std::make_shared<qorva_config::PlainFileStore>(dir.path() / "credentials.toml");
    qorva_testkit::LoopbackServer rest;
    qorva_testkit::ScriptedDiscordGateway gateway{{[] {
        qorva_testkit::GatewaySessionScript s;
        // A heartbeat interval of a minute far outlasts poll_until's five seconds.
        s.on_open = {R"({"op":10,"d":{"heartbeat_interval":60000}})"};
        s.after_identify = {
            R"({"op":0,"s":1,"t":"MESSAGE_CREATE","d":{"id":"m1","channel_id":"c1","content":"hello","author":{"id":"u","username":"ann"}}})"};
        return s;
    }()}};

    DiscordChannel channel(std::string handle = "discord_bot") {
        qorva_channels::config::DiscordConfig config;
        config.credential_handle = std::move(handle);
        // The retry wait does nothing, so a failing send would run through its attempts without
        // sleeping.
        return DiscordChannel("discord", config, rest.url(), gateway.url(),
                              qorva_egress::EgressClient::make_default(), credentials,
                              {.backoff = {}, .retry = [](auto, const auto&) {}});
    }
};

// Polling hands over only what is new, so events are gathered across rounds. It gives up after
// about 500 waits of 10 ms and returns what it has; callers check the size.
std::vector<ChannelEvent> poll_until(DiscordChannel& channel, std::size_t count) {
    std::vector<ChannelEvent> events;
    for (int i = 0; i < 500 && events.size() < count; ++i) {
        auto polled = channel.poll_events();
        for (auto& e : *polled)
            events.push_back(std::move(e));
        if (events.size() < count) std::this_thread::sleep_for(10ms);
    }
    return events;
}

TEST(DiscordChannel, NotStartedUntilATokenIsFound) {
    Fixture f;
    auto channel = f.channel();
    EXPECT_EQ(channel.name(), "discord");
    EXPECT_EQ(channel.kind(), "discord");
    EXPECT_NE(channel.config_schema().find("\"DiscordConfig\""), std::string_view::npos);
    auto early = channel.send({"c1", "hi", std::nullopt}, CancelToken::never());
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().display(), "channel not started");
    auto started = channel.start(CancelToken::never());
    ASSERT_FALSE(started);
    // The credentials file holds no token yet, and the error names the handle that was looked up.
    EXPECT_EQ(started.error().display(),
              "auth failed: bot token not found at credential_handle discord_bot");
    ASSERT_TRUE(channel.stop()); // never started: nothing queued
    EXPECT_TRUE(channel.poll_events()->empty());
}

TEST(DiscordChannel, ReceivesOverTheGatewaySendsOverRestAndStops) {
    Fixture f;
    // The token has to be stored before start, which fails without it.
    ASSERT_TRUE(f.credentials->set("discord_bot", "bot-secret"));
    f.rest.enqueue(qorva_testkit::Response::json(
        200, R"({"id":"900","timestamp":"1970-01-01T01:00:10+01:00"})"));
    auto channel = f.channel();
    ASSERT_TRUE(channel.start(CancelToken::never()));
    ASSERT_TRUE(channel.start(CancelToken::never())); // a second start changes nothing
    auto events = poll_until(channel, 2);
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0], ChannelEvent::status(ChannelStatus::Connected));
    // The scripted message carries no timestamp, which comes out as 0.
    EXPECT_EQ(events[1], ChannelEvent::message({"m1", "c1", "ann", "hello", {}, 0}));
    auto receipt = channel.send({"c1", "answer", std::string("m1")}, CancelToken::never());
    ASSERT_TRUE(receipt) << receipt.error().display();
    // 01:00:10 at offset +01:00 is 00:00:10 UTC, hence 10. The answer has no channel_id, so "c1"
    // can only come from the message sent.
    EXPECT_EQ(*receipt, (qorva_channels::SendReceipt{"900", "c1", 10}));
    EXPECT_EQ(f.rest.requests().at(0).header("Authorization"), "Bot bot-secret");
    ASSERT_TRUE(channel.stop());
    auto after = channel.poll_events();
    // The earlier events were already taken by poll_until, so Stopped is the only one left.
    EXPECT_EQ(*after, (std::vector<ChannelEvent>{ChannelEvent::status(ChannelStatus::Stopped)}));
    // One connection in total shows that the second start opened no other session.
    EXPECT_EQ(f.gateway.connections(), 1U);
    auto stopped = channel.send({"c1", "x", std::nullopt}, CancelToken::never());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().display(), "channel not started");
}

} // namespace
