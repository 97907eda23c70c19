/*
 * Drives a whole TelegramChannel against a fake bot: start, receiving, sending and stopping, with
 * the token read from a credentials file. Fixture holds the file and the bot, and its channel()
 * builds channels whose pauses return at once. Incoming messages are pushed to the bot, travel
 * through the channel's poll and are collected by poll_until, while sent ones are checked in the
 * bot's deliveries and in its raw request list. A test declares its Fixture before the channel, so
 * the channel is destroyed first, while the bot still exists.
 */
#include <gtest/gtest.h>
#include <qorva_channel_telegram/channel.hpp>
#include <qorva_testkit/chat_services.hpp>
#include <qorva_testkit/temp.hpp>
#include <atomic>
#include <thread>

namespace {
namespace channel_test {

using namespace std::chrono_literals;
using namespace qorva_channel_telegram;
using qorva_channels::ChannelStatus;
using qorva_runtime::CancelToken;

constexpr const char* kToken = "555:SECRET-channel-marker";

// dir is declared first and so destroyed last, after the store whose file lies in it.
struct Fixture {
    qorva_testkit::TempDir dir;
    std::shared_ptr<qorva_config::PlainFileStore> credentials =
        std::make_shared<qorva_config::PlainFileStore>(dir.path() / "credentials.toml");
    qorva_testkit::FakeTelegramBot bot{kToken};

    Fixture() { EXPECT_TRUE(credentials->set("telegram_bot", kToken)); }

