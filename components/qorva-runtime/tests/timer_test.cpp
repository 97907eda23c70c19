#include "test_support.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <qorva_runtime/timer.hpp>
#include <thread>
#include <vector>

namespace qorva_runtime {
namespace {

using namespace std::chrono_literals;

/// A clock moved by hand.
class ManualClock final : public qorva_base::Clock {
public:
    qorva_base::SteadyTime now_steady() const override { return m_now.load(); }
    qorva_base::SystemTime now_system() const override { return {}; }
    void advance(std::chrono::nanoseconds by) { m_now = m_now.load() + by; }

private:
    std::atomic<qorva_base::SteadyTime> m_now{qorva_base::SteadyTime(std::chrono::hours(1))};
};

TEST(Interval, FirstTickIsImmediateThenOnePerPeriod) {
    ManualClock clock;
    Interval interval(250ms, clock);
    EXPECT_TRUE(interval.poll_tick());
    EXPECT_FALSE(interval.poll_tick());
    clock.advance(249ms);
    EXPECT_FALSE(interval.poll_tick());
    clock.advance(1ms);
    EXPECT_TRUE(interval.poll_tick());
    clock.advance(250ms);
    EXPECT_TRUE(interval.poll_tick());
    EXPECT_FALSE(interval.poll_tick());
}

TEST(Interval, LateTickDelaysTheNextInsteadOfBursting) {
    ManualClock clock;
    const auto start = clock.now_steady();
    Interval interval(250ms, clock);
    ASSERT_TRUE(interval.poll_tick());  // at 0
    clock.advance(600ms);               // a poll that took 600 ms
    EXPECT_TRUE(interval.poll_tick());  // taken at once after it...
    EXPECT_FALSE(interval.poll_tick()); // ...and no catch-up burst
    EXPECT_EQ(interval.next_tick(), start + 850ms);
    clock.advance(250ms);
    EXPECT_TRUE(interval.poll_tick()); // then 250 ms apart again
    EXPECT_EQ(interval.next_tick(), start + 1100ms);
}

TEST(Interval, SlightlyLateTickStaysOnTheGrid) {
    ManualClock clock;
    const auto start = clock.now_steady();
    Interval interval(100ms, clock);
    ASSERT_TRUE(interval.poll_tick());
    clock.advance(102ms);
    ASSERT_TRUE(interval.poll_tick());
    EXPECT_EQ(interval.next_tick(), start + 200ms);
}

TEST(Interval, ResetMovesTheNextTickAPeriodAway) {
    ManualClock clock;
    Interval interval(1s, clock);
    interval.reset();
    EXPECT_FALSE(interval.poll_tick());
    clock.advance(1s);
    EXPECT_TRUE(interval.poll_tick());
}

TEST(Interval, TickWaitsOnTheRealClockAndEndsOnCancel) {
    Interval interval(1ms);
    CancelToken token;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(interval.tick(token), WaitStatus::Elapsed);
    Interval slow(testing::kSafetyBound);
    EXPECT_EQ(slow.tick(token), WaitStatus::Elapsed); // the immediate first tick
    std::jthread canceller([&] { token.cancel(); });
    EXPECT_EQ(slow.tick(token), WaitStatus::Cancelled);
}

TEST(Deadline, ExpiryAndRemainingFollowTheClock) {
    ManualClock clock;
    Deadline deadline = Deadline::after(100ms, clock);
    EXPECT_FALSE(deadline.expired());
    EXPECT_EQ(deadline.remaining(), 100ms);
    clock.advance(100ms);
    EXPECT_TRUE(deadline.expired());
    EXPECT_EQ(deadline.remaining(), 0ns);

    const Deadline never = Deadline::never();
    EXPECT_FALSE(never.expired());
    EXPECT_EQ(never.remaining(), std::chrono::nanoseconds::max());
    EXPECT_TRUE(Deadline::after(std::chrono::nanoseconds::max(), clock).is_never());
}

TEST(Deadline, EarliestPicksTheSoonerAndTreatsNeverAsLatest) {
    ManualClock clock;
    const Deadline soon = Deadline::after(1s, clock);
    const Deadline later = Deadline::after(2s, clock);
    EXPECT_EQ(soon.earliest(later).when(), soon.when());
    EXPECT_EQ(later.earliest(soon).when(), soon.when());
    EXPECT_EQ(Deadline::never().earliest(later).when(), later.when());
    EXPECT_TRUE(Deadline::never().earliest(Deadline::never()).is_never());
}

TEST(Deadline, WaitEndsAtExpiryOrCancel) {
    CancelToken token;
    EXPECT_EQ(Deadline::after(1ms).wait(token), WaitStatus::Elapsed);
    std::jthread canceller([&] { token.cancel(); });
    EXPECT_EQ(Deadline::never().wait(token), WaitStatus::Cancelled);
}

} // namespace
} // namespace qorva_runtime
