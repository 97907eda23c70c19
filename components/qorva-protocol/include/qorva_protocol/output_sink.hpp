#pragma once
// OutputSink: the engine's one event sink. The engine reports everything a run does as
// ProtocolEvent records through `emit`; each front end implements the sink (the host protocol's
// ProtocolOutput writes JSON events; the terminal UI, the line loop and the agent protocol
// server have their own) and hands it to the engine as a std::shared_ptr<const OutputSink>.
//
//     class Printer final : public qorva_protocol::OutputSink {
//         void emit(const qorva_protocol::ProtocolEvent& event) const override {
//             if (auto* text = std::get_if<qorva_protocol::event::TextDelta>(&event)) ...
//         }   // kinds a sink has no use for are ignored
//     };
//     sink.emit(qorva_protocol::event::Info{.message = "compacted"});
//
// Contract for every implementation: safe to call from any thread, from several at once; calls
// are synchronous (a report has been written, queued or dropped when the call returns); a sink
// never fails towards the engine: a report it cannot deliver is dropped silently. The record is
// borrowed: a sink copies what it keeps.
//
// The engine's reports and the records that carry them:
//   an answer's start, text, thinking, end      stream_start, text_delta, thinking, stream_end
//                                               (stream_end also carries the turn's model rounds)
//   a tool call about to run                    tool_request (call id, tool name, input as args)
//   a tool call finished                        tool_result (call id, tool name, status, output)
//   an error of the engine                      error with code "engine_error" (engine_error())
//   a notice for the user                       info; the engine leaves msg_id empty, a sink
//                                               that knows the current message fills it in
//   traces, cost, sub-agents, tool output       trace_event, session_cost, sub_agent_event,
//                                               tool_chunk
//   provider failover, approvals, suspension,   provider_circuit_event, approval_required,
//   budgets, panics, plugin registration        suspend, approval_resume, budget_exceeded,
//                                               tool_panicked, plugin_registration_failed
// For one answer the engine emits stream_start first, then text and thinking pieces, tool calls
// and results, and stream_end last.
//
// One question is not an event: before streaming a tool's output in pieces the tool executor
// asks wants_tool_chunks, and emits tool_chunk records only when it answers true.

#include <cstdint>
#include <optional>
#include <qorva_json/value.hpp>
#include <qorva_protocol/events.hpp>
#include <string>
#include <string_view>

namespace qorva_protocol {

class OutputSink {
public:
    virtual ~OutputSink() = default;

    /// One report of the engine; a kind the sink has no use for is ignored.
    virtual void emit(const ProtocolEvent& event) const = 0;

    /// Whether this sink wants tool_chunk records; false unless a sink says otherwise.
    [[nodiscard]] virtual bool wants_tool_chunks() const { return false; }
};

/// An error of the engine: code "engine_error", no message id; `retryable` tells whether
/// repeating the request may succeed.
[[nodiscard]] event::Error engine_error(std::string message, bool retryable);

/// The usage of a stream end: both counts always, each cache count only when above 0
/// (`cache_creation_tokens` as cache_write_tokens).
[[nodiscard]] ProtocolUsage stream_usage(std::uint64_t input_tokens, std::uint64_t output_tokens,
                                         std::uint64_t cache_creation_tokens,
                                         std::uint64_t cache_read_tokens);

/// A circuit-state report of the provider chain; an absent fallback or error stays absent,
/// distinct from an empty text.
[[nodiscard]] event::ProviderCircuitEvent
provider_circuit_event(std::string_view primary, std::optional<std::string_view> fallback,
                       std::string_view state, std::optional<std::string_view> error);

/// A tool call's input as the one-line text shown for it: the compact JSON of `args`, or empty
/// when that text would not be valid UTF-8.
[[nodiscard]] std::string tool_input_text(const qorva_json::Value& args);

/// The record of a session cost report {"total_cost_usd": number, "per_turn": [TurnCost...]}:
/// the total is "total_cost_usd" when that is a number, else 0.0; the turns are "per_turn" read
/// as TurnCost entries, or none when it is not an array or any entry is malformed. A report that
/// is not an object gives 0.0 and no turns.
[[nodiscard]] event::SessionCost session_cost_from_report(std::string_view session_id,
                                                          const qorva_json::Value& report);

} // namespace qorva_protocol
