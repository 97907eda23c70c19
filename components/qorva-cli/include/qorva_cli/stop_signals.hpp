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
// Ctrl-C still ends the process at once, as in every other mode. One object at a time.

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

namespace qorva_cli {

class StopSignals {
public:
    explicit StopSignals(std::function<void()> on_stop);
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
    struct sigaction m_previous {};
    std::atomic<bool> m_leaving{false};
    std::function<void()> m_on_stop;
    std::thread m_thread;
};

} // namespace qorva_cli
