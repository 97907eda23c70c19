/*
 * Connects the Cloud API call to the channel interface. The base class holds the started state and
 * the two secrets, and send reads the first of them as the access token. Each send checks the
 * state, picks a recipient, makes one api::send_text_message call and turns its result into a
 * receipt or a ChannelError.
 */
#include <qorva_base/clock.hpp>
#include <qorva_base/time.hpp>
#include <qorva_channel_whatsapp/channel.hpp>
#include <qorva_channels/config/schemas.hpp>

namespace qorva_channel_whatsapp {

using qorva_channels::ChannelError;
using qorva_channels::ChannelEvent;

// The base class is initialised before the members, so the two credential handles are read from
// config before it is moved into m_config.
WhatsappChannel::WhatsappChannel(std::string name,
                                 qorva_channels::config::WhatsappChannelConfig config,
                                 qorva_egress::EgressClient client,
                                 std::shared_ptr<const qorva_config::CredentialsStore> credentials,
                                 qorva_channels::retry::RetrySettings retry)
    : TwoSecretChannel(std::move(name), std::move(credentials),
                       config.credential_handle_access_token, config.credential_handle_app_secret),
      m_config(std::move(config)), m_client(std::move(client)), m_retry(std::move(retry)) {
    // The attempt count and backoff rule given by the caller are overwritten; the other retry
    // settings, such as the wait function, are kept.
    m_retry.max_attempts = m_config.max_retry_attempts;
    m_retry.rule = qorva_channels::retry::BackoffRule::Jittered;
}

std::expected<qorva_channels::SendReceipt, ChannelError>
WhatsappChannel::send(qorva_channels::OutgoingMessage message,
                      const qorva_runtime::CancelToken& cancel) {
    if (!started()) return std::unexpected(ChannelError::not_started());
    if (!first_secret())
        return std::unexpected(ChannelError::auth_failed("access token not loaded"));
    // A conversation id wins over the configured default. With neither, the message is rejected
    // before any request is made.
    std::string recipient =
        !message.conversation_id.empty() ? message.conversation_id : m_config.default_recipient;
    if (recipient.empty())
        return std::unexpected(
            ChannelError::rejected("no conversation_id and no default_recipient configured"));
    const api::Endpoint endpoint{m_config.api_base_url, m_config.graph_version,
                                 m_config.phone_number_id};
    // The recipient is copied into the request because the receipt below still needs it.
    auto sent = api::send_text_message(m_client, endpoint, *first_secret(),
                                       {recipient, std::move(message.text)}, m_retry, cancel);
    if (!sent) return std::unexpected(sent.error().to_channel_error());
    // read_answer lets no empty message list through, so front() is valid. The receipt names the
    // recipient actually used, which may be the default.
    return qorva_channels::SendReceipt{
        sent->messages.front().id, std::move(recipient),
        qorva_base::to_unix_seconds(qorva_base::system_clock().now_system())};
}

std::string_view WhatsappChannel::config_schema() const {
    return qorva_channels::config::whatsapp_schema();
}

} // namespace qorva_channel_whatsapp
