#pragma once
// Small text routines the screens share. Characters are Unicode scalar values, never bytes; a
// text cut to n characters keeps n − 1 and ends with "…".
//
//     qorva_cli::tui::clip_chars("hello", 4)               // "hel…"
//     qorva_cli::tui::first_line_clipped("  a  \nmore", 50) // "a"

#include <qorva_term/widgets/widgets.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::tui {

/// "" for limit 0; a text of more than `limit` characters becomes its first limit − 1 and "…".
[[nodiscard]] std::string clip_chars(std::string_view text, std::size_t limit);

/// The text before the first line feed, trimmed of white space, clipped as `clip_chars` does.
[[nodiscard]] std::string first_line_clipped(std::string_view text, std::size_t limit);

/// Two unstyled spaces, then the line's spans; the line's own style stays.
[[nodiscard]] qorva_term::Line indent_line(qorva_term::Line line);

/// Columns between tab stops where a text's tabs are laid out.
constexpr std::size_t kTabStop = 4;

/// `text` with every tab replaced by the spaces up to the next tab stop, counting display
/// columns from `column` (where the text starts on its row). A cell never holds a tab: left in,
/// it would show as a replacement mark and copy as one.
[[nodiscard]] std::string expand_tabs(std::string_view text, std::size_t column = 0);

/// True exactly for "Bash" and "PowerShell".
[[nodiscard]] bool is_shell_tool(std::string_view tool_name);

/// The composer's line count: the pieces between line feeds, a final empty piece not counted,
/// at least 1, at most 65535.
[[nodiscard]] std::uint16_t composer_line_count(std::string_view text);

/// How many different texts the lists hold together (byte-wise, case significant).
[[nodiscard]] std::size_t count_distinct_texts(const std::vector<std::vector<std::string>>& lists);

} // namespace qorva_cli::tui
