#pragma once
// A failure-window circuit breaker: it counts recent failures and, when too many fall inside the
// window, refuses calls for a recovery time; after that it lets calls through on trial
// (half-open) until the next outcome closes it or opens it again.
//
//     qorva_config::CircuitBreaker breaker(3, std::chrono::seconds(30), std::chrono::seconds(60));
//     if (breaker.is_open()) { /* refuse the call */ }
//     if (call_failed) {
//         if (breaker.record_failure() == qorva_config::CircuitState::Open) { /* report */ }
//     } else if (breaker.record_success() == qorva_config::CircuitState::HalfOpen) {
//         /* report the recovery */
//     }
//
// Every operation takes the breaker's one lock for its whole run and never waits for anything
// else, so a shared breaker may be used from any thread. `is_open` followed by a record call is
// not one atomic step: several callers may pass a half-open breaker at once, and their outcomes
// are applied in the order they arrive.
//
// Time passing alone changes nothing: an open breaker turns half-open only when `is_open` is
// asked, and old failures are pruned only when a new failure is recorded.

#include <qorva_base/clock.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace qorva_config {

enum class CircuitState {
    Closed,   ///< calls pass, failures are counted
    Open,     ///< calls are refused
    HalfOpen, ///< calls pass on trial
};

class CircuitBreaker {
public:
    /// A closed breaker without failures. A `failure_threshold` of 0 or 1 opens it at the first
    /// failure. The clock must outlive the breaker.
    CircuitBreaker(std::uint64_t failure_threshold, std::chrono::nanoseconds failure_window,
                   std::chrono::nanoseconds recovery_timeout,
                   const qorva_base::Clock& clock = qorva_base::system_clock());

    CircuitBreaker(const CircuitBreaker&) = delete;
    CircuitBreaker& operator=(const CircuitBreaker&) = delete;

    /// True when a call must be refused now. An open breaker whose recovery time has passed
    /// since it opened turns half-open and answers false; a half-open breaker lets every call
    /// through.
    [[nodiscard]] bool is_open();

    /// Records one failure now. Yields `CircuitState::Open` when this failure opened the
    /// breaker (a closed breaker reaching the threshold inside the window, or any failure while
    /// half-open), and nothing otherwise; a failure while already open is counted but neither
    /// moves the opening time nor extends the refusal.
    std::optional<CircuitState> record_failure();

    /// Closes the breaker and forgets every failure; yields the state it had before, so that a
    /// caller can tell a recovery (`HalfOpen`) from an ordinary success.
    CircuitState record_success();

    /// The current state, without the move from open to half-open that `is_open` makes.
    [[nodiscard]] CircuitState state() const;

    /// How many failures are held: those inside the window as of the last recorded failure.
    [[nodiscard]] std::size_t failure_count() const;

    [[nodiscard]] std::uint64_t failure_threshold() const { return m_failure_threshold; }
    [[nodiscard]] std::chrono::nanoseconds failure_window() const { return m_failure_window; }
    [[nodiscard]] std::chrono::nanoseconds recovery_timeout() const { return m_recovery_timeout; }

private:
    const std::uint64_t m_failure_threshold;
    const std::chrono::nanoseconds m_failure_window;
    const std::chrono::nanoseconds m_recovery_timeout;
    const qorva_base::Clock* m_clock;

    mutable std::mutex m_mutex;
    std::vector<qorva_base::SteadyTime> m_failures; // oldest first
    std::optional<qorva_base::SteadyTime> m_opened_at;
    CircuitState m_state = CircuitState::Closed;
};

} // namespace qorva_config
