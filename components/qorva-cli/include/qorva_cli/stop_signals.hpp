#pragma once
// SIGTERM, SIGHUP and the first Ctrl-C as a request to stop, for a run mode that ends by itself
// (a server that stops accepting, a swarm that kills its workers and removes their worktrees).
//
//     qorva_cli::StopSignals stop([&listener] { listener.stop(); });
//     ...                               // on_stop runs once, on the object's own thread
//     if (stop.received() == SIGTERM) ...
//
// SIGHUP (the terminal went away: a closed window, a killed pane, a dropped line) is taken as
// SIGTERM is, and ends the run with its own status (129); a run started with SIGHUP ignored
// (`nohup`) keeps ignoring it. While the object lives, the handler only writes to an event
// descriptor and the Ctrl-C watcher's hook does the same; the object's thread reads it and calls
// `on_stop`. A second Ctrl-C still ends the process at once, as in every other mode. One object
// at a time. The prompt modes stop a turn on all three alike. A mode whose Ctrl-C keeps its own
// meaning (the full-screen UI, the host protocol) takes SIGTERM and SIGHUP alone
// (StopOn::TermOnly), and ends with `terminated_status()` once it has stopped.

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

namespace qorva_cli {

/// The exit status of a run that SIGTERM stopped (128 + SIGTERM): never a success.
inline constexpr int kTerminatedStatus = 143;

/// Which signals ask a StopSignals to stop.
enum class StopOn { TermAndInterrupt, TermOnly };

/// Whether SIGTERM or SIGHUP reached a StopSignals of this process at any time so far.
[[nodiscard]] bool terminated_by_signal();
/// The status a run ends with once such a signal stopped it: 128 + the first of them that came
/// (143 for SIGTERM, 129 for SIGHUP); kTerminatedStatus while none has.
[[nodiscard]] int terminated_status();
/// Installs `handler` for SIGTERM and for SIGHUP, keeping SIGHUP ignored when it is (a run under
/// `nohup`); the previous actions go to `previous` (SIGTERM's first).
bool install_stop_handler(void (*handler)(int), struct sigaction (&previous)[2]);
/// Puts back what `install_stop_handler` saved.
void restore_stop_handler(const struct sigaction (&previous)[2]);

/// Ends a run that stopped by itself after `signal_number` (as `received()` gives it), once its
/// work is gone: a Ctrl-C with the interrupted status, SIGTERM or SIGHUP with 128 + the signal.
/// The crash marker goes either way, the stop being a clean one.
[[noreturn]] void end_as_signalled(int signal_number);

class StopSignals {
public:
    explicit StopSignals(std::function<void()> on_stop, StopOn which = StopOn::TermAndInterrupt);
    /// Puts SIGTERM's and SIGHUP's previous actions and the watcher's default back.
    ~StopSignals() { release(); }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    /// The signal that asked to stop (SIGINT, SIGTERM or SIGHUP), or 0 while none has.
    [[nodiscard]] int received() const;
    /// What the destructor does, now; later calls do nothing.
    void release();

private:
    int m_fd;
    bool m_released = false;
    bool m_installed = false;
    bool m_interrupt_hooked = false;
    struct sigaction m_previous[2] {};
    std::atomic<bool> m_leaving{false};
    std::function<void()> m_on_stop;
    std::thread m_thread;
};

} // namespace qorva_cli
