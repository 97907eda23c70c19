/*
 * Turns a target and text into a channel send, and lists registered channels as name and platform
 * pairs. A send builds its message first, then goes through the shared channel manager, and a
 * failure comes back as display text. With no manager, sending returns an error while the listing
 * is empty.
 */
#include <qorva_agent/channels/send_transport.hpp>

namespace qorva_agent::channel_send_transport {

qorva_channels::OutgoingMessage outgoing_message(const MessageTarget& target, std::string_view text) {
    qorva_channels::OutgoingMessage message{target.chat_id.value_or(std::string()), std::string(text),
                                            target.thread_id};
    // For matrix the thread travels in the conversation id: chat "!room" with thread "$t" becomes
    // "!room:$t", and reply_to is cleared.
    if (target.platform_word() == "matrix" && target.thread_id) {
        message.conversation_id += ":" + *target.thread_id;
        message.reply_to.reset();
    }
    return message;
}

std::expected<std::optional<std::string>, std::string>
ChannelSendTransport::send(const MessageTarget& target, std::string_view text,
                           const qorva_runtime::CancelToken& cancel) {
    // Everything the send needs is copied before the wait for the lock.
    const std::string channel = target.channel_name();
    auto message = outgoing_message(target, text);
    if (!m_channels || !m_channels->manager) return std::unexpected(std::string("no channel manager is running"));
    auto sent = m_channels->send(channel, std::move(message), cancel);
    if (!sent) return std::unexpected(sent.error().display());
    return std::optional<std::string>(std::move(sent->message_id));
}

} // namespace qorva_agent::channel_send_transport

namespace qorva_agent::channel_send_transport {

std::vector<qorva_tools::send_message::RegisteredChannel> ChannelSendTransport::channels() const {
    std::vector<qorva_tools::send_message::RegisteredChannel> out;
    if (!m_channels) return out;
    // The mutex lives inside m_channels, so the null check must come first.
    std::lock_guard lock(m_channels->mutex);
    if (!m_channels->manager) return out;
    for (auto& [name, platform] : m_channels->manager->channel_platforms()) out.push_back({name, platform});
    return out;
}

} // namespace qorva_agent::channel_send_transport
