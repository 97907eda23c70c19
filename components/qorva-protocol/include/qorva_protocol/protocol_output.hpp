#pragma once
// ProtocolOutput: the host protocol's OutputSink. Each operation becomes at most one event,
// written as one line through the run's shared ProtocolWriter; a failed write is dropped
// silently.
//
//     auto writer = std::make_shared<qorva_protocol::ProtocolWriter>();
//     auto switches = std::make_shared<qorva_protocol::EngineSwitches>();
//     switches->cost_attribution = true;
//     auto sink = std::make_shared<qorva_protocol::ProtocolOutput>(
//         writer, qorva_protocol::ProtocolOutputOptions{.sub_agent_traces = true,
//                                                       .switches = switches});
//     qorva_protocol::share_string_list(*sink->redaction_list(), engine_redaction_list);
//     sink->set_msg_id("1");
//     sink->emit_info("hello");   // {"type":"info","msg_id":"1","message":"hello"}
//
// Notices, tool calls and tool results carry the current message id (empty until the run mode
// sets one; it is never cleared between messages). The values of the redaction list become
// "[REDACTED]" in notices, tool results and tool chunks; text deltas, thinking, tool names, error
// messages, traces and sub-agent events are written unchanged. A tool call's input is never
// written.

#include <qorva_protocol/output_sink.hpp>
#include <qorva_protocol/redaction.hpp>
#include <qorva_protocol/writer.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace qorva_protocol {

/// Three engine switches that the run mode hands to the sink; the sink reads only
/// cost_attribution.
struct EngineSwitches {
    bool rpc_tool_script = false;
    bool cost_attribution = false;
    bool online_evolution = false;

    friend bool operator==(const EngineSwitches&, const EngineSwitches&) = default;
};

/// The sink's fixed settings. Every flag off and a new switch record with every switch off is
/// what a plain new sink has.
struct ProtocolOutputOptions {
    /// "trace_event" is written only when on.
    bool structured_traces = false;
    /// "sub_agent_event" is written only when on.
    bool sub_agent_traces = false;
    /// "tool_chunk" is written only when on; also the answer of wants_tool_chunks.
    bool streaming_tools = false;
    /// "approval_required", "suspend" and "approval_resume" are written only when on.
    bool hitl_suspend = false;
    /// Null means a new record with every switch off.
    std::shared_ptr<const EngineSwitches> switches;
};

class ProtocolOutput final : public OutputSink {
public:
    /// Every event goes through `writer` (the run's ProtocolWriter, or a filter in front of it).
    explicit ProtocolOutput(std::shared_ptr<EventWriter> writer,
                            ProtocolOutputOptions options = {});

    /// Makes `msg_id` the current message id.
    void set_msg_id(std::string_view msg_id);
    /// A copy of the current message id.
    [[nodiscard]] std::string msg_id() const;

    /// Sets the user-model backend name; the first setting wins, later ones are ignored.
    void set_user_model_backend(std::string_view name);
    /// The backend name; empty until set.
    [[nodiscard]] std::string user_model_backend() const;

    /// The sink's redaction list handle; point it at another list with share_string_list.
    [[nodiscard]] const std::shared_ptr<SharedStringList>& redaction_list() const {
        return m_redaction;
    }
    [[nodiscard]] const EngineSwitches& switches() const { return *m_switches; }
    [[nodiscard]] bool structured_traces() const { return m_options.structured_traces; }
    [[nodiscard]] bool sub_agent_traces() const { return m_options.sub_agent_traces; }
    [[nodiscard]] bool streaming_tools() const { return m_options.streaming_tools; }
    [[nodiscard]] bool hitl_suspend() const { return m_options.hitl_suspend; }

    void emit_text_delta(std::string_view text, std::string_view msg_id) const override;
    void emit_thinking(std::string_view text, std::string_view msg_id) const override;
    void emit_tool_call(std::string_view name, std::string_view input) const override;
    void emit_tool_result(std::string_view name, bool is_error,
                          std::string_view output) const override;
    void emit_stream_start(std::string_view msg_id) const override;
    void emit_stream_end(std::string_view msg_id, std::uint64_t turns, std::uint64_t input_tokens,
                         std::uint64_t output_tokens, std::uint64_t cache_creation_tokens,
                         std::uint64_t cache_read_tokens,
                         StreamFinishReason finish_reason) const override;
    void emit_error(std::string_view message, bool retryable) const override;
    void emit_info(std::string_view text) const override;
    void emit_trace_event(std::string_view msg_id, const qorva_json::Value& trace) const override;
    /// Writes "session_cost" when cost_attribution is on. The total is the report's
    /// "total_cost_usd" when that is a number, else 0.0; the turn list is the report's
    /// "per_turn" read as TurnCost entries, or empty when it is not an array or any entry is
    /// malformed. A report that is not an object gives 0.0 and an empty list.
    void emit_session_cost(std::string_view session_id,
                           const qorva_json::Value& report) const override;
    void emit_sub_agent_event(std::string_view parent_call_id, std::string_view agent_name,
                              const qorva_json::Value& inner) const override;
    void emit_tool_chunk(std::string_view msg_id, std::string_view call_id,
                         std::string_view tool_name, std::string_view chunk) const override;
    [[nodiscard]] bool wants_tool_chunks() const override { return m_options.streaming_tools; }
    void emit_provider_circuit_event(std::string_view primary,
                                     std::optional<std::string_view> fallback,
                                     std::string_view state,
                                     std::optional<std::string_view> error) const override;
    /// Writes the resume token twice: as "resume_token" and as "correlation_id".
    void emit_approval_required(std::string_view call_id, std::string_view resume_token,
                                std::string_view reason, std::string_view context) const override;
    void emit_suspend(std::string_view reason, std::string_view resume_token) const override;
    void emit_approval_resume(std::string_view resume_token, bool approved) const override;
    void emit_budget_exceeded(std::string_view reason, std::string_view observed,
                              std::string_view limit) const override;
    void emit_tool_panicked(std::string_view msg_id, std::string_view call_id,
                            std::string_view tool_name,
                            std::string_view panic_message) const override;
    void emit_plugin_registration_failed(std::string_view plugin_name, std::string_view surface,
                                         std::string_view error_kind,
                                         std::string_view message) const override;

private:
    void write(const ProtocolEvent& event) const;
    [[nodiscard]] std::string redact(std::string_view text) const;

    std::shared_ptr<EventWriter> m_writer;
    ProtocolOutputOptions m_options;
    std::shared_ptr<const EngineSwitches> m_switches;
    std::shared_ptr<SharedStringList> m_redaction = std::make_shared<SharedStringList>();
    mutable std::shared_mutex m_msg_id_mutex;
    std::string m_msg_id;
    mutable std::mutex m_backend_mutex;
    std::optional<std::string> m_user_model_backend;
};

} // namespace qorva_protocol
