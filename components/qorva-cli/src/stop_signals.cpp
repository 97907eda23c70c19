#include <qorva_cli/stop_signals.hpp>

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
std::atomic<bool> g_terminated{false};

extern "C" void qorva_stop_signal(int signal_number) {
    if (signal_number == SIGTERM) g_terminated.store(true);
    int none = 0;
    (void)g_stop_signal.compare_exchange_strong(none, signal_number);
    const int fd = g_stop_fd.load();
    if (fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
}

} // namespace

bool terminated_by_signal() { return g_terminated.load(); }

StopSignals::StopSignals(std::function<void()> on_stop, StopOn which)
    : m_fd(::eventfd(0, EFD_CLOEXEC)), m_on_stop(std::move(on_stop)) {
    if (m_fd < 0) return;
    g_stop_signal.store(0);
    g_stop_fd.store(m_fd);
    struct sigaction action {};
    action.sa_handler = qorva_stop_signal;
    sigemptyset(&action.sa_mask);
    m_installed = ::sigaction(SIGTERM, &action, &m_previous) == 0;
    m_interrupt_hooked = which == StopOn::TermAndInterrupt;
    if (m_interrupt_hooked) set_interrupt_hook([] { qorva_stop_signal(SIGINT); });
    m_thread = std::thread([this] {
        std::uint64_t count = 0;
        while (::read(m_fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
        if (!m_leaving.load()) m_on_stop();
    });
}

int StopSignals::received() const { return g_stop_signal.load(); }

void StopSignals::release() {
    if (std::exchange(m_released, true)) return;
    if (m_interrupt_hooked) set_interrupt_hook(nullptr);
    if (m_installed) ::sigaction(SIGTERM, &m_previous, nullptr);
    if (m_fd < 0) return;
    m_leaving.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(m_fd, &one, sizeof one);
    if (m_thread.joinable()) m_thread.join();
    g_stop_fd.store(-1);
    ::close(m_fd);
}

} // namespace qorva_cli
