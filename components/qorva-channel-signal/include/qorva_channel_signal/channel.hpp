#pragma once
// The Signal channel over one signal-cli child per instance, started as
// `<signal_cli_path> -a <account> jsonRpc`. Inbound messages come as `receive` notifications
// (the reader task queues them); outbound messages go as the JSON-RPC request `send`.
//
//     qorva_channel_signal::SignalChannel channel("signal", config);
//     channel.start(cancel);
//     auto receipt = channel.send({.conversation_id = "+15551234567", .text = "build done"},
//     cancel);
//
// Request ids count up from 1 for the life of the channel object, across stop and start.

#include <atomic>
#include <memory>
#include <optional>
#include <qorva_channel_signal/subprocess/subprocess.hpp>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_channels/adapter/task.hpp>
#include <qorva_channels/config/records.hpp>
#include <string>

namespace qorva_channel_signal {

inline constexpr std::chrono::seconds kReaderStopLimit{5};

class SignalChannel final : public qorva_channels::ChannelAdapter {
public:
    SignalChannel(
        std::string name, qorva_channels::config::SignalConfig config,
        std::shared_ptr<SignalSpawner> spawner = std::make_shared<DefaultSignalSpawner>());
    ~SignalChannel() override;

    [[nodiscard]] std::string name() const override { return m_name; }
    [[nodiscard]] std::string kind() const override { return "signal"; }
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

    [[nodiscard]] const qorva_channels::config::SignalConfig& config() const { return m_config; }

    /// The inbound message of a `receive` notification: nothing for an envelope without a data
    /// message, or with neither text nor group; the group id, else the source, else the source
    /// UUID as the conversation.
    [[nodiscard]] static std::optional<qorva_channels::InboundMessage>
    to_inbound_message(const records::ReceiveParams& params);

private:
    std::string m_name;
    qorva_channels::config::SignalConfig m_config;
    std::shared_ptr<SignalSpawner> m_spawner;
    std::shared_ptr<std::atomic<std::uint64_t>> m_next_id =
        std::make_shared<std::atomic<std::uint64_t>>(1);
    std::shared_ptr<qorva_channels::InboundQueue> m_inbound =
        std::make_shared<qorva_channels::InboundQueue>();
    std::shared_ptr<PendingRequests> m_pending = std::make_shared<PendingRequests>();
    std::shared_ptr<SignalChild> m_child;
    qorva_channels::BackgroundTask m_reader;
};

} // namespace qorva_channel_signal
