#pragma once
// Drawing one screen into a buffer of a fixed size with the slot theme, and reading it back as
// text and as runs of equally styled cells, for the screens' goldens.

#include "../tui_testing.hpp"

#include <qorva_cli/tui/surfaces/surface.hpp>

#include <qorva_term/buffer/buffer.hpp>
#include <qorva_term/buffer/terminal.hpp>

#include <string>

namespace qorva_cli::tui::testing {

/// Each row as runs «text»{fg,bg,modifiers} of cells that share their style; a row's trailing
/// run of blanks is left out.
inline std::string screen_styles(const qorva_term::Buffer& buf) {
    using qorva_term::Modifier;
    std::string out;
    const auto area = buf.area();
    for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
        struct Run {
            std::string text;
            const qorva_term::Cell* cell;
        };
        std::vector<Run> runs;
        for (std::uint16_t x = area.x; x < area.right(); ++x) {
            const auto& c = buf.at(x, y);
            if (c.width == 0) continue;
            if (!runs.empty() && runs.back().cell->fg == c.fg && runs.back().cell->bg == c.bg &&
                runs.back().cell->modifiers == c.modifiers)
                runs.back().text += c.symbol;
            else
                runs.push_back(Run{c.symbol, &c});
        }
        if (!runs.empty() && runs.back().text.find_first_not_of(' ') == std::string::npos) runs.pop_back();
        for (const auto& r : runs) {
            out += "«" + r.text + "»{" + colour_name(r.cell->fg) + "/" + colour_name(r.cell->bg);
            if (has(r.cell->modifiers, Modifier::Bold)) out += ",b";
            if (has(r.cell->modifiers, Modifier::Underlined)) out += ",u";
            out += "}";
        }
        out += "\n";
    }
    return out;
}

/// The screen drawn at `width` × `height`: its text, a blank line, its styled runs.
inline std::string draw_screen(Surface& surface, App& app, std::uint16_t width, std::uint16_t height) {
    qorva_term::Buffer buf(qorva_term::Rect{0, 0, width, height});
    qorva_term::Frame frame{buf, std::nullopt};
    surface.draw(frame, buf.area(), app, slot_theme());
    return screen_text(buf) + "\n" + screen_styles(buf);
}

/// Only the text of the screen.
inline std::string screen_only(Surface& surface, App& app, std::uint16_t width, std::uint16_t height) {
    qorva_term::Buffer buf(qorva_term::Rect{0, 0, width, height});
    qorva_term::Frame frame{buf, std::nullopt};
    surface.draw(frame, buf.area(), app, slot_theme());
    return screen_text(buf);
}

inline qorva_term::Key chr(char32_t c) { return qorva_term::Key{qorva_term::KeyCode::Char, c, 0, 0}; }
inline qorva_term::Key code(qorva_term::KeyCode c) { return qorva_term::Key{c, 0, 0, 0}; }

} // namespace qorva_cli::tui::testing
