/*
 * Puts the socket rule on a command from within the sandbox, in a process started with the step's
 * own flag. sandbox_step_argv builds that command line; a constructor in the new process
 * recognises the flag, applies Landlock or a seccomp filter and runs the command without ever
 * reaching main. What happened travels as text lines over the report descriptor, and
 * read_step_report turns them back into a StepReport. With a seccomp listener the step stays as
 * the command's parent, answers the refused calls and passes the exit status on; otherwise the
 * command takes its place.
 */
#include <cerrno>
#include <charconv>
#include <cstring>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <qorva_sandbox/socket_filter.hpp>
#include <qorva_sandbox/step.hpp>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qorva_sandbox {

namespace {

// These words go into the command line and into the report and are compared when either is read
// back, so both sides must share them. Being constexpr, they are ready when the early constructor
// at the end runs.
constexpr std::string_view landlock_word = "landlock";
constexpr std::string_view seccomp_word = "seccomp";

std::string_view word_of(SocketRule rule) {
    return rule == SocketRule::OwnSockets ? landlock_word : seccomp_word;
}

// Loops because a pipe may take only part of the text. An error other than EINTR ends the writing
// silently, as there is no other place to tell it.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string with_error(std::string_view what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

/// Says why on the report and on standard error (which the run's result shows), and ends the
/// step before anything of the command ran.
[[noreturn]] void fail(int report_fd, const std::string& why) {
    // A negative descriptor means that no report channel is known; standard error still gets the
    // reason.
    if (report_fd >= 0) write_all(report_fd, "failed " + why + "\n");
    write_all(STDERR_FILENO, "sandbox: " + why + "; the command was not started\n");
    ::_exit(sandbox_step_failed_exit);
}

/// Runs the command in this process's place with descriptors 0, 1 and 2 only.
[[noreturn]] void run_command(char** argv) {
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execvp(argv[0], argv);
    // Kept before the string building and the write can change errno. The exit codes follow the
    // shell: 127 for a program not found, 126 for one that could not be executed.
    const int error = errno;
    write_all(STDERR_FILENO,
              "sandbox: execvp " + std::string(argv[0]) + ": " + std::strerror(error) + "\n");
    ::_exit(error == ENOENT ? 127 : 126);
}

// An unprivileged process may restrict itself only with no_new_privs set, so that comes first. The
// report line must be written before run_command, which closes every descriptor from 3 up, the
// report's included.
[[noreturn]] void run_under_landlock(int report_fd, char** argv) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        fail(report_fd, with_error("cannot set no_new_privs", errno));
    const LandlockRulesetAttr attr = unix_socket_ruleset();
    const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U);
    if (ruleset < 0) fail(report_fd, with_error("Landlock refused the Unix-socket ruleset", errno));
    if (::syscall(SYS_landlock_restrict_self, static_cast<int>(ruleset), 0U) != 0)
        fail(report_fd, with_error("Landlock could not restrict the command", errno));
    ::close(static_cast<int>(ruleset));
    write_all(report_fd, "restricted landlock\n");
    run_command(argv);
}

/// Receives the calls the filter hands over until the command `child` has ended (its status in
/// `status`), refusing each; gives how many there were. A child that only stopped is waited on
/// further: it may go on and make more calls.
std::uint64_t answer_refusals(int listener, int child_ended, pid_t child, int& status) {
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0U, &sizes) != 0) {
        sizes.seccomp_notif = sizeof(seccomp_notif);
        sizes.seccomp_notif_resp = sizeof(seccomp_notif_resp);
    }
    // The kernel's records may be larger than these headers know: room for its size.
    std::vector<unsigned char> request(
        std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<unsigned char> response(
        std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    std::uint64_t refused = 0;
    while (true) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {child_ended, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            // Without poll no further call can be answered; the child is still reaped, so that the
            // caller gets its real status.
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return refused;
        }
        // The listener is served before the child's end is looked at, so a call that is ready in
        // the same round is still counted.
        if ((fds[0].revents & POLLIN) != 0) {
            // The kernel rejects a receive buffer that is not zeroed, hence the clearing before
            // each call.
            std::fill(request.begin(), request.end(), 0);
            if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request.data()) == 0) {
                seccomp_notif notification{};
                std::memcpy(&notification, request.data(), sizeof notification);
                std::fill(response.begin(), response.end(), 0);
                seccomp_notif_resp answer{};
                answer.id = notification.id;
                // The kernel expects a negative errno here; the refused caller sees its call fail
                // with that error.
                answer.error = -refusal_errno(notification.data.nr);
                std::memcpy(response.data(), &answer, sizeof answer);
                // ENOENT: the caller was killed meanwhile; it was refused all the same.
                [[maybe_unused]] const int sent =
                    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response.data());
                ++refused;
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            // Pending signals of one kind merge, so their number says nothing: the descriptor is
            // drained until its non-blocking read finds no more, and waitpid decides. For a child
            // that merely stopped it gives 0, and the loop goes on.
            signalfd_siginfo info{};
            while (::read(child_ended, &info, sizeof info) == sizeof info) {
            }
            if (::waitpid(child, &status, WNOHANG) == child) return refused;
        }
    }
}

