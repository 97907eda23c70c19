#include <qorva_protocol/protocol_output.hpp>

#include <qorva_json/record.hpp>

#include <nlohmann/json.hpp>

namespace qorva_protocol {

namespace {

std::shared_ptr<const EngineSwitches> switches_or_new(std::shared_ptr<const EngineSwitches> given) {
    if (given) return given;
    return std::make_shared<const EngineSwitches>();
}

std::optional<std::string> copy(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

/// The total and the turns of a session cost report; malformed parts give 0.0 or no turns.
event::SessionCost read_cost_report(std::string_view session_id, const qorva_json::Value& report) {
    event::SessionCost cost;
    cost.session_id = std::string(session_id);
    if (!report.is_object()) return cost;
    if (auto total = report.find("total_cost_usd"); total != report.end() && total->is_number()) {
        cost.total_cost_usd = total->get<double>();
    }
    if (auto turns = report.find("per_turn"); turns != report.end() && turns->is_array()) {
        auto read = qorva_json::from_value<std::vector<TurnCost>>(*turns);
        if (read) cost.per_turn = std::move(*read);
    }
    return cost;
}

} // namespace

ProtocolOutput::ProtocolOutput(std::shared_ptr<EventWriter> writer,
                               ProtocolOutputOptions options)
    : m_writer(std::move(writer)), m_options(std::move(options)),
      m_switches(switches_or_new(m_options.switches)) {}

void ProtocolOutput::set_msg_id(std::string_view msg_id) {
    std::unique_lock lock(m_msg_id_mutex);
    m_msg_id.assign(msg_id);
}

std::string ProtocolOutput::msg_id() const {
    std::shared_lock lock(m_msg_id_mutex);
    return m_msg_id;
}

void ProtocolOutput::set_user_model_backend(std::string_view name) {
    std::lock_guard lock(m_backend_mutex);
    if (!m_user_model_backend) m_user_model_backend.emplace(name);
}

std::string ProtocolOutput::user_model_backend() const {
    std::lock_guard lock(m_backend_mutex);
    return m_user_model_backend.value_or(std::string());
}

void ProtocolOutput::write(const ProtocolEvent& event) const {
    // A failed write is dropped: the next report writes again.
    (void)m_writer->write_event(event);
}

std::string ProtocolOutput::redact(std::string_view text) const {
    return redact_registered_values(*m_redaction, text);
}

void ProtocolOutput::emit_text_delta(std::string_view text, std::string_view msg_id) const {
    write(event::TextDelta{.text = std::string(text), .msg_id = std::string(msg_id)});
}

void ProtocolOutput::emit_thinking(std::string_view text, std::string_view msg_id) const {
    write(event::Thinking{.text = std::string(text), .msg_id = std::string(msg_id)});
}

void ProtocolOutput::emit_tool_call(std::string_view name, std::string_view /*input*/) const {
    std::string message = "Tool call: ";
    message += name;
    write(event::Info{.msg_id = msg_id(), .message = std::move(message)});
}

void ProtocolOutput::emit_tool_result(std::string_view name, bool is_error,
                                      std::string_view output) const {
    std::string message = "[";
    message += name;
    message += is_error ? " error] " : " success] ";
    message += redact(output);
    write(event::Info{.msg_id = msg_id(), .message = std::move(message)});
}

void ProtocolOutput::emit_stream_start(std::string_view msg_id) const {
    write(event::StreamStart{.msg_id = std::string(msg_id)});
}

void ProtocolOutput::emit_stream_end(std::string_view msg_id, std::uint64_t /*turns*/,
                                     std::uint64_t input_tokens, std::uint64_t output_tokens,
                                     std::uint64_t cache_creation_tokens,
                                     std::uint64_t cache_read_tokens,
                                     StreamFinishReason finish_reason) const {
    ProtocolUsage usage;
    usage.input_tokens = input_tokens;
    usage.output_tokens = output_tokens;
    if (cache_read_tokens > 0) usage.cache_read_tokens = cache_read_tokens;
    if (cache_creation_tokens > 0) usage.cache_write_tokens = cache_creation_tokens;
    write(event::StreamEnd{
        .msg_id = std::string(msg_id), .finish_reason = finish_reason, .usage = usage});
}

void ProtocolOutput::emit_error(std::string_view message, bool retryable) const {
    write(event::Error{.msg_id = std::nullopt,
                       .error = ProtocolErrorInfo{.code = "engine_error",
                                                  .message = std::string(message),
                                                  .retryable = retryable}});
}

void ProtocolOutput::emit_info(std::string_view text) const {
    write(event::Info{.msg_id = msg_id(), .message = redact(text)});
}

void ProtocolOutput::emit_trace_event(std::string_view msg_id,
                                      const qorva_json::Value& trace) const {
    if (!m_options.structured_traces) return;
    write(event::TraceEvent{.msg_id = std::string(msg_id), .trace = trace});
}

void ProtocolOutput::emit_session_cost(std::string_view session_id,
                                       const qorva_json::Value& report) const {
    if (!m_switches->cost_attribution) return;
    write(read_cost_report(session_id, report));
}

void ProtocolOutput::emit_sub_agent_event(std::string_view parent_call_id,
                                          std::string_view agent_name,
                                          const qorva_json::Value& inner) const {
    if (!m_options.sub_agent_traces) return;
    write(event::SubAgentEvent{.parent_call_id = std::string(parent_call_id),
                               .agent_name = std::string(agent_name),
                               .inner = inner});
}

void ProtocolOutput::emit_tool_chunk(std::string_view msg_id, std::string_view call_id,
                                     std::string_view tool_name, std::string_view chunk) const {
    if (!m_options.streaming_tools) return;
    write(event::ToolChunk{.msg_id = std::string(msg_id),
                           .call_id = std::string(call_id),
                           .tool_name = std::string(tool_name),
                           .chunk = redact(chunk)});
}

void ProtocolOutput::emit_provider_circuit_event(std::string_view primary,
                                                 std::optional<std::string_view> fallback,
                                                 std::string_view state,
                                                 std::optional<std::string_view> error) const {
    write(event::ProviderCircuitEvent{.primary = std::string(primary),
                                      .fallback = copy(fallback),
                                      .state = std::string(state),
                                      .error = copy(error)});
}

void ProtocolOutput::emit_approval_required(std::string_view call_id, std::string_view resume_token,
                                            std::string_view reason,
                                            std::string_view context) const {
    if (!m_options.hitl_suspend) return;
    write(event::ApprovalRequired{.call_id = std::string(call_id),
                                  .resume_token = std::string(resume_token),
                                  .correlation_id = std::string(resume_token),
                                  .reason = std::string(reason),
                                  .context = std::string(context)});
}

void ProtocolOutput::emit_suspend(std::string_view reason, std::string_view resume_token) const {
    if (!m_options.hitl_suspend) return;
    write(event::Suspend{.reason = std::string(reason), .resume_token = std::string(resume_token)});
}

void ProtocolOutput::emit_approval_resume(std::string_view resume_token, bool approved) const {
    if (!m_options.hitl_suspend) return;
    write(event::ApprovalResume{.resume_token = std::string(resume_token), .approved = approved});
}

void ProtocolOutput::emit_budget_exceeded(std::string_view reason, std::string_view observed,
                                          std::string_view limit) const {
    write(event::BudgetExceeded{.reason = std::string(reason),
                                .observed = std::string(observed),
                                .limit = std::string(limit)});
}

void ProtocolOutput::emit_tool_panicked(std::string_view msg_id, std::string_view call_id,
                                        std::string_view tool_name,
                                        std::string_view panic_message) const {
    write(event::ToolPanicked{.msg_id = std::string(msg_id),
                              .call_id = std::string(call_id),
                              .tool_name = std::string(tool_name),
                              .panic_message = std::string(panic_message)});
}

void ProtocolOutput::emit_plugin_registration_failed(std::string_view plugin_name,
                                                     std::string_view surface,
                                                     std::string_view error_kind,
                                                     std::string_view message) const {
    write(event::PluginRegistrationFailed{.plugin_name = std::string(plugin_name),
                                          .surface = std::string(surface),
                                          .error_kind = std::string(error_kind),
                                          .message = std::string(message)});
}

} // namespace qorva_protocol
