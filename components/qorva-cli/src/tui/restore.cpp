#include <qorva_cli/tui/restore.hpp>

#include <qorva_term/tty/tty.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>

namespace qorva_cli::tui {

namespace {

std::terminate_handler g_previous_terminate = nullptr;

void on_fatal_signal(int signal_number) {
    qorva_term::restore_terminal_now();
    // The handler was installed with SA_RESETHAND: the default action runs on the re-raise.
    std::signal(signal_number, SIG_DFL);
    (void)std::raise(signal_number);
}

void on_terminate() {
    qorva_term::restore_terminal_now();
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

} // namespace

void restore_terminal() {
    std::fflush(stdout);
    qorva_term::restore_terminal_now();
}

void install_panic_hook() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_previous_terminate = std::set_terminate(&on_terminate);
        struct sigaction sa{};
        sa.sa_handler = &on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
        // SIGTERM is not among them: the run stops on it as on Ctrl-C, giving the terminal back.
        for (int s : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGHUP})
            (void)::sigaction(s, &sa, nullptr);
    });
}

} // namespace qorva_cli::tui
