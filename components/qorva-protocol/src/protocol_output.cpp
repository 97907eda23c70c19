/*
 * Filters and rewrites protocol events before they reach the shared event writer. An event given
 * to emit goes through outgoing, which drops it, passes it on or returns a changed copy, according
 * to its type, the options and the switches; write then sends what is left. The current message id
 * and the backend name are shared state, each behind its own mutex.
 */
#include <qorva_protocol/protocol_output.hpp>

#include <qorva_json/record.hpp>

#include <nlohmann/json.hpp>

namespace qorva_protocol {

namespace {

// Replaces a null pointer with default switches, so outgoing can read m_switches without a null
// check.
std::shared_ptr<const EngineSwitches> switches_or_new(std::shared_ptr<const EngineSwitches> given) {
    if (given) return given;
    return std::make_shared<const EngineSwitches>();
}

} // namespace

// The switches are taken from m_options, not from the parameter, which has been moved from by
// then; m_options must therefore stay declared before m_switches in the class.
ProtocolOutput::ProtocolOutput(std::shared_ptr<EventWriter> writer,
                               ProtocolOutputOptions options)
    : m_writer(std::move(writer)), m_options(std::move(options)),
      m_switches(switches_or_new(m_options.switches)) {}

void ProtocolOutput::set_msg_id(std::string_view msg_id) {
    std::unique_lock lock(m_msg_id_mutex);
    m_msg_id.assign(msg_id);
}

// Returns a copy, because a reference would be read after the shared lock is released.
std::string ProtocolOutput::msg_id() const {
    std::shared_lock lock(m_msg_id_mutex);
    return m_msg_id;
}

void ProtocolOutput::set_user_model_backend(std::string_view name) {
    std::lock_guard lock(m_backend_mutex);
    // The first name wins: later calls change nothing.
    if (!m_user_model_backend) m_user_model_backend.emplace(name);
}

std::string ProtocolOutput::user_model_backend() const {
    std::lock_guard lock(m_backend_mutex);
    // An empty string means that no name has been set yet.
    return m_user_model_backend.value_or(std::string());
}

void ProtocolOutput::write(const ProtocolEvent& event) const {
    // A failed write is dropped: the next report writes again.
    (void)m_writer->write_event(event);
}

std::string ProtocolOutput::redact(std::string_view text) const {
    return redact_registered_values(*m_redaction, text);
}

void ProtocolOutput::emit(const ProtocolEvent& event) const {
    if (auto line = outgoing(event)) write(*line);
}

// Returns nullopt for an event that must not be written. The visitor spells out its return type
// because its branches return different event types as well as nullopt.
std::optional<ProtocolEvent> ProtocolOutput::outgoing(const ProtocolEvent& event) const {
    return std::visit(
        [&](const auto& e) -> std::optional<ProtocolEvent> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, event::ToolRequest>) {
                // A tool request becomes an info line with the tool's name alone; its other
                // content is not passed on.
                return event::Info{.msg_id = msg_id(), .message = "Tool call: " + e.tool.name};
            } else if constexpr (std::is_same_v<T, event::ToolResult>) {
                std::string message = "[";
                message += e.tool_name;
                // Any status other than Error reads as success: tool "grep" with output "3 hits"
                // gives "[grep success] 3 hits".
                message += e.status == ToolResultStatus::Error ? " error] " : " success] ";
                message += redact(e.output);
                return event::Info{.msg_id = msg_id(), .message = std::move(message)};
            } else if constexpr (std::is_same_v<T, event::Info>) {
                // The message id set on this object replaces the one the event came with.
                return event::Info{.msg_id = msg_id(), .message = redact(e.message)};
            } else if constexpr (std::is_same_v<T, event::TraceEvent>) {
                if (!m_options.structured_traces) return std::nullopt;
                return e;
            } else if constexpr (std::is_same_v<T, event::SessionCost>) {
                if (!m_switches->cost_attribution) return std::nullopt;
                return e;
            } else if constexpr (std::is_same_v<T, event::SubAgentEvent>) {
                if (!m_options.sub_agent_traces) return std::nullopt;
                return e;
            } else if constexpr (std::is_same_v<T, event::ToolChunk>) {
                if (!m_options.streaming_tools) return std::nullopt;
                // The event is const, so the chunk text is redacted in a copy that keeps the other
                // fields.
                auto chunk = e;
                chunk.chunk = redact(e.chunk);
                return chunk;
            } else if constexpr (std::is_same_v<T, event::ApprovalRequired>) {
                if (!m_options.hitl_suspend) return std::nullopt;
                auto asked = e;
                // The resume token overwrites whatever correlation id the event held.
                asked.correlation_id = e.resume_token;
                return asked;
            } else if constexpr (std::is_same_v<T, event::Suspend> ||
                                 std::is_same_v<T, event::ApprovalResume>) {
                if (!m_options.hitl_suspend) return std::nullopt;
                return e;
            } else {
                // Event types without a branch above pass through unchanged.
                return e;
            }
        },
        event);
}

} // namespace qorva_protocol
