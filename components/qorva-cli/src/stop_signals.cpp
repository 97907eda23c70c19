/*
 * Turns a stop signal into one callback run on an ordinary thread, where code that is not
 * async-signal-safe may run. The handler records the signal number and writes to an eventfd; the
 * object's thread, blocked reading it, wakes and calls the callback. Releasing the object wakes
 * the thread the same way, but with a flag set that skips the callback. The descriptor and signal
 * numbers are process-wide, so one object at a time can receive signals.
 */
#include <qorva_cli/stop_signals.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_cli/crash_sentinel.hpp>
#include <qorva_cli/startup.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace qorva_cli {

namespace {

/// Written by the handler; read by the object's thread.
std::atomic<int> g_stop_fd{-1};
std::atomic<int> g_stop_signal{0};
/// The first SIGTERM or SIGHUP that came, for the run's status.
std::atomic<int> g_terminating_signal{0};

extern "C" void qorva_stop_signal(int signal_number) {
    int none = 0;
    if (signal_number != SIGINT) (void)g_terminating_signal.compare_exchange_strong(none, signal_number);
    // A failed exchange overwrites `none` with the stored number, so it must be zero again for the
    // next one.
    none = 0;
    (void)g_stop_signal.compare_exchange_strong(none, signal_number);
    const int fd = g_stop_fd.load();
    if (fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
}

} // namespace

bool terminated_by_signal() { return g_terminating_signal.load() != 0; }

int terminated_status() {
    const int signal_number = g_terminating_signal.load();
    // SIGTERM is 15, giving 143.
    return signal_number == 0 ? kTerminatedStatus : 128 + signal_number;
}

bool install_stop_handler(void (*handler)(int), struct sigaction (&previous)[2]) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Only SIGTERM decides the result.
    const bool term = ::sigaction(SIGTERM, &action, &previous[0]) == 0;
    // A run that was told to outlive its terminal keeps doing so.
    if (::sigaction(SIGHUP, nullptr, &previous[1]) == 0 && previous[1].sa_handler != SIG_IGN)
        (void)::sigaction(SIGHUP, &action, nullptr);
    return term;
}

void restore_stop_handler(const struct sigaction (&previous)[2]) {
    (void)::sigaction(SIGTERM, &previous[0], nullptr);
    (void)::sigaction(SIGHUP, &previous[1], nullptr);
}

StopSignals::StopSignals(std::function<void()> on_stop, StopOn which)
    : m_fd(::eventfd(0, EFD_CLOEXEC)), m_on_stop(std::move(on_stop)) {
    if (m_fd < 0) return;
    // Reset and publish before installing handlers, or an early signal would be erased or find no
    // descriptor.
    g_stop_signal.store(0);
    g_stop_fd.store(m_fd);
    m_installed = install_stop_handler(qorva_stop_signal, m_previous);
    m_interrupt_hooked = which == StopOn::TermAndInterrupt;
    if (m_interrupt_hooked) set_interrupt_hook([] { qorva_stop_signal(SIGINT); });
    m_thread = qorva_base::start_thread_or_throw([this] {
        std::uint64_t count = 0;
        // Blocks until the counter is nonzero, so a signal that came before the thread started
        // still counts.
        while (::read(m_fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
        if (!m_leaving.load()) m_on_stop();
    });
}

int StopSignals::received() const { return g_stop_signal.load(); }

void StopSignals::release() {
    if (std::exchange(m_released, true)) return;
    if (m_interrupt_hooked) set_interrupt_hook(nullptr);
    if (m_installed) restore_stop_handler(m_previous);
    if (m_fd < 0) return;
    // Set before the write, so the woken thread sees it.
    m_leaving.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(m_fd, &one, sizeof one);
    // Join before closing, as the thread reads this descriptor.
    if (m_thread.joinable()) m_thread.join();
    g_stop_fd.store(-1);
    ::close(m_fd);
}

void end_as_signalled(int signal_number) {
    if (signal_number == SIGTERM || signal_number == SIGHUP)
        end_process_now(crash_sentinel_path(), 128 + signal_number);
    on_interrupt(crash_sentinel_path());
}

} // namespace qorva_cli
