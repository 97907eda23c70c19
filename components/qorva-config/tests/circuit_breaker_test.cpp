/*
 * Checks the circuit breaker in two ways: scripted timelines on a clock the test controls, and
 * threads racing on one breaker. A timeline is a list of steps that hold both the action to
 * perform and the outcome expected; running it yields the same kind of text as the expectation, so
 * the two lists can be compared directly. The racing tests cannot predict an order, so they count
 * the state changes reported to callers and compare the totals with the final state. Time stands
 * still in them, which keeps expiry and recovery out of the result.
 */
#include <qorva_config/circuit_breaker.hpp>

#include <qorva_testkit/clock.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace qorva_config {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using qorva_testkit::FakeClock;

// Steady time that can be set back, which the testkit's clock refuses by design: the breaker
// must take an instant that lies after "now" as no time elapsed.
class SettableClock final : public qorva_base::Clock {
public:
    qorva_base::SteadyTime now_steady() const override { return m_steady; }
    qorva_base::SystemTime now_system() const override { return {}; }
    void set_steady(qorva_base::SteadyTime time) { m_steady = time; }

private:
    qorva_base::SteadyTime m_steady = FakeClock::default_steady_start;
};

// Both the expected and the observed side go through this function. The final return is reached
// only by a value outside the enumeration.
std::string state_text(CircuitState state) {
    switch (state) {
    case CircuitState::Closed:
        return "closed";
    case CircuitState::Open:
        return "open";
    case CircuitState::HalfOpen:
        return "half-open";
    }
    return "?";
}

// The order must match the names array in `describe`, which is indexed by the enumerator's value.
enum class Action { Failure, Success, IsOpen, State };

// Serves as script and expectation at once: `at` and `action` drive the breaker, and the remaining
// fields are what must be seen afterwards.
struct Step {
    milliseconds at; // from the start of the scenario
    Action action;
    std::string result; // "opened"/"-" for failures, "was <state>" for successes,
                        // "refused"/"passes" for is_open, "-" for a state query
    CircuitState state_after;
    std::size_t failures_held;
};

// Comparing text rather than structs makes a failed test readable without a printer for the type.
// The third step of the first timeline reads "20000 ms failure: opened; open, 3 held".
std::string describe(const Step& step) {
    static constexpr const char* names[] = {"failure", "success", "is_open", "state"};
    return fmt::format("{} ms {}: {}; {}, {} held", step.at.count(),
                       names[static_cast<int>(step.action)], step.result,
                       state_text(step.state_after), step.failures_held);
}

struct Case {
    std::string name;
    std::uint64_t threshold;
    milliseconds window;
    milliseconds recovery;
    std::vector<Step> steps;
};

// Runs every step at its instant and gives what happened, step by step, in the form of
// `describe`. `move_to` sets the clock to the step's offset from the start.
template <typename MoveTo>
std::vector<std::string> run_steps(CircuitBreaker& breaker, const std::vector<Step>& steps,
                                   MoveTo move_to) {
    std::vector<std::string> actual;
    for (const auto& step : steps) {
        move_to(step.at);
        // The copy keeps the instant and the action. The other three fields are overwritten below
        // with what the breaker really did, so no expectation leaks into the observed text.
        Step seen = step;
        switch (step.action) {
        case Action::Failure:
            // A failure reports a state only when it causes the opening. One that is merely
            // counted, whether the breaker is closed or already open, gives "-".
            seen.result = breaker.record_failure() == std::optional(CircuitState::Open) ? "opened"
                                                                                         : "-";
            break;
        case Action::Success:
            // A success returns the state it found, not the one it leaves behind. That is how a
            // caller recognises a recovery.
            seen.result = "was " + state_text(breaker.record_success());
            break;
        case Action::IsOpen:
            seen.result = breaker.is_open() ? "refused" : "passes";
            break;
        case Action::State:
            seen.result = "-";
            break;
        }
        // Read after the action, so a transition made by is_open() is already visible. The two
        // queries themselves must not move the breaker, which the State steps check.
        seen.state_after = breaker.state();
        seen.failures_held = breaker.failure_count();
        actual.push_back(describe(seen));
    }
    return actual;
}

std::vector<std::string> expected_of(const std::vector<Step>& steps) {
    std::vector<std::string> expected;
    for (const auto& step : steps) {
        expected.push_back(describe(step));
    }
    return expected;
}

// Takes a double so that a step can fall just short of a limit: s(59.9) is 59900 ms, 100 ms before
// a recovery time of 60 s. Fractions of a millisecond are cut off.
milliseconds s(double secs) {
    return milliseconds(static_cast<std::int64_t>(secs * 1000));
}

