/*
 * Breaks styled lines into rows no wider than a given width, keeping the styles. Each line is
 * flattened to cells, which are measured and split after the last space that fits, or inside a
 * word when there is none. The rows are then rebuilt from the cells, joining neighbours of equal
 * style. Cells point into the line being wrapped, so it must stay in place until its last row is
 * built.
 */
#include <qorva_cli/tui/text/wrap.hpp>

#include <qorva_term/text/width.hpp>

#include <string_view>

namespace qorva_cli::tui {

namespace {

using qorva_term::Line;
using qorva_term::Span;
using qorva_term::Style;

/// One unit of layout: a grapheme cluster, or a whole escape span.
struct Cell {
    std::string_view text;
    const Style* style = nullptr;
    std::size_t width = 0;
    // True only for a plain space, so tabs and no-break spaces give no place to break.
    bool space = false;
};

/// The clusters of `text` as views into it (the bytes unchanged), measured as the buffer draws
/// them.
void push_clusters(std::string_view text, const Style* style, std::vector<Cell>& out) {
    std::size_t at = 0;
    for (const auto& extent : qorva_term::grapheme_extents(text)) {
        const std::string_view cluster = text.substr(at, extent.length);
        out.push_back({cluster, style, extent.width, cluster == " "});
        at += extent.length;
    }
}

Line line_of(const Line& model, std::vector<Cell>::const_iterator first, std::vector<Cell>::const_iterator last) {
    // Copying the model keeps its other settings on each row; only the spans are rebuilt.
    Line out = model;
    out.spans.clear();
    for (auto it = first; it != last; ++it) {
        if (!out.spans.empty() && out.spans.back().style == *it->style) out.spans.back().text += it->text;
        else out.spans.push_back(Span{std::string(it->text), *it->style});
    }
    return out;
}

} // namespace

std::vector<Line> wrap_styled_lines(std::vector<Line> lines, std::uint16_t width, std::vector<std::size_t>* first_rows) {
    std::vector<Line> out;
    out.reserve(lines.size());
    if (first_rows != nullptr) {
        first_rows->clear();
        first_rows->reserve(lines.size());
    }
    std::vector<Cell> cells;
    for (auto& line : lines) {
        // The index of the first row this line will produce, so callers can map lines to rows.
        if (first_rows != nullptr) first_rows->push_back(out.size());
        cells.clear();
        std::size_t total = 0;
        for (const auto& span : line.spans) {
            if (span.text.find('\x1b') != std::string::npos) {
                // A span with an escape stays one cell of zero width, so no break can fall inside
                // the sequence and its bytes don't count as columns.
                cells.push_back({span.text, &span.style, 0, false});
                continue;
            }
            push_clusters(span.text, &span.style, cells);
        }
        for (const auto& cell : cells) total += cell.width;
        // Lines that fit pass through unchanged, and an empty line still yields one row. The move
        // is harmless to the cells, as they are cleared before their next use.
        if (total <= width || cells.empty()) {
            out.push_back(std::move(line));
            continue;
        }
        // The current part is cells[begin, i); `after_space` is the index just after its last
        // space, 0 when it holds none.
        std::size_t begin = 0, sum = 0, after_space = 0;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const Cell& cell = cells[i];
            // The test i > begin gives every row at least one cell, so a two-column character at
            // width 1 gets its own row instead of looping or leaving an empty one.
            if (i > begin && sum + cell.width > width) {
                const auto first = cells.cbegin() + static_cast<std::ptrdiff_t>(begin);
                // "ab cd" at width 4 overflows at "d" with after_space 3: the row is "ab ", begin
                // moves to "c" and sum restarts at 1. When the space is the cell just before i,
                // the other branch makes the same cut.
                if (after_space > begin && after_space < i) {
                    out.push_back(line_of(line, first, cells.cbegin() + static_cast<std::ptrdiff_t>(after_space)));
                    begin = after_space;
                    sum = 0;
                    for (std::size_t k = begin; k < i; ++k) sum += cells[k].width;
                    // A wide character may still not fit behind the rest of the word.
                    if (sum + cell.width > width) {
                        // With width 4, " bcd" followed by a two-column character leaves "bcd",
                        // and 3 + 2 is still too wide. The rows become " ", "bcd" and the wide
                        // character.
                        out.push_back(line_of(line, cells.cbegin() + static_cast<std::ptrdiff_t>(begin),
                                              cells.cbegin() + static_cast<std::ptrdiff_t>(i)));
                        begin = i;
                        sum = 0;
                    }
                } else {
                    out.push_back(line_of(line, first, cells.cbegin() + static_cast<std::ptrdiff_t>(i)));
                    begin = i;
                    sum = 0;
                }
                // The old index belongs to the row just closed, and the cells carried over hold no
                // space.
                after_space = 0;
            }
            if (cell.space) after_space = i + 1;
            sum += cell.width;
        }
        if (begin < cells.size())
            out.push_back(line_of(line, cells.cbegin() + static_cast<std::ptrdiff_t>(begin), cells.cend()));
    }
    return out;
}

} // namespace qorva_cli::tui
