#pragma once
// Saturating arithmetic on unsigned counts: the result stops at the type's limits instead of
// wrapping around (token counts, byte totals, durations).
//
//     qorva_base::saturating_add(used, more);      // never smaller than `used`
//     qorva_base::saturating_sub(window, used);    // 0 once `used` passes `window`

#include <concepts>

namespace qorva_base {

template <std::unsigned_integral U>
[[nodiscard]] constexpr U saturating_add(U a, U b) {
    const U sum = static_cast<U>(a + b);
    return sum < a ? static_cast<U>(~U{0}) : sum;
}

template <std::unsigned_integral U>
[[nodiscard]] constexpr U saturating_sub(U a, U b) {
    return a > b ? static_cast<U>(a - b) : U{0};
}

} // namespace qorva_base