    // An empty handle is replaced by the one the constructor stored, so a test that wants a
    // missing token has to name another handle. Both pauses do nothing: retries and failed polls
    // follow at once.
    TelegramChannel channel(qorva_channels::config::TelegramConfig config = {}) {
        if (config.credential_handle.empty()) config.credential_handle = "telegram_bot";
        return TelegramChannel(
            "telegram", config, bot.url(), qorva_egress::EgressClient::make_default(), credentials,
            {.send = [](auto, const auto&) {}, .poll = [](auto, const auto&) {}});
    }
};

// Collects events until count have arrived or about 5 s (500 rounds of 10 ms) have passed. The
// result may be shorter after a timeout, and longer because a polled batch is kept whole, so
// callers check its size.
std::vector<qorva_channels::ChannelEvent> poll_until(TelegramChannel& channel, std::size_t count) {
    std::vector<qorva_channels::ChannelEvent> events;
    for (int i = 0; i < 500 && events.size() < count; ++i) {
        auto polled = channel.poll_events();
        for (auto& e : *polled)
            events.push_back(std::move(e));
        if (events.size() < count) std::this_thread::sleep_for(10ms);
    }
    return events;
}

TEST(TelegramChannel, StartPollStopInOrder) {
    Fixture f;
    auto channel = f.channel();
    EXPECT_EQ(channel.kind(), "telegram");
    EXPECT_NE(channel.config_schema().find("\"TelegramConfig\""), std::string_view::npos);
    // A channel that was not started refuses to send, but stopping it succeeds and leaves no
    // status event.
    EXPECT_EQ(channel.send({"1", "early", std::nullopt}, CancelToken::never()).error().display(),
              "channel not started");
    EXPECT_TRUE(channel.stop());
    EXPECT_TRUE(channel.poll_events()->empty());

    channel.set_inbound_reader([] { return true; });
    ASSERT_TRUE(channel.start(CancelToken::never()));
    // A second start succeeds and adds no event: the list below holds one Started, not two.
    ASSERT_TRUE(channel.start(CancelToken::never()));
    f.bot.push_message({{"message_id", 7},
                        {"date", 1700000001},
                        {"chat", {{"id", -1001}}},
                        {"text", "hello"},
                        {"from", {{"id", 3}, {"username", "ann"}}}});
    auto events = poll_until(channel, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].as_status(), ChannelStatus::Started);
    ASSERT_NE(events[1].as_message(), nullptr);
    EXPECT_EQ(events[1].as_message()->sender, "ann");
    EXPECT_EQ(events[1].as_message()->conversation_id, "-1001");
    EXPECT_TRUE(channel.stop());
    // The Stopped event can still be read after stop(), once; sending is then refused as it was
    // before the first start.
    auto after = channel.poll_events();
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ(after->at(0).as_status(), ChannelStatus::Stopped);
    EXPECT_TRUE(channel.poll_events()->empty());
    EXPECT_EQ(channel.send({"1", "late", std::nullopt}, CancelToken::never()).error().display(),
              "channel not started");
}

// Each getUpdates confirms the updates before its offset, and Telegram then deletes them for
// every consumer of the bot: a channel nothing reads from never asks for them.
TEST(TelegramChannel, WithoutAReaderNoUpdateIsFetchedOrConfirmed) {
    for (const bool reader : {false, true}) {
        Fixture f;
        auto channel = f.channel();
        f.bot.push_message({{"message_id", 7}, {"date", 1}, {"chat", {{"id", 5}}}, {"text", "hello"}});
        // Atomic because the test reads it while the channel's poll is counting.
        std::atomic<int> asked{0};
        channel.set_inbound_reader([&asked, reader] {
            ++asked;
            return reader;
        });
        ASSERT_TRUE(channel.start(CancelToken::never()));
        if (reader) {
            ASSERT_EQ(poll_until(channel, 2).size(), 2u);
        } else {
            // The poll has looked for a reader more than once, and found none.
            for (int i = 0; i < 1000 && asked < 3; ++i)
                std::this_thread::sleep_for(10ms);
            // Three looks mean that at least two checks came back empty and the poll went round
            // again without fetching.
            EXPECT_GE(asked.load(), 3);
        }
        // Sending does not depend on a reader.
        ASSERT_TRUE(channel.send({"5", "sent", std::nullopt}, CancelToken::never()));
        EXPECT_TRUE(channel.stop());
        std::size_t fetches = 0;
        // The send above reached the same server, so only getUpdates paths are counted.
        for (const auto& request : f.bot.server().requests())
            if (request.path().ends_with("/getUpdates")) ++fetches;
        if (reader) {
            EXPECT_GE(fetches, 1u);
        } else {
            EXPECT_EQ(fetches, 0u);
        }
    }
}

// The token is looked up during start(), before any request: the error names the handle, the bot
// receives nothing, and the channel stays unstarted with no status event.
TEST(TelegramChannel, AMissingTokenFailsTheStart) {
    Fixture f;
    auto channel = f.channel({.credential_handle = "nothing_here",
                              .allowed_chat_ids = {},
                              .long_poll_timeout_secs = 30,
                              .parse_mode = qorva_channels::config::ParseMode::MarkdownV2});
    auto started = channel.start(CancelToken::never());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(),
              "auth failed: bot token not found at credential_handle nothing_here");
    EXPECT_TRUE(channel.poll_events()->empty());
    EXPECT_EQ(channel.send({"1", "x", std::nullopt}, CancelToken::never()).error().kind(),
              qorva_channels::ChannelError::Kind::NotStarted);
    EXPECT_EQ(f.bot.server().request_count(), 0u);
}

