#include <qorva_agent/agents/observer.hpp>

#include <qorva_base/log.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_runtime/service.hpp>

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
    // The observer subscribes now and owns the bus handle, which keeps the ring open while it
    // runs; each event wakes it on the service thread.
    auto receiver = bus.subscribe();
    auto wake = qorva_runtime::service_notifier();
    receiver.attach_notifier(wake);
    return runtime.spawn_service(
        [keep_open = bus, receiver = std::move(receiver)]() mutable {
            (void)keep_open;
            return drain(receiver) ? qorva_runtime::ServiceStep::Again : qorva_runtime::ServiceStep::Done;
        },
        {.period = std::nullopt, .first = qorva_runtime::FirstStep::AfterPeriod, .wake = std::move(wake)});
}

namespace {

/// Logs one receive outcome; false when the bus has closed (or the wait was cancelled).
bool observe(const std::expected<AgentBusEvent, qorva_runtime::RecvError>& next) {
    if (next) {
        QLOG_DEBUG(bus_log_target, bus_event_summary(*next));
        return true;
    }
    if (next.error().kind() == qorva_runtime::RecvError::Kind::Lagged) {
        QLOG_WARN(bus_log_target, "AgentBusObserver dropped events (broadcast lag)",
                  {{"lagged", next.error().skipped()}});
        return true;
    }
    return false;
}

} // namespace

bool AgentBusObserver::drain(qorva_runtime::BroadcastReceiver<AgentBusEvent>& receiver) {
    for (;;) {
        auto next = receiver.try_recv();
        if (!next && next.error().kind() == qorva_runtime::RecvError::Kind::Empty) return true;
        if (!observe(next)) return false;
    }
}

void AgentBusObserver::run(qorva_runtime::BroadcastReceiver<AgentBusEvent> receiver,
                           const qorva_runtime::CancelToken& cancel) {
    while (observe(receiver.recv(cancel))) {
    }
}

} // namespace qorva_agent::agents
