/*
 * Tests the Discord gateway client against a scripted WebSocket server, mostly through the
 * reconnect loop. RunningGateway runs that loop on its own thread, with an inbound queue to read
 * events from and a cancel token to end it. A test scripts one session per expected connection,
 * waits for events or frames, calls finish to join the thread, and then compares frames, events
 * and recorded back-off delays. FailureTextsOfSessions runs single sessions directly, and the last
 * test checks the payload, URL and timestamp helpers without a server.
 */
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <qorva_base/log.hpp>
#include <qorva_channel_discord/gateway/gateway.hpp>
#include <qorva_testkit/websocket_server.hpp>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace qorva_channel_discord::gateway;
using qorva_channels::ChannelEvent;
using qorva_channels::ChannelStatus;
using qorva_channels::InboundQueue;
using qorva_testkit::GatewayFrame;
using qorva_testkit::GatewaySessionScript;
using qorva_testkit::ScriptedDiscordGateway;

std::string hello(int interval) {
    return R"({"op":10,"d":{"heartbeat_interval":)" + std::to_string(interval) + "}}";
}

/// The reconnect loop on a thread, with back-off waits recorded (and not waited).
struct RunningGateway {
    InboundQueue inbound;
    qorva_runtime::CancelToken stop;
    // Guards waits, which the loop's thread appends to. Once finish has joined that thread, tests
    // read waits without the lock.
    std::mutex mutex;
    std::vector<std::int64_t> waits;
    // Touched only by the test's thread; the loop hands events over through inbound.
    std::vector<ChannelEvent> events;
    std::thread thread;

