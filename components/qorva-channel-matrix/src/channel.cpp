/*
 * Ties the Matrix channel to its REST call: start loads the access token from the credentials
 * store, send uses it for one request, and stop drops it. The stored token doubles as the started
 * flag, which start, stop and send test before anything else. Status events go through m_life, and
 * poll_events hands them out.
 */
#include <qorva_base/clock.hpp>
#include <qorva_base/time.hpp>
#include <qorva_channel_matrix/channel.hpp>
#include <qorva_channels/config/schemas.hpp>

namespace qorva_channel_matrix {

using qorva_channels::ChannelError;
using qorva_channels::ChannelEvent;

MatrixChannel::MatrixChannel(std::string name, qorva_channels::config::MatrixChannelConfig config,
                             qorva_egress::EgressClient client,
                             std::shared_ptr<const qorva_config::CredentialsStore> credentials)
    : m_name(std::move(name)), m_config(std::move(config)), m_client(std::move(client)),
      m_credentials(std::move(credentials)) {}

std::expected<void, ChannelError> MatrixChannel::start(const qorva_runtime::CancelToken&) {
    // A repeated start succeeds without a new lookup or a second Started event, so a token changed
    // in the store is picked up only after stop and start.
    if (m_access_token) return {};
    if (!m_credentials)
        return std::unexpected(
            ChannelError::auth_failed("credentials lookup: no credentials store"));
    // Two layers can fail: the outer one is an error of the store, the inner one a handle without
    // an entry. Both return before the token is set, so start can be tried again.
    auto token = m_credentials->get(m_config.credential_handle_access_token);
    if (!token)
        return std::unexpected(
            ChannelError::auth_failed("credentials lookup: " + token.error().display()));
    if (!*token)
        return std::unexpected(ChannelError::auth_failed("Matrix access token not found at " +
                                                         m_config.credential_handle_access_token));
    m_access_token = std::move(**token);
    m_life.started_now();
    return {};
}

std::expected<void, ChannelError> MatrixChannel::stop() {
    if (!m_access_token) return {};
    m_access_token.reset();
    (void)m_life.stop();
    return {};
}

std::expected<std::vector<ChannelEvent>, ChannelError> MatrixChannel::poll_events() {
    return m_life.poll(false);
}

std::expected<qorva_channels::SendReceipt, ChannelError>
MatrixChannel::send(qorva_channels::OutgoingMessage message,
                    const qorva_runtime::CancelToken& cancel) {
    if (!m_access_token) return std::unexpected(ChannelError::not_started());
    auto event = rest::send_room_message(m_client, m_config.homeserver_url, *m_access_token,
                                         message.conversation_id, message.text, cancel);
    // HTTP, network and parse failures all become the transport kind; only the text still tells
    // them apart.
    if (!event) return std::unexpected(ChannelError::transport(event.error().display()));
    // The conversation id is moved only now, because the request above still needed it.
    return qorva_channels::SendReceipt{
        std::move(*event), std::move(message.conversation_id),
        qorva_base::to_unix_seconds(qorva_base::system_clock().now_system())};
}

std::string_view MatrixChannel::config_schema() const {
    return qorva_channels::config::matrix_schema();
}

} // namespace qorva_channel_matrix
