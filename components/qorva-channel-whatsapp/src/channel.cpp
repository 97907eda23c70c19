#include <qorva_base/clock.hpp>
#include <qorva_base/time.hpp>
#include <qorva_channel_whatsapp/channel.hpp>
#include <qorva_channels/config/schemas.hpp>

namespace qorva_channel_whatsapp {

using qorva_channels::ChannelError;
using qorva_channels::ChannelEvent;

WhatsappChannel::WhatsappChannel(std::string name,
                                 qorva_channels::config::WhatsappChannelConfig config,
                                 qorva_egress::EgressClient client,
                                 std::shared_ptr<const qorva_config::CredentialsStore> credentials,
                                 qorva_channels::retry::RetrySettings retry)
    : m_name(std::move(name)), m_config(std::move(config)), m_client(std::move(client)),
      m_credentials(std::move(credentials)), m_retry(std::move(retry)) {
    m_retry.max_attempts = m_config.max_retry_attempts;
    m_retry.rule = qorva_channels::retry::BackoffRule::Jittered;
}

std::expected<void, ChannelError> WhatsappChannel::start(const qorva_runtime::CancelToken&) {
    if (m_life.started()) return {};
    m_life.starting();
    auto secrets =
        qorva_channels::lookup_secret_pair(m_credentials, m_config.credential_handle_access_token,
                                           m_config.credential_handle_app_secret);
    if (!secrets) return std::unexpected(ChannelError::auth_failed(secrets.error()));
    m_access_token = std::move(secrets->first);
    m_app_secret = std::move(secrets->second);
    m_life.started_now();
    return {};
}

std::expected<void, ChannelError> WhatsappChannel::stop() {
    if (!m_life.stop()) return {};
    m_access_token.reset();
    m_app_secret.reset();
    return {};
}

std::expected<std::vector<ChannelEvent>, ChannelError> WhatsappChannel::poll_events() {
    return m_life.poll(true);
}

std::expected<qorva_channels::SendReceipt, ChannelError>
WhatsappChannel::send(qorva_channels::OutgoingMessage message,
                      const qorva_runtime::CancelToken& cancel) {
    if (!m_life.started()) return std::unexpected(ChannelError::not_started());
    if (!m_access_token)
        return std::unexpected(ChannelError::auth_failed("access token not loaded"));
    std::string recipient =
        !message.conversation_id.empty() ? message.conversation_id : m_config.default_recipient;
    if (recipient.empty())
        return std::unexpected(
            ChannelError::rejected("no conversation_id and no default_recipient configured"));
    const api::Endpoint endpoint{m_config.api_base_url, m_config.graph_version,
                                 m_config.phone_number_id};
    auto sent = api::send_text_message(m_client, endpoint, *m_access_token,
                                       {recipient, std::move(message.text)}, m_retry, cancel);
    if (!sent) return std::unexpected(sent.error().to_channel_error());
    return qorva_channels::SendReceipt{
        sent->messages.front().id, std::move(recipient),
        qorva_base::to_unix_seconds(qorva_base::system_clock().now_system())};
}

std::string_view WhatsappChannel::config_schema() const {
    return qorva_channels::config::whatsapp_schema();
}

} // namespace qorva_channel_whatsapp
