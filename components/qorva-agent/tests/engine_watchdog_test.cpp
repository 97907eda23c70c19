/*
 * Checks that the budget watchdog blocks until a token cap is exceeded or the run is cancelled. On
 * an exceeded cap it must report one line to the sink and cancel the run; on a cancelled run it
 * must return without a report. Tests whose cap is already exceeded call it directly, the others
 * run it on a second thread.
 */
#include "engine_test_support.hpp"

#include <gtest/gtest.h>
#include <qorva_agent/engine/watchdog.hpp>
#include <thread>

namespace {

using engine_test::RecordingSink;
using qorva_agent::budget::BudgetTracker;

qorva_config::BudgetConfig tokens_in_cap(std::uint64_t cap) {
    qorva_config::BudgetConfig config;
    config.max_tokens_in = cap;
    return config;
}

TEST(BudgetWatchdog, AnExceededCapIsReportedOnceAndCancelsTheRun) {
    BudgetTracker tracker(tokens_in_cap(10));
    tracker.add_tokens(11, 0);
    auto sink = std::make_shared<RecordingSink>();
    qorva_runtime::CancelToken run;
    qorva_agent::cancel::budget_watchdog(run, tracker, sink);
    EXPECT_TRUE(run.is_cancelled());
    EXPECT_EQ(sink->lines(),
              (std::vector<std::string>{"budget_exceeded: max_tokens_in observed=11 limit=10"}));
}

TEST(BudgetWatchdog, ACapExceededWhileItWaitsStopsTheRun) {
    BudgetTracker tracker(tokens_in_cap(10));
    auto sink = std::make_shared<RecordingSink>();
    qorva_runtime::CancelToken run;
    std::jthread watchdog([&] { qorva_agent::cancel::budget_watchdog(run, tracker, sink); });
    // This may happen before or after the watchdog starts to wait; both orders must end in a
    // cancelled run.
    tracker.add_tokens(20, 0);
    run.wait(); // the watchdog cancels it
    // Joining first makes sure the watchdog has finished with the sink before its lines are
    // counted.
    watchdog.join();
    EXPECT_EQ(sink->lines().size(), 1U);
}

TEST(BudgetWatchdog, EndsQuietlyWhenTheRunIsCancelledAndWorksWithoutASink) {
    BudgetTracker tracker(tokens_in_cap(10));
    qorva_runtime::CancelToken run;
    auto sink = std::make_shared<RecordingSink>();
    std::jthread watchdog([&] { qorva_agent::cancel::budget_watchdog(run, tracker, sink); });
    run.cancel();
    watchdog.join();
    EXPECT_TRUE(sink->lines().empty());

    tracker.add_tokens(11, 0);
    // Needs a fresh token, as the first one is already cancelled and would end the watchdog by
    // itself.
    qorva_runtime::CancelToken second;
    qorva_agent::cancel::budget_watchdog(second, tracker, nullptr);
    EXPECT_TRUE(second.is_cancelled());
}

TEST(BudgetWatchdog, AParentBudgetStopsTheRun) {
    BudgetTracker parent(tokens_in_cap(5));
    parent.add_tokens(6, 0);
    // The child has no cap and no tokens of its own; what stops the run is the parent's 6 tokens
    // against its cap of 5.
    auto child = BudgetTracker::with_parent(qorva_config::BudgetConfig{}, parent);
    auto sink = std::make_shared<RecordingSink>();
    qorva_runtime::CancelToken run;
    qorva_agent::cancel::budget_watchdog(run, child, sink);
    EXPECT_TRUE(run.is_cancelled());
    ASSERT_EQ(sink->lines().size(), 1U);
    EXPECT_TRUE(sink->lines()[0].starts_with("budget_exceeded: max_tokens_in")) << sink->lines()[0];
}

} // namespace
