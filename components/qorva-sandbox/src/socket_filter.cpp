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
constexpr std::uint32_t x86_64_io_uring_setup = 425;
constexpr std::uint32_t i386_socketcall = 102;
constexpr std::uint32_t i386_socket = 359;
constexpr std::uint32_t i386_io_uring_setup = 425;
/// `socketcall`'s first argument for socket() (linux/net.h).
constexpr std::uint32_t socketcall_socket = 1;

/// The places of the program the jumps lead to.
enum class Label { None, X86_64, I386, Socketcall, Domain, DenySocket, DenyIoUring, Allow };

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
// The low half of the first argument (this machine is little-endian): an int there.
constexpr std::uint32_t first_argument_offset = offsetof(seccomp_data, args);

std::vector<Step> filter_steps() {
    return {
        load(arch_offset),
        jump_if(AUDIT_ARCH_X86_64, Label::X86_64),
        jump_if(AUDIT_ARCH_I386, Label::I386),
        give(SECCOMP_RET_KILL_PROCESS),

        // x32 calls are the x86-64 ones with one bit set.
        at(Label::X86_64, load(nr_offset)),
        mask(~x32_syscall_bit),
        jump_if(x86_64_socket, Label::Domain),
        jump_if(x86_64_io_uring_setup, Label::DenyIoUring),
        give(SECCOMP_RET_ALLOW),

        at(Label::I386, load(nr_offset)),
        jump_if(i386_socket, Label::Domain),
        jump_if(i386_io_uring_setup, Label::DenyIoUring),
        jump_if(i386_socketcall, Label::Socketcall),
        give(SECCOMP_RET_ALLOW),

        at(Label::Socketcall, load(first_argument_offset)),
        jump_if(socketcall_socket, Label::DenySocket, Label::Allow),

        at(Label::Domain, load(first_argument_offset)),
        jump_if(AF_UNIX, Label::DenySocket, Label::Allow),

        at(Label::DenySocket, give(SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA))),
        at(Label::DenyIoUring, give(SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA))),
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

std::expected<std::string_view, std::string> unix_socket_filter() {
#if defined(__x86_64__)
    static const std::string program = laid_out(filter_steps());
    return program;
#else
    return std::unexpected(std::string(
        "the network switch needs a Unix-socket filter, which this build has for x86-64 only"));
#endif
}

} // namespace qorva_sandbox
