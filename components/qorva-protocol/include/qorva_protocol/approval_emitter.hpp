#pragma once
// ProtocolApprovalEmitter: the engine's direct way to write host protocol events in the
// --json-stream mode. A tool request that the approval registry does not pre-approve is followed
// by an "approval_required" event; a second "approval_required" for a call already announced is
// suppressed.
//
//     qorva_protocol::ProtocolApprovalEmitter emitter(writer, registry);
//     // A call that needs the host's decision: registered first, then announced, so that an
//     // answer the host sends the moment it reads the request always finds the call pending.
//     auto reply = emitter.announce_tool_request(request);
//     if (!reply) ...                        // the writer's error; nothing stays pending
//     else if (!*reply) ...                  // pre-approved by the mode: run without waiting
//     else auto decision = (*reply)->recv(cancel);

#include <qorva_protocol/approval.hpp>
#include <qorva_protocol/event_writer.hpp>
#include <qorva_protocol/events.hpp>
#include <qorva_protocol/io_error.hpp>
#include <qorva_protocol/writer.hpp>

#include <qorva_runtime/channel.hpp>
#include <qorva_runtime/poison.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace qorva_protocol {

class ProtocolApprovalEmitter final : public EventWriter {
public:
    ProtocolApprovalEmitter(std::shared_ptr<EventWriter> writer,
                            std::shared_ptr<ApprovalRegistry> approvals);

    /// The engine's writer slot: emit_protocol_event_with_approval.
    [[nodiscard]] std::expected<void, IoError> write_event(const ProtocolEvent& event) override {
        return emit_protocol_event_with_approval(event);
    }

    /// Writes `event`. An "approval_required" for a call id this emitter has announced already
    /// is dropped (success, nothing written). After a "tool_request" that the registry does not
    /// pre-approve by its mode, writes "approval_required" {call_id, resume_token and
    /// correlation_id = the call id, reason = the category name, context = the tool's
    /// description}. Returns the first failed write; a failed request gets no follow-up.
    ///
    /// This does not register the call with the registry; a caller that will wait for the host
    /// uses announce_tool_request instead.
    [[nodiscard]] std::expected<void, IoError>
    emit_protocol_event_with_approval(const ProtocolEvent& event);

    /// For a tool call that needs the host's decision: unless the registry's mode pre-approves
    /// the request's category, registers the call (category and tool name from the request)
    /// before anything is written, then writes the request and its "approval_required", and
    /// returns the wait. Nothing (no wait) when pre-approved: only the request is written. When a
    /// write fails, the registration is withdrawn and the error returned.
    [[nodiscard]] std::expected<std::optional<qorva_runtime::OneshotReceiver<ApprovalDecision>>,
                                IoError>
    announce_tool_request(const event::ToolRequest& request);

private:
    [[nodiscard]] bool already_announced(const std::string& call_id);
    void record_announced(const std::string& call_id);
    [[nodiscard]] std::expected<void, IoError>
    write_approval_required(const event::ToolRequest& request);

    std::shared_ptr<EventWriter> m_writer;
    std::shared_ptr<ApprovalRegistry> m_approvals;
    qorva_runtime::PoisonableMutex<std::set<std::string, std::less<>>> m_announced;
};

} // namespace qorva_protocol
