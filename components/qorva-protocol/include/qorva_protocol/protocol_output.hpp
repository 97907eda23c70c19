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
//     sink->emit(qorva_protocol::event::Info{.message = "hello"});
//     // {"type":"info","msg_id":"1","message":"hello"}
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

    /// Writes `event` as one line, with these exceptions: a tool request becomes the notice
    /// "Tool call: " and the tool's name (its input is never written); a tool result becomes
    /// the notice "[name success] output" or "[name error] output" with the output redacted;
    /// notices carry the current message id and a redacted message; tool chunks are redacted;
    /// an approval request carries its resume token as correlation_id too. Traces are written
    /// only with structured_traces, the session cost only with cost_attribution, sub-agent
    /// events only with sub_agent_traces, tool chunks only with streaming_tools, and approval,
    /// suspend and approval-resume events only with hitl_suspend.
    void emit(const ProtocolEvent& event) const override;
    [[nodiscard]] bool wants_tool_chunks() const override { return m_options.streaming_tools; }

private:
    void write(const ProtocolEvent& event) const;
    /// The event this sink writes for `event`, or nothing when a switch keeps it back.
    [[nodiscard]] std::optional<ProtocolEvent> outgoing(const ProtocolEvent& event) const;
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
