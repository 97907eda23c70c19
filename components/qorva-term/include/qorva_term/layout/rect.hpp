/*
 * Cell rectangles with half-open edges: right() and bottom() are one past the last cell, and
 * contains() and intersection() both rely on that. Results are computed as int and narrowed back
 * to 16 bits.
 */
#pragma once
// A rectangle of terminal cells.

#include <algorithm>
#include <cstdint>

namespace qorva_term {

struct Rect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    // Widened before multiplying, since the product outgrows 16 bits: 300 by 300 is 90000 cells.
    [[nodiscard]] constexpr std::uint32_t area() const {
        return static_cast<std::uint32_t>(width) * height;
    }
    [[nodiscard]] constexpr bool empty() const { return width == 0 || height == 0; }
    [[nodiscard]] constexpr std::uint16_t right() const {
        return static_cast<std::uint16_t>(x + width);
    }
    [[nodiscard]] constexpr std::uint16_t bottom() const {
        return static_cast<std::uint16_t>(y + height);
    }
    [[nodiscard]] constexpr bool contains(std::uint16_t px, std::uint16_t py) const {
        return px >= x && px < right() && py >= y && py < bottom();
    }
    /// The rectangle shrunk by `h` columns on the left and right and `v` rows on top and bottom.
    [[nodiscard]] constexpr Rect inner(std::uint16_t h, std::uint16_t v) const {
        // Too small for the margins gives a zero-sized rectangle at the old corner, so the
        // subtractions below never go negative. Width 5 with h 2 leaves one column at x + 2.
        if (width < 2 * h || height < 2 * v) return Rect{x, y, 0, 0};
        return Rect{static_cast<std::uint16_t>(x + h), static_cast<std::uint16_t>(y + v),
                    static_cast<std::uint16_t>(width - 2 * h),
                    static_cast<std::uint16_t>(height - 2 * v)};
    }
    /// The overlap of two rectangles (empty when they do not meet).
    [[nodiscard]] constexpr Rect intersection(const Rect& o) const {
        const int x1 = std::max(x, o.x), y1 = std::max(y, o.y);
        const int x2 = std::min(right(), o.right()), y2 = std::min(bottom(), o.bottom());
        // Rectangles that only touch count as apart. Columns 0-9 and 8-12 give x1 8 and x2 10, so
        // width 2.
        if (x2 <= x1 || y2 <= y1) return Rect{static_cast<std::uint16_t>(x1),
                                              static_cast<std::uint16_t>(y1), 0, 0};
        return Rect{static_cast<std::uint16_t>(x1), static_cast<std::uint16_t>(y1),
                    static_cast<std::uint16_t>(x2 - x1), static_cast<std::uint16_t>(y2 - y1)};
    }
    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

} // namespace qorva_term
