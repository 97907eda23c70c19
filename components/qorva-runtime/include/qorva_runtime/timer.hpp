#pragma once
// Periodic ticks and deadlines.
//
//     qorva_runtime::Interval poll(std::chrono::milliseconds(250));
//     while (poll.tick(cancel) == qorva_runtime::WaitStatus::Elapsed) {   // first tick at once
//         poll_once();
//     }
//
// Missed ticks are delayed, not made up: a tick taken late makes the next one due a full
// period after the moment it was taken, so ticks never come in a burst.
//
// Time is read from a `qorva_base::Clock`, so a test with a fake clock can drive `poll_tick`
// (and `Deadline`) by moving the clock. The waiting in `tick` is real time: with a clock that
// does not move, `tick` waits the remaining time again and again until cancelled.

#include <chrono>
#include <optional>
#include <qorva_base/clock.hpp>
#include <qorva_runtime/cancel.hpp>

namespace qorva_runtime {

class Interval {
public:
    /// An interval whose first tick is due now. A zero or negative period is taken as 1 ns.
    explicit Interval(std::chrono::nanoseconds period,
                      const qorva_base::Clock& clock = qorva_base::system_clock());

    /// Waits for the next tick: Elapsed when it came, Cancelled when the token was first.
    WaitStatus tick(const CancelToken& token);

    /// Takes the tick if it is due at the clock's current time; never waits.
    [[nodiscard]] bool poll_tick();

    /// Makes the next tick due one period from now.
    void reset();

    [[nodiscard]] qorva_base::SteadyTime next_tick() const { return m_next; }
    [[nodiscard]] std::chrono::nanoseconds period() const { return m_period; }

    /// A tick taken at most this late counts as on time (the next one stays on the grid):
    /// waking up always costs a little, and that must not make the ticks drift.
    static constexpr std::chrono::milliseconds kLateTolerance{5};

private:
    std::chrono::nanoseconds m_period;
    const qorva_base::Clock* m_clock;
    qorva_base::SteadyTime m_next;
};

/// A point in time on a clock, or never.
class Deadline {
public:
    /// No deadline: never expires.
    static Deadline never() { return Deadline(); }
    /// `timeout` from the clock's current time (negative durations are already expired).
    static Deadline after(std::chrono::nanoseconds timeout,
                          const qorva_base::Clock& clock = qorva_base::system_clock());
    static Deadline at(qorva_base::SteadyTime when,
                       const qorva_base::Clock& clock = qorva_base::system_clock());

    [[nodiscard]] bool is_never() const { return !m_when.has_value(); }
    [[nodiscard]] bool expired() const;
    /// Time left: zero once expired, nanoseconds::max() for never.
    [[nodiscard]] std::chrono::nanoseconds remaining() const;
    [[nodiscard]] std::optional<qorva_base::SteadyTime> when() const { return m_when; }
    /// The earlier of the two (never counts as latest).
    [[nodiscard]] Deadline earliest(const Deadline& other) const;

    /// Sleeps until the deadline unless cancelled (for never: until cancelled).
    WaitStatus wait(const CancelToken& token) const;

private:
    Deadline() = default;
    Deadline(qorva_base::SteadyTime when, const qorva_base::Clock& clock)
        : m_when(when), m_clock(&clock) {}

    std::optional<qorva_base::SteadyTime> m_when;
    const qorva_base::Clock* m_clock = &qorva_base::system_clock();
};

} // namespace qorva_runtime
