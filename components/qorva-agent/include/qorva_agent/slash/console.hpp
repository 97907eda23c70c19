#pragma once
// The two console operations of the step-by-step slash-command wizards: print a line, and ask a
// question and read the answer line.
//
//     qorva_agent::slash::Console console{stdin, stdout};
//     auto name = qorva_agent::slash::read_stdin_line(console, "\n6. Save name (kebab-case): ");
//     if (!name) report(name.error().message);

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

namespace qorva_agent::slash {

/// The streams a wizard talks through; borrowed, not owned.
struct Console {
    std::FILE* in;
    std::FILE* out;
};

/// An I/O failure: the operating system's text, or "stream did not contain valid UTF-8".
struct ConsoleError {
    std::string message;
    friend bool operator==(const ConsoleError&, const ConsoleError&) = default;
};

/// Writes `text` and "\n" in one write, then flushes.
[[nodiscard]] std::expected<void, ConsoleError> write_console_line(const Console& console,
                                                                   std::string_view text);

/// Writes `text` unchanged and flushes.
[[nodiscard]] std::expected<void, ConsoleError> write_console_text(const Console& console,
                                                                   std::string_view text);

/// Writes `prompt` (no line break), flushes, and reads up to and including the first "\n" or to
/// the end of input (which answers with what was read, possibly nothing). Trailing CR and LF
/// characters are removed, nothing else. Invalid UTF-8 fails with "stream did not contain valid
/// UTF-8". End of input answers only this question: the stream's end-of-file mark is cleared, so
/// that a terminal reader after it waits for the user again.
[[nodiscard]] std::expected<std::string, ConsoleError> read_stdin_line(const Console& console,
                                                                       std::string_view prompt);

} // namespace qorva_agent::slash