    RunningGateway(GatewaySettings settings, BackoffWait wait = {}) {
        if (!wait) {
            // Returns at once with the token's state, so a run of long delays is recorded within
            // milliseconds. The lambda holds this, so the object must outlive the thread; the
            // destructor sees to that by joining.
            wait = [this](std::chrono::milliseconds delay,
                          const qorva_runtime::CancelToken& token) {
                std::lock_guard lock(mutex);
                waits.push_back(delay.count());
                return token.is_cancelled();
            };
        }
        // Started last in the constructor, when every member the loop uses already exists.
        thread = std::thread([this, settings = std::move(settings), wait] {
            gateway_reconnect_loop(settings, inbound, stop, wait);
        });
    }
    ~RunningGateway() { finish(); }
    // The cancel has to come before the join, or the join would wait on a loop nobody has told to
    // end. A second call, such as the destructor's after a test's own, finds nothing to join.
    void finish() {
        stop.cancel();
        if (thread.joinable()) thread.join();
    }
    // Moves new events behind those already seen, so the result is the full history since the
    // start and predicates can count from the beginning.
    std::vector<ChannelEvent>& drained() {
        for (auto& e : inbound.drain())
            events.push_back(std::move(e));
        return events;
    }
    // Gives up after 500 rounds of 10 ms, about five seconds, and returns false so that the test
    // fails instead of hanging.
    bool wait_events(const std::function<bool(const std::vector<ChannelEvent>&)>& done) {
        for (int i = 0; i < 500; ++i) {
            if (done(drained())) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

GatewaySettings at(std::string url, std::string token = "t", std::set<std::string> allowed = {},
                   std::uint64_t grace_ms = 5000) {
    GatewaySettings settings;
    settings.gateway_url = std::move(url);
    settings.token = std::move(token);
    settings.allowed_channel_ids = std::move(allowed);
    settings.heartbeat_grace_ms = grace_ms;
    return settings;
}

// Connections are numbered from 1 in the order the server took them, while the resulting list
// counts from 0.
std::vector<std::string> texts_of(const std::vector<GatewayFrame>& frames, std::size_t connection) {
    std::vector<std::string> out;
    for (const auto& f : frames) {
        if (f.connection == connection) out.push_back(f.text);
    }
    return out;
}

std::size_t count_op(const std::vector<GatewayFrame>& frames, std::size_t connection, int op) {
    std::size_t n = 0;
    for (const auto& f : frames) {
        // With exceptions off, a frame that is not JSON parses to a discarded value. The is_object
        // test must stay ahead of value(), which throws on anything but an object.
        const auto v = nlohmann::json::parse(f.text, nullptr, false);
        if (f.connection == connection && v.is_object() && v.value("op", -1) == op) ++n;
    }
    return n;
}

TEST(DiscordGateway, IdentifiesThenHeartbeatsWithNullBeforeAnyDispatch) {
    GatewaySessionScript script;
    // Two frames precede the usable HELLO: an op 11 and an op 10 without an interval. Neither may
    // end the session or bring out the identify early.
    script.on_open = {R"({"op":11})", R"({"op":10,"d":{}})", hello(100)};
    ScriptedDiscordGateway server({script});
    RunningGateway gateway(at(server.url(), "tok\"en"));
    // Two heartbeats after the identify guarantee the three texts checked below.
    ASSERT_TRUE(server.wait_until([](const auto& f) { return count_op(f, 1, 1) >= 2; }, 5s));
    gateway.finish();
    const auto texts = texts_of(server.frames(), 1);
    ASSERT_GE(texts.size(), 3U);
    // The quote inside the token must arrive escaped, or the identify would not be valid JSON.
    EXPECT_EQ(
        texts[0],
        R"({"op":2,"d":{"token":"tok\"en","intents":33280,"properties":{"os":"linux","browser":"quorvel-core","device":"quorvel-core"}}})");
    EXPECT_EQ(texts[1], R"({"op":1,"d":null})");
    EXPECT_EQ(server.targets().at(0), "/?v=10&encoding=json");
    EXPECT_EQ(gateway.drained().at(0), ChannelEvent::status(ChannelStatus::Connected));
    // Ending a session by stop is not a failure, so no back-off was asked for.
    EXPECT_TRUE(gateway.waits.empty());
}

TEST(DiscordGateway, MessageCreateDispatchesAreFilteredAndTheSequenceIsKept) {
    GatewaySessionScript script;
    // 150 ms leaves the scripted dispatches time to arrive before the first heartbeat reports the
    // sequence.
    script.on_open = {hello(150)};
    // m1 is in a channel not allowed and m2 comes from a bot, so both are dropped. m3 and m4 lack
    // optional fields and still pass. The dispatch without an id cannot be read as a message, and
    // the last text is not JSON; neither ends the session.
    script.after_identify = {
        R"({"op":0,"s":1,"t":"READY","d":{}})",
        R"({"op":0,"s":2,"t":"MESSAGE_CREATE","d":{"id":"m1","channel_id":"456","content":"elsewhere","author":{"id":"u1","username":"ann"}}})",
        R"({"op":0,"s":3,"t":"MESSAGE_CREATE","d":{"id":"m2","channel_id":"123","content":"beep","author":{"id":"b1","username":"bot","bot":true}}})",
        R"({"op":0,"s":4,"t":"MESSAGE_CREATE","d":{"id":"m3","channel_id":"123","author":{"id":"u9"},"timestamp":"1970-01-02T01:00:00.5+01:00"}})",
        R"({"op":0,"s":null,"t":"MESSAGE_CREATE","d":{"id":"m4","channel_id":"123","content":"hi"}})",
        R"({"op":0,"s":5,"t":"MESSAGE_CREATE","d":{"channel_id":"123"}})",
        "not json",
    };
    ScriptedDiscordGateway server({script});
    RunningGateway gateway(at(server.url() + "/?v=10", "t", {"123"}));
    ASSERT_TRUE(gateway.wait_events([](const auto& e) { return e.size() >= 3; }));
    ASSERT_TRUE(server.wait_until([](const auto& f) { return count_op(f, 1, 1) >= 1; }, 5s));
    gateway.finish();
    const auto& events = gateway.drained();
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0], ChannelEvent::status(ChannelStatus::Connected));
    // Missing content becomes an empty text and a missing username falls back to the author id.
    // 01:00:00.5 at +01:00 on 2 January is midnight UTC, so 86400 with the fraction dropped.
    EXPECT_EQ(events[1], ChannelEvent::message({"m3", "123", "u9", "", {}, 86400}));
    // Without an author the sender is "unknown", and without a timestamp the time is 0.
    EXPECT_EQ(events[2], ChannelEvent::message({"m4", "123", "unknown", "hi", {}, 0}));
    // A null `s` leaves the last sequence; a dispatch that does not read still counts its `s`.
    EXPECT_EQ(texts_of(server.frames(), 1).at(1), R"({"op":1,"d":5})");
    // A URL that already has a query is used as it stands.
    EXPECT_EQ(server.targets().at(0), "/?v=10");
}

