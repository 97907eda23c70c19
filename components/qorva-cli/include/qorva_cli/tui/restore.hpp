#pragma once
// Giving the terminal back, whatever way the full-screen UI ends.
//
//     qorva_cli::tui::install_panic_hook();   // once, before the UI takes the terminal over
//     ...
//     qorva_cli::tui::restore_terminal();     // raw mode off, paste, focus and mouse reports
//                                             // off, alternate screen left, cursor shown
//
// Every step of the restore runs even when one before it failed (a failing mouse reset must not
// leave the alternate screen on). The hook covers an uncaught exception (std::terminate), the
// fatal signals SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL, and SIGHUP (SIGTERM stops the UI
// as leaving it does, and gives the terminal back on that way): each
// restores the terminal with async-signal-safe calls only (the saved termios, fixed bytes) and
// then goes on as it would have without the hook (the previous terminate handler; the signal's
// default action). Restoring twice is harmless.

namespace qorva_cli::tui {

void restore_terminal();
void install_panic_hook();

} // namespace qorva_cli::tui
