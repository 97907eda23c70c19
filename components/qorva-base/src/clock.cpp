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
    static const RealClock clock;
    return clock;
}

} // namespace qorva_base
