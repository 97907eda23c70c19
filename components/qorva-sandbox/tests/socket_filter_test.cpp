#include <qorva_sandbox/socket_filter.hpp>

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qorva_sandbox {
namespace {
namespace socket_filter_test {

#if defined(__x86_64__)

/// A call through the i386 entry (what a 32-bit program makes), from this 64-bit process; its
/// third and fourth arguments are 0.
long i386_call(long number, long first, long second) {
    long result;
    asm volatile("int $0x80"
                 : "=a"(result)
                 : "a"(number), "b"(first), "c"(second), "d"(0L), "S"(0L)
                 : "memory", "r8", "r9", "r10", "r11");
    return result;
}

/// "ok" for a call that gave a descriptor (closed again), else its errno's number.
std::string outcome(long result, bool raw_errno) {
    if (raw_errno && result < 0 && result > -4096) return std::to_string(-result);
    if (!raw_errno && result < 0) return std::to_string(errno);
    ::close(static_cast<int>(result));
    return "ok";
}

/// Runs `calls` in a child with the filter installed and returns what it printed, or how it
/// ended when it did not exit.
template <typename Calls>
std::string under_filter(Calls calls) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        const auto program = unix_socket_filter(RefusalAction::Errno);
        if (!program) ::_exit(3);
        sock_fprog filter{static_cast<unsigned short>(program->size() / sizeof(sock_filter)),
                          reinterpret_cast<sock_filter*>(const_cast<char*>(program->data()))};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0)
            ::_exit(4);
        const std::string text = calls();
        [[maybe_unused]] auto n = ::write(pipe_fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return text + "signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return text + "exit " + std::to_string(WEXITSTATUS(status));
    return text;
}

TEST(UnixSocketFilter, FailsUnixSocketsOnTheX86_64AndX32Entries) {
    constexpr long x32 = 0x40000000;
    const auto text = under_filter([] {
        int pair[2];
        std::string out;
        out += outcome(::socket(AF_UNIX, SOCK_STREAM, 0), false) + " ";
        out += outcome(::socket(AF_UNIX | 0, SOCK_DGRAM | SOCK_CLOEXEC, 0), false) + " ";
        out += outcome(::socket(AF_INET, SOCK_STREAM, 0), false) + " ";
        out += outcome(::socket(AF_INET6, SOCK_DGRAM, 0), false) + " ";
        // Connected pairs stay; a datagram pair (its flags aside) is refused.
        for (const int type : {int{SOCK_STREAM}, SOCK_SEQPACKET | SOCK_CLOEXEC, SOCK_DGRAM | SOCK_CLOEXEC}) {
            const int paired = ::socketpair(AF_UNIX, type, 0, pair);
            out += paired == 0 ? "pair " : std::to_string(errno) + " ";
            if (paired == 0) {
                ::close(pair[0]);
                ::close(pair[1]);
            }
        }
        // io_uring_setup(1, NULL): refused before the kernel looks at its arguments.
        out += outcome(::syscall(425, 1, nullptr), false) + " ";
        // The x32 numbers of the same calls: refused by the filter whether or not this kernel
        // runs x32 programs (it would say ENOSYS itself).
        out += outcome(::syscall(x32 | 41, AF_UNIX, SOCK_STREAM, 0), false) + " ";
        out += outcome(::syscall(x32 | 425, 1, nullptr), false);
        return out;
    });
    EXPECT_EQ(text, "13 13 ok ok pair pair 13 38 13 38");
}

TEST(UnixSocketFilter, FailsUnixSocketsAndSocketcallOnTheI386Entry) {
    // Without the filter first: whether this kernel runs i386 calls at all.
    const pid_t probe = ::fork();
    if (probe == 0) ::_exit(i386_call(20 /* getpid */, 0, 0) > 0 ? 0 : 1);
    int status = 0;
    ::waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "this kernel runs no i386 programs";

    const auto text = under_filter([] {
        std::string out;
        out += outcome(i386_call(359 /* socket */, AF_UNIX, SOCK_STREAM), true) + " ";
        out += outcome(i386_call(359, AF_INET, SOCK_STREAM), true) + " ";
        // socketcall(SYS_SOCKET, args): refused without reading its arguments (none given).
        out += outcome(i386_call(102 /* socketcall */, 1 /* SYS_SOCKET */, 0), true) + " ";
        out += outcome(i386_call(102, 8 /* SYS_SOCKETPAIR */, 0), true) + " ";
        // Another socketcall goes to the kernel, which faults on the missing arguments.
        out += outcome(i386_call(102, 2 /* SYS_BIND */, 0), true) + " ";
        // socketpair(AF_UNIX, type, 0, NULL): a datagram pair is refused, a stream pair reaches
        // the kernel, which faults on the missing array.
        out += outcome(i386_call(360 /* socketpair */, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC), true) + " ";
        out += outcome(i386_call(360, AF_UNIX, SOCK_STREAM), true) + " ";
        out += outcome(i386_call(425 /* io_uring_setup */, 1, 0), true);
        return out;
    });
    EXPECT_EQ(text, "13 ok 13 13 14 13 14 38");
}

#endif

} // namespace socket_filter_test
} // namespace
} // namespace qorva_sandbox
