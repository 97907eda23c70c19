#pragma once
// The store's record time: whole Unix seconds of the clock, 0 for a clock before 1970.

#include <qorva_base/clock.hpp>
#include <qorva_base/time.hpp>

#include <algorithm>
#include <cstdint>

namespace qorva_memory {

[[nodiscard]] inline std::int64_t unix_now(const qorva_base::Clock& clock) {
    return std::max<std::int64_t>(0, qorva_base::to_unix_seconds(clock.now_system()));
}

} // namespace qorva_memory
