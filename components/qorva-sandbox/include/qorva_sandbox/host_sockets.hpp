#pragma once
// The Unix sockets bound on the host, which a sandboxed command must not reach: an ssh or gpg
// agent would sign for it, a display would take its keystrokes, a bus would start programs. A
// read-only mount does not stop `connect()`, so each one the sandbox would show is masked.
//
//     auto masks = qorva_sandbox::host_socket_masks();       // this run's, read as it starts
//     if (!masks) return fail(masks.error());                 // the table could not be read
//     paths.insert(paths.end(), masks->begin(), masks->end());
//
// The table is this process's /proc/net/unix, so what it holds is what this network namespace
// binds: a socket bound after the read is not masked until the next run, and one bound in
// another network namespace (a container's) is not listed. Abstract sockets have no path: a run
// without network has its own namespace, one with network gets the filter of socket_filter.hpp.

#include <qorva_sandbox/sandbox.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_sandbox {

/// The most of /proc/net/unix read; a longer table fails the run rather than mask only part.
inline constexpr std::size_t max_socket_table_bytes = 64u * 1024u * 1024u;

/// The absolute paths bound in `table` (the text of /proc/net/unix: a heading, then one line per
/// socket whose last field, when present, is its path as bound), each once, in table order.
/// Abstract names ("@…") and relative paths are left out; a path that holds a line feed goes on
/// on the next line, which is not an entry of its own.
[[nodiscard]] std::vector<std::filesystem::path> unix_socket_paths(std::string_view table);

/// The paths of this process's /proc/net/unix that are sockets now, each as a masked protected
/// path. An error naming the table when it cannot be read whole.
[[nodiscard]] std::expected<std::vector<ProtectedPath>, std::string> host_socket_masks();

} // namespace qorva_sandbox
