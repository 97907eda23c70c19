#pragma once
// The bus observer: a background task that writes one debug line per agent-bus event (target
// "qorva_agent::agents::bus") and a warning with the count when it fell behind.
//
//     qorva_agent::agents::AgentBus bus(256);
//     engine.push_background_task(qorva_agent::agents::AgentBusObserver::spawn(bus, runtime));
//
// It subscribes when spawned (earlier events are not seen) and ends when its token is
// cancelled (runtime shutdown, or the handle aborted) or the bus closes.

#include <qorva_agent/agents/bus.hpp>
#include <qorva_runtime/pool.hpp>

#include <string>
#include <string_view>

namespace qorva_agent::agents {

inline constexpr std::string_view bus_log_target = "qorva_agent::agents::bus";

/// The observer's summary line of one event, e.g.
/// "agent.bus Spawned agent=scan parent_call_id=- ts_ms=1700000000000".
[[nodiscard]] std::string bus_event_summary(const AgentBusEvent& event);

class AgentBusObserver {
public:
    /// Starts the observer on the runtime's service thread and returns at once (it holds no
    /// thread while the bus is quiet); the handle may be dropped (the task then runs until the
    /// runtime shuts down or the bus closes).
    [[nodiscard]] static qorva_runtime::JoinHandle<void> spawn(const AgentBus& bus,
                                                               qorva_runtime::Runtime& runtime);
    /// The observer's loop on the calling thread, until `cancel` or the bus closes. `receiver`
    /// is the subscription it reads.
    static void run(qorva_runtime::BroadcastReceiver<AgentBusEvent> receiver,
                    const qorva_runtime::CancelToken& cancel);
    /// Logs what `receiver` holds now without waiting; false once the bus has closed.
    static bool drain(qorva_runtime::BroadcastReceiver<AgentBusEvent>& receiver);
};

} // namespace qorva_agent::agents
