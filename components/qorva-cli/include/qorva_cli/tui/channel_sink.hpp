#pragma once
// The terminal UI's event sink: every report of the engine goes on as the same host protocol
// event on the UI event channel, which the event bridge applies to the `App` in order.
//
//     auto [tx, rx] = qorva_runtime::unbounded_channel<qorva_protocol::ProtocolEvent>();
//     auto sink = std::make_shared<qorva_cli::tui::ChannelSink>(tx);
//     sink->emit(qorva_protocol::event::Info{.message = "hello"});
//     // rx receives {"type":"info","msg_id":"","message":"hello"}
//
// Posting never waits, and an event sent after the receiver is gone is dropped silently. Events
// of a turn the user cancelled (their message id is in the shared `MutedTurns`) are dropped as
// well, so that nothing an abandoned turn still reports reaches the screen after its end.

#include <qorva_protocol/events.hpp>
#include <qorva_protocol/output_sink.hpp>

#include <qorva_runtime/channel.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace qorva_cli::tui {

using EventSender = qorva_runtime::UnboundedSender<qorva_protocol::ProtocolEvent>;
using EventReceiver = qorva_runtime::Receiver<qorva_protocol::ProtocolEvent>;

/// Message ids of cancelled turns; thread-safe.
class MutedTurns {
public:
    void mute(std::string id);
    [[nodiscard]] bool is_muted(std::string_view id) const;

private:
    mutable std::mutex m_mutex;
    std::set<std::string, std::less<>> m_ids;
};

/// The message id an event carries, empty when it carries none.
[[nodiscard]] std::string_view event_msg_id(const qorva_protocol::ProtocolEvent& event);

/// Sends `event` unless its turn is muted; a closed channel drops it.
void post_event(EventSender& sender, const MutedTurns* muted, qorva_protocol::ProtocolEvent event);

class ChannelSink final : public qorva_protocol::OutputSink {
public:
    explicit ChannelSink(EventSender events, std::shared_ptr<const MutedTurns> muted = nullptr)
        : m_events(std::move(events)), m_muted(std::move(muted)) {}

    /// Posts `event` to the UI channel. The engine's tool request and tool result reports only
    /// reach the debug log (the screen's tool cards are fed by their own events); an approval
    /// request carries its resume token as correlation_id too.
    void emit(const qorva_protocol::ProtocolEvent& event) const override;
    [[nodiscard]] bool wants_tool_chunks() const override { return true; }

private:
    void post(qorva_protocol::ProtocolEvent event) const;
    mutable EventSender m_events;
    std::shared_ptr<const MutedTurns> m_muted;
};

} // namespace qorva_cli::tui
