#pragma once
// The Matrix channel: send-only text messages into rooms of one homeserver. Its inbound queue
// only holds the status events of its own start and stop; poll_events never fails.
//
//     qorva_channel_matrix::MatrixChannel channel("matrix", config, client, credentials);
//     channel.start(cancel);   // loads the access token
//     channel.send({.conversation_id = "!abc:example.org", .text = "hi"}, cancel);   // $event

#include <memory>
#include <optional>
#include <qorva_channel_matrix/rest/rest.hpp>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_channels/adapter/support.hpp>
#include <qorva_channels/config/records.hpp>
#include <qorva_config/credentials/store.hpp>
#include <string>

namespace qorva_channel_matrix {

class MatrixChannel final : public qorva_channels::ChannelAdapter {
public:
    MatrixChannel(std::string name, qorva_channels::config::MatrixChannelConfig config,
                  qorva_egress::EgressClient client,
                  std::shared_ptr<const qorva_config::CredentialsStore> credentials);

    [[nodiscard]] std::string name() const override { return m_name; }
    [[nodiscard]] std::string kind() const override { return "matrix"; }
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

private:
    std::string m_name;
    qorva_channels::config::MatrixChannelConfig m_config;
    qorva_egress::EgressClient m_client;
    std::shared_ptr<const qorva_config::CredentialsStore> m_credentials;
    std::optional<std::string> m_access_token;
    qorva_channels::SendOnlyLifecycle m_life;
};

} // namespace qorva_channel_matrix