TEST(DiscordGateway, MissingAcksFailTheSessionAtTheSecondTickAfterTheFirstHeartbeat) {
    // Declared before the gateway, so it captures from the loop's first record and is destroyed
    // only after the thread has been joined.
    qorva_base::LogCapture logs;
    GatewaySessionScript silent;
    silent.on_open = {hello(100)};
    silent.ack_heartbeats = false;
    GatewaySessionScript holding;
    // The second session has no heartbeat due within the test, so it stays up.
    holding.on_open = {hello(60000)};
    ScriptedDiscordGateway server({silent, holding});
    // A grace of 50 ms is shorter than the 100 ms heartbeat interval.
    RunningGateway gateway(at(server.url(), "t", {}, 50));
    ASSERT_TRUE(gateway.wait_events([](const auto& e) { return e.size() >= 3; }));
    gateway.finish();
    // An unanswered first heartbeat does not end the session yet; a second one still goes out.
    EXPECT_EQ(count_op(server.frames(), 1, 1), 2U);
    const auto& events = gateway.drained();
    EXPECT_EQ(events[0], ChannelEvent::status(ChannelStatus::Connected));
    EXPECT_EQ(events[1], ChannelEvent::status(ChannelStatus::Reconnecting));
    EXPECT_EQ(events[2], ChannelEvent::status(ChannelStatus::Connected));
    // One failed session costs one back-off, at the first step of 1000 ms.
    EXPECT_EQ(gateway.waits, (std::vector<std::int64_t>{1000}));
    bool warned = false;
    for (const auto& record : logs.records_for(kGatewayLogTarget)) {
        if (record.message != "gateway session ended; backing off before reconnect") continue;
        warned = true;
        EXPECT_EQ(record.fields.at(0).second,
                  qorva_base::LogValue("heartbeat ack missing past grace window"));
        EXPECT_EQ(record.fields.at(1).second, qorva_base::LogValue(std::int64_t{1000}));
    }
    EXPECT_TRUE(warned);
}

TEST(DiscordGateway, ReconnectRequestsStartANewSessionAtOnce) {
    GatewaySessionScript op7;
    op7.on_open = {hello(60000)};
    op7.after_identify = {R"({"op":7})"};
    GatewaySessionScript op9 = op7;
    op9.after_identify = {R"({"op":9,"d":false})"};
    GatewaySessionScript holding;
    holding.on_open = {hello(60000)};
    ScriptedDiscordGateway server({op7, op9, holding});
    RunningGateway gateway(at(server.url()));
    ASSERT_TRUE(gateway.wait_events([](const auto& e) { return e.size() >= 3; }));
    gateway.finish();
    EXPECT_EQ(server.connections(), 3U);
    // Unlike a failure, a reconnect request costs no delay, and the loop below shows that no
    // Reconnecting status is sent either.
    EXPECT_TRUE(gateway.waits.empty());
    for (const auto& e : gateway.drained())
        EXPECT_EQ(e, ChannelEvent::status(ChannelStatus::Connected));
}

