/*
 * Paces repeated work and bounds single waits against a steady clock given by the caller. Waiting
 * is left to the cancel token, so a cancel ends a wait early; after each wait the loops read the
 * clock again instead of taking the time as passed. A token already cancelled wins over a tick or
 * deadline that is due.
 */
#include <algorithm>
#include <qorva_runtime/timer.hpp>

namespace qorva_runtime {

// The first tick is due at once. A period of zero or less becomes 1 ns, so that m_next moves
// forward. The clock is kept by pointer and must outlive the interval.
Interval::Interval(std::chrono::nanoseconds period, const qorva_base::Clock& clock)
    : m_period(std::max(period, std::chrono::nanoseconds(1))), m_clock(&clock),
      m_next(clock.now_steady()) {}

bool Interval::poll_tick() {
    const auto now = m_clock->now_steady();
    if (now < m_next) return false;
    // A slightly late tick keeps the rhythm: due at 1000 ms with a 100 ms period, the next is due
    // at 1100 ms. Beyond kLateTolerance the missed ticks are dropped and the period counts from
    // now.
    if (now - m_next <= kLateTolerance)
        m_next += m_period;
    else
        m_next = now + m_period;
    return true;
}

WaitStatus Interval::tick(const CancelToken& token) {
    for (;;) {
        if (token.is_cancelled()) return WaitStatus::Cancelled;
        if (poll_tick()) return WaitStatus::Elapsed;
        const auto remaining = m_next - m_clock->now_steady();
        if (remaining > remaining.zero() && token.wait_for(remaining) == WaitStatus::Cancelled)
            return WaitStatus::Cancelled;
    }
}

void Interval::reset() {
    m_next = m_clock->now_steady() + m_period;
}

Deadline Deadline::after(std::chrono::nanoseconds timeout, const qorva_base::Clock& clock) {
    const auto now = clock.now_steady();
    const auto max_left = qorva_base::SteadyTime::max() - now;
    // Compared before adding, because now + timeout could overflow the time point.
    if (timeout > max_left) return never();
    return Deadline(now + timeout, clock);
}

Deadline Deadline::at(qorva_base::SteadyTime when, const qorva_base::Clock& clock) {
    return Deadline(when, clock);
}

bool Deadline::expired() const {
    return m_when && m_clock->now_steady() >= *m_when;
}

std::chrono::nanoseconds Deadline::remaining() const {
    if (!m_when) return std::chrono::nanoseconds::max();
    const auto now = m_clock->now_steady();
    if (now >= *m_when) return std::chrono::nanoseconds::zero();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*m_when - now);
}

Deadline Deadline::earliest(const Deadline& other) const {
    if (!m_when) return other;
    if (!other.m_when) return *this;
    return *m_when <= *other.m_when ? *this : other;
}

WaitStatus Deadline::wait(const CancelToken& token) const {
    if (!m_when) {
        token.wait();
        return WaitStatus::Cancelled;
    }
    for (;;) {
        if (token.is_cancelled()) return WaitStatus::Cancelled;
        const auto left = remaining();
        if (left == left.zero()) return WaitStatus::Elapsed;
        if (token.wait_for(left) == WaitStatus::Cancelled) return WaitStatus::Cancelled;
    }
}

} // namespace qorva_runtime
