#pragma once
// Cleaning of a tool's text output before it goes back to the model: terminal colour and cursor
// sequences, the parts of a line that a carriage return overwrote, trailing blanks and runs of
// blank lines.
//
//     std::string clean = qorva_compact::sanitize_output("\x1b[1;31merror\x1b[0m  \r\n");
//     // clean == "error\n"
//
// Every function is pure: no state, no failure. Each of the four steps is public so that it can
// be used and tested alone; `sanitize_output` runs them in order. Whitespace means Unicode
// White_Space; input is UTF-8, and bytes that are not valid UTF-8 are kept as they are.

#include <string>
#include <string_view>

namespace qorva_compact {

/// Runs `strip_ansi_sequences`, `resolve_carriage_returns`, `trim_line_ends` and
/// `collapse_blank_lines`, each on the previous one's result.
[[nodiscard]] std::string sanitize_output(std::string_view text);

/// Removes every control sequence of the form ESC "[" digits-and-semicolons ASCII-letter
/// (left to right, no overlap). Other shapes stay: a private parameter ("\x1b[?25l"), an
/// operating-system command ("\x1b]…"), a lone ESC, a sequence without its final letter.
[[nodiscard]] std::string strip_ansi_sequences(std::string_view text);

/// Keeps, of each line, only the text after its last carriage return (CR), the text that a
/// terminal would show last. CRs at the very end of a line (before its LF, or at the end of
/// the text) overwrite nothing: they are taken as the line ending, so a CR LF text keeps its
/// lines, and one CR of them is kept before the LF. Lines, LFs and a final LF are unchanged.
[[nodiscard]] std::string resolve_carriage_returns(std::string_view text);

/// Removes trailing whitespace from every line. A CR directly before an LF belongs to the line
/// ending; lines are joined with LF, and a final LF stays.
[[nodiscard]] std::string trim_line_ends(std::string_view text);

/// Shortens every run of blank lines (lines holding only whitespace) to one empty line and
/// removes trailing whitespace from the other lines, keeping their indentation. Lines are split
/// as by `trim_line_ends`; a final LF stays.
[[nodiscard]] std::string collapse_blank_lines(std::string_view text);

} // namespace qorva_compact
