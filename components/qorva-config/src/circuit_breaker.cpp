/*
 * Keeps a sliding list of recent failure times and derives from it whether work should be held
 * back. Enough failures inside the window take the state from Closed to Open. Once the recovery
 * timeout has passed, the next is_open call moves it to HalfOpen, where one more failure opens it
 * again and a success closes it. One mutex guards the state, the list and the opening time.
 */
#include <qorva_config/circuit_breaker.hpp>

#include <algorithm>

namespace qorva_config {
namespace {

// The monotonic clock of a test may be set back; an instant after `now` has not aged at all.
std::chrono::nanoseconds elapsed_since(qorva_base::SteadyTime instant, qorva_base::SteadyTime now) {
    if (instant >= now) {
        return std::chrono::nanoseconds::zero();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - instant);
}

} // namespace

// The clock is kept by address, so it must outlive the breaker.
CircuitBreaker::CircuitBreaker(std::uint64_t failure_threshold,
                               std::chrono::nanoseconds failure_window,
                               std::chrono::nanoseconds recovery_timeout,
                               const qorva_base::Clock& clock)
    : m_failure_threshold(failure_threshold), m_failure_window(failure_window),
      m_recovery_timeout(recovery_timeout), m_clock(&clock) {}

bool CircuitBreaker::is_open() {
    const std::lock_guard lock(m_mutex);
    if (m_state != CircuitState::Open || !m_opened_at) {
        return false;
    }
    // The timeout is checked on this query, not by a timer: state() goes on reporting Open until
    // is_open is called late enough. In HalfOpen each caller gets false, not just the first.
    if (elapsed_since(*m_opened_at, m_clock->now_steady()) >= m_recovery_timeout) {
        m_state = CircuitState::HalfOpen;
        return false;
    }
    return true;
}

std::optional<CircuitState> CircuitBreaker::record_failure() {
    const std::lock_guard lock(m_mutex);
    const auto now = m_clock->now_steady();

    // A failure exactly one window old still counts.
    std::erase_if(m_failures, [&](qorva_base::SteadyTime instant) {
        return elapsed_since(instant, now) > m_failure_window;
    });
    m_failures.push_back(now);

    // With a threshold of 3, the third failure in the window opens a Closed breaker. A failure
    // recorded while already Open leaves m_opened_at alone, so it does not prolong the wait.
    const bool opens = m_state == CircuitState::HalfOpen ||
                       (m_state == CircuitState::Closed && m_failures.size() >= m_failure_threshold);
    if (!opens) {
        return std::nullopt;
    }
    m_state = CircuitState::Open;
    m_opened_at = now;
    return CircuitState::Open;
}

CircuitState CircuitBreaker::record_success() {
    const std::lock_guard lock(m_mutex);
    // Handed back so that the caller can tell a recovery from a routine success.
    const CircuitState previous = m_state;
    m_failures.clear();
    m_opened_at.reset();
    m_state = CircuitState::Closed;
    return previous;
}

CircuitState CircuitBreaker::state() const {
    const std::lock_guard lock(m_mutex);
    return m_state;
}

std::size_t CircuitBreaker::failure_count() const {
    const std::lock_guard lock(m_mutex);
    return m_failures.size();
}

} // namespace qorva_config
