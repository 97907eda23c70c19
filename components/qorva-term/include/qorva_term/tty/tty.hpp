#pragma once
// The controlling terminal: raw mode, the UI's terminal modes, the window size, and a restore
// that is safe to call from a signal handler.
//
//     auto raw = qorva_term::enable_raw_mode(STDIN_FILENO);        // saves the modes first
//     if (!raw) ...                                               // not a terminal
//     qorva_term::set_restore_output(STDOUT_FILENO);              // where the modes go
//     qorva_term::write_all(STDOUT_FILENO, qorva_term::ui_modes_on(/*mouse=*/true));
//     ...
//     qorva_term::restore_terminal_now();                         // async-signal-safe
//
// The saved modes live in static storage, so the restore needs no allocation and no lock: it
// puts the saved termios back and writes fixed bytes that turn every mode the UI switches on off
// again (mouse reports, bracketed paste, focus reports, the alternate screen) and shows the
// cursor. Those bytes go only to the descriptor named with `set_restore_output`, the one the UI
// switched its modes on: a run that never did (a host protocol on standard output, a one-shot
// run into a pipe) gets nothing written. Calling it twice, or before anything was saved, is
// harmless.

#include <qorva_base/error.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace qorva_term {

struct TermSize {
    std::uint16_t columns = 0;
    std::uint16_t rows = 0;
    friend bool operator==(const TermSize&, const TermSize&) = default;
};

/// Saves the terminal modes of `fd` (once; later calls keep the first saved modes) and switches
/// it to raw mode: no echo, no line editing, no signals from keys, no output processing, reads
/// that return what is there. Fails when `fd` is not a terminal.
[[nodiscard]] std::expected<void, qorva_base::Error> enable_raw_mode(int fd);
/// Puts the saved modes back; nothing when none were saved. Errors are swallowed.
void disable_raw_mode();

/// The bytes that enter the UI's screen: the alternate screen, autowrap off, bracketed paste,
/// focus reports and, when asked, SGR mouse reports.
[[nodiscard]] std::string_view ui_modes_on(bool mouse);
[[nodiscard]] std::string_view mouse_on();
[[nodiscard]] std::string_view mouse_off();
/// The bytes that leave them all (mouse, paste, focus, autowrap back on, alternate screen) and
/// show the cursor.
[[nodiscard]] std::string_view ui_modes_off();

/// Writes all of `bytes` to `fd`, retrying short writes and EINTR.
[[nodiscard]] std::expected<void, qorva_base::Error> write_all(int fd, std::string_view bytes);

/// Whether the terminal of `fd` hung up (its window closed, its pane killed, its line dropped):
/// nothing written to it arrives any more.
[[nodiscard]] bool terminal_hung_up(int fd);

/// The window size of `fd` (TIOCGWINSZ); fails when it is not a terminal.
[[nodiscard]] std::expected<TermSize, qorva_base::Error> window_size(int fd);

/// Restores the terminal as the file comment says. Async-signal-safe.
void restore_terminal_now() noexcept;
/// The descriptor the UI switches its modes on, which the restore writes to; until it is set the
/// restore writes nothing.
void set_restore_output(int fd) noexcept;

/// For SIGTSTP's handler (`stop_signal`): gives the terminal back as `restore_terminal_now`
/// does, then stops the process as the signal's default action would. Once the process is
/// continued it returns, marks the terminal as to be taken again (`take_resumed`) and wakes the
/// input reader (as a window size change does). Async-signal-safe.
void suspend_now(int stop_signal) noexcept;
/// Whether the process came back from a `suspend_now` since the last call: the terminal is in
/// its saved modes then, and whoever drew on it switches its own modes on again and redraws.
[[nodiscard]] bool take_resumed() noexcept;

/// SIGWINCH as a readable descriptor: the handler writes one byte to a non-blocking pipe.
/// Installed once per process; `resize_fd` is -1 when the pipe could not be made.
[[nodiscard]] int resize_fd();
/// Reads and drops every pending byte of the resize pipe; true when there was one.
bool drain_resize_fd();

} // namespace qorva_term
