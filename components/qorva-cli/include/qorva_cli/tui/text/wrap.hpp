#pragma once
// Wrapping styled lines to the width of a view, keeping every character's style.
//
//     auto rows = qorva_cli::tui::wrap_styled_lines(std::move(lines), width);
//
// A line wider than the view breaks at the last space that fits (the space stays at the end of
// the first part), inside a word only when the word alone is too wide. Widths are display
// columns: a wide character takes two, a combining mark none, and a line breaks only between
// grapheme clusters, so a wide character is never split and never overflows the view. A span
// holding an escape byte (an OSC 8 hyperlink) takes no columns and is never split.

#include <qorva_term/widgets/widgets.hpp>

#include <cstdint>
#include <vector>

namespace qorva_cli::tui {

/// Every line in order, the over-long ones broken into several; each part keeps the line's own
/// style and has one span per run of equally styled characters. With `first_rows`, it is given
/// the index of the first row of every input line.
[[nodiscard]] std::vector<qorva_term::Line> wrap_styled_lines(std::vector<qorva_term::Line> lines, std::uint16_t width,
                                                              std::vector<std::size_t>* first_rows = nullptr);

} // namespace qorva_cli::tui
