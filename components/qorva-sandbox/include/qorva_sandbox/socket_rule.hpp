#pragma once
// Which Unix sockets a sandboxed command reaches, decided by where a socket was made, never by a
// list of names (what a socket was bound as is not where it is now: a ControlMaster links its
// socket into place, a rename moves one).
//
//     switch (qorva_sandbox::socket_rule()) {                 // chosen once per process
//     case qorva_sandbox::SocketRule::OwnSockets: …           // Landlock holds the command
//     case qorva_sandbox::SocketRule::NoUnixSockets: …        // the seccomp filter does
//     }
//
// - `OwnSockets`: the kernel's Landlock handles `LANDLOCK_ACCESS_FS_RESOLVE_UNIX` and scopes
//   `LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET`. Each run's command restricts itself (the sandbox step,
//   step.hpp) after bwrap has set up its mounts, and then connects and sends only to sockets made
//   inside that run's domain, by path and by abstract name alike, whatever their path, link or
//   mode; the restriction holds for every process it starts, io_uring's included.
// - `NoUnixSockets`: anything else (an older kernel, Landlock not among the security modules, a
//   container that refuses its calls). The run makes no Unix socket at all (socket_filter.hpp):
//   its stream and seqpacket pairs stay, which cannot reach the host.
// Neither looks at the host's sockets, so a run costs the same however many the machine holds.
//
// The installed kernel headers predate both Landlock rules: their numbers are defined here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_sandbox {

enum class SocketRule {
    OwnSockets,    ///< Landlock: only the sockets the command made
    NoUnixSockets, ///< seccomp: no Unix socket at all
};

/// `landlock_create_ruleset`'s attribute as kernels with socket scopes take it.
struct LandlockRulesetAttr {
    std::uint64_t handled_access_fs = 0;
    std::uint64_t handled_access_net = 0;
    std::uint64_t scoped = 0;
};
inline constexpr std::uint64_t landlock_access_fs_resolve_unix = std::uint64_t{1} << 16;
inline constexpr std::uint64_t landlock_scope_abstract_unix_socket = std::uint64_t{1} << 0;
inline constexpr unsigned landlock_create_ruleset_version = 1U << 0;

/// The ruleset the sandbox step restricts itself with: path sockets and abstract ones.
[[nodiscard]] LandlockRulesetAttr unix_socket_ruleset();

/// Setting this variable to "1" (or "true") forces `NoUnixSockets`, to try that road on a kernel
/// that has the Landlock rule. It never widens what a command reaches.
inline constexpr std::string_view no_landlock_env = "QUORVEL_SANDBOX_NO_LANDLOCK";

/// What the kernel answered.
struct SocketRuleProbe {
    SocketRule rule = SocketRule::NoUnixSockets;
    /// Landlock's ABI version; 0 when the kernel has no Landlock or refuses its calls.
    int landlock_abi = 0;
    /// Why the Landlock rule is not used (empty for `OwnSockets`).
    std::string why;
};

/// Asks the kernel now: creates (and closes) the ruleset of `unix_socket_ruleset`. `forced_off`
/// gives `NoUnixSockets` whatever the kernel has.
[[nodiscard]] SocketRuleProbe probe_socket_rule(bool forced_off = false);

/// The rule of this process: `probe_socket_rule` with the variable above, the first time it is
/// asked, then remembered. Safe from any thread.
[[nodiscard]] SocketRule socket_rule();

/// One line for the model: what a command may reach of Unix sockets under `rule`.
[[nodiscard]] std::string socket_rule_description(SocketRule rule);

/// The line that ends the result of a run whose command was refused `refusals` Unix sockets or
/// io_uring instances under `NoUnixSockets`.
[[nodiscard]] std::string socket_refusal_note(std::uint64_t refusals);

} // namespace qorva_sandbox
