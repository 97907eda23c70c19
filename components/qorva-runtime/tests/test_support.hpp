#pragma once
// Synchronisation helpers for the runtime's tests. Their timed waits are safety bounds only: a
// test waits for the event and fails (instead of hanging) when it never comes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qorva_runtime::testing {

inline constexpr std::chrono::seconds kSafetyBound{20};

/// Counts events; waiters block until a count is reached.
class Counter {
public:
    void add(std::size_t n = 1) {
        {
            std::lock_guard lock(m_mutex);
            m_count += n;
        }
        m_cv.notify_all();
    }
    /// True when the count reached `n` within the safety bound.
    [[nodiscard]] bool wait_for_at_least(std::size_t n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kSafetyBound, [&] { return m_count >= n; });
    }
    [[nodiscard]] std::size_t count() const {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::size_t m_count = 0;
};

/// A one-time event.
class Event {
public:
    void set() { m_counter.add(); }
    [[nodiscard]] bool wait() { return m_counter.wait_for_at_least(1); }
    [[nodiscard]] bool is_set() const { return m_counter.count() > 0; }

private:
    Counter m_counter;
};

} // namespace qorva_runtime::testing
