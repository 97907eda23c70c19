#pragma once
// The send_message tool's transport over the engine's chat channels: each message goes to the
// registered channel named after its platform.
//
//     auto channels = std::make_shared<qorva_agent::channel_send_transport::LockedChannelManager>();
//     channels->manager = engine_channel_manager;
//     qorva_agent::channel_send_transport::ChannelSendTransport transport(channels);
//     DeliveryTarget target;
//     target.platform = Platform::Telegram;
//     target.chat_id = "12345";
//     auto sent = transport.send(target, "build finished", cancel);   // the channel's answer,
//                                                                    // or its error text
//
// The tool's side (`Platform`, `DeliveryTarget`, `MessageTransport`) and the channel manager's
// side (`OutgoingMessage`, `ChannelManager`) are declared here as the small interfaces this
// transport needs; the send_message tool and the channel framework implement and use them.

#include <qorva_runtime/cancel.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_agent::channel_send_transport {

/// The chat platforms of the send_message tool, in declaration order.
enum class Platform {
    Telegram,
    Discord,
    Slack,
    Whatsapp,
    Signal,
    Bluebubbles,
    Qqbot,
    Matrix,
    Mattermost,
    Homeassistant,
    Dingtalk,
    Feishu,
    Wecom,
    WecomCallback,
    Weixin,
    Email,
    Sms,
};

/// "telegram", "discord", …, "wecom_callback", "weixin", "email", "sms".
[[nodiscard]] std::string_view platform_name(Platform platform);

/// Where the tool delivers a message: a platform, optionally a chat and a thread in it.
struct DeliveryTarget {
    std::optional<std::string> chat_id;
    std::optional<std::string> thread_id;
    Platform platform = Platform::Telegram;

    friend bool operator==(const DeliveryTarget&, const DeliveryTarget&) = default;
};

/// How the send_message tool delivers: the success text of the delivery, or an error text.
class MessageTransport {
public:
    virtual ~MessageTransport() = default;
    [[nodiscard]] virtual std::expected<std::string, std::string>
    send(const DeliveryTarget& target, std::string_view text,
         const qorva_runtime::CancelToken& cancel) = 0;
};

/// A message for a channel. An empty conversation_id means the channel's default conversation.
struct OutgoingMessage {
    std::string conversation_id;
    std::string text;
    std::optional<std::string> thread_id;

    friend bool operator==(const OutgoingMessage&, const OutgoingMessage&) = default;
};

/// What the transport uses of the engine's channel manager.
class ChannelManager {
public:
    virtual ~ChannelManager() = default;
    /// Sends through the registered channel `channel`; the channel's answer text, or the display
    /// text of the channel error (an unknown channel name among them).
    [[nodiscard]] virtual std::expected<std::string, std::string>
    send(std::string_view channel, const OutgoingMessage& message,
         const qorva_runtime::CancelToken& cancel) = 0;
};

/// The engine's channel manager with the lock that every user of it takes.
struct LockedChannelManager {
    std::mutex mutex;
    std::shared_ptr<ChannelManager> manager;
};

/// Hands each message to the channel named after the target's platform, under the manager's
/// lock, so sends through it and every other user of the manager run one at a time. Copies share
/// the manager. Adds no text of its own: the channel's answer and error texts come back unchanged.
class ChannelSendTransport final : public MessageTransport {
public:
    explicit ChannelSendTransport(std::shared_ptr<LockedChannelManager> channels)
        : m_channels(std::move(channels)) {}

    [[nodiscard]] std::expected<std::string, std::string>
    send(const DeliveryTarget& target, std::string_view text,
         const qorva_runtime::CancelToken& cancel) override;

private:
    std::shared_ptr<LockedChannelManager> m_channels;
};

} // namespace qorva_agent::channel_send_transport