TEST(CircuitBreaker, Timelines) {
    using enum Action;
    using enum CircuitState;
    // Both limits are inclusive. With a 30 s window, a failure at 0 s still counts at 30 s, while
    // at 41 s those from 0 s and 10 s are gone and one is held. Recovery runs from the opening:
    // opened at 2 s, the breaker passes calls at 62 s; reopened at 63 s, it waits until 123 s and
    // holds only the new failure, the older ones having left the window. A failure at 30 s on a
    // breaker opened at 1 s does not postpone recovery, which still comes at 61 s.
    const std::vector<Case> cases{
        {"three failures inside the window open at the third",
         3, s(30), s(60),
         {{s(0), Failure, "-", Closed, 1},
          {s(10), Failure, "-", Closed, 2},
          {s(20), Failure, "opened", Open, 3}}},
        {"failures that left the window do not count",
         3, s(30), s(60),
         {{s(0), Failure, "-", Closed, 1},
          {s(10), Failure, "-", Closed, 2},
          {s(41), Failure, "-", Closed, 1}}},
        {"a failure exactly one window old still counts",
         3, s(30), s(60),
         {{s(0), Failure, "-", Closed, 1},
          {s(15), Failure, "-", Closed, 2},
          {s(30), Failure, "opened", Open, 3}}},
        {"one nanosecond past the window no longer counts",
         2, s(30), s(60),
         {{s(0), Failure, "-", Closed, 1},
          {s(30) + milliseconds(1), Failure, "-", Closed, 1}}},
        {"open refuses until the recovery time, then turns half-open",
         3, s(30), s(60),
         {{s(0), Failure, "-", Closed, 1},
          {s(0), Failure, "-", Closed, 2},
          {s(0), Failure, "opened", Open, 3},
          {s(59.9), IsOpen, "refused", Open, 3},
          {s(60), IsOpen, "passes", HalfOpen, 3}}},
        {"half-open lets every call pass; a failure opens it again for a full recovery time",
         3, s(30), s(60),
         {{s(0), Failure, "-", Closed, 1},
          {s(1), Failure, "-", Closed, 2},
          {s(2), Failure, "opened", Open, 3},
          {s(62), IsOpen, "passes", HalfOpen, 3},
          {s(62), IsOpen, "passes", HalfOpen, 3},
          {s(63), Failure, "opened", Open, 1},
          {s(122.9), IsOpen, "refused", Open, 1},
          {s(123), IsOpen, "passes", HalfOpen, 1}}},
        {"a success while half-open closes, forgets the failures and reports the recovery",
         2, s(30), s(60),
         {{s(0), Failure, "-", Closed, 1},
          {s(1), Failure, "opened", Open, 2},
          {s(61), IsOpen, "passes", HalfOpen, 2},
          {s(62), Success, "was half-open", Closed, 0},
          {s(63), Success, "was closed", Closed, 0},
          {s(64), Failure, "-", Closed, 1}}},
        {"a success while open closes without a recovery report",
         1, s(30), s(60),
         {{s(0), Failure, "opened", Open, 1},
          {s(1), Success, "was open", Closed, 0},
          {s(2), IsOpen, "passes", Closed, 0}}},
        {"threshold 0 opens at the first failure",
         0, s(30), s(60),
         {{s(0), Failure, "opened", Open, 1}}},
        {"threshold 1 opens at the first failure",
         1, s(30), s(60),
         {{s(0), Failure, "opened", Open, 1}}},
        {"a failure while open is counted but changes nothing else and is not reported",
         2, s(30), s(60),
         {{s(0), Failure, "-", Closed, 1},
          {s(1), Failure, "opened", Open, 2},
          {s(30), Failure, "-", Open, 3},
          {s(60.9), IsOpen, "refused", Open, 3},
          {s(61), IsOpen, "passes", HalfOpen, 3}}},
        {"the provider chain's 30 s serve as both window and recovery time",
         3, s(30), s(30),
         {{s(0), Failure, "-", Closed, 1},
          {s(10), Failure, "-", Closed, 2},
          {s(30), Failure, "opened", Open, 3},
          {s(59.9), IsOpen, "refused", Open, 3},
          {s(60), IsOpen, "passes", HalfOpen, 3}}},
        {"time alone changes nothing: no half-open without is_open, no pruning without a failure",
         2, s(30), s(60),
         {{s(0), Failure, "-", Closed, 1},
          {s(500), State, "-", Closed, 1},
          {s(501), Failure, "-", Closed, 1},
          {s(502), Failure, "opened", Open, 2},
          {s(1000), State, "-", Open, 2},
          {s(1000), IsOpen, "passes", HalfOpen, 2}}},
    };
    for (const auto& c : cases) {
        // Clock and breaker are new for each case, so no failures carry over. The clock is
        // declared first because the breaker goes on reading it and must be destroyed before it.
        FakeClock clock;
        CircuitBreaker breaker(c.threshold, c.window, c.recovery, clock);
        milliseconds now{0};
        // Steps give offsets from the start while the clock moves by differences, so the last
        // offset is remembered. The ASSERT leaves only this lambda: a step that went back would be
        // reported and the clock left where it was.
        const auto move_to = [&](milliseconds at) {
            ASSERT_GE(at, now) << "steps must not go back in time";
            clock.advance(at - now);
            now = at;
        };
        EXPECT_EQ(run_steps(breaker, c.steps, move_to), expected_of(c.steps)) << c.name;
    }
}

