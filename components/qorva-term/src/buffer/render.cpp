#include <qorva_term/buffer/render.hpp>

#include <qorva_term/text/width.hpp>

#include <fmt/format.h>

namespace qorva_term {

namespace {

void append_color(std::string& out, const Color& c, int base, int bright_base, int extended) {
    switch (c.kind) {
        case Color::Kind::Reset: return;
        case Color::Kind::Indexed:
            if (c.index < 8)
                out += fmt::format(";{}", base + c.index);
            else if (c.index < 16)
                out += fmt::format(";{}", bright_base + c.index - 8);
            else
                out += fmt::format(";{};5;{}", extended, c.index);
            return;
        case Color::Kind::Rgb: out += fmt::format(";{};2;{};{};{}", extended, c.r, c.g, c.b); return;
    }
}

bool same_look(const Cell& a, const Cell& b) {
    return a.fg == b.fg && a.bg == b.bg && a.underline_color == b.underline_color &&
           a.modifiers == b.modifiers;
}

bool default_look(const Cell& c) { return same_look(c, Cell{}); }

struct Writer {
    std::string& out;
    int cursor_x = -1;
    int cursor_y = -1;
    Cell look;               // the style now in force on the terminal
    std::string_view link;   // the hyperlink now open
    bool style_touched = false;

    /// The shortest way there: on the same row a backspace or a relative move, else an absolute
    /// one. Relative moves are used only from a column inside the screen (after a write to the
    /// last column the terminal's cursor waits to wrap, and relative moves from there differ).
    void move(const Buffer& buf, std::uint16_t x, std::uint16_t y) {
        const int col = x - buf.area().x;
        const int cur = cursor_x - buf.area().x;
        const bool known = cursor_y == y && cur >= 0 && cur < buf.area().width;
        if (known && col == cur - 1) {
            out += '\b';
        } else if (known && col > cur) {
            const int n = col - cur;
            out += n == 1 ? std::string("\x1b[C") : fmt::format("\x1b[{}C", n);
        } else {
            out += fmt::format("\x1b[{};{}H", y - buf.area().y + 1, col + 1);
        }
    }

    void move_absolute(const Buffer& buf, std::uint16_t x, std::uint16_t y) {
        out += fmt::format("\x1b[{};{}H", y - buf.area().y + 1, x - buf.area().x + 1);
    }

    void put(const Buffer& buf, std::uint16_t x, std::uint16_t y, const Cell& cell, bool uncertain = false) {
        if (cursor_x != x || cursor_y != y) move(buf, x, y);
        if (!same_look(look, cell)) {
            out += "\x1b[";
            out += sgr_parameters(cell);
            out += 'm';
            look.fg = cell.fg;
            look.bg = cell.bg;
            look.underline_color = cell.underline_color;
            look.modifiers = cell.modifiers;
            style_touched = true;
        }
        const std::string_view target = buf.link_target(cell);
        if (target != link) {
            out += "\x1b]8;;";
            out += target;
            out += "\x1b\\";
            link = target;
        }
        if (!uncertain) {
            out += cell.symbol;
            cursor_x = x + cell.width;
            cursor_y = y;
            return;
        }
        // The terminal may draw this cluster narrower or wider than it counts: its cells are
        // blanked first (a narrower drawing leaves blanks, not the old picture), and the cursor
        // is then put where the cluster ends by count, not where the terminal left it.
        out.append(cell.width, ' ');
        move_absolute(buf, x, y);
        out += cell.symbol;
        const int end = x + cell.width;
        if (end < buf.area().right()) {
            move_absolute(buf, static_cast<std::uint16_t>(end), y);
            cursor_x = end;
            cursor_y = y;
        } else {
            cursor_x = -1;
            cursor_y = -1;
        }
    }

