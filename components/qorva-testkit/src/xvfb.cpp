/*
 * Runs an X server and X client programs as child processes, each in its own process group so that
 * one signal also reaches what they spawn. Xvfb::start forks the server and reads the display
 * number it chose from a pipe, giving text in the form XClient puts into DISPLAY. A reader thread
 * per XClient splits the child's standard output into lines in a Shared block, which the waiting
 * and reading methods use under its mutex. Both destructors end their group through end_group.
 */
#include <qorva_testkit/xvfb.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qorva_testkit {
namespace {

bool xvfb_installed() {
    return ::access("/usr/bin/Xvfb", X_OK) == 0;
}

// Signals the whole group, then polls for its leader for about 2 s (200 rounds of 10 ms) before
// using SIGKILL. The waitpid calls also reap the leader, so no zombie stays behind. Values of 0
// and below must stop here: kill(-0) would signal the caller's own group.
void end_group(int pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

} // namespace

// Passing -displayfd lets the server pick a free display and write its number and a newline to the
// pipe once it is up. Reading "99\n" gives ":99"; a size of 800 by 600 gives the screen
// "800x600x24".
std::optional<Xvfb> Xvfb::start(std::uint32_t width, std::uint32_t height) {
    if (!xvfb_installed()) return std::nullopt;
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fd_text = std::to_string(fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    // Parent and child both call setpgid, so the group exists whichever runs first. If exec fails,
    // _exit leaves without running the parent's exit handlers or flushing its copied stdio
    // buffers.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::close(fds[0]);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
                "tcp", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The 200 ms poll keeps the 30 s deadline in view. The parent has closed its write end, so a
    // server that dies early shows up as end of file, and an empty number becomes nullopt.
    while (std::chrono::steady_clock::now() < deadline) {
        if (::poll(&p, 1, 200) <= 0) continue;
        char c = 0;
        const ssize_t n = ::read(fds[0], &c, 1);
        if (n <= 0 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
        end_group(pid);
        return std::nullopt;
    }
    return Xvfb(pid, ":" + number);
}

// The source is left with -1, which end_group ignores, so only one object ends the server.
Xvfb::Xvfb(Xvfb&& other) noexcept : m_pid(std::exchange(other.m_pid, -1)), m_display(std::move(other.m_display)) {}

Xvfb& Xvfb::operator=(Xvfb&& other) noexcept {
    if (this != &other) {
        // The server held so far must end before its pid is overwritten; the self-assignment test
        // keeps an object from ending its own server.
        end_group(m_pid);
        m_pid = std::exchange(other.m_pid, -1);
        m_display = std::move(other.m_display);
    }
    return *this;
}

Xvfb::~Xvfb() {
    end_group(m_pid);
}

// Owned jointly by the XClient and its reader thread; the mutex guards every other field.
struct XClient::Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::size_t ready_at = 0; ///< index after the "ready" line, 0 before it
    bool ended = false;
};

XClient::XClient(const std::string& program, const std::string& display, const std::vector<std::string>& args)
    : m_shared(std::make_shared<Shared>()) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers refer into argv_text, so that vector must be complete before they are taken.
    // The same holds for envp and env_text.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text{"DISPLAY=" + display};
    for (char** e = environ; *e != nullptr; ++e) {
        // The inherited DISPLAY is dropped so that the child sees one value. Comparing 8
        // characters includes the "=", so a longer name with the same start is kept.
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_text.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return;
    }
    ::setpgid(pid, pid);
    m_pid = pid;
    m_reader = std::thread([fd = fds[0], shared = m_shared] {
        // Lives across reads, because a line may be split between two buffers; only text ended by
        // a newline is published.
        std::string line;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\n') {
                    line += buffer[i];
                    continue;
                }
                const std::lock_guard lock(shared->mutex);
                shared->lines.push_back(line);
                // Only the first "ready" counts. With "init" and "ready" received, ready_at is 2,
                // the index of the first event.
                if (line == "ready" && shared->ready_at == 0) shared->ready_at = shared->lines.size();
                line.clear();
                shared->changed.notify_all();
            }
        }
        ::close(fd);
        const std::lock_guard lock(shared->mutex);
        shared->ended = true;
        shared->changed.notify_all();
    });
}

XClient::~XClient() {
    // Ending the child first closes its end of the pipe, which lets the blocked read return and
    // the join finish.
    end_group(m_pid);
    if (m_reader.joinable()) m_reader.join();
}

// Searches all lines so far, also those from before the call. The wait stops early when output
// ends, so the second search tells a match from an end.
bool XClient::wait_for(const std::string& line, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_shared->mutex);
    return m_shared->changed.wait_for(lock, limit, [&] {
        return std::find(m_shared->lines.begin(), m_shared->lines.end(), line) != m_shared->lines.end() ||
               m_shared->ended;
    }) && std::find(m_shared->lines.begin(), m_shared->lines.end(), line) != m_shared->lines.end();
}

bool XClient::wait_for_count(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_shared->mutex);
    // With ready_at 2 and 5 lines there are 3 events. The first test also keeps the unsigned
    // subtraction from counting lines before "ready".
    auto enough = [&] { return m_shared->ready_at > 0 && m_shared->lines.size() - m_shared->ready_at >= count; };
    m_shared->changed.wait_for(lock, limit, [&] { return enough() || m_shared->ended; });
    return enough();
}

std::vector<std::string> XClient::lines() const {
    const std::lock_guard lock(m_shared->mutex);
    return m_shared->lines;
}

std::vector<std::string> XClient::events() const {
    const std::lock_guard lock(m_shared->mutex);
    if (m_shared->ready_at == 0) return {};
    return {m_shared->lines.begin() + static_cast<std::ptrdiff_t>(m_shared->ready_at), m_shared->lines.end()};
}

void XClient::clear_events() {
    const std::lock_guard lock(m_shared->mutex);
    if (m_shared->ready_at == 0) return;
    // Keeps everything up to and including "ready", so ready_at stays a valid index and later
    // events count from zero again.
    m_shared->lines.resize(m_shared->ready_at);
}

} // namespace qorva_testkit
