#pragma once
// SIGTERM and the first Ctrl-C as a request to stop, for a run mode that ends by itself (a
// server that stops accepting, a swarm that kills its workers and removes their worktrees).
//
//     qorva_cli::StopSignals stop([&listener] { listener.stop(); });
//     ...                               // on_stop runs once, on the object's own thread
//     if (stop.received() == SIGTERM) ...
//
// While the object lives, SIGTERM's handler only writes to an event descriptor and the Ctrl-C
// watcher's hook does the same; the object's thread reads it and calls `on_stop`. A second
// Ctrl-C still ends the process at once, as in every other mode. One object at a time. A mode
// whose Ctrl-C keeps its own meaning (the prompt modes, the full-screen UI, the host protocol)
// takes SIGTERM alone (StopOn::TermOnly), and ends with kTerminatedStatus once it has stopped.

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

namespace qorva_cli {

/// The exit status of a run that SIGTERM stopped (128 + SIGTERM): never a success.
inline constexpr int kTerminatedStatus = 143;

/// Which signals ask a StopSignals to stop.
enum class StopOn { TermAndInterrupt, TermOnly };

/// Whether SIGTERM reached a StopSignals of this process at any time so far.
[[nodiscard]] bool terminated_by_signal();

class StopSignals {
public:
    explicit StopSignals(std::function<void()> on_stop, StopOn which = StopOn::TermAndInterrupt);
    /// Puts SIGTERM's previous action and the watcher's default back.
    ~StopSignals() { release(); }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    /// The signal that asked to stop (SIGINT or SIGTERM), or 0 while none has.
    [[nodiscard]] int received() const;
    /// What the destructor does, now; later calls do nothing.
    void release();

private:
    int m_fd;
    bool m_released = false;
    bool m_installed = false;
    bool m_interrupt_hooked = false;
    struct sigaction m_previous {};
    std::atomic<bool> m_leaving{false};
    std::function<void()> m_on_stop;
    std::thread m_thread;
};

} // namespace qorva_cli
