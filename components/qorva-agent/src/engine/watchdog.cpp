#include <qorva_agent/engine/watchdog.hpp>
#include <utility>

namespace qorva_agent::cancel {

void budget_watchdog(qorva_runtime::CancelToken token, budget::BudgetTracker tracker,
                     std::shared_ptr<const qorva_protocol::OutputSink> sink) {
    while (!token.is_cancelled()) {
        if (auto cap = tracker.first_exceeded()) {
            // The sink is used at most once: the run ends here.
            if (auto reporter = std::exchange(sink, nullptr))
                reporter->emit_budget_exceeded(*cap, tracker.observed_text(*cap),
                                               tracker.limit_text(*cap));
            token.cancel();
            return;
        }
        if (token.wait_for(budget_watchdog_period) == qorva_runtime::WaitStatus::Cancelled) return;
    }
}

WatchdogGuard::WatchdogGuard(qorva_runtime::CancelToken token, std::jthread task)
    : m_token(std::move(token)), m_task(std::move(task)) {}

WatchdogGuard& WatchdogGuard::operator=(WatchdogGuard&& other) noexcept {
    if (this != &other) {
        stop();
        m_token = std::move(other.m_token);
        m_task = std::move(other.m_task);
    }
    return *this;
}

WatchdogGuard::~WatchdogGuard() { stop(); }

void WatchdogGuard::stop() {
    // The watchdog waits on its token between checks, so cancelling it is what ends the task;
    // both steps are harmless when the watchdog has already reported and ended.
    m_token.cancel();
    if (m_task.joinable()) m_task.join();
}

WatchdogGuard spawn_budget_watchdog(qorva_runtime::CancelToken token,
                                    budget::BudgetTracker tracker,
                                    std::shared_ptr<const qorva_protocol::OutputSink> sink) {
    std::jthread task([token, tracker = std::move(tracker), sink = std::move(sink)]() mutable {
        budget_watchdog(std::move(token), std::move(tracker), std::move(sink));
    });
    return WatchdogGuard(std::move(token), std::move(task));
}

} // namespace qorva_agent::cancel
