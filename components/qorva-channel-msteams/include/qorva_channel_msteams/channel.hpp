#pragma once
// The Microsoft Teams channel: send-only activities through the Bot Framework connector. A chat
// id is "serviceUrl|conversationId" or a bare conversation id, which goes to the configured
// service_url. Its inbound queue only holds the status events of its own start and stop.
//
//     qorva_channel_msteams::TeamsChannel channel("msteams", config, token::kBotTokenUrl, client,
//                                                 credentials);
//     channel.start(cancel);   // loads app id and password, asks for a token
//     channel.send({.conversation_id = "19:abc@thread.skype", .text = "hi"}, cancel);
//
// The bearer token goes only to the configured connector: a chat id that names another service
// address (its scheme, host and port differ from the configured service_url) is refused before
// any token is asked for, since whoever wrote the id (a model, a cron job) would otherwise
// receive the token.

#include <memory>
#include <optional>
#include <qorva_base/clock.hpp>
#include <qorva_channel_msteams/token/token.hpp>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_channels/adapter/support.hpp>
#include <qorva_channels/config/records.hpp>
#include <qorva_config/credentials/store.hpp>
#include <string>

namespace qorva_channel_msteams {

/// A chat id split at its last "|": the service address (ending in "/") and the conversation
/// id; without "|" the configured service address and the whole id.
struct ChatAddress {
    std::string service_url;
    std::string conversation_id;
    friend bool operator==(const ChatAddress&, const ChatAddress&) = default;
};
[[nodiscard]] ChatAddress split_chat_id(std::string_view chat_id, std::string_view service_url);

/// "<service address>v3/conversations/<encoded conversation id>/activities".
[[nodiscard]] std::string activities_url(const ChatAddress& address);

class TeamsChannel final : public qorva_channels::ChannelAdapter {
public:
    TeamsChannel(std::string name, qorva_channels::config::MsTeamsChannelConfig config,
                 std::string token_url, qorva_egress::EgressClient client,
                 std::shared_ptr<const qorva_config::CredentialsStore> credentials,
                 const qorva_base::Clock& clock = qorva_base::system_clock());

    [[nodiscard]] std::string name() const override { return m_name; }
    [[nodiscard]] std::string kind() const override { return "msteams"; }
    [[nodiscard]] std::expected<void, qorva_channels::ChannelError>
    start(const qorva_runtime::CancelToken& cancel) override;
    [[nodiscard]] std::expected<void, qorva_channels::ChannelError> stop() override;
    [[nodiscard]] std::expected<std::vector<qorva_channels::ChannelEvent>,
                                qorva_channels::ChannelError>
    poll_events() override;
    [[nodiscard]] std::expected<qorva_channels::SendReceipt, qorva_channels::ChannelError>
    send(qorva_channels::OutgoingMessage message,
         const qorva_runtime::CancelToken& cancel) override;
    [[nodiscard]] std::string_view config_schema() const override;

    [[nodiscard]] qorva_channels::ChannelStatus state() const { return m_life.state(); }
    [[nodiscard]] const std::string& token_url() const { return m_token_url; }

private:
    [[nodiscard]] bool is_configured_service(std::string_view service_url) const;

    std::string m_name;
    qorva_channels::config::MsTeamsChannelConfig m_config;
    std::string m_token_url;
    qorva_egress::EgressClient m_client;
    std::shared_ptr<const qorva_config::CredentialsStore> m_credentials;
    const qorva_base::Clock* m_clock;
    std::optional<std::string> m_app_id;
    std::optional<std::string> m_app_password;
    std::shared_ptr<token::TokenCache> m_token_cache = std::make_shared<token::TokenCache>();
    qorva_channels::SendOnlyLifecycle m_life;
};

} // namespace qorva_channel_msteams
