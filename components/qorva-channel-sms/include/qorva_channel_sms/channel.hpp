#pragma once
// The SMS channel: send-only text messages through Twilio. Its inbound queue only holds the
// status events of its own start and stop.
//
//     qorva_channel_sms::SmsChannel channel("sms", config, client, credentials);
//     channel.start(cancel);   // loads the account SID and the auth token
//     channel.send({.conversation_id = "+15551234567", .text = "hi"}, cancel);   // SM…

#include <memory>
#include <optional>
#include <qorva_channel_sms/api/api.hpp>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_channels/adapter/support.hpp>
#include <qorva_channels/config/records.hpp>
#include <qorva_config/credentials/store.hpp>
#include <string>

namespace qorva_channel_sms {

class SmsChannel final : public qorva_channels::TwoSecretChannel {
public:
    SmsChannel(std::string name, qorva_channels::config::SmsChannelConfig config,
               qorva_egress::EgressClient client,
               std::shared_ptr<const qorva_config::CredentialsStore> credentials,
               qorva_channels::retry::RetrySettings retry = {});

    [[nodiscard]] std::string kind() const override { return "sms"; }
    [[nodiscard]] std::expected<qorva_channels::SendReceipt, qorva_channels::ChannelError>
    send(qorva_channels::OutgoingMessage message,
         const qorva_runtime::CancelToken& cancel) override;
    [[nodiscard]] std::string_view config_schema() const override;

private:
    qorva_channels::config::SmsChannelConfig m_config;
    qorva_egress::EgressClient m_client;
    qorva_channels::retry::RetrySettings m_retry;
};

} // namespace qorva_channel_sms
