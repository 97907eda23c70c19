/*
 * Decides how Unix sockets are kept from a sandboxed command and words that decision for the
 * people and tools running commands there. The probe asks the kernel for its Landlock ABI and then
 * creates the real ruleset once; each way out before success leaves a reason in the result. The
 * decision is taken once per process and kept, and the texts below follow from it or from a count
 * of refused calls.
 */
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <qorva_base/env.hpp>
#include <qorva_sandbox/env.hpp>
#include <qorva_sandbox/socket_rule.hpp>
#include <sys/syscall.h>
#include <unistd.h>

namespace qorva_sandbox {

// The probe and the step that restricts the command both take their ruleset from here, so what was
// probed is what gets enforced. A handled right that no rule allows is denied.
LandlockRulesetAttr unix_socket_ruleset() {
    return {.handled_access_fs = landlock_access_fs_resolve_unix,
            .handled_access_net = 0,
            .scoped = landlock_scope_abstract_unix_socket};
}

SocketRuleProbe probe_socket_rule(bool forced_off) {
    SocketRuleProbe probe;
    // A null attribute of size 0 with the version flag makes the kernel answer with its ABI number
    // instead of a descriptor, so there is nothing to close.
    const long abi =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, landlock_create_ruleset_version);
    // Taken at once, before the formatting below can overwrite errno.
    const int version_error = errno;
    probe.landlock_abi = abi > 0 ? static_cast<int>(abi) : 0;
    if (forced_off) {
        probe.why = fmt::format("{} is set", no_landlock_env);
        return probe;
    }
    if (abi <= 0) {
        probe.why =
            version_error == EOPNOTSUPP
                ? std::string("Landlock is off in this kernel's security modules")
                : fmt::format("this kernel has no Landlock ({})", std::strerror(version_error));
        return probe;
    }
    // The ABI number alone does not say the calls work here (a container may refuse them).
    const LandlockRulesetAttr attr = unix_socket_ruleset();
    const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U);
    if (ruleset < 0) {
        probe.why = fmt::format("Landlock ABI {} cannot restrict Unix sockets ({})",
                                probe.landlock_abi, std::strerror(errno));
        return probe;
    }
    ::close(static_cast<int>(ruleset));
    // Reached only after a ruleset was really created; the returns above leave the rule at the
    // default of SocketRuleProbe.
    probe.rule = SocketRule::OwnSockets;
    return probe;
}

SocketRule socket_rule() {
    // A local static is initialised once, also with several threads: changing the variable later
    // in the process has no effect.
    static const SocketRule rule =
        probe_socket_rule(env_switch_on(qorva_base::get_env(std::string(no_landlock_env)))).rule;
    return rule;
}

std::string socket_rule_description(SocketRule rule) {
    switch (rule) {
    case SocketRule::OwnSockets:
        return "- Unix sockets: a command reaches only the Unix sockets it made itself (its own "
               "servers, tmux, ssh-agent or PostgreSQL started inside work); every socket of the "
               "host (agents, displays, buses, other programs' sockets) is refused.";
    case SocketRule::NoUnixSockets:
        break;
    }
    return "- Unix sockets: this sandbox makes no Unix socket (it runs without Landlock's "
           "Unix-socket rule here): socket(AF_UNIX), datagram socket pairs and io_uring are "
           "refused, so tmux, "
           "multiprocessing.Manager, forkserver pools, asyncio unix servers, ssh-agent and "
           "PostgreSQL on a socket fail here; chmod, sudo or retrying cannot change that. Stream "
           "socket pairs (fork pools, npm, make -j) work.";
}

std::string socket_refusal_note(std::uint64_t refusals) {
    return fmt::format(
        "Note: this sandbox makes no Unix socket: it runs without Landlock's Unix-socket rule "
        "here, so socket(AF_UNIX), datagram socket pairs and io_uring are refused ({} "
        "refused in this command); a tool that needs one cannot run here, and chmod, sudo "
        "or retrying will not change that.",
        refusals);
}

} // namespace qorva_sandbox
