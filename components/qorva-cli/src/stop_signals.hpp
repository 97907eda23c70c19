#pragma once
// SIGTERM and the first Ctrl-C turned into one call on a thread of its own, for the run modes
// that serve until they are told to stop.
//
//     qorva_cli::StopOnSignals stop([&listener] { listener.stop(); });
//     listener.serve(...);   // returns once a signal stopped it
//
// The call runs at most once, on the object's thread, never in a signal handler. A second Ctrl-C
// ends the process at once, as in every other mode. The destructor puts back the SIGTERM action
// and the interrupt hook that were there before, and joins the thread; the call does not run
// after it.

#include <atomic>
#include <functional>
#include <thread>

#include <signal.h>

namespace qorva_cli {

class StopOnSignals {
public:
    explicit StopOnSignals(std::function<void()> stop);
    ~StopOnSignals();
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;

private:
    int m_fd;
    bool m_installed = false;
    struct sigaction m_previous {};
    std::atomic<bool> m_leaving{false};
    std::thread m_thread;
};

} // namespace qorva_cli
