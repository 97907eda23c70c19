/*
 * Sends plain text messages to Teams conversations over the Bot Framework REST interface. start
 * reads the app id and password from the credentials store and proves them by getting a token, and
 * only then keeps them for send. Each send works out the address from the chat id, checks it
 * against the configured service, takes a token from the cache shared with start, and posts one
 * activity. stop forgets the credentials but not the cached token. poll_events hands out what
 * m_life has recorded.
 */
#include <nlohmann/json.hpp>
#include <qorva_base/time.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_channel_msteams/channel.hpp>
#include <qorva_channels/config/schemas.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_json/json.hpp>

namespace qorva_channel_msteams {

using qorva_channels::ChannelError;
using qorva_channels::ChannelEvent;

// The last bar divides the id, so "a|b|c" gives the address "a|b/" and the conversation "c".
// Without a bar the whole id is the conversation and the given service_url supplies the address.
// Nothing is validated here; send does that.
ChatAddress split_chat_id(std::string_view chat_id, std::string_view service_url) {
    ChatAddress address;
    if (const auto bar = chat_id.rfind('|'); bar != std::string_view::npos) {
        address.service_url = std::string(chat_id.substr(0, bar));
        address.conversation_id = std::string(chat_id.substr(bar + 1));
    } else {
        address.service_url = std::string(service_url);
        address.conversation_id = std::string(chat_id);
    }
    // activities_url appends "v3/…" directly, so it relies on this slash. An empty address becomes
    // "/".
    if (!address.service_url.ends_with('/')) address.service_url.push_back('/');
    return address;
}

// Only the conversation id is encoded: "19:abc;x" becomes "19%3Aabc%3Bx", so no character in it
// can open a new path segment or a query.
std::string activities_url(const ChatAddress& address) {
    return address.service_url + "v3/conversations/" +
           qorva_egress::percent_encode_unreserved(address.conversation_id) + "/activities";
}

// The clock is kept as a plain pointer and must outlive the channel. A null credentials store is
// accepted here and reported by start.
TeamsChannel::TeamsChannel(std::string name, qorva_channels::config::MsTeamsChannelConfig config,
                           std::string token_url, qorva_egress::EgressClient client,
                           std::shared_ptr<const qorva_config::CredentialsStore> credentials,
                           const qorva_base::Clock& clock)
    : m_name(std::move(name)), m_config(std::move(config)), m_token_url(std::move(token_url)),
      m_client(std::move(client)), m_credentials(std::move(credentials)), m_clock(&clock) {}

// A second start while running succeeds without a request. A failed one leaves m_app_id empty, so
// start can be called again.
std::expected<void, ChannelError> TeamsChannel::start(const qorva_runtime::CancelToken& cancel) {
    if (m_app_id) return {};
    m_life.starting();
    // The store's answer has two layers: an error when the lookup itself failed, and an empty
    // optional when the handle has no entry. Each gets its own auth_failed text, and `what` names
    // the credential concerned.
    auto lookup = [&](const std::string& handle,
                      std::string_view what) -> std::expected<std::string, ChannelError> {
        if (!m_credentials)
            return std::unexpected(ChannelError::auth_failed(
                "credentials lookup " + std::string(what) + ": no credentials store"));
        auto secret = m_credentials->get(handle);
        if (!secret)
            return std::unexpected(ChannelError::auth_failed(
                "credentials lookup " + std::string(what) + ": " + secret.error().display()));
        if (!*secret)
            return std::unexpected(ChannelError::auth_failed("MS Teams " + std::string(what) +
                                                             " not found at " + handle));
        return std::move(**secret);
    };
    auto app_id = lookup(m_config.credential_handle_app_id, "app_id");
    if (!app_id) return std::unexpected(app_id.error());
    auto app_password = lookup(m_config.credential_handle_app_password, "app_password");
    if (!app_password) return std::unexpected(app_password.error());
    // The token itself is not used here. Fetching it makes wrong credentials fail at start, and it
    // stays in the cache for the first send.
    auto token = token::fetch_bot_token({*app_id, *app_password, m_token_url}, *m_token_cache,
                                        m_client, *m_clock, cancel);
    if (!token)
        return std::unexpected(
            ChannelError::auth_failed("Bot Framework token: " + token.error().display()));
    // Set only after every step above has succeeded, because a filled m_app_id is what marks the
    // channel as started for start, stop and send.
    m_app_id = std::move(*app_id);
    m_app_password = std::move(*app_password);
    m_life.started_now();
    return {};
}

std::expected<void, ChannelError> TeamsChannel::stop() {
    if (!m_app_id) return {};
    m_app_id.reset();
    m_app_password.reset();
    (void)m_life.stop();
    return {};
}

std::expected<std::vector<ChannelEvent>, ChannelError> TeamsChannel::poll_events() {
    return m_life.poll(false);
}

// Compares scheme, host and port but not the path, so a chat id may name another path on the
// configured host. An address that does not parse matches nothing.
bool TeamsChannel::is_configured_service(std::string_view service_url) const {
    auto given = qorva_egress::Url::parse(service_url);
    auto configured = qorva_egress::Url::parse(m_config.service_url);
    if (!given || !configured) return false;
    return given->scheme() == configured->scheme() && given->host() == configured->host() &&
           given->port_or_default() == configured->port_or_default();
}

std::expected<qorva_channels::SendReceipt, ChannelError>
TeamsChannel::send(qorva_channels::OutgoingMessage message,
                   const qorva_runtime::CancelToken& cancel) {
    if (!m_app_id || !m_app_password) return std::unexpected(ChannelError::not_started());
    const ChatAddress address = split_chat_id(message.conversation_id, m_config.service_url);
    // The chat id can carry its own address, and the bearer token goes wherever the request goes,
    // so this check must stay ahead of the request.
    if (!is_configured_service(address.service_url))
        return std::unexpected(ChannelError::rejected("service address " + address.service_url +
                                                      " is not the configured service_url"));
    auto token = token::fetch_bot_token({*m_app_id, *m_app_password, m_token_url}, *m_token_cache,
                                        m_client, *m_clock, cancel);
    if (!token)
        return std::unexpected(ChannelError::auth_failed("token: " + token.error().display()));
    // json_string adds the surrounding quotes as well as the escapes, which is why none are
    // written around the text here.
    const std::string body =
        "{\"type\":\"message\",\"text\":" + qorva_channels::json_string(message.text) +
        ",\"textFormat\":\"plain\"}";
    auto answer = m_client.request("POST", activities_url(address))
                      .bearer_auth(*token)
                      .header("Content-Type", "application/json")
                      .body(body)
                      .send(cancel);
    if (!answer) return std::unexpected(ChannelError::transport(answer.error().display()));
    if (answer->status < 200 || answer->status > 299)
        return std::unexpected(ChannelError::rejected(
            "Teams send failed (" + qorva_channels::status_words(answer->status) +
            "): " + qorva_base::to_utf8_lossy(answer->body)));
    // A 2xx answer means the message was accepted, so a body that is not JSON or has no text id
    // still yields a receipt, with "unknown" as its id.
    std::string activity_id = "unknown";
    if (auto value = qorva_json::parse(answer->body);
        value && value->is_object() && value->contains("id") && value->at("id").is_string())
        activity_id = value->at("id").get<std::string>();
    // The receipt returns the conversation id as the caller wrote it, with any address prefix.
    // Moving it is fine because address holds its own copies.
    return qorva_channels::SendReceipt{std::move(activity_id), std::move(message.conversation_id),
                                       qorva_base::to_unix_seconds(m_clock->now_system())};
}

std::string_view TeamsChannel::config_schema() const {
    return qorva_channels::config::msteams_schema();
}

} // namespace qorva_channel_msteams
