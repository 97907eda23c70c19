#pragma once
// Checks that every loopback server applies before it looks at a request: the Host and Origin
// headers (a page in a browser, or a rebound DNS name, must not reach a local server) and a
// bearer token compared in constant time.
//
//     qorva_server::HostGuard guard = qorva_server::HostGuard::loopback_and(host_of(bind));
//     if (!guard.host_allowed(host_header) || (origin && !guard.origin_allowed(*origin))) 403;
//     if (!qorva_server::bearer_matches(authorization, token)) 401;

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_server {

class HostGuard {
public:
    /// localhost, 127.0.0.1 and [::1], plus `extra_host` when not empty (the host of the bind
    /// address: "0.0.0.0", "[::]", "example.lan"). Hosts compare without regard to ASCII case.
    [[nodiscard]] static HostGuard loopback_and(std::string_view extra_host);

    /// A Host header value ("127.0.0.1:9876", "[::1]", "localhost") whose host is allowed; a port
    /// must be digits. Anything else (empty, user info, a path) is refused.
    [[nodiscard]] bool host_allowed(std::string_view host_header) const;
    /// An Origin header value: "http://" or "https://", an allowed host, an optional port, nothing
    /// after. "null" and other schemes are refused.
    [[nodiscard]] bool origin_allowed(std::string_view origin) const;

    [[nodiscard]] const std::vector<std::string>& hosts() const { return m_hosts; }

private:
    [[nodiscard]] bool authority_allowed(std::string_view authority) const;
    std::vector<std::string> m_hosts; // lower case; IPv6 in brackets
};

/// True when `a` and `b` are equal; the time taken depends only on their lengths.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

/// True when an Authorization header value is "Bearer <token>" (scheme in any case, blanks
/// around the token ignored) with exactly `token`, compared in constant time. An empty expected
/// token matches nothing.
[[nodiscard]] bool bearer_matches(std::optional<std::string_view> authorization,
                                  std::string_view token);

/// `count` random bytes from the system's random source in base64url without padding.
[[nodiscard]] std::string random_token(std::size_t count = 32);

} // namespace qorva_server
