#include <qorva_sandbox/socket_filter.hpp>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qorva_sandbox {

namespace {

#if defined(__x86_64__)

// The numbers of the calls the filter looks at, per ABI (arch/x86/entry/syscalls).
constexpr std::uint32_t x32_syscall_bit = 0x40000000;
constexpr std::uint32_t x86_64_socket = 41;
constexpr std::uint32_t x86_64_socketpair = 53;
constexpr std::uint32_t x86_64_io_uring_setup = 425;
constexpr std::uint32_t i386_socketcall = 102;
constexpr std::uint32_t i386_socket = 359;
constexpr std::uint32_t i386_socketpair = 360;
constexpr std::uint32_t i386_io_uring_setup = 425;
/// `socketcall`'s first argument for socket() and socketpair() (linux/net.h).
constexpr std::uint32_t socketcall_socket = 1;
constexpr std::uint32_t socketcall_socketpair = 8;
/// The part of a socket type that names it; the rest are flags (SOCK_CLOEXEC, SOCK_NONBLOCK).
constexpr std::uint32_t socket_type_mask = 0xf;

/// The places of the program the jumps lead to.
enum class Label { None, X86_64, I386, Socketcall, Domain, PairDomain, PairType, RefuseSocket, RefuseIoUring, Allow };

/// One instruction whose jump targets are labels, resolved when the program is laid out.
struct Step {
    sock_filter code;
    Label label = Label::None; ///< the label this instruction carries
    Label if_true = Label::None;
    Label if_false = Label::None;
};

Step load(std::uint32_t offset) { return {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)}; }
Step mask(std::uint32_t bits) { return {BPF_STMT(BPF_ALU | BPF_AND | BPF_K, bits)}; }
Step jump_if(std::uint32_t value, Label if_true, Label if_false = Label::None) {
    return {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0), Label::None, if_true, if_false};
}
Step give(std::uint32_t action) { return {BPF_STMT(BPF_RET | BPF_K, action)}; }
Step at(Label label, Step step) {
    step.label = label;
    return step;
}

constexpr std::uint32_t arch_offset = offsetof(seccomp_data, arch);
constexpr std::uint32_t nr_offset = offsetof(seccomp_data, nr);
// The low halves of the first two arguments (this machine is little-endian): ints there.
constexpr std::uint32_t first_argument_offset = offsetof(seccomp_data, args);
constexpr std::uint32_t second_argument_offset = offsetof(seccomp_data, args) + sizeof(std::uint64_t);

std::vector<Step> filter_steps(RefusalAction action) {
    const bool notify = action == RefusalAction::Notify;
    return {
        load(arch_offset),
        jump_if(AUDIT_ARCH_X86_64, Label::X86_64),
        jump_if(AUDIT_ARCH_I386, Label::I386),
        give(SECCOMP_RET_KILL_PROCESS),

        // x32 calls are the x86-64 ones with one bit set.
        at(Label::X86_64, load(nr_offset)),
        mask(~x32_syscall_bit),
        jump_if(x86_64_socket, Label::Domain),
        jump_if(x86_64_socketpair, Label::PairDomain),
        jump_if(x86_64_io_uring_setup, Label::RefuseIoUring),
        give(SECCOMP_RET_ALLOW),

        at(Label::I386, load(nr_offset)),
        jump_if(i386_socket, Label::Domain),
        jump_if(i386_socketpair, Label::PairDomain),
        jump_if(i386_io_uring_setup, Label::RefuseIoUring),
        jump_if(i386_socketcall, Label::Socketcall),
        give(SECCOMP_RET_ALLOW),

        // Its arguments lie in memory a filter cannot read: socket() and socketpair() through it
        // are refused whatever they ask for.
        at(Label::Socketcall, load(first_argument_offset)),
        jump_if(socketcall_socket, Label::RefuseSocket),
        jump_if(socketcall_socketpair, Label::RefuseSocket, Label::Allow),

        at(Label::Domain, load(first_argument_offset)),
        jump_if(AF_UNIX, Label::RefuseSocket, Label::Allow),

        // A connected pair reaches only its other end, unless it is a datagram pair, which can
        // send to any address.
        at(Label::PairDomain, load(first_argument_offset)),
        jump_if(AF_UNIX, Label::PairType, Label::Allow),
        at(Label::PairType, load(second_argument_offset)),
        mask(socket_type_mask),
        jump_if(SOCK_STREAM, Label::Allow),
        jump_if(SOCK_SEQPACKET, Label::Allow, Label::RefuseSocket),

        at(Label::RefuseSocket,
           give(notify ? SECCOMP_RET_USER_NOTIF : SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA))),
        at(Label::RefuseIoUring,
           give(notify ? SECCOMP_RET_USER_NOTIF : SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA))),
        at(Label::Allow, give(SECCOMP_RET_ALLOW)),
    };
}

/// The program with its jumps made relative (to the next instruction; None is the next one).
std::string laid_out(const std::vector<Step>& steps) {
    const auto offset_to = [&steps](std::size_t from, Label label) -> std::uint8_t {
        if (label == Label::None) return 0;
        for (std::size_t i = from + 1; i < steps.size(); ++i)
            if (steps[i].label == label) return static_cast<std::uint8_t>(i - from - 1);
        return 0; // every label lies ahead of its jumps (a filter cannot jump back)
    };
    std::string bytes;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        sock_filter code = steps[i].code;
        if (BPF_CLASS(code.code) == BPF_JMP) {
            code.jt = offset_to(i, steps[i].if_true);
            code.jf = offset_to(i, steps[i].if_false);
        }
        bytes.append(reinterpret_cast<const char*>(&code), sizeof code);
    }
    return bytes;
}

#endif

} // namespace

int refusal_errno(int number) {
#if defined(__x86_64__)
    // io_uring_setup has one number on every entry (x32's with its bit).
    if ((static_cast<std::uint32_t>(number) & ~x32_syscall_bit) == x86_64_io_uring_setup) return ENOSYS;
#else
    (void)number;
#endif
    return EACCES;
}

std::expected<std::string_view, std::string> unix_socket_filter(RefusalAction action) {
#if defined(__x86_64__)
    static const std::string notifying = laid_out(filter_steps(RefusalAction::Notify));
    static const std::string answering = laid_out(filter_steps(RefusalAction::Errno));
    return action == RefusalAction::Notify ? std::string_view(notifying) : std::string_view(answering);
#else
    (void)action;
    return std::unexpected(std::string(
        "a kernel without Landlock's Unix-socket rule needs the Unix-socket filter, which this build has for x86-64 only"));
#endif
}

} // namespace qorva_sandbox
