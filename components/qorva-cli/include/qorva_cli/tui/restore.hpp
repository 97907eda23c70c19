#pragma once
// Giving the terminal back, whatever way the full-screen UI ends.
//
//     qorva_cli::tui::install_panic_hook();   // once, before the UI takes the terminal over
//     ...
//     qorva_cli::tui::restore_terminal();     // raw mode off, paste, focus and mouse reports
//                                             // off, alternate screen left, cursor shown
//
// Every step of the restore runs even when one before it failed (a failing mouse reset must not
// leave the alternate screen on). The hook covers an uncaught exception (std::terminate) and
// every signal whose default action ends the process and that no part of the program takes
// itself: the faults (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS), SIGQUIT,
// SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, the resource limits (SIGXCPU, SIGXFSZ), SIGIO,
// SIGPWR, SIGSTKFLT and the real-time signals. Each restores the terminal with
// async-signal-safe calls only (the saved termios, fixed bytes) and then goes on as it would
// have without the hook (the previous terminate handler; the signal's default action, so the
// run ends with that signal's status). SIGTERM and SIGHUP stop the UI as leaving it does and
// give the terminal back on that way; SIGINT is the Ctrl-C watcher's; SIGPIPE is ignored. A
// signal the run was started with ignored stays ignored.
//
// SIGTSTP from outside (`kill -TSTP`, a job-control stop) gives the terminal back as well, then
// stops the process; once it is continued the UI takes the terminal again
// (`qorva_term::take_resumed`) and redraws its whole frame. Restoring twice is harmless.

namespace qorva_cli::tui {

void restore_terminal();
void install_panic_hook();

} // namespace qorva_cli::tui
