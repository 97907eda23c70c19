/*
 * Decides whether a request's Host, Origin and bearer token are acceptable, and makes random
 * tokens. Host and Origin checks both end in authority_allowed, which compares the host part with
 * a fixed list and accepts any port that is well formed. Tokens are compared in a way that does
 * not show where they differ.
 */
#include <qorva_server/guard.hpp>

#include <qorva_base/base64.hpp>
#include <qorva_base/text.hpp>

#include <sodium.h>

#include <cstdint>

namespace qorva_server {

// `extra_host` must come without a port, because any colon marks it as an IPv6 literal: "::"
// becomes "[::]". A name already listed is not added twice.
HostGuard HostGuard::loopback_and(std::string_view extra_host) {
    HostGuard guard;
    guard.m_hosts = {"localhost", "127.0.0.1", "[::1]"};
    if (!extra_host.empty()) {
        std::string host = qorva_base::to_ascii_lowercase(extra_host);
        // An IPv6 literal given bare ("::") is written in brackets in Host and Origin.
        if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
        bool known = false;
        for (const auto& h : guard.m_hosts) known = known || h == host;
        if (!known) guard.m_hosts.push_back(std::move(host));
    }
    return guard;
}

// Splits "[::1]:9000" after the bracket and "localhost:9000" at the first colon. A bare "::1"
// leaves an empty host and is refused, as is "localhost:" with its empty port.
bool HostGuard::authority_allowed(std::string_view authority) const {
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty()) return false;
    }
    if (host.empty() || port.size() > 5) return false;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    for (const auto& allowed : m_hosts) {
        if (qorva_base::eq_ignore_ascii_case(host, allowed)) return true;
    }
    return false;
}

bool HostGuard::host_allowed(std::string_view host_header) const {
    return authority_allowed(qorva_base::trim(host_header));
}

// An origin without an http or https scheme, such as "null", is refused. Anything after the port,
// such as a path, fails the port check.
bool HostGuard::origin_allowed(std::string_view origin) const {
    origin = qorva_base::trim(origin);
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (origin.size() > scheme.size() &&
            qorva_base::eq_ignore_ascii_case(origin.substr(0, scheme.size()), scheme)) {
            return authority_allowed(origin.substr(scheme.size()));
        }
    }
    return false;
}

// Collects the differences of all bytes before judging, so the time taken depends on the length
// alone.
bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    // Keep the compiler from turning the loop into an early exit.
    volatile unsigned char result = diff;
    return result == 0;
}

bool bearer_matches(std::optional<std::string_view> authorization, std::string_view token) {
    // An empty token matches nothing, so a failed random_token cannot let requests in.
    if (!authorization || token.empty()) return false;
    std::string_view value = qorva_base::trim(*authorization);
    constexpr std::string_view scheme = "bearer ";
    if (value.size() <= scheme.size() ||
        !qorva_base::eq_ignore_ascii_case(value.substr(0, scheme.size()), scheme)) {
        return false;
    }
    return constant_time_equal(qorva_base::trim(value.substr(scheme.size())), token);
}

// `count` is in random bytes, not characters: 32 bytes give 43 characters. The result is empty
// when libsodium cannot start.
std::string random_token(std::size_t count) {
    if (sodium_init() < 0) return {};
    std::string bytes(count, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    std::string out = qorva_base::base64_encode(bytes, qorva_base::Base64::UrlSafeUnpadded);
    // The raw bytes are the token in another form, so they are wiped before their memory is
    // released.
    sodium_memzero(bytes.data(), bytes.size());
    return out;
}

} // namespace qorva_server
