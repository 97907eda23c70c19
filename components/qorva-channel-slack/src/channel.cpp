#include <qorva_channel_slack/channel.hpp>
#include <qorva_channels/adapter/support.hpp>
#include <qorva_channels/config/schemas.hpp>

namespace qorva_channel_slack {

using qorva_channels::ChannelError;
using qorva_channels::ChannelEvent;
using qorva_channels::ChannelStatus;

std::int64_t ts_seconds(std::string_view ts) {
    return qorva_channels::parse_signed_decimal(ts.substr(0, ts.find('.'))).value_or(0);
}

SlackChannel::SlackChannel(std::string name, qorva_channels::config::SlackChannelConfig config,
                           qorva_egress::EgressClient client,
                           std::shared_ptr<const qorva_config::CredentialsStore> credentials,
                           qorva_channels::retry::RetrySettings retry)
    : TwoSecretChannel(std::move(name), std::move(credentials), config.credential_handle_bot_token,
                       config.credential_handle_signing_secret),
      m_config(std::move(config)), m_client(std::move(client)), m_retry(std::move(retry)) {
    m_retry.max_attempts = m_config.max_retry_attempts;
    m_retry.rule = qorva_channels::retry::BackoffRule::Jittered;
}

std::expected<qorva_channels::SendReceipt, ChannelError>
SlackChannel::send(qorva_channels::OutgoingMessage message,
                   const qorva_runtime::CancelToken& cancel) {
    if (!started()) return std::unexpected(ChannelError::not_started());
    if (!first_secret()) return std::unexpected(ChannelError::auth_failed("bot token not loaded"));
    std::string conversation =
        !message.conversation_id.empty() ? message.conversation_id : m_config.default_channel_id;
    if (conversation.empty())
        return std::unexpected(
            ChannelError::rejected("no conversation_id and no default_channel_id configured"));
    const api::PostMessageRequest request{conversation, std::move(message.text),
                                          std::move(message.reply_to)};
    auto posted = api::post_message(m_client, m_config.api_base_url, *first_secret(), request,
                                    m_retry, cancel);
    if (!posted) return std::unexpected(posted.error().to_channel_error());
    if (!posted->ts) return std::unexpected(ChannelError::rejected("slack response missing ts"));
    const std::int64_t seconds = ts_seconds(*posted->ts);
    return qorva_channels::SendReceipt{*posted->ts, posted->channel.value_or(conversation),
                                       seconds};
}

std::string_view SlackChannel::config_schema() const {
    return qorva_channels::config::slack_schema();
}

} // namespace qorva_channel_slack
