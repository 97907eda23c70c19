#include <qorva_term/tty/tty.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qorva_term {

namespace {

// Static storage for the restore path: a signal handler may read it at any time.
struct termios g_saved{};
std::atomic<int> g_saved_fd{-1};
std::atomic<bool> g_raw{false};
// Where the UI's modes were switched on; -1 while no UI holds a terminal. Standard output may be
// a pipe that a host reads as a protocol, so the restore writes only where the modes went.
std::atomic<int> g_output_fd{-1};

constexpr char kModesOff[] = "\x1b[?1006l\x1b[?1002l\x1b[?1000l"
                             "\x1b[?2004l\x1b[?1004l\x1b[?7h\x1b[?1049l\x1b[?25h\x1b[0m";

int g_resize_pipe[2] = {-1, -1};
std::atomic<bool> g_resumed{false};

void on_winch(int) {
    const int saved = errno;
    const char byte = 1;
    if (g_resize_pipe[1] >= 0) (void)!::write(g_resize_pipe[1], &byte, 1);
    errno = saved;
}

qorva_base::Error errno_error(std::string_view what) {
    return qorva_base::Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

} // namespace

std::expected<void, qorva_base::Error> enable_raw_mode(int fd) {
    struct termios current{};
    if (::tcgetattr(fd, &current) != 0) return std::unexpected(errno_error("tcgetattr"));
    if (g_saved_fd.load() < 0) {
        g_saved = current;
        g_saved_fd.store(fd);
    }
    struct termios raw = current;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return std::unexpected(errno_error("tcsetattr"));
    g_raw.store(true);
    return {};
}

void disable_raw_mode() {
    const int fd = g_saved_fd.load();
    if (fd < 0 || !g_raw.exchange(false)) return;
    (void)::tcsetattr(fd, TCSANOW, &g_saved);
}

std::string_view ui_modes_on(bool mouse) {
    // Autowrap is off while the UI draws: a cluster the terminal draws wider than counted at a
    // row's end is cut there instead of spilling onto the next row.
    static constexpr std::string_view with_mouse =
        "\x1b[?1049h\x1b[?7l\x1b[?2004h\x1b[?1004h\x1b[?1000h\x1b[?1002h\x1b[?1006h";
    static constexpr std::string_view without = "\x1b[?1049h\x1b[?7l\x1b[?2004h\x1b[?1004h";
    return mouse ? with_mouse : without;
}

std::string_view mouse_on() { return "\x1b[?1000h\x1b[?1002h\x1b[?1006h"; }
std::string_view mouse_off() { return "\x1b[?1006l\x1b[?1002l\x1b[?1000l"; }
std::string_view ui_modes_off() { return {kModesOff, sizeof(kModesOff) - 1}; }

std::expected<void, qorva_base::Error> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error("write to terminal"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

bool terminal_hung_up(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::expected<TermSize, qorva_base::Error> window_size(int fd) {
    struct winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::unexpected(errno_error("TIOCGWINSZ"));
    return TermSize{ws.ws_col, ws.ws_row};
}

void restore_terminal_now() noexcept {
    // Every step runs, whatever the one before did: a failed mode reset must not leave the
    // alternate screen or bracketed paste on.
    const int fd = g_saved_fd.load();
    if (fd >= 0 && g_raw.exchange(false)) (void)::tcsetattr(fd, TCSANOW, &g_saved);
    const int out = g_output_fd.load();
    if (out < 0) return;
    const char* p = kModesOff;
    std::size_t left = sizeof(kModesOff) - 1;
    while (left > 0) {
        const ssize_t n = ::write(out, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void set_restore_output(int fd) noexcept { g_output_fd.store(fd); }

void suspend_now(int stop_signal) noexcept {
    const int saved_errno = errno;
    restore_terminal_now();
    // The stop itself is the default action's, with this handler out of its way meanwhile.
    struct sigaction stop{};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    struct sigaction mine{};
    (void)::sigaction(stop_signal, &stop, &mine);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, stop_signal);
    sigset_t before;
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, &before);
    (void)::kill(::getpid(), stop_signal); // returns once continued
    (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    (void)::sigaction(stop_signal, &mine, nullptr);
    g_resumed.store(true);
    const char byte = 1;
    if (g_resize_pipe[1] >= 0) (void)!::write(g_resize_pipe[1], &byte, 1);
    errno = saved_errno;
}

bool take_resumed() noexcept { return g_resumed.exchange(false); }

int resize_fd() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(g_resize_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
            g_resize_pipe[0] = g_resize_pipe[1] = -1;
            return;
        }
        struct sigaction sa{};
        sa.sa_handler = &on_winch;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGWINCH, &sa, nullptr);
    });
    return g_resize_pipe[0];
}

bool drain_resize_fd() {
    const int fd = resize_fd();
    if (fd < 0) return false;
    bool any = false;
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) any = true;
    return any;
}

} // namespace qorva_term
