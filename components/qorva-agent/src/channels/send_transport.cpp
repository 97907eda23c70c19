#include <qorva_agent/channels/send_transport.hpp>

namespace qorva_agent::channel_send_transport {

std::expected<std::optional<std::string>, std::string>
ChannelSendTransport::send(const MessageTarget& target, std::string_view text,
                           const qorva_runtime::CancelToken& cancel) {
    // Everything the send needs is copied before the wait for the lock.
    const std::string channel(platform_name(target.platform));
    OutgoingMessage message{target.chat_id.value_or(std::string()), std::string(text),
                            target.thread_id};
    std::lock_guard lock(m_channels->mutex);
    if (!m_channels->manager) return std::unexpected(std::string("no channel manager is running"));
    auto sent = m_channels->manager->send(channel, message, cancel);
    if (!sent) return std::unexpected(std::move(sent.error()));
    return std::optional<std::string>(std::move(*sent));
}

} // namespace qorva_agent::channel_send_transport
