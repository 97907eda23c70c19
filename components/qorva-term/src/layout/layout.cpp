/*
 * Cuts an area into one rectangle per constraint along a single direction, each spanning the full
 * inner extent across it. Margins and gaps come off first, then sizes are handed out by kind and
 * turned into positions in the order of the constraints.
 */
#include <qorva_term/layout/layout.hpp>

#include <qorva_base/saturating.hpp>

#include <algorithm>

namespace qorva_term {

std::vector<Rect> split(Rect area, Direction direction, const std::vector<Constraint>& constraints,
                        Margin margin, std::uint16_t spacing) {
    const Rect inner = area.inner(margin.horizontal, margin.vertical);
    const std::size_t n = constraints.size();
    std::vector<Rect> out;
    if (n == 0) return out;
    const bool horizontal = direction == Direction::Horizontal;
    const std::uint32_t total = horizontal ? inner.width : inner.height;
    const std::uint32_t gaps = static_cast<std::uint32_t>(spacing) * static_cast<std::uint32_t>(n - 1);
    std::uint32_t room = qorva_base::saturating_sub(total, gaps);

    std::vector<std::uint32_t> sizes(n, 0);
    // Lengths are served before minimums, and each kind in list order, so when space is short the
    // later entries are cut, down to zero. With 10 cells and lengths 6 and 8, the second gets 4.
    for (std::size_t i = 0; i < n; ++i)
        if (constraints[i].kind == Constraint::Kind::Length) {
            sizes[i] = std::min<std::uint32_t>(constraints[i].value, room);
            room -= sizes[i];
        }
    for (std::size_t i = 0; i < n; ++i)
        if (constraints[i].kind == Constraint::Kind::Min) {
            sizes[i] = std::min<std::uint32_t>(constraints[i].value, room);
            room -= sizes[i];
        }
    std::uint32_t weights = 0;
    for (const auto& c : constraints)
        if (c.kind == Constraint::Kind::Fill) weights += c.value;
    if (weights > 0) {
        // Shares are all taken from the same starting amount, while room keeps what rounding
        // leaves. Weights 1, 1, 1 over 10 cells give 3 each, and the last fill entry ends with 4.
        const std::uint32_t share_room = room;
        std::size_t last_fill = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (constraints[i].kind == Constraint::Kind::Fill) {
                sizes[i] = share_room * constraints[i].value / weights;
                room -= sizes[i];
                last_fill = i;
            }
        sizes[last_fill] += room; // the rounding remainder
    } else {
        // Without fill weights the last minimum grows over what is left; if there is none, that
        // space stays unused.
        for (std::size_t i = n; i-- > 0;)
            if (constraints[i].kind == Constraint::Kind::Min) {
                sizes[i] += room;
                break;
            }
    }

    std::uint32_t offset = horizontal ? inner.x : inner.y;
    for (std::size_t i = 0; i < n; ++i) {
        const auto at = static_cast<std::uint16_t>(offset);
        const auto len = static_cast<std::uint16_t>(sizes[i]);
        out.push_back(horizontal ? Rect{at, inner.y, len, inner.height}
                                 : Rect{inner.x, at, inner.width, len});
        offset += sizes[i] + spacing;
    }
    return out;
}

} // namespace qorva_term
