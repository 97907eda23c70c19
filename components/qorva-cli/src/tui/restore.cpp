#include <qorva_cli/tui/restore.hpp>

#include <qorva_term/tty/tty.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

namespace qorva_cli::tui {

namespace {

std::terminate_handler g_previous_terminate = nullptr;

void on_fatal_signal(int signal_number) {
    qorva_term::restore_terminal_now();
    // The handler was installed with SA_RESETHAND: the default action runs on the re-raise.
    std::signal(signal_number, SIG_DFL);
    (void)std::raise(signal_number);
}

void on_stop_signal(int signal_number) { qorva_term::suspend_now(signal_number); }

/// Every signal whose default action ends the process, less those the program takes itself
/// (SIGINT, SIGTERM, SIGHUP) or ignores (SIGPIPE).
std::vector<int> ending_signals() {
    std::vector<int> out = {SIGSEGV, SIGABRT, SIGBUS,    SIGFPE,  SIGILL,  SIGTRAP, SIGSYS,
                            SIGQUIT, SIGUSR1, SIGUSR2,   SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                            SIGXFSZ, SIGIO};
#ifdef SIGPWR
    out.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
    out.push_back(SIGSTKFLT);
#endif
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) out.push_back(s);
    return out;
}

/// Installs `action` for `signal_number`, unless the run was started with it ignored.
void take_unless_ignored(int signal_number, const struct sigaction& action) {
    struct sigaction current{};
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
    (void)::sigaction(signal_number, &action, nullptr);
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
        for (int s : ending_signals()) take_unless_ignored(s, sa);
        struct sigaction stop{};
        stop.sa_handler = &on_stop_signal;
        sigemptyset(&stop.sa_mask);
        stop.sa_flags = SA_RESTART;
        take_unless_ignored(SIGTSTP, stop);
    });
}

} // namespace qorva_cli::tui
