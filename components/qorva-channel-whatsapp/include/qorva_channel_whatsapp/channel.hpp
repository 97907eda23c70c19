#pragma once
// The WhatsApp channel: send-only; each outgoing message is one Cloud API text message. Its
// inbound queue only holds the status events of its own start and stop.
//
//     qorva_channel_whatsapp::WhatsappChannel channel("whatsapp", config, client, credentials);
//     channel.start(cancel);   // loads the access token and the app secret
//     channel.send({.conversation_id = "+15551234567", .text = "hi"}, cancel);   // wamid.…

#include <memory>
#include <optional>
#include <qorva_channel_whatsapp/api/api.hpp>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_channels/adapter/support.hpp>
#include <qorva_channels/config/records.hpp>
#include <qorva_config/credentials/store.hpp>
#include <string>

namespace qorva_channel_whatsapp {

class WhatsappChannel final : public qorva_channels::TwoSecretChannel {
public:
    WhatsappChannel(std::string name, qorva_channels::config::WhatsappChannelConfig config,
                    qorva_egress::EgressClient client,
                    std::shared_ptr<const qorva_config::CredentialsStore> credentials,
                    qorva_channels::retry::RetrySettings retry = {});

    [[nodiscard]] std::string kind() const override { return "whatsapp"; }
    [[nodiscard]] std::expected<qorva_channels::SendReceipt, qorva_channels::ChannelError>
    send(qorva_channels::OutgoingMessage message,
         const qorva_runtime::CancelToken& cancel) override;
    [[nodiscard]] std::string_view config_schema() const override;

private:
    qorva_channels::config::WhatsappChannelConfig m_config;
    qorva_egress::EgressClient m_client;
    qorva_channels::retry::RetrySettings m_retry;
};

} // namespace qorva_channel_whatsapp
