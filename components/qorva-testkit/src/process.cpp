/*
 * Runs a child process to its end while feeding its input and collecting its output, and searches
 * /proc for running processes by command line. run_capture sets up the descriptors, spawns the
 * child, drops its own copies of the child's ends, then serves all streams from one poll loop and
 * reaps the child after the last stream has closed. Each descriptor sits in a small owning wrapper
 * whose value -1 means closed, which poll also takes as "skip this entry". The /proc scan passes
 * over processes it cannot read instead of failing.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <qorva_testkit/process.hpp>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace qorva_testkit {
namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    // Closes the held descriptor before taking the new one. Called without an argument it leaves
    // -1, so the destructor that runs later has nothing left to close.
    void reset(int fd = -1) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

bool make_pipe(Pipe& pipe) {
    int fds[2];
    // Close-on-exec keeps these descriptors out of the spawned program, which gets only the copies
    // that dup2 puts on 0, 1 and 2. A stray inherited write end would hold back end of file on the
    // read side.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    return true;
}

// The child's input is one end of a socket pair rather than a pipe, so that writing after the
// child closed its input fails with EPIPE through MSG_NOSIGNAL instead of raising SIGPIPE.
bool make_input(Pipe& pipe) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return false;
    }
    ::shutdown(fds[0], SHUT_WR);
    ::shutdown(fds[1], SHUT_RD);
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    return true;
}

std::string errno_text(int error) {
    return std::strerror(error);
}

} // namespace

// An error is returned only when the command cannot be set up, started or waited for. A child that
// exits with a failure code or dies from a signal is an ordinary result.
std::expected<CaptureResult, std::string> run_capture(const std::vector<std::string>& argv,
                                                      std::string_view input) {
    if (argv.empty()) {
        return std::unexpected(std::string("empty command"));
    }
    Pipe in, out, err;
    // With empty input no socket pair is made: in.write stays -1 and the child reads /dev/null,
    // which gives it end of file at once.
    if ((!input.empty() && !make_input(in)) || !make_pipe(out) || !make_pipe(err)) {
        return std::unexpected("cannot create pipes: " + errno_text(errno));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input.empty()) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);

    // The pointers borrow the strings in argv, so nothing may change argv before the spawn. The
    // list must end in a null pointer.
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = 0;
    int spawn_error =
        ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so the message is built from that value and
    // not from errno.
    if (spawn_error != 0) {
        return std::unexpected("cannot start " + argv[0] + ": " + errno_text(spawn_error));
    }
    // The parent must let go of the child's ends. While it held a write end of its own, read would
    // never return 0 and the loop below would never finish.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    // A blocking send of a large input could hang while the child is itself blocked on a full
    // output pipe that nobody is draining.
    if (!input.empty()) {
        ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
    }

    CaptureResult result;
    while (in.write.get() >= 0 || out.read.get() >= 0 || err.read.get() >= 0) {
        // poll ignores entries with a negative descriptor and sets their revents to 0, so a closed
        // stream drops out without the array changing shape.
        pollfd fds[3] = {
            {in.write.get(), POLLOUT, 0}, {out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Any event leads to send, including an error or hang-up, whose cause send then reports. A
        // partial write is normal: if 60000 of 100000 bytes go out, the view shrinks to the other
        // 40000 for the next round.
        if (fds[0].revents != 0) {
            auto wrote = ::send(in.write.get(), input.data(), input.size(), MSG_NOSIGNAL);
            if (wrote > 0) {
                input.remove_prefix(static_cast<std::size_t>(wrote));
            }
            if (input.empty() || (wrote < 0 && errno != EAGAIN && errno != EINTR)) {
                in.write.reset(); // done, or the child closed its input
            }
        }
        Fd* readers[2] = {&out.read, &err.read};
        std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
        for (int i = 0; i < 2; ++i) {
            if (fds[i + 1].revents == 0) {
                continue;
            }
            char buffer[8192];
            auto got = ::read(readers[i]->get(), buffer, sizeof buffer);
            // Data still buffered after a hang-up is read first, up to 8192 bytes a round. The
            // stream is closed on a return of 0 or on an error other than EINTR.
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                readers[i]->reset();
            }
        }
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected("cannot wait for " + argv[0] + ": " + errno_text(errno));
        }
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::vector<RunningProcess> running_processes() {
    std::vector<RunningProcess> found;
    std::error_code ec;
    // If /proc cannot be opened, the error code overload yields an end iterator and the list stays
    // empty. Names such as "self" are skipped because only all-digit names are process ids.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string cmdline;
        char buffer[4096];
        bool whole = true;
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                whole = false; // gone while being read
                break;
            }
            cmdline.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        // A command line that could be read only in part is dropped. An empty one is complete, as
        // for kernel threads, and is kept.
        if (whole) found.push_back(RunningProcess{std::move(pid), std::move(cmdline)});
    }
    return found;
}

// Linux separates the arguments in cmdline with NUL bytes, so a marker must lie within one
// argument: "a b" does not match the separate arguments "a" and "b". The calling process is listed
// too if its own command line holds the marker.
std::vector<std::string> processes_with(std::string_view marker) {
    std::vector<std::string> pids;
    for (auto& process : running_processes())
        if (process.cmdline.find(marker) != std::string::npos) pids.push_back(std::move(process.pid));
    return pids;
}

} // namespace qorva_testkit
