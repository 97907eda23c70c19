#pragma once
// Text from outside on its way to a terminal, and questions answered on one.
//
//     qorva_base::write_standard_stream(stdout, qorva_base::shown_on(stdout, model_text));
//     write_question(...);
//     qorva_base::discard_typed_ahead(stdin);   // only what is typed from now on answers
//
// A terminal obeys some characters instead of showing them: ESC opens sequences that write the
// clipboard (OSC 52), set the window title, open links, clear the screen, switch to the
// alternate screen or end a bracketed paste; U+009B is a CSI of its own and the other C1 codes
// open strings (DCS, OSC); BS and CR move the cursor back over what was written; the bidi
// embedding, override and isolate controls reorder what follows. `is_terminal_control` names
// them all, judging code points; `shown_on_terminal` turns each into U+FFFD, the mark the
// full-screen UI shows for them in its cells too, so what the user sees is what was sent. Tab
// and line feed lay text out and stay, so do the joiners of emoji sequences; a CR directly
// before a line feed is the line's end and goes with it.
//
// A question read from the terminal must be answered by a key pressed after it was asked: an
// Enter pressed while the model was still thinking, or the rest of a multi-line paste, would
// otherwise answer it. `discard_typed_ahead` throws away what the terminal holds unread (and
// what a stdio stream buffered of it) and does nothing to a pipe or a file, whose lines are
// answers given in advance on purpose.

#include <cstdio>
#include <iosfwd>
#include <string>
#include <string_view>

namespace qorva_base {

/// Whether a terminal acts on `cp` rather than showing it: C0 controls other than tab and line
/// feed, DEL, C1 (U+0080..U+009F), and the bidi controls U+202A..U+202E and U+2066..U+2069.
[[nodiscard]] constexpr bool is_terminal_control(char32_t cp) {
    if (cp < 0x20) return cp != U'\t' && cp != U'\n';
    return (cp >= 0x7f && cp < 0xa0) || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

/// A tool call's text (a command, the lines a Write adds, a sub-agent's prompt) is approved by
/// what it shows, and some characters show nothing at all: the zero-width spaces and joiners,
/// the word joiner, the byte-order mark, the directional marks, the Arabic letter mark and the
/// tag characters, every Default_Ignorable_Code_Point. In such a text each is drawn as U+FFFD, one
/// column, except where it is part of an emoji as written: a zero-width joiner between two
/// pictographs, a presentation selector (VS15, VS16) after an emoji, and the tags of a flag
/// sequence (U+1F3F4, tags, U+E007F). This is not `is_terminal_control`: an answer, a tool's
/// result or a file name keeps these as meant text (Persian's ZWNJ, Hebrew's marks).
///
/// The byte length of the character at `at` (a valid UTF-8 sequence starting there) when it is
/// one the user would not see in a call's text; 0 otherwise, also for a terminal control (the
/// bidi isolates and embeddings are Default_Ignorable too), which the terminal rules show.
[[nodiscard]] std::size_t unseen_in_call_text(std::string_view text, std::size_t at);

/// `text` with every character `unseen_in_call_text` names replaced by U+FFFD; ill-formed UTF-8
/// U+FFFD too.
[[nodiscard]] std::string marked_call_text(std::string_view text);

/// A call's text as the terminal question prints it: its invisible characters marked, then every
/// terminal control as a `\u00xx` escape (`shown_json_on_terminal`).
[[nodiscard]] std::string shown_call_on_terminal(std::string_view text);

/// `text` as a terminal may show it: valid UTF-8 (each ill-formed subpart U+FFFD), every
/// terminal control U+FFFD, a CR directly before a line feed dropped.
[[nodiscard]] std::string shown_on_terminal(std::string_view text);

/// A JSON text (or any text shown in JSON's manner) as a terminal may show it: every terminal
/// control written as a `\u00xx` escape (lower-case hex), as the JSON writer already writes C0
/// controls inside strings, so the line still reads as the same JSON; ill-formed UTF-8 U+FFFD.
[[nodiscard]] std::string shown_json_on_terminal(std::string_view json);

/// Whether `stream` is a terminal.
[[nodiscard]] bool is_terminal(std::FILE* stream);
/// Whether `stream` is the process's `std::cin`, `std::cout`, `std::cerr` or `std::clog` and
/// that standard stream is a terminal; false for every other stream.
[[nodiscard]] bool is_terminal(const std::ios& stream);

/// `shown_on_terminal(text)` when `stream` is a terminal, else `text` unchanged: a file or a
/// pipe receives the bytes as they came.
[[nodiscard]] std::string shown_on(std::FILE* stream, std::string_view text);

/// Throws away the input that terminal `in` holds and nobody read yet, and what `in` buffered of
/// it; true when `in` is a terminal. A pipe or a file is left alone (false).
bool discard_typed_ahead(std::FILE* in);
/// The same for `std::cin` (which reads through stdin's buffer); false for every other stream.
bool discard_typed_ahead(const std::istream& in);

/// What a question read from a terminal says of the input typed before it.
inline constexpr std::string_view typed_ahead_note = "(typed-ahead input discarded)";

} // namespace qorva_base
