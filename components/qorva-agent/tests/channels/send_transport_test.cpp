#include <qorva_agent/channels/send_transport.hpp>

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace qorva_agent::channel_send_transport;

/// Records every send; answers with a fixed result. While a send runs it checks, from another
/// thread, that the manager's lock is held.
class FakeChannelManager final : public ChannelManager {
public:
    explicit FakeChannelManager(std::expected<std::string, std::string> answer)
        : m_answer(std::move(answer)) {}

    std::expected<std::string, std::string> send(std::string_view channel,
                                                 const OutgoingMessage& message,
                                                 const qorva_runtime::CancelToken&) override {
        sends.emplace_back(std::string(channel), message);
        if (lock != nullptr) {
            std::thread probe([this] {
                const bool free = lock->try_lock();
                if (free) lock->unlock();
                lock_was_free_during_send = lock_was_free_during_send || free;
            });
            probe.join();
        }
        return m_answer;
    }

    std::vector<std::pair<std::string, OutgoingMessage>> sends;
    std::mutex* lock = nullptr;
    bool lock_was_free_during_send = false;

private:
    std::expected<std::string, std::string> m_answer;
};

struct Channels {
    std::shared_ptr<LockedChannelManager> channels = std::make_shared<LockedChannelManager>();
    std::shared_ptr<FakeChannelManager> fake;
    explicit Channels(std::expected<std::string, std::string> answer)
        : fake(std::make_shared<FakeChannelManager>(std::move(answer))) {
        channels->manager = fake;
        fake->lock = &channels->mutex;
    }
};

MessageTarget target(MessagePlatform platform, std::optional<std::string> chat,
                      std::optional<std::string> thread) {
    MessageTarget t;
    t.platform = platform;
    t.chat_id = std::move(chat);
    t.thread_id = std::move(thread);
    return t;
}

TEST(ChannelSendTransport, BuildsTheOutgoingMessage) {
    struct Case {
        const char* name;
        MessageTarget target;
        std::string channel;
        OutgoingMessage message;
    };
    const Case cases[] = {
        {"platform only", target(MessagePlatform::Slack, std::nullopt, std::nullopt), "slack",
         OutgoingMessage{"", "hello", std::nullopt}},
        {"chat and thread", target(MessagePlatform::Telegram, "12345", "77"), "telegram",
         OutgoingMessage{"12345", "hello", "77"}},
        {"wecom_callback is its own channel", target(MessagePlatform::WecomCallback, "c", std::nullopt),
         "wecom_callback", OutgoingMessage{"c", "hello", std::nullopt}},
    };
    for (const auto& c : cases) {
        Channels setup(std::string("sent"));
        ChannelSendTransport transport(setup.channels);
        auto sent = transport.send(c.target, "hello", qorva_runtime::CancelToken::never());
        ASSERT_TRUE(sent) << c.name;
        EXPECT_EQ(*sent, std::optional<std::string>("sent")) << c.name;
        ASSERT_EQ(setup.fake->sends.size(), 1U) << c.name;
        EXPECT_EQ(setup.fake->sends[0].first, c.channel) << c.name;
        EXPECT_EQ(setup.fake->sends[0].second, c.message) << c.name;
        EXPECT_FALSE(setup.fake->lock_was_free_during_send) << c.name;
    }
}

TEST(ChannelSendTransport, ChannelErrorTextComesBackUnchanged) {
    Channels setup(std::unexpected(std::string("channel 'signal' is not registered")));
    ChannelSendTransport transport(setup.channels);
    ChannelSendTransport copy = transport;
    auto sent = copy.send(target(MessagePlatform::Signal, std::nullopt, std::nullopt), "x",
                          qorva_runtime::CancelToken::never());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "channel 'signal' is not registered");
}

TEST(ChannelSendTransport, PlatformNamesInDeclarationOrder) {
    const std::vector<std::string_view> names = {
        "telegram", "discord", "slack",  "whatsapp", "signal",         "bluebubbles",
        "qqbot",    "matrix",  "mattermost", "homeassistant", "dingtalk", "feishu",
        "wecom",    "wecom_callback", "weixin", "email", "sms"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(platform_name(static_cast<MessagePlatform>(i)), names[i]);
    }
}

} // namespace
