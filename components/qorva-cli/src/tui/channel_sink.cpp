#include <qorva_cli/tui/channel_sink.hpp>

#include <qorva_base/log.hpp>
#include <qorva_json/json.hpp>

#include <fmt/format.h>

namespace qorva_cli::tui {

namespace qp = qorva_protocol;
namespace ev = qorva_protocol::event;

namespace {
constexpr std::string_view kTarget = "qorva_cli::tui::channel_sink";
}

void MutedTurns::mute(std::string id) {
    std::lock_guard lock(m_mutex);
    m_ids.insert(std::move(id));
}

bool MutedTurns::is_muted(std::string_view id) const {
    std::lock_guard lock(m_mutex);
    return m_ids.contains(id);
}

std::string_view event_msg_id(const qp::ProtocolEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string_view {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::Error>) {
                return e.msg_id ? std::string_view(*e.msg_id) : std::string_view();
            } else if constexpr (requires { e.msg_id; }) {
                return e.msg_id;
            } else {
                return {};
            }
        },
        event);
}

void post_event(EventSender& sender, const MutedTurns* muted, qp::ProtocolEvent event) {
    if (muted != nullptr) {
        const auto id = event_msg_id(event);
        if (!id.empty() && muted->is_muted(id)) return;
    }
    (void)sender.send(std::move(event));
}

void ChannelSink::post(qp::ProtocolEvent event) const { post_event(m_events, m_muted.get(), std::move(event)); }

void ChannelSink::emit_text_delta(std::string_view text, std::string_view msg_id) const {
    post(ev::TextDelta{std::string(text), std::string(msg_id)});
}
void ChannelSink::emit_thinking(std::string_view text, std::string_view msg_id) const {
    post(ev::Thinking{std::string(text), std::string(msg_id)});
}
void ChannelSink::emit_tool_call(std::string_view name, std::string_view) const {
    QLOG_DEBUG(kTarget, fmt::format("fallback emit_tool_call: {}", name));
}
void ChannelSink::emit_tool_result(std::string_view name, bool is_error, std::string_view output) const {
    QLOG_DEBUG(kTarget, fmt::format("fallback emit_tool_result: {} {} ({} bytes)", name,
                                    is_error ? "error" : "success", output.size()));
}
void ChannelSink::emit_stream_start(std::string_view msg_id) const {
    post(ev::StreamStart{std::string(msg_id)});
}
void ChannelSink::emit_stream_end(std::string_view msg_id, std::uint64_t, std::uint64_t input_tokens,
                                  std::uint64_t output_tokens, std::uint64_t cache_creation_tokens,
                                  std::uint64_t cache_read_tokens,
                                  qp::StreamFinishReason finish_reason) const {
    qp::ProtocolUsage usage{input_tokens, output_tokens, std::nullopt, std::nullopt};
    if (cache_read_tokens != 0) usage.cache_read_tokens = cache_read_tokens;
    if (cache_creation_tokens != 0) usage.cache_write_tokens = cache_creation_tokens;
    post(ev::StreamEnd{std::string(msg_id), finish_reason, usage});
}
void ChannelSink::emit_error(std::string_view message, bool retryable) const {
    post(ev::Error{std::nullopt, qp::ProtocolErrorInfo{"engine_error", std::string(message), retryable}});
}
void ChannelSink::emit_info(std::string_view text) const {
    post(ev::Info{std::string(), std::string(text)});
}
void ChannelSink::emit_trace_event(std::string_view msg_id, const qorva_json::Value& trace) const {
    post(ev::TraceEvent{std::string(msg_id), trace});
}
void ChannelSink::emit_session_cost(std::string_view session_id, const qorva_json::Value& report) const {
    post(read_cost_report(session_id, report));
}
void ChannelSink::emit_sub_agent_event(std::string_view parent_call_id, std::string_view agent_name,
                                       const qorva_json::Value& inner) const {
    post(ev::SubAgentEvent{std::string(parent_call_id), std::string(agent_name), inner});
}
void ChannelSink::emit_tool_chunk(std::string_view msg_id, std::string_view call_id,
                                  std::string_view tool_name, std::string_view chunk) const {
    post(ev::ToolChunk{std::string(msg_id), std::string(call_id), std::string(tool_name), std::string(chunk)});
}
void ChannelSink::emit_provider_circuit_event(std::string_view primary,
                                              std::optional<std::string_view> fallback,
                                              std::string_view state,
                                              std::optional<std::string_view> error) const {
    ev::ProviderCircuitEvent e{std::string(primary), std::nullopt, std::string(state), std::nullopt};
    if (fallback) e.fallback = std::string(*fallback);
    if (error) e.error = std::string(*error);
    post(std::move(e));
}
void ChannelSink::emit_approval_required(std::string_view call_id, std::string_view resume_token,
                                         std::string_view reason, std::string_view context) const {
    post(ev::ApprovalRequired{std::string(call_id), std::string(resume_token), std::string(resume_token),
                              std::string(reason), std::string(context)});
}
void ChannelSink::emit_suspend(std::string_view reason, std::string_view resume_token) const {
    post(ev::Suspend{std::string(reason), std::string(resume_token)});
}
void ChannelSink::emit_approval_resume(std::string_view resume_token, bool approved) const {
    post(ev::ApprovalResume{std::string(resume_token), approved});
}
void ChannelSink::emit_budget_exceeded(std::string_view reason, std::string_view observed,
                                       std::string_view limit) const {
    post(ev::BudgetExceeded{std::string(reason), std::string(observed), std::string(limit)});
}
void ChannelSink::emit_tool_panicked(std::string_view msg_id, std::string_view call_id,
                                     std::string_view tool_name, std::string_view panic_message) const {
    post(ev::ToolPanicked{std::string(msg_id), std::string(call_id), std::string(tool_name),
                          std::string(panic_message)});
}
void ChannelSink::emit_plugin_registration_failed(std::string_view plugin_name, std::string_view surface,
                                                  std::string_view error_kind,
                                                  std::string_view message) const {
    post(ev::PluginRegistrationFailed{std::string(plugin_name), std::string(surface),
                                      std::string(error_kind), std::string(message)});
}

ev::SessionCost read_cost_report(std::string_view session_id, const qorva_json::Value& report) {
    ev::SessionCost out;
    out.session_id = std::string(session_id);
    if (!report.is_object() || report.empty()) return out;
    if (const auto total = report.find("total_cost_usd"); total != report.end() && total->is_number())
        out.total_cost_usd = total->get<double>();
    const auto rows = report.find("per_turn");
    if (rows == report.end() || !rows->is_array()) return out;
    std::vector<qp::TurnCost> per_turn;
    for (const auto& row : *rows) {
        auto read = qorva_json::from_value<qp::TurnCost>(row);
        if (!read) return out; // one bad row discards the list
        per_turn.push_back(std::move(*read));
    }
    out.per_turn = std::move(per_turn);
    return out;
}

} // namespace qorva_cli::tui