    void finish(bool reset_style) {
        if (!link.empty()) out += "\x1b]8;;\x1b\\";
        if (reset_style && style_touched && !default_look(look)) out += "\x1b[0m";
    }
};

} // namespace

std::string sgr_parameters(const Cell& cell) {
    std::string out = "0";
    if (has(cell.modifiers, Modifier::Bold)) out += ";1";
    if (has(cell.modifiers, Modifier::Dim)) out += ";2";
    if (has(cell.modifiers, Modifier::Italic)) out += ";3";
    if (has(cell.modifiers, Modifier::Underlined)) out += ";4";
    if (has(cell.modifiers, Modifier::Reversed)) out += ";7";
    if (has(cell.modifiers, Modifier::CrossedOut)) out += ";9";
    append_color(out, cell.fg, 30, 90, 38);
    append_color(out, cell.bg, 40, 100, 48);
    if (cell.underline_color.kind == Color::Kind::Indexed)
        out += fmt::format(";58;5;{}", cell.underline_color.index);
    else if (cell.underline_color.kind == Color::Kind::Rgb)
        out += fmt::format(";58;2;{};{};{}", cell.underline_color.r, cell.underline_color.g,
                           cell.underline_color.b);
    return out;
}

namespace {

bool cell_uncertain(const Cell& cell) {
    if (cell.width == 0) return false;
    for (const char c : cell.symbol)
        if (static_cast<unsigned char>(c) >= 0x80) return width_uncertain(cell.symbol);
    return false;
}

/// Whether the cell at (x, y) shows the same in both buffers (a wide cluster also needs the cell
/// it covers to have been covered before).
bool cell_unchanged(const Buffer& previous, const Buffer& next, std::uint16_t x, std::uint16_t y) {
    const Cell& cell = next.at(x, y);
    const Cell& old = previous.at(x, y);
    const bool same = old.symbol == cell.symbol && old.width == cell.width && same_look(old, cell) &&
                      previous.link_target(old) == next.link_target(cell);
    if (!same) return false;
    if (cell.width == 2 && x + 1 < next.area().right())
        return previous.at(static_cast<std::uint16_t>(x + 1), y).width == 0;
    return true;
}

/// Whether every cell of row `y` shows the same in both buffers.
bool row_unchanged(const Buffer& previous, const Buffer& next, std::uint16_t y) {
    for (std::uint16_t x = next.area().x; x < next.area().right(); ++x)
        if (next.at(x, y).width != 0 && !cell_unchanged(previous, next, x, y)) return false;
    return true;
}

} // namespace

void append_diff(std::string& out, const Buffer& previous, const Buffer& next, RenderState* state) {
    const Rect area = next.area();
    const bool comparable = previous.area() == area;
    Writer writer{out, -1, -1, Cell{}, {}, false};
    if (state != nullptr) {
        writer.cursor_x = state->cursor_x;
        writer.cursor_y = state->cursor_y;
        writer.look = state->look;
    }
    for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
        // A row that holds a cluster whose width terminals disagree on is written whole when
        // anything in it changed, every cell at its counted column: what the terminal drew wider
        // is overwritten by what follows, so the row ends as a full repaint leaves it.
        bool uncertain = false;
        for (std::uint16_t x = area.x; x < area.right() && !uncertain; ++x) {
            const Cell& cell = next.at(x, y);
            uncertain = cell.width != 0 && cell_uncertain(cell);
        }
        if (uncertain && comparable && row_unchanged(previous, next, y)) continue;
        for (std::uint16_t x = area.x; x < area.right(); ++x) {
            const Cell& cell = next.at(x, y);
            if (cell.width == 0) continue; // drawn with the wide cluster before it
            if (uncertain) {
                writer.put(next, x, y, cell, cell_uncertain(cell));
                continue;
            }
            if (comparable && cell_unchanged(previous, next, x, y)) continue;
            writer.put(next, x, y, cell);
        }
    }
    writer.finish(state == nullptr);
    if (state != nullptr) {
        state->cursor_x = writer.cursor_x;
        state->cursor_y = writer.cursor_y;
        state->look = writer.look;
    }
}

std::string render_diff(const Buffer& previous, const Buffer& next) {
    std::string out;
    append_diff(out, previous, next);
    return out;
}

std::string render_full(const Buffer& next) {
    std::string out = "\x1b[0m\x1b[2J";
    append_diff(out, Buffer(next.area()), next);
    return out;
}

} // namespace qorva_term
