#pragma once
// Who owns the program listening at a loopback port, read from the kernel's socket tables, so
// that the browser helper's fixed address is sent nothing (no token, no request) unless the
// helper there is the user's own: any user of the machine may listen on a free port first.
//
//     if (auto own = qorva_browser::check_own_listener(9377); !own) return fail(own.error());
//     // "127.0.0.1:9377 is held by a program of another user, mallory (uid 1001): ..."

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

namespace qorva_browser {

/// What a check of the listeners at a port found.
enum class Listener { None, Own };

/// None when nothing listens on `port` at a loopback address
/// (`qorva_egress::loopback_listener_owners`), Own when every listener there is
/// `user`'s; else the error names the owner and says that nothing is sent there.
[[nodiscard]] std::expected<Listener, std::string> check_own_listener(std::uint16_t port, uid_t user = ::geteuid(),
                                                                     const std::filesystem::path& proc_net = "/proc/net");

/// check_own_listener of the port of `url` when its host is a loopback name or address
/// ("localhost", 127.x.y.z, [::1]); Own for any other URL, whose listener is not on this
/// machine's loopback, and for a URL that does not parse (the request fails on its own).
[[nodiscard]] std::expected<Listener, std::string> check_url_listener(std::string_view url);

} // namespace qorva_browser
