/*
 * Writes protocol events and adds an approval prompt to a tool request that the mode does not
 * already allow. One path only writes the prompt; the other also registers the call and returns
 * the receiver for its decision. Both record the ids they prompted for, so a separate prompt event
 * for the same call is not written again.
 */
#include <qorva_protocol/approval_emitter.hpp>

namespace qorva_protocol {

ProtocolApprovalEmitter::ProtocolApprovalEmitter(std::shared_ptr<EventWriter> writer,
                                                 std::shared_ptr<ApprovalRegistry> approvals)
    : m_writer(std::move(writer)), m_approvals(std::move(approvals)) {}

bool ProtocolApprovalEmitter::already_announced(const std::string& call_id) {
    auto guard = m_announced.lock();
    if (!guard) return false; // no de-duplication without the set
    return (*guard)->contains(call_id);
}

void ProtocolApprovalEmitter::record_announced(const std::string& call_id) {
    if (auto guard = m_announced.lock()) (*guard)->insert(call_id);
}

std::expected<void, IoError>
ProtocolApprovalEmitter::write_approval_required(const event::ToolRequest& request) {
    // Recorded before the write, and kept even if the write fails.
    record_announced(request.call_id);
    return m_writer->write_event(event::ApprovalRequired{
        .call_id = request.call_id,
        .resume_token = request.call_id,
        .correlation_id = request.call_id,
        .reason = std::string(tool_category_name(request.tool.category)),
        .context = request.tool.description,
        .sub_agent = request.sub_agent,
    });
}

std::expected<void, IoError>
ProtocolApprovalEmitter::emit_protocol_event_with_approval(const ProtocolEvent& event) {
    if (const auto* required = std::get_if<event::ApprovalRequired>(&event)) {
        if (already_announced(required->call_id)) return {};
    }
    if (auto written = m_writer->write_event(event); !written) return written;
    const auto* request = std::get_if<event::ToolRequest>(&event);
    if (request == nullptr) return {};
    // Without a command only the mode can pre-approve; prefix rules are not consulted.
    if (m_approvals->is_pre_approved(tool_category_name(request->tool.category), std::nullopt)) {
        return {};
    }
    return write_approval_required(*request);
}

std::expected<std::optional<qorva_runtime::OneshotReceiver<ApprovalDecision>>, IoError>
ProtocolApprovalEmitter::announce_tool_request(const event::ToolRequest& request) {
    const bool pre_approved =
        m_approvals->is_pre_approved(tool_category_name(request.tool.category), std::nullopt);
    std::optional<qorva_runtime::OneshotReceiver<ApprovalDecision>> reply;
    if (!pre_approved) {
        // Registered before the request is written, because a host may answer as soon as it reads
        // it, and that answer needs an entry to find.
        reply.emplace(
            m_approvals->register_call(request.call_id, request.tool.category, request.tool.name));
    }
    auto withdraw = [&](IoError error) {
        // Takes the entry back after a failed write, so it does not stay pending.
        if (reply) m_approvals->remove(request.call_id);
        return std::unexpected(std::move(error));
    };
    if (auto written = m_writer->write_event(request); !written) return withdraw(written.error());
    // The empty optional tells the caller that there is no decision to wait for.
    if (pre_approved) return reply;
    if (auto written = write_approval_required(request); !written) return withdraw(written.error());
    return reply;
}

} // namespace qorva_protocol
