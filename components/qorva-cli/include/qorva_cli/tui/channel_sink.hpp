#pragma once
// The terminal UI's event sink: every `OutputSink` operation of the engine becomes one host
// protocol event on the UI event channel, which the event bridge applies to the `App` in order.
//
//     auto [tx, rx] = qorva_runtime::unbounded_channel<qorva_protocol::ProtocolEvent>();
//     auto sink = std::make_shared<qorva_cli::tui::ChannelSink>(tx);
//     sink->emit_info("hello");        // rx receives {"type":"info","msg_id":"","message":"hello"}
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

    void emit_text_delta(std::string_view text, std::string_view msg_id) const override;
    void emit_thinking(std::string_view text, std::string_view msg_id) const override;
    void emit_tool_call(std::string_view name, std::string_view input) const override;
    void emit_tool_result(std::string_view name, bool is_error, std::string_view output) const override;
    void emit_stream_start(std::string_view msg_id) const override;
    void emit_stream_end(std::string_view msg_id, std::uint64_t turns, std::uint64_t input_tokens,
                         std::uint64_t output_tokens, std::uint64_t cache_creation_tokens,
                         std::uint64_t cache_read_tokens,
                         qorva_protocol::StreamFinishReason finish_reason) const override;
    void emit_error(std::string_view message, bool retryable) const override;
    void emit_info(std::string_view text) const override;
    void emit_trace_event(std::string_view msg_id, const qorva_json::Value& trace) const override;
    void emit_session_cost(std::string_view session_id, const qorva_json::Value& report) const override;
    void emit_sub_agent_event(std::string_view parent_call_id, std::string_view agent_name,
                              const qorva_json::Value& inner) const override;
    void emit_tool_chunk(std::string_view msg_id, std::string_view call_id,
                         std::string_view tool_name, std::string_view chunk) const override;
    [[nodiscard]] bool wants_tool_chunks() const override { return true; }
    void emit_provider_circuit_event(std::string_view primary, std::optional<std::string_view> fallback,
                                     std::string_view state,
                                     std::optional<std::string_view> error) const override;
    void emit_approval_required(std::string_view call_id, std::string_view resume_token,
                                std::string_view reason, std::string_view context) const override;
    void emit_suspend(std::string_view reason, std::string_view resume_token) const override;
    void emit_approval_resume(std::string_view resume_token, bool approved) const override;
    void emit_budget_exceeded(std::string_view reason, std::string_view observed,
                              std::string_view limit) const override;
    void emit_tool_panicked(std::string_view msg_id, std::string_view call_id,
                            std::string_view tool_name, std::string_view panic_message) const override;
    void emit_plugin_registration_failed(std::string_view plugin_name, std::string_view surface,
                                         std::string_view error_kind,
                                         std::string_view message) const override;

private:
    void post(qorva_protocol::ProtocolEvent event) const;
    mutable EventSender m_events;
    std::shared_ptr<const MutedTurns> m_muted;
};

/// The typed fields of a session cost report: the total (0 unless a number) and the per-turn
/// rows (empty when any row does not read).
[[nodiscard]] qorva_protocol::event::SessionCost read_cost_report(std::string_view session_id,
                                                                   const qorva_json::Value& report);

} // namespace qorva_cli::tui
