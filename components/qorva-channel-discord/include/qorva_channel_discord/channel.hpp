#pragma once
// The Discord channel: inbound messages over the gateway WebSocket (a background task started by
// `start`, stopped by `stop`), outbound messages over the REST API.
//
//     qorva_channel_discord::DiscordChannel channel("discord", config, kDiscordApiBase,
//                                                   kDiscordGatewayUrl, client, credentials);
//     channel.start(cancel);    // reads the bot token from the credentials store
//     channel.send({.conversation_id = "1234", .text = "build done"}, cancel);

#include <memory>
#include <optional>
#include <qorva_channel_discord/gateway/gateway.hpp>
#include <qorva_channel_discord/rest/rest.hpp>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_channels/adapter/task.hpp>
#include <qorva_channels/config/records.hpp>
#include <qorva_config/credentials/store.hpp>
#include <qorva_egress/client.hpp>
#include <string>

namespace qorva_channel_discord {

/// The platform's public REST origin and gateway address.
inline constexpr std::string_view kDiscordApiBase = "https://discord.com";
inline constexpr std::string_view kDiscordGatewayUrl = "wss://gateway.discord.gg";
inline constexpr std::chrono::seconds kShutdownGrace{2};

/// The waits of the channel's tasks; the real ones unless a test records them.
struct DiscordWaits {
    gateway::BackoffWait backoff = gateway::real_backoff_wait();
    rest::RetryWait retry = rest::real_retry_wait();
};

class DiscordChannel final : public qorva_channels::ChannelAdapter {
public:
    DiscordChannel(std::string name, qorva_channels::config::DiscordConfig config,
                   std::string api_base, std::string gateway_url, qorva_egress::EgressClient client,
                   std::shared_ptr<const qorva_config::CredentialsStore> credentials,
                   DiscordWaits waits = {});
    ~DiscordChannel() override;

    [[nodiscard]] std::string name() const override { return m_name; }
    [[nodiscard]] std::string kind() const override { return "discord"; }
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

    [[nodiscard]] const qorva_channels::config::DiscordConfig& config() const { return m_config; }
    [[nodiscard]] const std::string& api_base() const { return m_api_base; }
    [[nodiscard]] const std::string& gateway_url() const { return m_gateway_url; }

private:
    std::string m_name;
    qorva_channels::config::DiscordConfig m_config;
    std::string m_api_base;
    std::string m_gateway_url;
    std::optional<std::string> m_token;
    qorva_egress::EgressClient m_client;
    std::shared_ptr<qorva_channels::InboundQueue> m_inbound =
        std::make_shared<qorva_channels::InboundQueue>();
    std::shared_ptr<const qorva_config::CredentialsStore> m_credentials;
    qorva_channels::BackgroundTask m_gateway_task;
    DiscordWaits m_waits;
};

} // namespace qorva_channel_discord
