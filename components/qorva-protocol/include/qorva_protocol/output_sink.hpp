#pragma once
// OutputSink: the engine's one event sink. Each front end implements it (the host protocol's
// ProtocolOutput writes JSON events; the terminal UI, the line loop and the agent protocol
// server have their own) and hands it to the engine as a std::shared_ptr<const OutputSink>.
//
//     class Printer final : public qorva_protocol::OutputSink {
//         void emit_text_delta(std::string_view text, std::string_view) const override { ... }
//         ... // operations 1 to 8 are required; 9 to 20 do nothing unless overridden
//     };
//
// Contract for every implementation: safe to call from any thread, from several at once; calls
// are synchronous (a report has been written, queued or dropped when the call returns); a sink
// never fails towards the engine: a report it cannot deliver is dropped silently. Texts and JSON
// values are borrowed: a sink copies what it keeps.
//
// For one answer the engine calls emit_stream_start first, then text and thinking pieces, tool
// calls and results, and emit_stream_end last. Before streaming a tool's output in pieces, the
// tool executor asks wants_tool_chunks and calls emit_tool_chunk only when it answers true.

#include <qorva_protocol/event_enums.hpp>

#include <qorva_json/value.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace qorva_protocol {

class OutputSink {
public:
    virtual ~OutputSink() = default;

    // 1-8: required. ----------------------------------------------------------------------------

    /// A piece of the assistant's answer text for the message `msg_id`.
    virtual void emit_text_delta(std::string_view text, std::string_view msg_id) const = 0;
    /// A piece of the model's thinking text for the message `msg_id`.
    virtual void emit_thinking(std::string_view text, std::string_view msg_id) const = 0;
    /// A tool call is about to run; `input` is the call's input rendered as text.
    virtual void emit_tool_call(std::string_view name, std::string_view input) const = 0;
    /// A tool call finished; `is_error` is true when the tool failed.
    virtual void emit_tool_result(std::string_view name, bool is_error,
                                  std::string_view output) const = 0;
    /// The answer for the message `msg_id` begins.
    virtual void emit_stream_start(std::string_view msg_id) const = 0;
    /// The answer for `msg_id` ended, after `turns` model rounds, with these token counts.
    virtual void emit_stream_end(std::string_view msg_id, std::uint64_t turns,
                                 std::uint64_t input_tokens, std::uint64_t output_tokens,
                                 std::uint64_t cache_creation_tokens,
                                 std::uint64_t cache_read_tokens,
                                 StreamFinishReason finish_reason) const = 0;
    /// An error of the engine; `retryable` tells whether repeating the request may succeed.
    virtual void emit_error(std::string_view message, bool retryable) const = 0;
    /// A notice for the user.
    virtual void emit_info(std::string_view text) const = 0;

    // 9-20: optional; the defaults do nothing. --------------------------------------------------

    /// One structured trace record of the message `msg_id`.
    virtual void emit_trace_event(std::string_view msg_id, const qorva_json::Value& trace) const;
    /// The session's cost report {"total_cost_usd": number, "per_turn": [TurnCost...]}.
    virtual void emit_session_cost(std::string_view session_id,
                                   const qorva_json::Value& report) const;
    /// An event of a sub-agent started by the tool call `parent_call_id`, as a JSON value.
    virtual void emit_sub_agent_event(std::string_view parent_call_id, std::string_view agent_name,
                                      const qorva_json::Value& inner) const;
    /// A piece of a running tool's output.
    virtual void emit_tool_chunk(std::string_view msg_id, std::string_view call_id,
                                 std::string_view tool_name, std::string_view chunk) const;
    /// Whether this sink wants emit_tool_chunk calls; false by default.
    [[nodiscard]] virtual bool wants_tool_chunks() const;
    /// A state report of the provider chain's circuit breaker for `primary`; an absent fallback
    /// or error is distinct from an empty text.
    virtual void emit_provider_circuit_event(std::string_view primary,
                                             std::optional<std::string_view> fallback,
                                             std::string_view state,
                                             std::optional<std::string_view> error) const;
    /// The tool call `call_id` waits for a human decision; `resume_token` identifies the wait.
    virtual void emit_approval_required(std::string_view call_id, std::string_view resume_token,
                                        std::string_view reason, std::string_view context) const;
    /// The run suspends until the host resumes it with `resume_token`.
    virtual void emit_suspend(std::string_view reason, std::string_view resume_token) const;
    /// A suspended approval was answered.
    virtual void emit_approval_resume(std::string_view resume_token, bool approved) const;
    /// A run budget was exceeded; `observed` and `limit` are already formatted.
    virtual void emit_budget_exceeded(std::string_view reason, std::string_view observed,
                                      std::string_view limit) const;
    /// A tool panicked; the session goes on.
    virtual void emit_tool_panicked(std::string_view msg_id, std::string_view call_id,
                                    std::string_view tool_name,
                                    std::string_view panic_message) const;
    /// Registering a part (`surface`) of a plugin failed.
    virtual void emit_plugin_registration_failed(std::string_view plugin_name,
                                                 std::string_view surface,
                                                 std::string_view error_kind,
                                                 std::string_view message) const;
};

} // namespace qorva_protocol
