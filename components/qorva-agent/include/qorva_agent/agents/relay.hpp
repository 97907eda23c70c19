#pragma once
// The relay of sub-agent events: what the children of a spawn send on a bounded channel reaches
// the parent's output sink, in the order sent, from one task.
//
//     auto [tx, rx] = qorva_runtime::bounded_channel<qorva_agent::agents::RelayMessage>(64);
//     auto relay = runtime.spawn_blocking([rx = std::move(rx), sink](const CancelToken& c) mutable {
//         qorva_agent::agents::relay_sub_agent_events(std::move(rx), sink, c);
//     });
//     tx.send({call_id, "spawn:0:anon", event});   // each child holds a copy of tx
//
// The relay ends by itself once every sender is gone and the channel is empty, or when `cancel`
// fires; it then lets go of the receiver and the sink.

#include <nlohmann/json.hpp>
#include <qorva_json/json.hpp>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/channel.hpp>

#include <memory>
#include <string>

namespace qorva_agent::agents {

/// One event of a child: the parent's call id, the child's label, the event itself.
struct RelayMessage {
    std::string parent_call_id;
    std::string agent;
    qorva_json::Value event;
};

/// Hands every message to `sink->emit_sub_agent_event` until the channel is closed and drained.
void relay_sub_agent_events(qorva_runtime::Receiver<RelayMessage> messages,
                            std::shared_ptr<const qorva_protocol::OutputSink> sink,
                            const qorva_runtime::CancelToken& cancel);

} // namespace qorva_agent::agents