TEST(CircuitBreaker, InstantsAfterNowCountAsNoTimeElapsed) {
    using enum Action;
    using enum CircuitState;
    // At 10 s the failure from 100 s lies in the future and counts as fresh, giving two. The
    // opening at 202 s keeps its instant when the clock is set back to 100 s, so recovery comes at
    // 202 + 60 = 262 s.
    const std::vector<Step> steps{
        {s(100), Failure, "-", Closed, 1},
        {s(10), Failure, "-", Closed, 2},   // clock set back: the later failure stays
        {s(200), Failure, "-", Closed, 1},  // both older ones are now out of the window
        {s(201), Failure, "-", Closed, 2},
        {s(202), Failure, "opened", Open, 3},
        {s(100), IsOpen, "refused", Open, 3}, // before the opening: not recovered
        {s(262), IsOpen, "passes", HalfOpen, 3},
    };
    SettableClock clock;
    const qorva_base::SteadyTime start = clock.now_steady();
    CircuitBreaker breaker(3, s(30), s(60), clock);
    // Sets an absolute instant instead of advancing, which is what allows a step to lie before the
    // previous one.
    const auto move_to = [&](milliseconds at) { clock.set_steady(start + at); };
    EXPECT_EQ(run_steps(breaker, steps, move_to), expected_of(steps));
}

TEST(CircuitBreaker, NewBreakerIsClosedWithItsParameters) {
    FakeClock clock;
    // The window and the recovery time differ so that swapping the two would be noticed below.
    CircuitBreaker breaker(3, seconds(30), seconds(60), clock);
    EXPECT_EQ(breaker.state(), CircuitState::Closed);
    EXPECT_EQ(breaker.failure_count(), 0U);
    EXPECT_EQ(breaker.failure_threshold(), 3U);
    EXPECT_EQ(breaker.failure_window(), seconds(30));
    EXPECT_EQ(breaker.recovery_timeout(), seconds(60));
    EXPECT_FALSE(breaker.is_open());
}

TEST(CircuitBreaker, DefaultsToTheSystemClock) {
    // Without a clock argument real time passes during the test. The recovery time of an hour
    // keeps a slow machine from reaching half-open before the last check.
    CircuitBreaker breaker(1, seconds(30), std::chrono::hours(1));
    EXPECT_EQ(breaker.record_failure(), std::optional(CircuitState::Open));
    EXPECT_TRUE(breaker.is_open());
}

// The threads below race freely; whatever order the lock gives them, the counts of reported
// changes must add up with the final state.

TEST(CircuitBreaker, ConcurrentFailuresOpenExactlyOnce) {
    FakeClock clock; // stands still: every failure stays inside the window
    CircuitBreaker breaker(5, seconds(30), seconds(60), clock);
    constexpr int threads = 8;
    constexpr int per_thread = 500;
    std::atomic<int> opened{0};
    // Holds the threads back until the eighth has arrived, so that they contend instead of running
    // one after another.
    std::latch start(threads);
    {
        // Leaving this block joins the threads, so the checks below see final values. The latch,
        // the counter and the breaker are declared outside it because the workers use them by
        // reference.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < per_thread; ++i) {
                    if (breaker.record_failure() == std::optional(CircuitState::Open)) {
                        opened.fetch_add(1);
                    }
                }
            });
        }
    }
    // Only the failure that reaches the threshold of 5 may report the opening. The later ones find
    // the breaker open and are counted silently, which is why all 8 * 500 = 4000 are held at the
    // end.
    EXPECT_EQ(opened.load(), 1);
    EXPECT_EQ(breaker.state(), CircuitState::Open);
    EXPECT_EQ(breaker.failure_count(), static_cast<std::size_t>(threads * per_thread));
}

enum class Outcome { Failure, Success };

