#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_base/log.hpp>
#include <qorva_channel_signal/channel.hpp>
#include <qorva_testkit/temp.hpp>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace qorva_channel_signal;
using qorva_channels::ChannelEvent;
using qorva_channels::ChannelStatus;
using qorva_channels::InboundMessage;
using qorva_runtime::CancelToken;

const std::string kFake = std::string(QORVA_FIXTURES_DIR) + "/fake_signal_cli.py";

/// A temporary directory with the fake's script and request log, named to it through the
/// environment of this process (the child inherits it).
struct Fake {
    qorva_testkit::TempDir dir;
    std::filesystem::path log = dir.path() / "requests.log";
    explicit Fake(const nlohmann::json& script = nlohmann::json::object()) {
        const auto path = dir.path() / "script.json";
        std::ofstream(path) << script.dump();
        ::setenv("FAKE_SIGNAL_SCRIPT", path.c_str(), 1);
        ::setenv("FAKE_SIGNAL_LOG", log.c_str(), 1);
    }
    ~Fake() {
        ::unsetenv("FAKE_SIGNAL_SCRIPT");
        ::unsetenv("FAKE_SIGNAL_LOG");
    }
    std::vector<std::string> requests() const {
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

qorva_channels::config::SignalConfig config(std::uint64_t timeout = 10) {
    qorva_channels::config::SignalConfig c;
    c.signal_cli_path = kFake;
    c.account = "+15551234567";
    c.send_timeout_secs = timeout;
    return c;
}

std::vector<ChannelEvent> poll_until(SignalChannel& channel, std::size_t count) {
    std::vector<ChannelEvent> events;
    for (int i = 0; i < 500 && events.size() < count; ++i) {
        auto polled = channel.poll_events();
        for (auto& e : *polled)
            events.push_back(std::move(e));
        if (events.size() < count) std::this_thread::sleep_for(10ms);
    }
    return events;
}

std::string send_text(SignalChannel& channel, std::string to = "+15550000000") {
    auto sent = channel.send({std::move(to), "hello", std::nullopt}, CancelToken::never());
    return sent ? "id " + sent->message_id : sent.error().display();
}

TEST(SignalChannel, SendsRequestsWithIdsThatKeepCountingAcrossRestarts) {
    // The fake answers its first request with a time and the second with an empty result.
    Fake fake(nlohmann::json{
        {"answers",
         nlohmann::json::array({nlohmann::json{{"result", {{"timestamp", 999}}}},
                                nlohmann::json{{"result", nlohmann::json::object()}}})}});
    SignalChannel channel("signal", config());
    EXPECT_EQ(send_text(channel), "channel not started");
    ASSERT_TRUE(channel.start(CancelToken::never()));
    ASSERT_TRUE(channel.start(CancelToken::never()));
    auto first = channel.send({"+15550000000", "hello", std::nullopt}, CancelToken::never());
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, (qorva_channels::SendReceipt{"999", "+15550000000", 0}));
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto second = channel.send({"g1", "to the group", std::nullopt}, CancelToken::never());
    ASSERT_TRUE(second);
    EXPECT_GE(std::stoll(second->message_id), before); // no timestamp: the current time
    EXPECT_EQ(second->conversation_id, "g1");
    ASSERT_TRUE(channel.stop());
    EXPECT_EQ(send_text(channel), "channel not started");
    ASSERT_TRUE(channel.start(CancelToken::never()));
    EXPECT_EQ(send_text(channel), "id 999");
    ASSERT_TRUE(channel.stop());
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(
        requests[0],
        R"({"jsonrpc":"2.0","method":"send","params":{"message":"hello","recipient":["+15550000000"]},"id":1})");
    EXPECT_EQ(
        requests[1],
        R"({"jsonrpc":"2.0","method":"send","params":{"message":"to the group","recipient":["g1"]},"id":2})");
    EXPECT_EQ(nlohmann::json::parse(requests[2]).at("id"), 3);
    auto events = *channel.poll_events();
    EXPECT_EQ(events, (std::vector<ChannelEvent>{ChannelEvent::status(ChannelStatus::Connected),
                                                 ChannelEvent::status(ChannelStatus::Stopped),
                                                 ChannelEvent::status(ChannelStatus::Connected),
                                                 ChannelEvent::status(ChannelStatus::Stopped)}));
}

TEST(SignalChannel, AnswersAndTheirFailures) {
    Fake fake(nlohmann::json{
        {"answers", nlohmann::json::array({
                        nlohmann::json{{"error", {{"code", -1}, {"message", "Unregistered user"}}},
                                       {"result", nlohmann::json::object()}},
                        nlohmann::json{{"jsonrpc", "2.0"}},
                        nlohmann::json{{"result", {{"results", nlohmann::json::object()}}}},
                        "silent",
                        nlohmann::json{{"late", {{"result", nlohmann::json::object()}}}},
                        "exit",
                    })}});
    SignalChannel channel("signal", config(1));
    ASSERT_TRUE(channel.start(CancelToken::never()));
    EXPECT_EQ(send_text(channel), "rejected by platform: -1: Unregistered user");
    EXPECT_EQ(
        send_text(channel).rfind("channel error: decode: parse send result: invalid type: null", 0),
        0U);
    EXPECT_EQ(
        send_text(channel).rfind("channel error: decode: parse send result: invalid type: map", 0),
        0U);
    EXPECT_EQ(send_text(channel), "transport: timeout waiting for response id=4");
    // The late answer to id 4 finds no slot; id 5 gets its own.
    EXPECT_EQ(send_text(channel), "id 5");
    EXPECT_EQ(send_text(channel), "transport: signal-cli subprocess closed unexpectedly");
    ASSERT_TRUE(channel.stop());
}

TEST(SignalChannel, ReceiveNotificationsAreQueuedInOrder) {
    qorva_base::LogCapture logs;
    Fake fake(nlohmann::json{
        {"on_start",
         nlohmann::json::array({
             R"({"jsonrpc":"2.0","method":"receive","params":{"envelope":{"source":"+15551234567","timestamp":1700000000500,"dataMessage":{"message":"hi","groupInfo":{"groupId":"g1"}}},"account":"+1"}})",
             R"({"jsonrpc":"2.0","method":"receive","params":{"envelope":{"source":"+1","timestamp":5}}})",
             "   ",
             R"({"jsonrpc":"2.0","method":"receive"})",
             R"({"jsonrpc":"2.0","method":"receive","params":{"account":"x"}})",
             R"({"jsonrpc":"2.0","method":"typing","params":{}})",
             R"({"jsonrpc":"2.0","method":"receive","params":{)",
             R"({"jsonrpc":"2.0","method":"receive","params":[{"sourceUuid":"u1","dataMessage":{"message":"array form"}}]})",
         })}});
    SignalChannel channel("signal", config());
    ASSERT_TRUE(channel.start(CancelToken::never()));
    auto events = poll_until(channel, 3);
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0], ChannelEvent::status(ChannelStatus::Connected));
    EXPECT_EQ(events[1],
              ChannelEvent::message({"1700000000500", "g1", "+15551234567", "hi", {}, 1700000000}));
    EXPECT_EQ(events[2], ChannelEvent::message({"0", "u1", "u1", "array form", {}, 0}));
    ASSERT_TRUE(channel.stop());
    std::vector<std::string> messages;
    for (const auto& r : logs.records_for(kSignalLogTarget)) {
        if (!r.message.empty()) messages.push_back(r.message);
    }
    auto has = [&](std::string_view m) {
        return std::find(messages.begin(), messages.end(), m) != messages.end();
    };
    EXPECT_TRUE(has("receive notification without params"));
    EXPECT_TRUE(has("reader: malformed `receive` params"));
    EXPECT_TRUE(has("reader: ignoring unhandled notification"));
    EXPECT_TRUE(has("reader: skipping malformed JSON line"));
    EXPECT_TRUE(has("reader: shutdown signalled") || has("reader: stdout EOF"));
}

