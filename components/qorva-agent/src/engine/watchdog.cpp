#include <qorva_agent/engine/watchdog.hpp>
#include <qorva_runtime/service.hpp>

#include <utility>

namespace qorva_agent::cancel {

void budget_watchdog(qorva_runtime::CancelToken token, budget::BudgetTracker tracker,
                     std::shared_ptr<const qorva_protocol::OutputSink> sink) {
    while (!token.is_cancelled()) {
        if (auto cap = tracker.first_exceeded()) {
            // The sink is used at most once: the run ends here.
            if (auto reporter = std::exchange(sink, nullptr))
                reporter->emit(qorva_protocol::event::BudgetExceeded{
                    .reason = std::string(*cap),
                    .observed = std::string(tracker.observed_text(*cap)),
                    .limit = std::string(tracker.limit_text(*cap))});
            token.cancel();
            return;
        }
        if (token.wait_for(budget_watchdog_period) == qorva_runtime::WaitStatus::Cancelled) return;
    }
}

WatchdogGuard::WatchdogGuard(qorva_runtime::CancelToken token, qorva_runtime::JoinHandle<void> task)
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
    if (m_task.valid() && !qorva_runtime::on_service_thread()) (void)m_task.wait_for(std::chrono::seconds(5));
}

WatchdogGuard spawn_budget_watchdog(qorva_runtime::CancelToken token,
                                    budget::BudgetTracker tracker,
                                    std::shared_ptr<const qorva_protocol::OutputSink> sink) {
    // The job's token is a child of the watched one: cancelling either ends the checks.
    auto task = qorva_runtime::spawn_service(
        [token, tracker = std::move(tracker), sink = std::move(sink)]() mutable {
            if (token.is_cancelled()) return qorva_runtime::ServiceStep::Done;
            auto cap = tracker.first_exceeded();
            if (!cap) return qorva_runtime::ServiceStep::Again;
            if (auto reporter = std::exchange(sink, nullptr))
                reporter->emit(qorva_protocol::event::BudgetExceeded{
                    .reason = std::string(*cap),
                    .observed = std::string(tracker.observed_text(*cap)),
                    .limit = std::string(tracker.limit_text(*cap))});
            token.cancel();
            return qorva_runtime::ServiceStep::Done;
        },
        {.period = budget_watchdog_period, .first = qorva_runtime::FirstStep::AtOnce, .wake = nullptr}, token);
    return WatchdogGuard(std::move(token), std::move(task));
}

} // namespace qorva_agent::cancel
