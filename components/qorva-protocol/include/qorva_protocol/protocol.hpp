#pragma once
// qorva-protocol: the host protocol of the --json-stream mode and the engine's event sink.
//
//     using namespace qorva_protocol;
//     auto writer = std::make_shared<ProtocolWriter>();                 // standard output
//     auto registry = std::make_shared<ApprovalRegistry>(std::chrono::seconds(300));
//     auto sink = std::make_shared<ProtocolOutput>(writer);             // the engine's OutputSink
//     auto emitter = std::make_shared<ProtocolApprovalEmitter>(writer, registry);
//     auto reader = spawn_stdin_reader();      // reader.commands: ProtocolCommand lines; reader.ended
//     (void)writer->write_event(event::Pong{});                         // {"type":"pong"}
//
// Headers: commands.hpp (ProtocolCommand, ApprovalScope, ApprovalMode, parse_protocol_command),
// events.hpp (ProtocolEvent and its records, protocol_event_to_value), turn_cost.hpp (TurnCost),
// writer.hpp (ProtocolWriter and its outputs), output_sink.hpp (OutputSink),
// protocol_output.hpp (ProtocolOutput), redaction.hpp (SharedStringList), reader.hpp (the
// standard-input reader), approval.hpp (ApprovalRegistry), approval_emitter.hpp
// (ProtocolApprovalEmitter), circuit.hpp (the circuit-state callback).

#include <qorva_protocol/approval.hpp>
#include <qorva_protocol/approval_emitter.hpp>
#include <qorva_protocol/circuit.hpp>
#include <qorva_protocol/commands.hpp>
#include <qorva_protocol/events.hpp>
#include <qorva_protocol/io_error.hpp>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_protocol/protocol_output.hpp>
#include <qorva_protocol/reader.hpp>
#include <qorva_protocol/redaction.hpp>
#include <qorva_protocol/turn_cost.hpp>
#include <qorva_protocol/writer.hpp>
