/*
 * Checks split() against a table of exact rectangles, covering how lengths, minimums, weighted
 * fills, margins and spacing share out the cells.
 */
#include <qorva_term/layout/layout.hpp>

#include <gtest/gtest.h>

namespace qorva_term {
namespace {

TEST(Layout, Splits) {
    struct Case {
        Rect area;
        Direction dir;
        std::vector<Constraint> constraints;
        // Horizontal then vertical, taken off both sides: {2, 1} turns a 20x10 area into 16x8
        // starting at (2, 1).
        Margin margin;
        std::uint16_t spacing;
        std::vector<Rect> expected;
    };
    // Fills share what lengths and gaps leave: of 10 columns with a gap of 1, the 9 left go 4 and
    // 5, the odd cell to the later fill.
    const Case cases[] = {
        {{0, 0, 80, 24}, Direction::Vertical,
         {Constraint::length(1), Constraint::fill(), Constraint::length(3)}, {}, 0,
         {{0, 0, 80, 1}, {0, 1, 80, 20}, {0, 21, 80, 3}}},
        {{0, 0, 10, 2}, Direction::Horizontal, {Constraint::fill(), Constraint::fill()}, {}, 1,
         {{0, 0, 4, 2}, {5, 0, 5, 2}}},
        {{0, 0, 20, 10}, Direction::Horizontal, {Constraint::length(5), Constraint::min(3)},
         {2, 1}, 0, {{2, 1, 5, 8}, {7, 1, 11, 8}}},
        {{0, 0, 4, 4}, Direction::Vertical, {Constraint::length(3), Constraint::length(3)}, {}, 0,
         {{0, 0, 4, 3}, {0, 3, 4, 1}}}, // lengths get what room there is, in order
        {{5, 5, 9, 1}, Direction::Horizontal, {Constraint::fill(1), Constraint::fill(2)}, {}, 0,
         {{5, 5, 3, 1}, {8, 5, 6, 1}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split(c.area, c.dir, c.constraints, c.margin, c.spacing), c.expected);
}

} // namespace
} // namespace qorva_term
