#pragma once
// EventWriter: anything that takes whole host protocol events, one at a time, from any thread.
//
//     std::shared_ptr<qorva_protocol::EventWriter> out = writer;   // a ProtocolWriter
//     out = emitter;                                               // or the approval-aware one
//     (void)out->write_event(qorva_protocol::event::Pong{});
//
// The engine's tool events go to one of these: the ProtocolWriter itself, the JSON-stream mode's
// ProtocolApprovalEmitter (which adds and de-duplicates "approval_required"), or a front end's
// own (a filter, another transport).

#include <qorva_protocol/events.hpp>
#include <qorva_protocol/io_error.hpp>

#include <expected>

namespace qorva_protocol {

class EventWriter {
public:
    virtual ~EventWriter() = default;
    /// Writes `event` whole, or fails without a partial line reaching the host's reader.
    [[nodiscard]] virtual std::expected<void, IoError> write_event(const ProtocolEvent& event) = 0;
};

} // namespace qorva_protocol
