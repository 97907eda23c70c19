#pragma once
// The send_message tool's transport over the engine's chat channels: each message goes to the
// registered channel the target names, or the one named after its platform.
//
//     auto channels = std::make_shared<qorva_channels::SharedChannelManager>(std::move(manager));
//     qorva_agent::channel_send_transport::ChannelSendTransport transport(channels);
//     MessageTarget target;
//     target.platform = MessagePlatform::Signal;
//     target.chat_id = "+15551234567";
//     auto sent = transport.send(target, "build finished", cancel);   // the receipt's message
//                                                                    // id, or the error text
//
// The manager's lock is held for the whole send, so sends through the transport and every
// other user of the manager run one at a time.

#include <qorva_channels/manager/manager.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/conversation/send_message.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_agent::channel_send_transport {

using qorva_tools::send_message::MessagePlatform;
using qorva_tools::send_message::MessageTarget;
using qorva_tools::send_message::MessageTransport;
using qorva_tools::send_message::platform_name;

/// The message a target and a text make: the chat id (empty when absent) as the conversation,
/// the thread id as the reply target. A Matrix room id holds a colon that the target's parser
/// split off as a thread: for Matrix the two are joined back into the room id.
[[nodiscard]] qorva_channels::OutgoingMessage outgoing_message(const MessageTarget& target, std::string_view text);

/// Hands each message to the channel the target chose (`MessageTarget::channel_name`). Copies
/// share the manager. Adds no text of its own: the receipt's message id and the channel's error texts
/// come back unchanged.
class ChannelSendTransport final : public MessageTransport {
public:
    explicit ChannelSendTransport(std::shared_ptr<qorva_channels::SharedChannelManager> channels)
        : m_channels(std::move(channels)) {}

    [[nodiscard]] std::expected<std::optional<std::string>, std::string>
    send(const MessageTarget& target, std::string_view text,
         const qorva_runtime::CancelToken& cancel) override;
    /// The manager's channels, each with its platform word.
    [[nodiscard]] std::vector<qorva_tools::send_message::RegisteredChannel> channels() const override;

private:
    std::shared_ptr<qorva_channels::SharedChannelManager> m_channels;
};

} // namespace qorva_agent::channel_send_transport
