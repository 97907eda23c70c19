#pragma once
// Splitting a rectangle into rows or columns by constraints.
//
//     auto rows = qorva_term::split(area, Direction::Vertical,
//                                   {Constraint::length(1), Constraint::fill(), Constraint::length(3)});
//
// Lengths are given first (as far as room allows, in order), minimums next; what is left goes to
// the fill constraints by weight, or, with none, to the last minimum. Margins shrink the area on
// every side; spacing leaves columns or rows empty between neighbours.

#include <qorva_term/layout/rect.hpp>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace qorva_term {

enum class Direction : std::uint8_t { Horizontal, Vertical };

struct Constraint {
    enum class Kind : std::uint8_t { Length, Min, Fill };
    Kind kind = Kind::Fill;
    std::uint16_t value = 1;
    [[nodiscard]] static constexpr Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
    [[nodiscard]] static constexpr Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
    [[nodiscard]] static constexpr Constraint fill(std::uint16_t weight = 1) { return {Kind::Fill, weight}; }
};

struct Margin {
    std::uint16_t horizontal = 0;
    std::uint16_t vertical = 0;
};

[[nodiscard]] std::vector<Rect> split(Rect area, Direction direction,
                                      const std::vector<Constraint>& constraints,
                                      Margin margin = {}, std::uint16_t spacing = 0);

} // namespace qorva_term
