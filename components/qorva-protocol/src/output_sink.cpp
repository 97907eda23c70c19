#include <qorva_protocol/output_sink.hpp>

namespace qorva_protocol {

void OutputSink::emit_trace_event(std::string_view, const qorva_json::Value&) const {}

void OutputSink::emit_session_cost(std::string_view, const qorva_json::Value&) const {}

void OutputSink::emit_sub_agent_event(std::string_view, std::string_view,
                                      const qorva_json::Value&) const {}

void OutputSink::emit_tool_chunk(std::string_view, std::string_view, std::string_view,
                                 std::string_view) const {}

bool OutputSink::wants_tool_chunks() const {
    return false;
}

void OutputSink::emit_provider_circuit_event(std::string_view, std::optional<std::string_view>,
                                             std::string_view,
                                             std::optional<std::string_view>) const {}

void OutputSink::emit_approval_required(std::string_view, std::string_view, std::string_view,
                                        std::string_view) const {}

void OutputSink::emit_suspend(std::string_view, std::string_view) const {}

void OutputSink::emit_approval_resume(std::string_view, bool) const {}

void OutputSink::emit_budget_exceeded(std::string_view, std::string_view, std::string_view) const {}

void OutputSink::emit_tool_panicked(std::string_view, std::string_view, std::string_view,
                                    std::string_view) const {}

void OutputSink::emit_plugin_registration_failed(std::string_view, std::string_view,
                                                 std::string_view, std::string_view) const {}

} // namespace qorva_protocol
