/*
 * Polls the budget tracker until a cap is exceeded or the token is cancelled; on an exceeded cap
 * it reports first and then cancels the token.
 */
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
        // Waiting on the token instead of sleeping lets a cancellation end the pause early.
        if (token.wait_for(budget_watchdog_period) == qorva_runtime::WaitStatus::Cancelled) return;
    }
}

} // namespace qorva_agent::cancel