TEST(CircuitBreaker, ConcurrentOutcomesOnAHalfOpenBreakerDecideOnce) {
    for (const Outcome outcome : {Outcome::Failure, Outcome::Success}) {
        FakeClock clock;
        // Threshold 1 and recovery time 0 bring the breaker to half-open in two calls, without
        // moving the clock. The is_open() call below is needed, since elapsed time alone does not
        // change the state.
        CircuitBreaker breaker(1, seconds(30), seconds(0), clock);
        ASSERT_EQ(breaker.record_failure(), std::optional(CircuitState::Open));
        ASSERT_FALSE(breaker.is_open()); // recovery 0: half-open at once
        ASSERT_EQ(breaker.state(), CircuitState::HalfOpen);

        constexpr int threads = 8;
        std::atomic<int> decided{0}; // reopenings, or successes that saw the breaker half-open
        std::latch start(threads);
        {
            std::vector<std::jthread> workers;
            for (int t = 0; t < threads; ++t) {
                workers.emplace_back([&] {
                    start.arrive_and_wait();
                    // Several threads may arrive while the breaker is half-open, but the first
                    // outcome settles it and the others find it open or closed. The workers must
                    // not call is_open(): with a recovery time of 0 it would make a reopened
                    // breaker half-open again and allow a second decision.
                    const bool decisive =
                        outcome == Outcome::Failure
                            ? breaker.record_failure() == std::optional(CircuitState::Open)
                            : breaker.record_success() == CircuitState::HalfOpen;
                    if (decisive) {
                        decided.fetch_add(1);
                    }
                });
            }
        }
        EXPECT_EQ(decided.load(), 1);
        if (outcome == Outcome::Failure) {
            EXPECT_EQ(breaker.state(), CircuitState::Open);
            // The eight workers' failures plus the one that first opened the breaker make nine.
            EXPECT_EQ(breaker.failure_count(), static_cast<std::size_t>(threads + 1));
        } else {
            EXPECT_EQ(breaker.state(), CircuitState::Closed);
            // The first success clears the failures, and the seven after it find the breaker
            // already closed.
            EXPECT_EQ(breaker.failure_count(), 0U);
        }
    }
}

TEST(CircuitBreaker, ConcurrentMixedOutcomesKeepTheBooksBalanced) {
    FakeClock clock; // stands still and the recovery time never passes: no half-open here
    CircuitBreaker breaker(2, seconds(30), std::chrono::hours(1), clock);
    constexpr int threads = 8;
    constexpr int rounds = 2000;
    std::atomic<int> opened{0}; // failures that reported opening the breaker
    std::atomic<int> closed{0}; // successes that found it open
    std::atomic<int> other{0};  // successes reporting anything but closed or open
    std::latch start(threads);
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < rounds; ++i) {
                    // Over four rounds a thread makes two failures, one query and one success.
                    // Adding t shifts the cycle, so neighbouring threads are at different points
                    // of it. The 2000 rounds make 500 cycles, or 1000 failures and 500 successes
                    // per thread.
                    switch ((i + t) % 4) {
                    case 0:
                    case 1:
                        if (breaker.record_failure() == std::optional(CircuitState::Open)) {
                            opened.fetch_add(1);
                        }
                        break;
                    case 2:
                        (void)breaker.is_open();
                        break;
                    case 3: {
                        // The previous state comes from the same call that closes the breaker.
                        // Asking state() first would leave a gap in which another thread could
                        // change it, and the totals would no longer match.
                        const CircuitState before = breaker.record_success();
                        if (before == CircuitState::Open) {
                            closed.fetch_add(1);
                        } else if (before != CircuitState::Closed) {
                            other.fetch_add(1);
                        }
                        break;
                    }
                    }
                }
            });
        }
    }
    // Only closed -> open (a reported failure) and open -> closed (a success) can happen, so
    // they alternate: one more opening than closing exactly when the breaker is open now.
    const CircuitState final_state = breaker.state();
    EXPECT_NE(final_state, CircuitState::HalfOpen);
    EXPECT_EQ(other.load(), 0);
    // For example, 300 openings and 299 closings mean that the breaker must be open now, and 300
    // of each that it must be closed.
    EXPECT_EQ(opened.load() - closed.load(), final_state == CircuitState::Open ? 1 : 0);
    // The balance would also hold at zero against zero, so this makes sure that the breaker opened
    // at all.
    EXPECT_GT(opened.load(), 0);
    if (final_state == CircuitState::Closed) {
        EXPECT_LT(breaker.failure_count(), 2U); // a closed breaker holds fewer than the threshold
    }
}

} // namespace
} // namespace qorva_config