TEST(SignalChannel, InvalidUtf8EndsTheReaderAndFailsTheWaitingSend) {
    qorva_base::LogCapture logs;
    Fake fake(nlohmann::json{{"answers", nlohmann::json::array({"invalid_utf8"})}});
    SignalChannel channel("signal", config(5));
    ASSERT_TRUE(channel.start(CancelToken::never()));
    EXPECT_EQ(send_text(channel), "transport: stream did not contain valid UTF-8");
    bool warned = false;
    for (const auto& r : logs.records_for(kSignalLogTarget))
        warned = warned || r.message == "reader: io error reading stdout";
    EXPECT_TRUE(warned);
    ASSERT_TRUE(channel.stop());
}

TEST(SignalChannel, AProgramThatCannotStartFailsStart) {
    auto c = config();
    c.signal_cli_path = "/nonexistent/signal-cli";
    SignalChannel channel("signal", c);
    auto started = channel.start(CancelToken::never());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display().rfind("transport: spawn signal-cli: ", 0), 0U)
        << started.error().display();
    ASSERT_TRUE(channel.stop());
    EXPECT_TRUE(channel.poll_events()->empty());
}

TEST(SignalChannel, InboundRule) {
    using records::DataMessage;
    using records::Envelope;
    using records::GroupInfo;
    using records::ReceiveParams;
    struct Case {
        const char* name;
        Envelope envelope;
        std::optional<InboundMessage> want;
    };
    const Case cases[] = {
        {"no data message", Envelope{"+1", std::nullopt, std::nullopt, 5, std::nullopt},
         std::nullopt},
        {"empty text, no group",
         Envelope{"+1", std::nullopt, std::nullopt, 5, DataMessage{"", std::nullopt, std::nullopt}},
         std::nullopt},
        {"group without text",
         Envelope{"+1", std::nullopt, std::nullopt, 5,
                  DataMessage{std::nullopt, GroupInfo{"g1"}, std::nullopt}},
         InboundMessage{"5", "g1", "+1", "", {}, 0}},
        {"empty group info",
         Envelope{"+1", std::nullopt, std::nullopt, 5,
                  DataMessage{std::nullopt, GroupInfo{}, std::nullopt}},
         InboundMessage{"5", "+1", "+1", "", {}, 0}},
        {"empty source stops the search",
         Envelope{"", std::nullopt, "u1", 5, DataMessage{"x", std::nullopt, std::nullopt}},
         InboundMessage{"5", "", "", "x", {}, 0}},
        {"uuid when no source",
         Envelope{std::nullopt, "Ann", "u1", 5, DataMessage{"x", std::nullopt, std::nullopt}},
         InboundMessage{"5", "u1", "u1", "x", {}, 0}},
        {"name as the last sender",
         Envelope{std::nullopt, "Ann", std::nullopt, std::nullopt,
                  DataMessage{"x", std::nullopt, 7000}},
         InboundMessage{"7000", "", "Ann", "x", {}, 7}},
        {"no time at all",
         Envelope{"+1", std::nullopt, std::nullopt, std::nullopt,
                  DataMessage{"x", std::nullopt, std::nullopt}},
         InboundMessage{"0", "+1", "+1", "x", {}, 0}},
        {"negative time",
         Envelope{"+1", std::nullopt, std::nullopt, -999,
                  DataMessage{"x", std::nullopt, std::nullopt}},
         InboundMessage{"-999", "+1", "+1", "x", {}, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SignalChannel::to_inbound_message(ReceiveParams{c.envelope, std::nullopt}),
                  c.want)
            << c.name;
    }
}

} // namespace
