#pragma once
// Clocks that tests can replace.
//
// Code that measures elapsed time or stamps records takes a `const Clock&` (or a shared_ptr)
// instead of calling std::chrono directly, so that a test can hand in qorva_testkit::FakeClock
// and move time by hand.
//
//     const qorva_base::Clock& clock = qorva_base::system_clock();
//     auto started = clock.now_steady();

#include <chrono>

namespace qorva_base {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

class Clock {
public:
    virtual ~Clock() = default;
    /// Monotonic time, for durations and deadlines.
    virtual SteadyTime now_steady() const = 0;
    /// Wall-clock time in UTC with nanosecond resolution, for timestamps.
    virtual SystemTime now_system() const = 0;
};

/// The process's real clock; lives for the whole program.
const Clock& system_clock();

} // namespace qorva_base