TEST(DiscordGateway, FailedSessionsBackOffDoublingToThirtySeconds) {
    std::string url;
    {
        // The server lives only long enough to lend its URL; after this block connecting there
        // fails.
        ScriptedDiscordGateway gone({});
        url = gone.url();
    }
    RunningGateway gateway(at(url));
    for (int i = 0; i < 500; ++i) {
        {
            // The loop is still running here, so waits must be read under the lock.
            std::lock_guard lock(gateway.mutex);
            if (gateway.waits.size() >= 7) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    gateway.finish();
    ASSERT_GE(gateway.waits.size(), 7U);
    // The recorded waits do not sleep, so the loop may well have gone past seven before it was
    // stopped.
    gateway.waits.resize(7);
    // The delay doubles from 1000, and 32000 is cut to 30000, where it stays.
    EXPECT_EQ(gateway.waits,
              (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
}

TEST(DiscordGateway, FailureTextsOfSessions) {
    struct Case {
        // Printed with a failed check, since all cases share the same assertions.
        const char* name;
        GatewaySessionScript script;
        std::string error;
    };
    GatewaySessionScript close_before_hello;
    close_before_hello.on_open = {};
    close_before_hello.end = GatewaySessionScript::End::Close;
    GatewaySessionScript drop_before_hello;
    drop_before_hello.on_open = {};
    drop_before_hello.end = GatewaySessionScript::End::Drop;
    GatewaySessionScript close_after;
    close_after.on_open = {hello(60000)};
    close_after.end = GatewaySessionScript::End::Close;
    GatewaySessionScript drop_after;
    drop_after.on_open = {hello(60000)};
    drop_after.end = GatewaySessionScript::End::Drop;
    GatewaySessionScript zero;
    zero.on_open = {hello(0)};
    const Case cases[] = {
        {"close before hello", close_before_hello, "close frame before HELLO"},
        {"drop before hello", drop_before_hello, "stream closed before HELLO"},
        {"close after identify", close_after, "close frame"},
        {"drop after identify", drop_after, "ws stream ended"},
        {"zero interval", zero, "invalid heartbeat_interval 0"},
    };
    for (const auto& c : cases) {
        ScriptedDiscordGateway server({c.script});
        InboundQueue inbound;
        // Called without the reconnect loop and with a token that never cancels, so the session
        // can end only by its own failure, whose text is returned.
        auto ended = discord_gateway_run(session_url(server.url()), at(server.url()), inbound,
                                         qorva_runtime::CancelToken::never());
        ASSERT_FALSE(ended) << c.name;
        EXPECT_EQ(ended.error(), c.error) << c.name;
    }
    InboundQueue unused;
    auto refused = discord_gateway_run("ws://127.0.0.1:1/", at("ws://127.0.0.1:1/"), unused,
                                       qorva_runtime::CancelToken::never());
    ASSERT_FALSE(refused);
    // rfind from position 0 is a starts-with test. Only the prefix is fixed; what follows depends
    // on the connection error.
    EXPECT_EQ(refused.error().rfind("connect: ", 0), 0U) << refused.error();
}

TEST(DiscordGateway, ShutdownEndsAnIdentifiedSessionAndTheBackOffWait) {
    GatewaySessionScript holding;
    holding.on_open = {hello(60000)};
    ScriptedDiscordGateway server({holding});
    {
        RunningGateway gateway(at(server.url()), real_backoff_wait());
        // Connected must have arrived first, or the stop might hit a session still being set up.
        ASSERT_TRUE(gateway.wait_events([](const auto& e) { return !e.empty(); }));
        gateway.finish(); // returns: the session ended on the stop
    }
    std::string url;
    {
        ScriptedDiscordGateway gone({});
        url = gone.url();
    }
    RunningGateway backing_off(at(url), real_backoff_wait());
    // The Reconnecting event shows that the attempt has failed and the back-off is due.
    ASSERT_TRUE(backing_off.wait_events([](const auto& e) { return !e.empty(); }));
    backing_off.finish(); // inside a one-second wait: the stop ends it
    EXPECT_EQ(backing_off.drained(),
              (std::vector<ChannelEvent>{ChannelEvent::status(ChannelStatus::Reconnecting)}));
}

TEST(DiscordGateway, PayloadsUrlsAndTimestamps) {
    EXPECT_EQ(session_url("wss://gateway.discord.gg"),
              "wss://gateway.discord.gg?v=10&encoding=json");
    // Any query at all, even a bare "?x", suppresses the default one.
    EXPECT_EQ(session_url("wss://g/?x"), "wss://g/?x");
    EXPECT_EQ(heartbeat_payload(std::nullopt), R"({"op":1,"d":null})");
    EXPECT_EQ(heartbeat_payload(-3), R"({"op":1,"d":-3})");
    EXPECT_EQ(rfc3339_seconds("1970-01-02T00:00:00.000000+00:00"), 86400);
    EXPECT_EQ(rfc3339_seconds("1970-01-02T01:00:00.5+01:00"), 86400);
    EXPECT_EQ(rfc3339_seconds("yesterday"), 0);
    // A payload may also be an array read by position, with s third and t fourth.
    auto array_form = read_payload(R"([0, {"a":1}, 9, "READY"])");
    ASSERT_TRUE(array_form);
    EXPECT_EQ(array_form->s, 9);
    EXPECT_EQ(array_form->t, "READY");
    // A repeated key and a missing op both make the payload unreadable.
    EXPECT_FALSE(read_payload(R"({"op":1,"op":2})"));
    EXPECT_FALSE(read_payload(R"({"d":1})"));

    MessageCreate message{"m", "c", "text", std::nullopt, MessageAuthor{"u1", "", false}};
    auto inbound = to_inbound_message(message, {});
    ASSERT_TRUE(inbound);
    EXPECT_EQ(inbound->sender, ""); // an empty username is still the username
    // An empty set lets every channel through, as above; a set without "c" drops the message.
    EXPECT_FALSE(to_inbound_message(message, {"other"}));
}

} // namespace
