#include <qorva_base/clock.hpp>

namespace qorva_base {
namespace {

class RealClock final : public Clock {
public:
    SteadyTime now_steady() const override { return std::chrono::steady_clock::now(); }
    SystemTime now_system() const override {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now());
    }
};

} // namespace

const Clock& system_clock() {
    // Never destroyed: threads that outlive main (a watcher's first walk, a detached writer) may
    // still read the time while the process's static objects are being torn down.
    static const Clock* const clock = new RealClock;
    return *clock;
}

} // namespace qorva_base
