#pragma once
// Who owns the program listening at an address of this machine, read from the kernel's socket
// tables. Any user of the machine may listen on a free port first, so a secret goes to a local
// port only when the program there is the user's own (or root's).
//
//     if (auto own = qorva_egress::check_peer_listener(*IpAddress::parse("127.0.0.1"), 8080); !own)
//         return fail(own.error());
//         // "127.0.0.1:8080 is held by user bob (uid 1002), not by you: nothing was sent"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <qorva_egress/url_safety.hpp>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace qorva_egress {

/// The owners of the TCP sockets listening on `port` at an address a connection to 127.0.0.1 or
/// ::1 may reach (127.0.0.0/8, 0.0.0.0, ::, ::1, ::ffff:127.x.y.z), from `proc_net`'s `tcp` and
/// `tcp6` tables (a missing table counts as empty); in table order.
[[nodiscard]] std::vector<uid_t>
loopback_listener_owners(std::uint16_t port, const std::filesystem::path& proc_net = "/proc/net");

/// The owners of the TCP sockets of this machine that a connection to `address`:`port` reaches:
/// listeners bound to that very address (an IPv4 address also as ::ffff:a.b.c.d), and, when
/// `address` is a loopback address or one of this machine's interfaces, listeners bound to the
/// wildcard address (0.0.0.0 for IPv4, :: for both). Empty for an address of another machine;
/// the tables are then not read.
[[nodiscard]] std::vector<uid_t>
listener_owners_at(const IpAddress& address, std::uint16_t port,
                   const std::filesystem::path& proc_net = "/proc/net");

/// Whether a request may go to the connected peer `address`:`port`: yes when no listener of this
/// machine is there, or every one there is `user`'s or root's (root's docker-proxy holds the
/// published ports of containers, and root may read the user's files anyway). Else the error
/// names the owner: "127.0.0.1:8080 is held by user bob (uid 1002), not by you: nothing was sent".
[[nodiscard]] std::expected<void, std::string>
check_peer_listener(const IpAddress& address, std::uint16_t port, uid_t user = ::geteuid(),
                    const std::filesystem::path& proc_net = "/proc/net");

} // namespace qorva_egress
