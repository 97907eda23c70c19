#include <qorva_agent/agents/observer.hpp>

#include <qorva_base/log.hpp>
#include <qorva_json/writer.hpp>

#include <fmt/format.h>

namespace qorva_agent::agents {
namespace {

struct Summary {
    std::string operator()(const StatusUpdate& e) const {
        return fmt::format("agent.bus StatusUpdate agent={} message={}", e.agent, e.message);
    }
    std::string operator()(const ResultFragment& e) const {
        return fmt::format("agent.bus ResultFragment agent={} payload={}", e.agent,
                           qorva_json::to_compact(e.payload));
    }
    std::string operator()(const RequestHelp& e) const {
        return fmt::format("agent.bus RequestHelp agent={} question={}", e.agent, e.question);
    }
    std::string operator()(const Abort& e) const {
        return fmt::format("agent.bus Abort reason={}", e.reason);
    }
    std::string operator()(const Spawned& e) const {
        return fmt::format("agent.bus Spawned agent={} parent_call_id={} ts_ms={}", e.agent,
                           e.parent_call_id.value_or("-"), e.ts_ms);
    }
    std::string operator()(const FirstMessage& e) const {
        return fmt::format("agent.bus FirstMessage agent={} preview={}", e.agent, e.preview);
    }
    std::string operator()(const Completed& e) const {
        return fmt::format("agent.bus Completed agent={} turns={} output_tokens={}", e.agent,
                           e.turns, e.output_tokens);
    }
    std::string operator()(const Errored& e) const {
        return fmt::format("agent.bus Errored agent={} error={}", e.agent, e.error);
    }
};

} // namespace

std::string bus_event_summary(const AgentBusEvent& event) { return std::visit(Summary{}, event); }

qorva_runtime::JoinHandle<void> AgentBusObserver::spawn(const AgentBus& bus,
                                                        qorva_runtime::Runtime& runtime) {
    // The observer's own copy of the handle keeps the ring open while it runs.
    return runtime.spawn_blocking([bus](const qorva_runtime::CancelToken& cancel) {
        run(bus.subscribe(), cancel);
    });
}

void AgentBusObserver::run(qorva_runtime::BroadcastReceiver<AgentBusEvent> receiver,
                           const qorva_runtime::CancelToken& cancel) {
    for (;;) {
        auto next = receiver.recv(cancel);
        if (next) {
            QLOG_DEBUG(bus_log_target, bus_event_summary(*next));
            continue;
        }
        if (next.error().kind() == qorva_runtime::RecvError::Kind::Lagged) {
            QLOG_WARN(bus_log_target, "AgentBusObserver dropped events (broadcast lag)",
                      {{"lagged", next.error().skipped()}});
            continue;
        }
        return;
    }
}

} // namespace qorva_agent::agents
