#include <fmt/format.h>
#include <qorva_base/log.hpp>
#include <qorva_cli/tui/channel_sink.hpp>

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

void ChannelSink::emit(const qp::ProtocolEvent& event) const {
    if (const auto* call = std::get_if<ev::ToolRequest>(&event)) {
        QLOG_DEBUG(kTarget, fmt::format("fallback emit_tool_call: {}", call->tool.name));
    } else if (const auto* result = std::get_if<ev::ToolResult>(&event)) {
        QLOG_DEBUG(kTarget,
                   fmt::format("fallback emit_tool_result: {} {} ({} bytes)", result->tool_name,
                               result->status == qp::ToolResultStatus::Error ? "error" : "success",
                               result->output.size()));
    } else if (const auto* asked = std::get_if<ev::ApprovalRequired>(&event)) {
        auto posted = *asked;
        posted.correlation_id = asked->resume_token;
        post(std::move(posted));
    } else {
        post(event);
    }
}

} // namespace qorva_cli::tui
