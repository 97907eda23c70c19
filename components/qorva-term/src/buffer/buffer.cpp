/*
 * A grid of styled cells, stored row by row and addressed in screen coordinates, that painting
 * code fills and the renderer compares with the previous frame. A wide cluster keeps its text in
 * its first cell and leaves the cells it covers with an empty symbol and width 0, which readers
 * skip. Hyperlink targets sit in a side table that cells refer to by number, so cells and table
 * are cleared together.
 */
#include <qorva_term/buffer/buffer.hpp>

#include <qorva_term/text/width.hpp>

namespace qorva_term {

// Lays a style over the cell: colours the style leaves unset stay as they were, and modifiers are
// merged with those already there.
void Cell::apply(const Style& style) {
    if (style.foreground) fg = *style.foreground;
    if (style.background) bg = *style.background;
    if (style.underline_color) underline_color = *style.underline_color;
    modifiers = modifiers | style.modifiers;
}

Buffer::Buffer(Rect area) { resize(area); }

void Buffer::resize(Rect area) {
    m_area = area;
    m_cells.assign(area.area(), Cell{});
    m_links.clear();
}

void Buffer::reset() {
    for (auto& cell : m_cells) cell = Cell{};
    m_links.clear();
}

// Unchecked, so callers clip to the area first. With the area at (10, 5) and 80 wide, (12, 6) is
// index 1 * 80 + 2 = 82.
const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const {
    return m_cells[static_cast<std::size_t>(y - m_area.y) * m_area.width + (x - m_area.x)];
}

Cell& Buffer::at(std::uint16_t x, std::uint16_t y) {
    return m_cells[static_cast<std::size_t>(y - m_area.y) * m_area.width + (x - m_area.x)];
}

// Returns the column after the last cell written, so calls can be chained. A start left of the
// area or on a row outside it draws nothing and returns x.
std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                 const Style& style, std::uint16_t max_width) {
    if (y < m_area.y || y >= m_area.bottom() || x < m_area.x) return x;
    // Summed in 32 bits, so that a large max_width cannot wrap past 65535 and cut the text short.
    const std::uint32_t limit = std::min<std::uint32_t>(m_area.right(), std::uint32_t{x} + max_width);
    std::uint32_t col = x;
    Cell* last = nullptr;
    bool full = false;
    auto put = [&](std::string_view symbol, std::uint8_t width) {
        if (width == 0) {
            // A mark without a base in this text: it joins the cell written before it.
            if (last != nullptr) last->symbol.insert(last->symbol.end(), symbol.begin(), symbol.end());
            return;
        }
        // A wide cluster is never split at the edge: at column 9 with limit 10 it would need 11,
        // so the whole string ends there, and no narrower text after it slips into the gap.
        if (col + width > limit) {
            full = true;
            return;
        }
        Cell& cell = at(static_cast<std::uint16_t>(col), y);
        cell.symbol = std::string(symbol);
        cell.width = width;
        cell.apply(style);
        last = &cell;
        for (std::uint8_t i = 1; i < width; ++i) {
            Cell& cont = at(static_cast<std::uint16_t>(col + i), y);
            cont.symbol.clear();
            cont.width = 0;
            cont.apply(style);
        }
        col += width;
    };
    auto printable = [](unsigned char c) { return c >= 0x20 && c < 0x7f; };
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n && !full) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Printable ASCII not followed by a non-ASCII byte (which could be a combining mark) is
        // a cluster of its own: no segmentation needed.
        if (printable(c) && (i + 1 >= n || static_cast<unsigned char>(text[i + 1]) < 0x80)) {
            put(text.substr(i, 1), 1);
            ++i;
            continue;
        }
        // A cluster never extends over a printable ASCII character: segment up to the next one.
        std::size_t k = i + 1;
        while (k < n && !printable(static_cast<unsigned char>(text[k]))) ++k;
        for (const auto& g : graphemes(text.substr(i, k - i))) {
            put(g.text, g.width);
            if (full) break;
        }
        i = k;
    }
    return static_cast<std::uint16_t>(col);
}

void Buffer::set_style(Rect area, const Style& style) {
    // Clipping here is what keeps the unchecked at() in range.
    const Rect r = area.intersection(m_area);
    for (std::uint16_t yy = r.y; yy < r.bottom(); ++yy)
        for (std::uint16_t xx = r.x; xx < r.right(); ++xx) at(xx, yy).apply(style);
}

bool Buffer::set_link(std::uint16_t x, std::uint16_t y, std::uint16_t width,
                      std::string_view target) {
    // Only 0x21 to 0x7e passes: the renderer writes the target inside an escape sequence, which an
    // ESC in it would end early.
    if (target.empty()) return false;
    for (const char c : target)
        if (c < 0x21 || c > 0x7e) return false;
    if (y < m_area.y || y >= m_area.bottom()) return false;
    m_links.emplace_back(target);
    // Ids count from 1 because 0 means no link: the third target gets id 3 and sits at index 2.
    // Equal targets get separate ids, so compare targets rather than ids.
    const auto id = static_cast<std::uint32_t>(m_links.size());
    const std::uint32_t end = std::min<std::uint32_t>(m_area.right(), std::uint32_t{x} + width);
    // Unlike set_string, a start left of the area is clipped: with the area at column 10, x 8 and
    // width 5 mark columns 10 to 12.
    for (std::uint32_t xx = std::max(x, m_area.x); xx < end; ++xx)
        at(static_cast<std::uint16_t>(xx), y).link = id;
    return true;
}

std::string_view Buffer::link_target(const Cell& cell) const {
    if (cell.link == 0 || cell.link > m_links.size()) return {};
    return m_links[cell.link - 1];
}

std::string Buffer::to_text() const {
    std::string out;
    for (std::uint16_t yy = m_area.y; yy < m_area.bottom(); ++yy) {
        if (yy != m_area.y) out += '\n';
        for (std::uint16_t xx = m_area.x; xx < m_area.right(); ++xx) {
            const Cell& cell = at(xx, yy);
            if (cell.width == 0) continue;
            out += cell.symbol;
        }
    }
    return out;
}

} // namespace qorva_term