[[noreturn]] void run_under_seccomp(int report_fd, char** argv) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        fail(report_fd, with_error("cannot set no_new_privs", errno));
    // A kernel without a listener for filters still takes the filter that answers by itself.
    auto program = unix_socket_filter(RefusalAction::Notify);
    if (!program) fail(report_fd, program.error());
    // The kernel wants the number of instructions, not bytes: 80 bytes of 8-byte instructions give
    // a length of 10.
    sock_fprog filter{static_cast<unsigned short>(program->size() / sizeof(sock_filter)),
                      reinterpret_cast<sock_filter*>(const_cast<char*>(program->data()))};
    const long listener =
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
    // Here the second filter returns the error by itself and the command replaces this process.
    // Nobody is left to count, so the report gets no "refused" line on this path.
    if (listener < 0) {
        auto plain = unix_socket_filter(RefusalAction::Errno);
        if (!plain) fail(report_fd, plain.error());
        sock_fprog answering{static_cast<unsigned short>(plain->size() / sizeof(sock_filter)),
                             reinterpret_cast<sock_filter*>(const_cast<char*>(plain->data()))};
        if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, &answering) != 0)
            fail(report_fd, with_error("the kernel refused the Unix-socket filter", errno));
        write_all(report_fd, "restricted seccomp\n");
        run_command(argv);
    }
    // The command's end arrives as a readable descriptor, beside the listener.
    sigset_t child_signal;
    // SIGCHLD is blocked before the fork, so a command that ends at once leaves it pending for the
    // signalfd. The old mask is kept for the child, because a blocked signal would stay blocked
    // across exec.
    sigset_t before;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child_signal, &before);
    const int child_ended = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
    if (child_ended < 0) fail(report_fd, with_error("cannot watch the command", errno));
    // The filter is already in force, so the child inherits it and has no moment without it.
    const pid_t child = ::fork();
    if (child < 0) fail(report_fd, with_error("cannot start the command", errno));
    if (child == 0) {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        run_command(argv);
    }
    // Filtered as well, and closed to the command's tracing: nothing here makes a socket for it.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    write_all(report_fd, "restricted seccomp\n");
    int status = 0;
    const std::uint64_t refused =
        answer_refusals(static_cast<int>(listener), child_ended, child, status);
    // The count is final only once the command has ended, so this line comes last. A death by
    // signal is passed on in the shell's way: signal 9 becomes exit code 137.
    write_all(report_fd, "refused " + std::to_string(refused) + "\n");
    ::_exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
}

} // namespace

// The order is a contract with run_sandbox_step_if_asked: flag at index 1, rule word at 2,
// descriptor number at 3, "--" at 4, and the command from 5 on.
std::vector<std::string> sandbox_step_argv(SocketRule rule, int report_fd,
                                           const std::vector<std::string>& argv) {
    std::vector<std::string> out{std::string(sandbox_step_path), std::string(sandbox_step_flag),
                                 std::string(word_of(rule)), std::to_string(report_fd), "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// Takes the lines in any order and skips keys it does not know. For example "restricted
// seccomp\nrefused 3\n" gives NoUnixSockets and 3 refusals. Only the first space of a line splits
// it, so a failure reason keeps its own spaces.
StepReport read_step_report(std::string_view text) {
    StepReport report;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line without a newline is still read; the text then becomes empty and ends the
        // loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto space = line.find(' ');
        const std::string_view key = line.substr(0, space);
        const std::string_view value =
            space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
        if (key == "restricted" && value == landlock_word)
            report.restricted = SocketRule::OwnSockets;
        else if (key == "restricted" && value == seccomp_word)
            report.restricted = SocketRule::NoUnixSockets;
        else if (key == "failed")
            report.failure = std::string(value);
        else if (key == "refused")
            std::from_chars(value.data(), value.data() + value.size(), report.refusals);
    }
    return report;
}

void run_sandbox_step_if_asked(int argc, char** argv) {
    // An ordinary start of the program returns here and goes on to main. Past this line nothing
    // returns: each path runs the command or exits.
    if (argc < 2 || argv[1] != sandbox_step_flag) return;
    int report_fd = -1;
    if (argc >= 4) {
        const std::string_view number = argv[3];
        if (std::from_chars(number.data(), number.data() + number.size(), report_fd).ec !=
            std::errc())
            report_fd = -1;
    }
    // Numbers 0 to 2 are the standard streams and cannot carry the report, and six arguments are
    // the least that leave one word of command.
    if (argc < 6 || report_fd < 3 || std::string_view(argv[4]) != "--")
        fail(-1, "the sandbox step was started without its rule, report and command");
    const std::string_view rule = argv[2];
    if (rule == landlock_word) run_under_landlock(report_fd, argv + 5);
    if (rule == seccomp_word) run_under_seccomp(report_fd, argv + 5);
    fail(report_fd, "the sandbox step does not know the rule " + std::string(rule));
}

} // namespace qorva_sandbox

namespace {

// Before anything else of the program runs (its other constructors included): the step must not
// start threads, read configuration or log.
__attribute__((constructor(101))) void enter_sandbox_step(int argc, char** argv, char** /*envp*/) {
    // glibc passes the arguments of main to constructors as well, which lets the step read them
    // this early.
    qorva_sandbox::run_sandbox_step_if_asked(argc, argv);
}

} // namespace
