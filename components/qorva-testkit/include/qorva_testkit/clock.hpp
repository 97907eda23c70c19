#pragma once
// A clock that moves only when the test moves it.
//
//     qorva_testkit::FakeClock clock;                  // 2026-01-01T00:00:00Z
//     Breaker breaker(clock);
//     clock.advance(std::chrono::seconds(30));         // steady and wall time both move
//     clock.set_system(some_other_time);               // wall time jumps, steady time does not
//
// All members may be called from any thread.

#include <chrono>
#include <mutex>
#include <qorva_base/clock.hpp>

namespace qorva_testkit {

class FakeClock final : public qorva_base::Clock {
public:
    /// 2026-01-01T00:00:00Z.
    static constexpr qorva_base::SystemTime default_system_start{
        std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
    /// A fixed point well after the steady clock's epoch, so that code subtracting durations
    /// from "now" stays positive.
    static constexpr qorva_base::SteadyTime default_steady_start{std::chrono::hours(1000)};

    FakeClock() = default;
    explicit FakeClock(qorva_base::SystemTime system_start) : m_system(system_start) {}

    qorva_base::SteadyTime now_steady() const override;
    qorva_base::SystemTime now_system() const override;

    /// Moves steady and wall time forward by `step`. A negative step is a test failure (steady
    /// time never goes back) and changes nothing.
    void advance(std::chrono::nanoseconds step);
    /// Sets wall time only, forward or back, the way a system clock adjustment does.
    void set_system(qorva_base::SystemTime time);

private:
    mutable std::mutex m_mutex;
    qorva_base::SteadyTime m_steady = default_steady_start;
    qorva_base::SystemTime m_system = default_system_start;
};

} // namespace qorva_testkit
