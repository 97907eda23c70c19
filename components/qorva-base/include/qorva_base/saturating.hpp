#pragma once
// Saturating arithmetic on unsigned counts: the result stops at the type's limits instead of
// wrapping around (token counts, byte totals, durations).
//
//     qorva_base::saturating_add(used, more);      // never smaller than `used`
//     qorva_base::saturating_sub(window, used);    // 0 once `used` passes `window`
//     qorva_base::saturating_mul(seconds, 1000);   // the largest count instead of a wrapped one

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

template <std::unsigned_integral U>
[[nodiscard]] constexpr U saturating_mul(U a, U b) {
    return a != 0 && b > static_cast<U>(~U{0}) / a ? static_cast<U>(~U{0}) : static_cast<U>(a * b);
}

} // namespace qorva_base
