/*
 * Runs the budget watchdog against a tracker, a cancel token and a recording sink, then reads the
 * outcome from the token and the sink. Where the cap is already passed, the tests call it on their
 * own thread, so it has to return by itself; where the cap is passed or the run cancelled
 * meanwhile, it gets a second thread that is joined before the sink is read. The spawned form is
 * bound to a guard's scope and timed by a fake clock, so no test sleeps. The last test covers
 * parent and child tokens alone.
 */
#include "engine/test_support.hpp"

#include <gtest/gtest.h>
#include <qorva_agent/engine/watchdog.hpp>
#include <qorva_testkit/clock.hpp>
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
    // The tokens may be counted before or after the thread enters the watchdog. Both orders have
    // to end in a cancelled run, so the test needs no handshake.
    tracker.add_tokens(20, 0);
    run.wait(); // the watchdog cancels it
    watchdog.join();
    EXPECT_EQ(sink->lines().size(), 1U);
}

TEST(BudgetWatchdog, EndsQuietlyWhenTheRunIsCancelledAndWorksWithoutASink) {
    BudgetTracker tracker(tokens_in_cap(10));
    qorva_runtime::CancelToken run;
    auto sink = std::make_shared<RecordingSink>();
    std::jthread watchdog([&] { qorva_agent::cancel::budget_watchdog(run, tracker, sink); });
    // No tokens were counted, so the cancel is the one thing that can end the watchdog, and it
    // must leave no line.
    run.cancel();
    watchdog.join();
    EXPECT_TRUE(sink->lines().empty());

    tracker.add_tokens(11, 0);
    qorva_runtime::CancelToken second;
    qorva_agent::cancel::budget_watchdog(second, tracker, nullptr);
    EXPECT_TRUE(second.is_cancelled());
}

TEST(BudgetWatchdog, AParentBudgetStopsTheRun) {
    BudgetTracker parent(tokens_in_cap(5));
    parent.add_tokens(6, 0);
    // The child gets an empty config, so the one limit in reach is the parent's: 6 tokens against
    // a cap of 5.
    auto child = BudgetTracker::with_parent(qorva_config::BudgetConfig{}, parent);
    auto sink = std::make_shared<RecordingSink>();
    qorva_runtime::CancelToken run;
    qorva_agent::cancel::budget_watchdog(run, child, sink);
    EXPECT_TRUE(run.is_cancelled());
    // The texts are this budget's own: it counted no tokens and has no such cap.
    EXPECT_EQ(sink->lines(),
              (std::vector<std::string>{"budget_exceeded: max_tokens_in observed=0 limit="}));
}

TEST(SpawnBudgetWatchdog, AWallTimeCapIsReportedExactlyOnce) {
    qorva_testkit::FakeClock clock;
    qorva_config::BudgetConfig config;
    config.max_wall_time_secs = 1;
    BudgetTracker tracker(config, clock);
    auto sink = std::make_shared<RecordingSink>();
    qorva_runtime::CancelToken run;
    {
        auto guard = qorva_agent::cancel::spawn_budget_watchdog(run, tracker, sink);
        clock.advance(std::chrono::milliseconds(1500));
        run.wait(); // cancelled by the watchdog once it has reported
        // The guard is still alive here, 11.5 s into a 1 s cap, which gives a second report the
        // chance to show up.
        clock.advance(std::chrono::seconds(10));
    }
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                                 "budget_exceeded: max_wall_time observed=1.5s limit=1.0s"}));
}

TEST(SpawnBudgetWatchdog, DroppingTheGuardStopsItWithoutAReport) {
    qorva_testkit::FakeClock clock;
    qorva_config::BudgetConfig config;
    config.max_wall_time_secs = 1;
    BudgetTracker tracker(config, clock);
    auto sink = std::make_shared<RecordingSink>();
    qorva_runtime::CancelToken run;
    { auto guard = qorva_agent::cancel::spawn_budget_watchdog(run, tracker, sink); }
    // The fake clock has not moved, so the cap is not the cause: the end of the guard cancels the
    // run's token.
    EXPECT_TRUE(run.is_cancelled());
    // The watchdog has ended: a cap passed now is never announced.
    clock.advance(std::chrono::seconds(5));
    // Shows that the cap really is passed by now; otherwise the empty sink below would prove
    // nothing.
    ASSERT_TRUE(tracker.first_exceeded().has_value());
    EXPECT_TRUE(sink->lines().empty());
}

TEST(CancelTokens, StepTokensFollowTheEngineTokenButNotTheOtherWay) {
    qorva_runtime::CancelToken engine_token;
    auto step = engine_token.child();
    step.cancel();
    EXPECT_FALSE(engine_token.is_cancelled());
    auto next_step = engine_token.child();
    EXPECT_FALSE(next_step.is_cancelled());
    engine_token.cancel();
    EXPECT_TRUE(next_step.is_cancelled());
    // A child taken from a token that is already cancelled starts out cancelled.
    EXPECT_TRUE(engine_token.child().is_cancelled());
}

} // namespace
