/*
 * Wraps another orchestration object and forwards classification, routing and graph execution to
 * it with arguments and results unchanged. Redaction for telemetry is answered here instead,
 * without asking the wrapped object. The forwarding methods use `m_inner` without a check, so it
 * must be set before they are called.
 */
#include <qorva_agent/telemetry/recorder.hpp>

#include <qorva_safety/redaction.hpp>

namespace qorva_agent {

std::optional<engine::RequestShape>
RedactingOrchestration::classify_request_shape(std::string_view request) const {
    return m_inner->classify_request_shape(request);
}

// Works on a string copied from the view, so the caller's request text stays as it was.
std::string RedactingOrchestration::redact_for_telemetry(std::string_view request) const {
    return qorva_safety::redact_pii(std::string(request));
}

engine::RoutedTemplate RedactingOrchestration::route_template(std::string_view request,
                                                              std::uint8_t routing_parameter) {
    return m_inner->route_template(request, routing_parameter);
}

engine::GraphOutcome RedactingOrchestration::execute_graph(const engine::RoutedTemplate& routed,
                                                           const qorva_runtime::CancelToken& cancel,
                                                           engine::ToolPhaseRunner& executor,
                                                           const engine::ToolPhaseCalls& phase) {
    return m_inner->execute_graph(routed, cancel, executor, phase);
}

} // namespace qorva_agent
