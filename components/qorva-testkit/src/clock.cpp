/*
 * Gives tests a steady and a system time that move only when told to. advance() moves both
 * together under one mutex, while set_system() changes the system time alone, in either direction.
 */
#include <gtest/gtest.h>
#include <qorva_testkit/clock.hpp>

namespace qorva_testkit {

qorva_base::SteadyTime FakeClock::now_steady() const {
    std::lock_guard lock(m_mutex);
    return m_steady;
}

qorva_base::SystemTime FakeClock::now_system() const {
    std::lock_guard lock(m_mutex);
    return m_system;
}

void FakeClock::advance(std::chrono::nanoseconds step) {
    // A negative step fails the test and leaves both times unchanged; a zero step is allowed.
    if (step < std::chrono::nanoseconds::zero()) {
        ADD_FAILURE() << "FakeClock::advance: negative step " << step.count()
                      << "ns; steady time never goes back";
        return;
    }
    std::lock_guard lock(m_mutex);
    m_steady += step;
    m_system += step;
}

void FakeClock::set_system(qorva_base::SystemTime time) {
    std::lock_guard lock(m_mutex);
    m_system = time;
}

} // namespace qorva_testkit
