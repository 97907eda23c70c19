#include <qorva_channel_signal/channel.hpp>
#include <qorva_channels/config/schemas.hpp>

namespace qorva_channel_signal {

using qorva_channels::ChannelError;
using qorva_channels::ChannelEvent;
using qorva_channels::ChannelStatus;

SignalChannel::SignalChannel(std::string name, qorva_channels::config::SignalConfig config,
                             std::shared_ptr<SignalSpawner> spawner)
    : m_name(std::move(name)), m_config(std::move(config)), m_spawner(std::move(spawner)) {}

SignalChannel::~SignalChannel() {
    // Dropped while started: the reader is told to end and the child is killed with its handle.
    m_reader.detach();
    if (m_child) m_child->process.kill();
}

std::expected<void, ChannelError> SignalChannel::start(const qorva_runtime::CancelToken&) {
    if (m_reader.valid()) return {};
    auto spawned = m_spawner->spawn(m_config.signal_cli_path, m_config.account);
    if (!spawned) return std::unexpected(spawned.error().to_channel_error());
    m_child = std::move(spawned->child);
    m_inbound->push(ChannelEvent::status(ChannelStatus::Connected));
    m_reader = qorva_channels::BackgroundTask::spawn(
        "signal-reader", [lines = std::move(spawned->lines), pending = m_pending,
                          inbound = m_inbound](const qorva_runtime::CancelToken& stop) {
            signal_cli_reader(*lines, *pending, *inbound, &SignalChannel::to_inbound_message, stop);
        });
    return {};
}

std::expected<void, ChannelError> SignalChannel::stop() {
    if (!m_reader.valid()) return {};
    m_reader.request_stop();
    if (auto child = std::exchange(m_child, nullptr)) child->process.kill();
    // Not aborted: a reader still busy after the limit is left to end on its own.
    (void)m_reader.wait_for(kReaderStopLimit);
    m_reader.detach();
    m_pending->fail_all(SignalError::closed());
    m_inbound->push(ChannelEvent::status(ChannelStatus::Stopped));
    return {};
}

std::expected<std::vector<ChannelEvent>, ChannelError> SignalChannel::poll_events() {
    return m_inbound->drain();
}

std::expected<qorva_channels::SendReceipt, ChannelError>
SignalChannel::send(qorva_channels::OutgoingMessage message,
                    const qorva_runtime::CancelToken& cancel) {
    const std::shared_ptr<SignalChild> child = m_child;
    if (!child) return std::unexpected(ChannelError::not_started());
    auto reply = request(*child, *m_next_id, *m_pending, "send",
                         records::send_params(message.text, message.conversation_id),
                         m_config.send_timeout_secs, cancel);
    if (!reply) return std::unexpected(reply.error().to_channel_error());
    auto result = records::read_send_result(*reply);
    if (!result) {
        return std::unexpected(SignalError::decode("parse send result: " + result.error().display())
                                   .to_channel_error());
    }
    std::int64_t ts = 0;
    if (result->timestamp) {
        ts = *result->timestamp;
    } else {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        ts = std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    }
    return qorva_channels::SendReceipt{std::to_string(ts), message.conversation_id, ts / 1000};
}

std::string_view SignalChannel::config_schema() const {
    return qorva_channels::config::signal_schema();
}

std::optional<qorva_channels::InboundMessage>
SignalChannel::to_inbound_message(const records::ReceiveParams& params) {
    const auto& envelope = params.envelope;
    if (!envelope.dataMessage) return std::nullopt;
    const auto& data = *envelope.dataMessage;
    std::string text;
    if (data.message && !data.message->empty()) {
        text = *data.message;
    } else if (!data.groupInfo) {
        return std::nullopt;
    }
    const std::int64_t ts = envelope.timestamp.value_or(data.timestamp.value_or(0));
    std::string conversation;
    if (data.groupInfo && data.groupInfo->groupId) {
        conversation = *data.groupInfo->groupId;
    } else if (envelope.source) {
        conversation = *envelope.source;
    } else if (envelope.sourceUuid) {
        conversation = *envelope.sourceUuid;
    }
    std::string sender;
    if (envelope.source) {
        sender = *envelope.source;
    } else if (envelope.sourceUuid) {
        sender = *envelope.sourceUuid;
    } else if (envelope.sourceName) {
        sender = *envelope.sourceName;
    }
    return qorva_channels::InboundMessage{
        std::to_string(ts), std::move(conversation), std::move(sender), std::move(text), {},
        ts / 1000};
}

} // namespace qorva_channel_signal
