#pragma once
// The Slack channel: send-only; each outgoing message is one chat.postMessage. Its inbound
// queue only holds the status events of its own start and stop.
//
//     qorva_channel_slack::SlackChannel channel("slack", config, client, credentials);
//     channel.start(cancel);   // loads the bot token and the signing secret
//     channel.send({.conversation_id = "C012ABCDE", .text = "hi"}, cancel);   // receipt: ts

#include <memory>
#include <optional>
#include <qorva_channel_slack/api/api.hpp>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_channels/adapter/support.hpp>
#include <qorva_channels/config/records.hpp>
#include <qorva_config/credentials/store.hpp>
#include <string>

namespace qorva_channel_slack {

/// The send time of a message `ts` ("1700000000.000100"): the part before the first "." as a
/// signed decimal; 0 when it is not one.
[[nodiscard]] std::int64_t ts_seconds(std::string_view ts);

class SlackChannel final : public qorva_channels::TwoSecretChannel {
public:
    SlackChannel(std::string name, qorva_channels::config::SlackChannelConfig config,
                 qorva_egress::EgressClient client,
                 std::shared_ptr<const qorva_config::CredentialsStore> credentials,
                 qorva_channels::retry::RetrySettings retry = {});

    [[nodiscard]] std::string kind() const override { return "slack"; }
    [[nodiscard]] std::expected<qorva_channels::SendReceipt, qorva_channels::ChannelError>
    send(qorva_channels::OutgoingMessage message,
         const qorva_runtime::CancelToken& cancel) override;
    [[nodiscard]] std::string_view config_schema() const override;

private:
    qorva_channels::config::SlackChannelConfig m_config;
    qorva_egress::EgressClient m_client;
    qorva_channels::retry::RetrySettings m_retry;
};

} // namespace qorva_channel_slack
