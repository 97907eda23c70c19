#include "stop_signals.hpp"

#include <qorva_cli/startup.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qorva_cli {

namespace {

/// Written by the SIGTERM handler; read by the stopping thread.
std::atomic<int> g_stop_fd{-1};

void wake(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
}

extern "C" void stop_on_signal(int) {
    const int fd = g_stop_fd.load();
    if (fd >= 0) wake(fd);
}

} // namespace

StopOnSignals::StopOnSignals(std::function<void()> stop) : m_fd(::eventfd(0, EFD_CLOEXEC)) {
    if (m_fd < 0) return;
    g_stop_fd.store(m_fd);
    struct sigaction action {};
    action.sa_handler = stop_on_signal;
    sigemptyset(&action.sa_mask);
    m_installed = ::sigaction(SIGTERM, &action, &m_previous) == 0;
    set_interrupt_hook([fd = m_fd] { wake(fd); });
    m_thread = std::thread([this, stop = std::move(stop)] {
        std::uint64_t count = 0;
        while (::read(m_fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
        if (!m_leaving.load()) stop();
    });
}

StopOnSignals::~StopOnSignals() {
    set_interrupt_hook(nullptr);
    if (m_installed) ::sigaction(SIGTERM, &m_previous, nullptr);
    if (m_fd < 0) return;
    m_leaving.store(true);
    wake(m_fd);
    if (m_thread.joinable()) m_thread.join();
    g_stop_fd.store(-1);
    ::close(m_fd);
}

} // namespace qorva_cli
