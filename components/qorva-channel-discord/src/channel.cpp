#include <qorva_base/log.hpp>
#include <qorva_channel_discord/channel.hpp>
#include <qorva_channels/config/schemas.hpp>

namespace qorva_channel_discord {

using qorva_channels::ChannelError;
using qorva_channels::ChannelEvent;
using qorva_channels::ChannelStatus;

DiscordChannel::DiscordChannel(std::string name, qorva_channels::config::DiscordConfig config,
                               std::string api_base, std::string gateway_url,
                               qorva_egress::EgressClient client,
                               std::shared_ptr<const qorva_config::CredentialsStore> credentials,
                               DiscordWaits waits)
    : m_name(std::move(name)), m_config(std::move(config)), m_api_base(std::move(api_base)),
      m_gateway_url(std::move(gateway_url)), m_client(std::move(client)),
      m_credentials(std::move(credentials)), m_waits(std::move(waits)) {}

// A channel dropped while started ends its gateway task without waiting (BackgroundTask).
DiscordChannel::~DiscordChannel() = default;

std::expected<void, ChannelError> DiscordChannel::start(const qorva_runtime::CancelToken&) {
    if (m_gateway_task.valid()) return {};
    if (!m_credentials)
        return std::unexpected(
            ChannelError::auth_failed("credentials lookup: no credentials store"));
    auto secret = m_credentials->get(m_config.credential_handle);
    if (!secret)
        return std::unexpected(
            ChannelError::auth_failed("credentials lookup: " + secret.error().display()));
    if (!*secret) {
        return std::unexpected(ChannelError::auth_failed(
            "bot token not found at credential_handle " + m_config.credential_handle));
    }
    m_token = **secret;
    gateway::GatewaySettings settings{
        .gateway_url = m_gateway_url,
        .token = *m_token,
        .allowed_channel_ids = std::set<std::string>(m_config.allowed_channel_ids.begin(),
                                                     m_config.allowed_channel_ids.end()),
        .intents = m_config.intents,
        .heartbeat_grace_ms = m_config.heartbeat_grace_ms,
    };
    m_gateway_task = qorva_channels::BackgroundTask::spawn(
        "discord-gateway", [settings = std::move(settings), inbound = m_inbound,
                            wait = m_waits.backoff](const qorva_runtime::CancelToken& stop) {
            gateway::gateway_reconnect_loop(settings, *inbound, stop, wait);
        });
    return {};
}

std::expected<void, ChannelError> DiscordChannel::stop() {
    if (!m_gateway_task.valid()) return {};
    m_gateway_task.request_stop();
    if (!m_gateway_task.wait_for(kShutdownGrace)) {
        QLOG_WARN(gateway::kGatewayLogTarget,
                  "gateway task did not exit within shutdown grace; aborted",
                  {{"channel", m_name}});
    }
    m_gateway_task.detach();
    m_token.reset();
    m_inbound->push(ChannelEvent::status(ChannelStatus::Stopped));
    return {};
}

std::expected<std::vector<ChannelEvent>, ChannelError> DiscordChannel::poll_events() {
    return m_inbound->drain();
}

std::expected<qorva_channels::SendReceipt, ChannelError>
DiscordChannel::send(qorva_channels::OutgoingMessage message,
                     const qorva_runtime::CancelToken& cancel) {
    if (!m_token) return std::unexpected(ChannelError::not_started());
    rest::CreateMessageBody body{.content = std::move(message.text),
                                 .reply_to = std::move(message.reply_to)};
    auto created = rest::create_message(m_client, m_api_base, *m_token, message.conversation_id,
                                        body, cancel, m_waits.retry);
    if (!created) return std::unexpected(created.error().to_channel_error());
    qorva_channels::SendReceipt receipt;
    receipt.message_id = created->id;
    receipt.conversation_id = created->channel_id.value_or(message.conversation_id);
    receipt.timestamp = created->timestamp ? gateway::rfc3339_seconds(*created->timestamp) : 0;
    return receipt;
}

std::string_view DiscordChannel::config_schema() const {
    return qorva_channels::config::discord_schema();
}

} // namespace qorva_channel_discord
