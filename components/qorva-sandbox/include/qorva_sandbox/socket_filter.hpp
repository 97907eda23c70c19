#pragma once
// The system-call filter of a sandbox run that shares the host's network: such a run shares the
// host's abstract Unix sockets too (an X server's, a session bus's), which no mount hides, so it
// may make no Unix socket at all.
//
//     auto program = qorva_sandbox::unix_socket_filter();      // classic BPF, for bwrap --seccomp
//     if (!program) return fail(program.error());               // a build for another machine
//     builder.descriptor_bytes(3, std::string(*program));
//
// What the filter does, for every ABI an x86-64 kernel runs (x86-64 with its x32 numbers, i386
// with its direct calls and `socketcall`):
// - `socket(AF_UNIX, …)` fails with EACCES; every other family goes through;
// - i386 `socketcall(SYS_SOCKET, …)` fails with EACCES whatever the family (its arguments lie in
//   memory a filter cannot read);
// - `io_uring_setup` fails with ENOSYS, as on a kernel without io_uring (its socket operation
//   would make a socket the filter never sees); programs fall back to plain calls;
// - `socketpair` and everything else go through; a call of any other ABI kills the process.

#include <expected>
#include <string>
#include <string_view>

namespace qorva_sandbox {

/// The filter as bwrap's `--seccomp` reads it: the `sock_filter` instructions, in this
/// machine's byte order. Built once. An error on a build for a machine it does not know.
[[nodiscard]] std::expected<std::string_view, std::string> unix_socket_filter();

} // namespace qorva_sandbox
