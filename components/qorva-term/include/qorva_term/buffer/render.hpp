#pragma once
// The diffing renderer: the bytes that turn a screen showing `previous` into one showing `next`.
// Only cells that differ are written; the cursor is moved only where the next changed cell is
// not where the last write left it; colours and modifiers are set only when they change, and
// hyperlinks (OSC 8) are opened and closed around the cells that carry them.
//
//     std::string bytes = qorva_term::render_diff(prev, next);   // "" when nothing changed
//     std::string all = qorva_term::render_full(next);           // clear, then every cell
//
// Both buffers must cover the same area. Bytes written, by form:
//   cursor move  ESC [ row ; col H        (1-based)
//   style        ESC [ 0 ; ... m          (a full reset followed by the cell's attributes)
//   link         ESC ] 8 ; ; target ESC \ and ESC ] 8 ; ; ESC \ to close
// and at the end ESC [ 0 m when a style other than the default was left on.
//
// Terminals disagree on the width of some clusters (emoji with presentation selectors, flags,
// skin tones, joined sequences: `width_uncertain`). A changed row holding one is written whole;
// each such cluster's cells are blanked before it is written, and the cursor is moved to where
// it ends by count. So a frame leaves the screen as a full repaint does, whatever the
// terminal's width table.

#include <qorva_term/buffer/buffer.hpp>

#include <string>

namespace qorva_term {

/// What the terminal is known to be in after the last bytes written: the cursor position and
/// the style in force. A renderer that keeps it across frames skips moves and style changes
/// the terminal does not need, and leaves the style on at the end of a frame.
struct RenderState {
    int cursor_x = -1;
    int cursor_y = -1;
    Cell look;
};

/// Appends the bytes that change `previous` into `next` to `out`. With `state`, starts from
/// and updates what it knows of the terminal (no style reset at the end).
void append_diff(std::string& out, const Buffer& previous, const Buffer& next,
                 RenderState* state = nullptr);
[[nodiscard]] std::string render_diff(const Buffer& previous, const Buffer& next);
/// Clears the screen (ESC [ 0 m ESC [ 2 J) and writes every cell of `next` that is not blank.
[[nodiscard]] std::string render_full(const Buffer& next);

/// The SGR parameters of a cell's style, without the leading "ESC [" and the final "m".
[[nodiscard]] std::string sgr_parameters(const Cell& cell);

} // namespace qorva_term
