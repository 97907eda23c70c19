#pragma once
// A rectangle of cells, the picture of one frame. Each cell holds one grapheme cluster with its
// display width, colours, modifiers and an optional hyperlink. A wide cluster takes its cell and
// the next one, which is left as a continuation (empty symbol, width 0).
//
//     qorva_term::Buffer buf(qorva_term::Rect{0, 0, 80, 24});
//     buf.set_string(0, 0, "hello 漢字", Style{}.fg(Color::indexed(2)));
//     buf.set_link(0, 0, 5, "https://example.org");   // OSC 8 around those cells
//
// Text written here is sanitized: controls become U+FFFD, so nothing from a model, a tool or a
// file is ever sent to the terminal as a command. Hyperlink targets must be printable ASCII;
// others are refused (the cells stay plain text).

#include <qorva_term/buffer/style.hpp>
#include <qorva_term/layout/rect.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_term {

struct Cell {
    std::string symbol = " ";
    std::uint8_t width = 1; ///< 0 for the continuation of a wide cluster
    Color fg;
    Color bg;
    Color underline_color;
    Modifier modifiers = Modifier::None;
    std::uint32_t link = 0; ///< 0: none; else an index + 1 into the buffer's link table

    /// Lays `style` over the cell's attributes.
    void apply(const Style& style);
    friend bool operator==(const Cell&, const Cell&) = default;
};

class Buffer {
public:
    Buffer() = default;
    /// Blank cells covering `area`.
    explicit Buffer(Rect area);

    [[nodiscard]] const Rect& area() const { return m_area; }
    /// The cell at absolute (x, y); the position must lie inside the area.
    [[nodiscard]] const Cell& at(std::uint16_t x, std::uint16_t y) const;
    [[nodiscard]] Cell& at(std::uint16_t x, std::uint16_t y);
    [[nodiscard]] bool contains(std::uint16_t x, std::uint16_t y) const {
        return m_area.contains(x, y);
    }

    /// Writes `text` from (x, y) on one row, at most `max_width` columns and never past the
    /// area's right edge; a wide cluster that does not fit whole is left out. A zero-width
    /// cluster joins the cell before it. Returns the column after the last cell written.
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                             const Style& style, std::uint16_t max_width = 0xFFFF);
    /// Lays `style` over every cell of `area` (clipped to the buffer).
    void set_style(Rect area, const Style& style);
    /// Gives the cells x .. x+width-1 of row y the hyperlink `target`. False (nothing changed)
    /// when the target is empty or holds anything but printable ASCII.
    bool set_link(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::string_view target);
    /// Makes every cell blank with the default style.
    void reset();
    /// Resizes to `area`, blank.
    void resize(Rect area);

    /// The target of a cell's link; empty for none.
    [[nodiscard]] std::string_view link_target(const Cell& cell) const;

    /// Rows as text, continuation cells skipped, trailing spaces kept; "\n" between rows.
    [[nodiscard]] std::string to_text() const;

private:
    Rect m_area;
    std::vector<Cell> m_cells;
    std::vector<std::string> m_links;
};

} // namespace qorva_term
