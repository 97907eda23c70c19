#pragma once
// The system-call filter of a sandbox run on a kernel whose Landlock cannot hold a command to the
// Unix sockets it made (socket_rule.hpp): such a run makes no Unix socket at all, since any it
// made could reach the host's sockets by path, and with the host's network by abstract name.
//
//     auto program = qorva_sandbox::unix_socket_filter(RefusalAction::Notify);   // classic BPF
//     if (!program) return fail(program.error());               // a build for another machine
//     // installed with SECCOMP_FILTER_FLAG_NEW_LISTENER; each refused call arrives there:
//     response.error = -qorva_sandbox::refusal_errno(notification.data.nr);
//
// What the filter does, for every ABI an x86-64 kernel runs (x86-64 with its x32 numbers, i386
// with its direct calls and `socketcall`):
// - `socket(AF_UNIX, …)` is handed to the listener; every other family goes through;
// - `socketpair(AF_UNIX, type, …)` goes through when `type & 0xf` is SOCK_STREAM or
//   SOCK_SEQPACKET (a connected pair reaches only its other end: fork pools, Node's IPC, make's
//   jobserver); a datagram pair, which can send to any address, is handed to the listener;
// - i386 `socketcall(SYS_SOCKET or SYS_SOCKETPAIR, …)` is handed to the listener whatever its
//   arguments (they lie in memory a filter cannot read); its other calls go through;
// - `io_uring_setup` is handed to the listener (its socket operation would make a socket the
//   filter never sees);
// - everything else goes through; a call of any other ABI kills the process.
// The listener answers each with `refusal_errno` and counts it; with no listener (it ended) the
// kernel answers ENOSYS, so a call handed over is refused either way.

#include <expected>
#include <string>
#include <string_view>

namespace qorva_sandbox {

/// What the filter does with a call it refuses.
enum class RefusalAction {
    Notify, ///< hands it to the filter's listener, which answers and counts it
    Errno,  ///< answers `refusal_errno` itself (kernels without listeners)
};

/// The filter as seccomp() takes it: the `sock_filter` instructions, in this machine's byte
/// order. Built once. An error on a build for a machine it does not know.
[[nodiscard]] std::expected<std::string_view, std::string> unix_socket_filter(RefusalAction action);

/// The errno a refused call of number `number` gets: ENOSYS for `io_uring_setup`, as on a kernel
/// without io_uring (programs fall back to plain calls), EACCES for the socket calls.
[[nodiscard]] int refusal_errno(int number);

} // namespace qorva_sandbox
