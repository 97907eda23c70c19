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

#include <chrono>
#include <memory>
#include <qorva_agent/budget.hpp>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_runtime/cancel.hpp>

namespace qorva_agent::cancel {

/// How often the watchdog looks at the budget.
inline constexpr std::chrono::milliseconds budget_watchdog_period{50};

/// Blocks until `token` is cancelled (returns) or a cap is exceeded: then calls the sink's
/// `emit_budget_exceeded` once with the cap's name, observed text and limit text (nothing when
/// `sink` is null), cancels `token` and returns.
void budget_watchdog(qorva_runtime::CancelToken token, budget::BudgetTracker tracker,
                     std::shared_ptr<const qorva_protocol::OutputSink> sink);

} // namespace qorva_agent::cancel
