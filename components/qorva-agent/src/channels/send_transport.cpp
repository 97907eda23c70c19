#include <qorva_agent/channels/send_transport.hpp>

namespace qorva_agent::channel_send_transport {

std::string_view platform_name(Platform platform) {
    switch (platform) {
    case Platform::Telegram: return "telegram";
    case Platform::Discord: return "discord";
    case Platform::Slack: return "slack";
    case Platform::Whatsapp: return "whatsapp";
    case Platform::Signal: return "signal";
    case Platform::Bluebubbles: return "bluebubbles";
    case Platform::Qqbot: return "qqbot";
    case Platform::Matrix: return "matrix";
    case Platform::Mattermost: return "mattermost";
    case Platform::Homeassistant: return "homeassistant";
    case Platform::Dingtalk: return "dingtalk";
    case Platform::Feishu: return "feishu";
    case Platform::Wecom: return "wecom";
    case Platform::WecomCallback: return "wecom_callback";
    case Platform::Weixin: return "weixin";
    case Platform::Email: return "email";
    case Platform::Sms: return "sms";
    }
    return "telegram";
}

std::expected<std::string, std::string>
ChannelSendTransport::send(const DeliveryTarget& target, std::string_view text,
                           const qorva_runtime::CancelToken& cancel) {
    // Everything the send needs is copied before the wait for the lock.
    const std::string channel(platform_name(target.platform));
    OutgoingMessage message{target.chat_id.value_or(std::string()), std::string(text),
                            target.thread_id};
    std::lock_guard lock(m_channels->mutex);
    if (!m_channels->manager) return std::unexpected(std::string("no channel manager is running"));
    return m_channels->manager->send(channel, message, cancel);
}

} // namespace qorva_agent::channel_send_transport
