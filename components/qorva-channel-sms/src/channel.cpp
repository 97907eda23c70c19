#include <qorva_base/clock.hpp>
#include <qorva_base/time.hpp>
#include <qorva_channel_sms/channel.hpp>
#include <qorva_channels/config/schemas.hpp>

namespace qorva_channel_sms {

using qorva_channels::ChannelError;
using qorva_channels::ChannelEvent;

SmsChannel::SmsChannel(std::string name, qorva_channels::config::SmsChannelConfig config,
                       qorva_egress::EgressClient client,
                       std::shared_ptr<const qorva_config::CredentialsStore> credentials,
                       qorva_channels::retry::RetrySettings retry)
    : TwoSecretChannel(std::move(name), std::move(credentials),
                       config.credential_handle_account_sid, config.credential_handle_auth_token),
      m_config(std::move(config)), m_client(std::move(client)), m_retry(std::move(retry)) {
    m_retry.max_attempts = m_config.max_retry_attempts;
    m_retry.rule = qorva_channels::retry::BackoffRule::Capped;
}

std::expected<qorva_channels::SendReceipt, ChannelError>
SmsChannel::send(qorva_channels::OutgoingMessage message,
                 const qorva_runtime::CancelToken& cancel) {
    if (!started()) return std::unexpected(ChannelError::not_started());
    if (!first_secret())
        return std::unexpected(ChannelError::auth_failed("account sid not loaded"));
    if (!second_secret())
        return std::unexpected(ChannelError::auth_failed("auth token not loaded"));
    if (message.conversation_id.empty())
        return std::unexpected(ChannelError::rejected(
            "OutgoingMessage.conversation_id is empty (twilio requires To)"));
    auto created = api::send_sms_message(
        m_client, m_config.api_base_url, *first_secret(), *second_secret(),
        {m_config.from_number, message.conversation_id, std::move(message.text)}, m_retry, cancel);
    if (!created) return std::unexpected(created.error().to_channel_error());
    return qorva_channels::SendReceipt{
        created->sid, std::move(message.conversation_id),
        qorva_base::to_unix_seconds(qorva_base::system_clock().now_system())};
}

std::string_view SmsChannel::config_schema() const {
    return qorva_channels::config::sms_schema();
}

} // namespace qorva_channel_sms
