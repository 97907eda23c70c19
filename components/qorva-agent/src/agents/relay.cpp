#include <qorva_agent/agents/relay.hpp>

namespace qorva_agent::agents {

void relay_sub_agent_events(qorva_runtime::Receiver<RelayMessage> messages,
                            std::shared_ptr<const qorva_protocol::OutputSink> sink,
                            const qorva_runtime::CancelToken& cancel) {
    while (auto message = messages.recv(cancel))
        sink->emit_sub_agent_event(message->parent_call_id, message->agent, message->event);
}

} // namespace qorva_agent::agents
