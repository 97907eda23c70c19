/*
 * A small terminal emulator that replays drawing output onto a grid of strings, so that the
 * resulting screen can be read as text. feed() splits the bytes into control sequences, which move
 * the cursor or clear cells, and runs of text, which are drawn glyph by glyph at the cursor. How
 * many columns a glyph takes is up to the width function passed in, so one output can be replayed
 * as terminals with different widths would show it. A glyph's text sits in its first cell and the
 * other cells it covers hold empty strings.
 */
#include <qorva_term/buffer/screen_model.hpp>

#include <qorva_term/text/width.hpp>

#include <utf8proc.h>

#include <algorithm>

namespace qorva_term {

// The width function must be callable, since text() asks it about every glyph it draws.
ScreenModel::ScreenModel(int columns, int rows, Glyphs glyphs, std::function<int(std::string_view)> width)
    : m_columns(columns), m_rows(rows), m_glyphs(glyphs), m_width(std::move(width)) {
    clear();
}

void ScreenModel::feed(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            // Parameters run up to the first byte from 0x40 to 0x7e: "\x1b[3;5H" gives "3;5" and
            // final 'H'.
            std::size_t k = i + 2;
            while (k < bytes.size() && !(bytes[k] >= 0x40 && bytes[k] <= 0x7e)) ++k;
            // Nothing is kept for a later call, so a sequence has to arrive whole in one feed.
            if (k >= bytes.size()) return;
            control(bytes.substr(i + 2, k - i - 2), bytes[k]);
            i = k + 1;
        } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == ']') {
            // Skipped up to its terminator: a hyperlink's target leaves no mark, while the linked
            // text between two such sequences is drawn as usual.
            const std::size_t end = bytes.find("\x1b\\", i);
            if (end == std::string_view::npos) return;
            i = end + 2;
        } else if (c == '\b') {
            if (m_x > 0) --m_x;
            ++i;
        } else {
            std::size_t k = i;
            while (k < bytes.size() && bytes[k] != '\x1b' && bytes[k] != '\b') ++k;
            text(bytes.substr(i, k - i));
            i = k;
        }
    }
}

std::string ScreenModel::screen() const {
    std::string out;
    for (int y = 0; y < m_rows; ++y) {
        for (int x = 0; x < m_columns; ++x) out += m_cells[y][x];
        out += '\n';
    }
    return out;
}

std::string ScreenModel::row(int y) const {
    std::string out;
    for (int x = 0; x < text_end(y); ++x) out += m_cells[y][x];
    return out;
}

// One past the last cell that is not a blank, 0 for a blank row. Covered cells are empty rather
// than blank, so a wide glyph at column 0 gives 2.
int ScreenModel::text_end(int y) const {
    int end = m_columns;
    while (end > 0 && m_cells[y][end - 1] == " ") --end;
    return end;
}

// Also gives the grid its size at construction. The cursor stays where it is.
void ScreenModel::clear() { m_cells.assign(m_rows, std::vector<std::string>(m_columns, " ")); }

void ScreenModel::control(std::string_view params, char final) {
    if (!params.empty() && params.front() == '?') return; // a mode: nothing drawn
    // Both numbers are expected, as the renderer writes them. They count from 1 and the grid from
    // 0: "3;5" is row 2, column 4.
    if (final == 'H') {
        const auto semi = params.find(';');
        m_y = std::stoi(std::string(params.substr(0, semi))) - 1;
        m_x = std::stoi(std::string(params.substr(semi + 1))) - 1;
    } else if (final == 'C') {
        m_x = std::min(m_columns - 1, m_x + (params.empty() ? 1 : std::stoi(std::string(params))));
    } else if (final == 'J') {
        clear();
    } else if (final == 'K' && params == "2") {
        m_cells[m_y].assign(m_columns, " ");
    } else if (final == 'n' && params == "6") {
        // Answers a cursor position question, counting from 1 again: row 2, column 4 replies
        // "\x1b[3;5R".
        m_replies += "\x1b[" + std::to_string(m_y + 1) + ";" + std::to_string(m_x + 1) + "R";
    }
}

void ScreenModel::text(std::string_view run) {
    if (m_glyphs == Glyphs::Clusters) {
        for (const auto& g : graphemes(run)) glyph(g.text, m_width(g.text));
        return;
    }
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(run.data());
    utf8proc_ssize_t at = 0;
    while (at < static_cast<utf8proc_ssize_t>(run.size())) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(p + at, static_cast<utf8proc_ssize_t>(run.size()) - at, &cp);
        // A byte that does not decode is drawn alone, and the step of 1 keeps the loop moving.
        if (n <= 0) n = 1;
        const std::string_view one = run.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n));
        glyph(one, m_width(one));
        at += n;
    }
}

void ScreenModel::break_at(int x) {
    // Any wide glyph that covers column x breaks: its other columns become blanks.
    int owner = x;
    while (owner > 0 && m_cells[m_y][owner].empty()) --owner;
    // Neither covered nor followed by a covered cell: a narrow glyph, which can be overwritten as
    // it is.
    if (owner == x && !m_cells[m_y][x].empty() && (x + 1 >= m_columns || !m_cells[m_y][x + 1].empty())) return;
    m_cells[m_y][owner] = " ";
    for (int k = owner + 1; k < m_columns && m_cells[m_y][k].empty(); ++k) m_cells[m_y][k] = " ";
}

void ScreenModel::glyph(std::string_view text, int width) {
    if (width == 0) {
        if (m_last_x >= 0) m_cells[m_y][m_last_x] += std::string(text);
        return;
    }
    width = std::min(width, m_columns);
    // A glyph that would cross the right margin is pulled left: with 80 columns, width 2 at column
    // 79 is drawn at 78.
    const int x = std::min(m_x, m_columns - width);
    // Must run before the cells are written, while the old glyphs' extents can still be read.
    // Writing at column 5 over a wide glyph at 4 blanks column 4 too, instead of leaving half a
    // glyph.
    for (int k = x; k < x + width; ++k) break_at(k);
    m_cells[m_y][x] = std::string(text);
    for (int k = 1; k < width; ++k) m_cells[m_y][x + k].clear();
    m_last_x = x;
    // Autowrap off: at the right margin the cursor stays on the last column.
    m_x = std::min(x + width, m_columns - 1);
}

int code_point_columns(std::string_view one) {
    utf8proc_int32_t cp = 0;
    (void)utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(one.data()), static_cast<utf8proc_ssize_t>(one.size()), &cp);
    return utf8proc_charwidth(cp);
}

// A width function for whole clusters, modelling a terminal that draws each doubtful cluster in
// two columns.
int wide_cluster_columns(std::string_view cluster) {
    return width_uncertain(cluster) ? 2 : static_cast<int>(display_width(cluster));
}

// Models a terminal that draws the parts of a joined sequence side by side: three emoji of width 2
// with two zero-width joiners take 6 columns. The minimum of 1 gives a lone combining mark a cell
// of its own.
int joined_parts_columns(std::string_view cluster) {
    int total = 0;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(cluster.data());
    utf8proc_ssize_t at = 0;
    while (at < static_cast<utf8proc_ssize_t>(cluster.size())) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(p + at, static_cast<utf8proc_ssize_t>(cluster.size()) - at, &cp);
        at += n <= 0 ? 1 : n;
        total += utf8proc_charwidth(cp);
    }
    return std::max(total, 1);
}

} // namespace qorva_term
