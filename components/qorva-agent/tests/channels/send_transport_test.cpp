/*
 * Checks the two ways a text leaves through the shared channel manager: the transport that picks a
 * channel from a message target, and the sink that cron jobs address by channel name. Both are run
 * against a recording channel registered in a real manager, so the recorded message shows the
 * exact field mapping. The channel also looks at the manager's mutex while it sends, because both
 * paths are expected to hold that lock for the whole send. Lookup failures and channel errors are
 * compared as text.
 */
#include <qorva_agent/channels/send_transport.hpp>
#include <qorva_agent/cron/channel_sink.hpp>

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace qorva_agent::channel_send_transport;
using qorva_channels::ChannelError;
using qorva_channels::OutgoingMessage;

/// A registered channel that records what it is asked to send and answers from a script. While
/// a send runs it checks, from another thread, that the manager's lock is held.
struct Recorded {
    // Filled before the scripted error is returned, so a failed send is recorded as well.
    std::vector<OutgoingMessage> sends;
    // Null turns the lock check off. Otherwise it points into the SharedChannelManager, which has
    // to outlive the sends.
    std::mutex* manager_lock = nullptr;
    // Sticky: once one send has found the lock free it stays true, whatever later sends see.
    bool lock_was_free_during_send = false;
    // Unset means that sends succeed; a value is returned by each send until the test changes it.
    std::optional<ChannelError> error;
};

class RecordingChannel final : public qorva_channels::ChannelAdapter {
public:
    RecordingChannel(std::string name, std::shared_ptr<Recorded> recorded) : m_name(std::move(name)), m_recorded(std::move(recorded)) {}
    std::string name() const override { return m_name; }
    std::string kind() const override { return m_name; }
    std::expected<void, ChannelError> start(const qorva_runtime::CancelToken&) override { return {}; }
    std::expected<void, ChannelError> stop() override { return {}; }
    std::expected<std::vector<qorva_channels::ChannelEvent>, ChannelError> poll_events() override { return {}; }
    std::expected<qorva_channels::SendReceipt, ChannelError> send(OutgoingMessage message,
                                                                  const qorva_runtime::CancelToken&) override {
        if (m_recorded->manager_lock != nullptr) {
            // The probe needs its own thread, since calling try_lock on a std::mutex that the
            // calling thread already owns is undefined behaviour.
            std::thread probe([this] {
                const bool free = m_recorded->manager_lock->try_lock();
                // A successful try_lock has taken the mutex, so it is given back at once;
                // otherwise the manager would stay locked after the probe ends.
                if (free) m_recorded->manager_lock->unlock();
                m_recorded->lock_was_free_during_send = m_recorded->lock_was_free_during_send || free;
            });
            // Joining here makes the probe's write to the shared record visible before the test
            // reads it, and keeps the probe within the duration of the send.
            probe.join();
        }
        m_recorded->sends.push_back(message);
        if (m_recorded->error) return std::unexpected(*m_recorded->error);
        // The id comes from the count after the push, so the first send of a fresh channel answers
        // "msg-1".
        return qorva_channels::SendReceipt{"msg-" + std::to_string(m_recorded->sends.size()), message.conversation_id, 0};
    }
    std::string_view config_schema() const override { return "{}"; }

private:
    std::string m_name;
    // Shared with the test, because the channel itself is moved into the manager and is out of the
    // test's reach afterwards.
    std::shared_ptr<Recorded> m_recorded;
};

struct Channels {
    std::shared_ptr<qorva_channels::SharedChannelManager> shared =
        std::make_shared<qorva_channels::SharedChannelManager>(std::make_unique<qorva_channels::ChannelManager>());
    std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
    explicit Channels(std::string name) {
        // Both shared pointers are initialised before this body runs, so the lock's address is
        // known before the channel can be asked to send.
        recorded->manager_lock = &shared->mutex;
        shared->manager->register_channel(std::make_unique<RecordingChannel>(std::move(name), recorded));
    }
};

MessageTarget target(MessagePlatform platform, std::optional<std::string> chat, std::optional<std::string> thread) {
    MessageTarget t;
    t.platform = platform;
    t.chat_id = std::move(chat);
    t.thread_id = std::move(thread);
    return t;
}

