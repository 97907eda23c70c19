#pragma once
// The budget watchdog: a background loop that stops a run once any of its budget caps is
// exceeded, even while no turn code is looking (a long tool call, for example).
//
//     qorva_runtime::CancelToken run = engine.cancel_token.child();
//     std::jthread watchdog([=] { qorva_agent::cancel::budget_watchdog(run, tracker, sink); });
//     ...                                  // a cap exceeded: one budget event, `run` cancelled
//
// Every 50 ms it asks the tracker for its first exceeded cap (this budget's, else its
// parent's). The first time one is named it reports it once through the sink, cancels the token
// and returns; it returns quietly as soon as anyone else cancels the token.
//
// A front end that wants the watchdog for as long as it runs keeps the guard instead:
//
//     auto guard = qorva_agent::cancel::spawn_budget_watchdog(run, tracker, sink);
//     ...                                  // dropping `guard` stops the watchdog, silently

#include <chrono>
#include <memory>
#include <qorva_agent/budget/budget.hpp>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/pool.hpp>
#include <thread>

namespace qorva_agent::cancel {

/// How often the watchdog looks at the budget.
inline constexpr std::chrono::milliseconds budget_watchdog_period{50};

/// Blocks until `token` is cancelled (returns) or a cap is exceeded: then emits to the sink
/// a budget_exceeded event once with the cap's name, observed text and limit text (nothing when
/// `sink` is null), cancels `token` and returns.
void budget_watchdog(qorva_runtime::CancelToken token, budget::BudgetTracker tracker,
                     std::shared_ptr<const qorva_protocol::OutputSink> sink);

/// The running watchdog of one engine. Dropping it stops the watchdog (when it has not ended
/// already) and cancels its token; a watchdog stopped this way reports nothing.
class WatchdogGuard {
public:
    WatchdogGuard(qorva_runtime::CancelToken token, qorva_runtime::JoinHandle<void> task);
    WatchdogGuard(WatchdogGuard&&) noexcept = default;
    WatchdogGuard& operator=(WatchdogGuard&&) noexcept;
    WatchdogGuard(const WatchdogGuard&) = delete;
    WatchdogGuard& operator=(const WatchdogGuard&) = delete;
    ~WatchdogGuard();

    /// The watchdog's token: cancelled once a cap was reported or the guard dropped.
    [[nodiscard]] const qorva_runtime::CancelToken& token() const { return m_token; }

private:
    void stop();

    qorva_runtime::CancelToken m_token;
    qorva_runtime::JoinHandle<void> m_task;
};

/// Starts the watchdog's checks on the process's service thread (no thread of its own: an
/// idle engine costs none) and returns its guard. Same behaviour as `budget_watchdog`.
[[nodiscard]] WatchdogGuard spawn_budget_watchdog(qorva_runtime::CancelToken token,
                                                  budget::BudgetTracker tracker,
                                                  std::shared_ptr<const qorva_protocol::OutputSink> sink);

} // namespace qorva_agent::cancel