TEST(TelegramChannel, SendCarriesParseModeAndReplyTargets) {
    Fixture f;
    auto channel = f.channel({.credential_handle = "telegram_bot",
                              .allowed_chat_ids = {},
                              .long_poll_timeout_secs = 30,
                              .parse_mode = qorva_channels::config::ParseMode::Html});
    ASSERT_TRUE(channel.start(CancelToken::never()));
    // sent is the number expected in the request, or empty when the field must be absent.
    struct Case {
        std::optional<std::string> reply;
        std::optional<long long> sent;
    };
    // A reply target counts only if the whole string is one decimal number, with at most one sign,
    // that fits 64 bits: "+7" gives 7, while "4 2", "+-5" and the row of twenty nines give none. A
    // target that does not parse is dropped and the message still goes out.
    const Case cases[] = {{"42", 42},        {"+7", 7},   {"-5", -5},
                          {"abc", {}},       {"", {}},    {"+", {}},
                          {"4 2", {}},       {"+-5", {}}, {"99999999999999999999", {}},
                          {std::nullopt, {}}};
    for (const auto& c : cases) {
        auto receipt = channel.send({"-1001234567890", "hi", c.reply}, CancelToken::never());
        ASSERT_TRUE(receipt) << receipt.error().display();
        EXPECT_EQ(receipt->conversation_id, "-1001234567890");
        EXPECT_EQ(receipt->timestamp, 1700000000);
        const auto body = f.bot.deliveries().back().request;
        EXPECT_EQ(body.at("chat_id"), "-1001234567890");
        EXPECT_EQ(body.at("parse_mode"), "HTML");
        if (c.sent) {
            EXPECT_EQ(body.at("reply_to_message_id"), *c.sent) << *c.reply;
        } else {
            EXPECT_FALSE(body.contains("reply_to_message_id")) << c.reply.value_or("(none)");
        }
    }
    EXPECT_EQ(f.bot.deliveries().size(), std::size(cases));
    EXPECT_EQ(reply_message_id("9223372036854775807"), 9223372036854775807LL);
    EXPECT_EQ(reply_message_id("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(channel.stop());
}

// MarkdownV2 reserves ". - ! ( ) _" and more: a plain sentence is refused with 400 "can't parse
// entities" and goes once more without a parse_mode; one that parses keeps the configured mode.
TEST(TelegramChannel, ASentenceMarkdownCannotParseGoesOnceMoreAsPlainText) {
    Fixture f;
    auto channel = f.channel();
    ASSERT_TRUE(channel.start(CancelToken::never()));
    // The period, brackets, hyphen, underscore and exclamation mark are all reserved and stand
    // here unescaped.
    const std::string sentence = "Done. The build (all 3 parts) passed - see ci_log!";
    auto receipt = channel.send({"5", sentence, std::nullopt}, CancelToken::never());
    ASSERT_TRUE(receipt) << receipt.error().display();
    ASSERT_EQ(f.bot.deliveries().size(), 1u);
    EXPECT_EQ(f.bot.deliveries()[0].text, sentence);
    EXPECT_FALSE(f.bot.deliveries()[0].request.contains("parse_mode"));
    std::vector<std::string> modes;
    // deliveries() holds what the bot accepted, while the raw list also has the refused first try.
    // Requests for other methods are skipped.
    for (const auto& request : f.bot.server().requests()) {
        if (!request.path().ends_with("/sendMessage")) continue;
        const auto body = request.json_body();
        modes.push_back(body.value("parse_mode", "(none)"));
    }
    EXPECT_EQ(modes, (std::vector<std::string>{"MarkdownV2", "(none)"}));

    // The period is escaped here, so the first try is accepted and no plain copy follows.
    ASSERT_TRUE(channel.send({"5", "*bold* and \\. escaped", std::nullopt}, CancelToken::never()));
    ASSERT_EQ(f.bot.deliveries().size(), 2u);
    EXPECT_EQ(f.bot.deliveries()[1].request.at("parse_mode"), "MarkdownV2");

    // Any other refusal is not sent again.
    f.bot.server().enqueue(qorva_testkit::Response::json(
        400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"));
    // Counted after the refusal was queued: exactly one request more shows that no plain-text try
    // followed.
    const std::size_t before = f.bot.server().request_count();
    auto refused = channel.send({"5", "x", std::nullopt}, CancelToken::never());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display().find("chat not found") != std::string::npos, true);
    EXPECT_EQ(f.bot.server().request_count(), before + 1);
    EXPECT_TRUE(channel.stop());
}

TEST(TelegramChannel, ARefusedSendIsAnAuthFailureAfterOneAttempt) {
    Fixture f;
    auto channel = f.channel();
    ASSERT_TRUE(channel.start(CancelToken::never()));
    // The long poll may take a scripted answer first: send until the refusal shows.
    std::string error;
    // Each round queues one refusal. If a getUpdates takes it, the send gets the bot's normal
    // answer, error stays empty and the loop tries again, up to 50 times.
    for (int i = 0; i < 50 && error.empty(); ++i) {
        f.bot.server().enqueue(qorva_testkit::Response::json(
            403, R"({"ok":false,"error_code":403,"description":"Forbidden: bot was kicked"})"));
        auto sent = channel.send({"5", "x", std::nullopt}, CancelToken::never());
        if (!sent) error = sent.error().display();
    }
    EXPECT_EQ(error, "auth failed: Forbidden: bot was kicked");
    EXPECT_TRUE(channel.stop());
}

} // namespace channel_test
} // namespace