TEST(ChannelSendTransport, BuildsTheOutgoingMessageForTheChannelOfThePlatform) {
    struct Case {
        const char* name;
        MessageTarget target;
        std::string channel;
        OutgoingMessage message;
    };
    // The cases cover an absent chat, which becomes an empty conversation id, and a thread passed
    // on as its own field. Matrix differs: "!room" and "server.org" are the halves of one room id,
    // so they are joined with a colon and no thread is sent.
    const Case cases[] = {
        {"platform only", target(MessagePlatform::Slack, std::nullopt, std::nullopt), "slack",
         OutgoingMessage{"", "hello", std::nullopt}},
        {"chat and thread", target(MessagePlatform::Telegram, "12345", "77"), "telegram",
         OutgoingMessage{"12345", "hello", "77"}},
        {"wecom_callback is its own channel", target(MessagePlatform::WecomCallback, "c", std::nullopt),
         "wecom_callback", OutgoingMessage{"c", "hello", std::nullopt}},
        {"a matrix room id is joined back", target(MessagePlatform::Matrix, "!room", "server.org"), "matrix",
         OutgoingMessage{"!room:server.org", "hello", std::nullopt}},
    };
    for (const auto& c : cases) {
        // A new manager for each case registers just the expected channel, so a wrong platform
        // name fails the lookup, and the send counter starts again at "msg-1".
        Channels setup(c.channel);
        ChannelSendTransport transport(setup.shared);
        auto sent = transport.send(c.target, "hello", qorva_runtime::CancelToken::never());
        ASSERT_TRUE(sent) << c.name;
        EXPECT_EQ(*sent, std::optional<std::string>("msg-1")) << c.name;
        ASSERT_EQ(setup.recorded->sends.size(), 1U) << c.name;
        EXPECT_EQ(setup.recorded->sends[0], c.message) << c.name;
        EXPECT_FALSE(setup.recorded->lock_was_free_during_send) << c.name;
    }
}

TEST(ChannelSendTransport, ChannelErrorTextsComeBackUnchanged) {
    Channels setup("signal");
    setup.recorded->error = ChannelError::transport("timeout waiting for response id=1");
    ChannelSendTransport transport(setup.shared);
    // Sending through a copy shows that copies reach the same manager and channel.
    ChannelSendTransport copy = transport;
    auto sent = copy.send(target(MessagePlatform::Signal, "+1", std::nullopt), "x", qorva_runtime::CancelToken::never());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "transport: timeout waiting for response id=1");
    // Only "signal" is registered, so the lookup fails before any channel is asked; the scripted
    // transport error must not appear here.
    auto unknown = copy.send(target(MessagePlatform::Discord, "1", std::nullopt), "x", qorva_runtime::CancelToken::never());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "config: unknown channel: discord");
}

TEST(ChannelSendTransport, PlatformNamesInDeclarationOrder) {
    const std::vector<std::string_view> names = {
        "telegram", "discord", "slack",  "whatsapp", "signal",         "bluebubbles",
        "qqbot",    "matrix",  "mattermost", "homeassistant", "dingtalk", "feishu",
        "wecom",    "wecom_callback", "weixin", "email", "sms"};
    // The cast turns the list position into the enum value, so the list has to follow the
    // declaration order. A platform inserted in the middle shifts the names after it.
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(platform_name(static_cast<MessagePlatform>(i)), names[i]);
    }
}

TEST(ManagerChannelSink, SendsToTheNamedChannelWithTheNameAsConversation) {
    Channels setup("ops");
    qorva_agent::cron::ManagerChannelSink sink(setup.shared);
    // The first argument picks the channel and the second becomes the conversation id; the sink
    // passes no thread.
    ASSERT_TRUE(sink.send("ops", "ops", "nightly done"));
    EXPECT_EQ(setup.recorded->sends.at(0), (OutgoingMessage{"ops", "nightly done", std::nullopt}));
    EXPECT_FALSE(setup.recorded->lock_was_free_during_send);
    auto unknown = sink.send("alerts", "alerts", "x");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "config: unknown channel: alerts");
}

} // namespace
