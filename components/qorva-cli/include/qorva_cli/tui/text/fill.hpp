#pragma once
// Filling and paragraph helpers the list screens share.
//
//     qorva_cli::tui::pad_chars("ab", 4)                       // "ab  "
//     auto rows = qorva_cli::tui::wrap_trimmed(lines, width);  // wrapped, each row without its leading blanks
//     qorva_cli::tui::draw_lines(buf, area, rows, Style{}.bg(theme.surface));

#include <qorva_term/buffer/buffer.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::tui {

/// `text` filled with spaces on the right to `chars` characters; a longer text stays whole.
[[nodiscard]] std::string pad_chars(std::string_view text, std::size_t chars);

/// `text` filled with spaces on the left to `chars` characters; a longer text stays whole.
[[nodiscard]] std::string pad_chars_left(std::string_view text, std::size_t chars);

/// The lines wrapped at `width` display columns, every resulting row (the first of a line too)
/// without its leading white space; a line that was all blanks stays as one empty row.
[[nodiscard]] std::vector<qorva_term::Line> wrap_trimmed(const std::vector<qorva_term::Line>& lines,
                                                         std::uint16_t width);

/// Lays `base` over `area`, then draws the rows from its top, one per row, cut at its right edge.
void draw_lines(qorva_term::Buffer& buf, qorva_term::Rect area, std::vector<qorva_term::Line> rows,
                qorva_term::Style base);

} // namespace qorva_cli::tui
