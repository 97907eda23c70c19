#pragma once
// The send_message tool's transport over the engine's chat channels: each message goes to the
// registered channel named after its platform.
//
//     auto channels = std::make_shared<qorva_agent::channel_send_transport::LockedChannelManager>();
//     channels->manager = engine_channel_manager;
//     qorva_agent::channel_send_transport::ChannelSendTransport transport(channels);
//     MessageTarget target;
//     target.platform = MessagePlatform::Telegram;
//     target.chat_id = "12345";
//     auto sent = transport.send(target, "build finished", cancel);   // the channel's message
//                                                                    // id, or its error text
//
// The tool's side (`MessagePlatform`, `MessageTarget`, `MessageTransport`) is the send_message
// tool's; the channel manager's side (`OutgoingMessage`, `ChannelManager`) is declared here as
// the small interface this transport needs, which the channel framework implements.

#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/send_message.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_agent::channel_send_transport {

using qorva_tools::send_message::MessagePlatform;
using qorva_tools::send_message::MessageTarget;
using qorva_tools::send_message::MessageTransport;
using qorva_tools::send_message::platform_name;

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
    /// Sends through the registered channel `channel`; the platform's message id, or the display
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
/// the manager. Adds no text of its own: the channel's message id and error texts come back unchanged.
class ChannelSendTransport final : public MessageTransport {
public:
    explicit ChannelSendTransport(std::shared_ptr<LockedChannelManager> channels)
        : m_channels(std::move(channels)) {}

    [[nodiscard]] std::expected<std::optional<std::string>, std::string>
    send(const MessageTarget& target, std::string_view text,
         const qorva_runtime::CancelToken& cancel) override;

private:
    std::shared_ptr<LockedChannelManager> m_channels;
};

} // namespace qorva_agent::channel_send_transport
