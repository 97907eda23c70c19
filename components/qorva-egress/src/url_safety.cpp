/*
 * Decides whether a URL, host or address may be contacted, refusing private and internal targets
 * and URLs that carry credentials. Checks by name (`is_public_url_by_name`, `check_url_safety`)
 * look nothing up, while `is_public_url`, `resolve_public_addresses` and `vet_and_resolve` also
 * resolve the host and judge the addresses found. Both kinds end in `is_private_address`. A host
 * that does not resolve yields an empty list, which counts as not public. `vet_and_resolve`
 * returns the accepted addresses, and `is_vetted_address` later compares a connected peer with
 * them.
 */
#include "host_text.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <fmt/format.h>
#include <netdb.h>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_egress/address_guard.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_egress/url_safety.hpp>
#include <qorva_egress/website_policy.hpp>
#include <qorva_safety/redaction.hpp>
#include <sys/socket.h>

namespace qorva_egress {

// Compared as whole strings, so a host must be in canonical form before it is looked up here, and
// "a.metadata" does not match.
const std::array<std::string_view, 6> INTERNAL_HOST_NAMES = {
    "metadata",           "metadata.goog",          "metadata.google.internal",
    "kubernetes.default", "kubernetes.default.svc", "kubernetes.default.svc.cluster.local",
};

namespace {

// Credential prefixes in the order they are examined: OpenAI-style secret and publishable keys,
// Stripe live secret and restricted keys, Slack bot and user tokens, GitHub classic tokens.
constexpr std::array<std::string_view, 7> secret_prefixes = {
    "sk-", "pk-", "sk_live_", "rk_", "xoxb-", "xoxp-", "ghp_",
};
// Counts the characters after the prefix: "sk-" followed by 16 token characters is a hit, followed
// by 15 it is not.
constexpr std::size_t secret_min_body = 16;
constexpr std::size_t redirect_chain_limit = 10;

bool is_internal_name(std::string_view host) {
    for (const std::string_view name : INTERNAL_HOST_NAMES) {
        if (host == name) return true;
    }
    return false;
}

// An empty resolver means the system's lookup. A resolver passed in takes over completely, and its
// answer is judged like any other.
std::vector<IpAddress> resolve_with(const HostResolver& resolver, const std::string& host) {
    return resolver ? resolver(host) : resolve_host_addresses(host);
}

/// The address a host text names literally: a dotted IPv4 address, an IPv6 address, or either
/// in brackets.
std::optional<IpAddress> literal_address(std::string_view host) {
    if (auto address = IpAddress::parse(host)) return address;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return IpAddress::parse(host.substr(1, host.size() - 2));
    }
    return std::nullopt;
}

/// The addresses of a normalised host; empty when it is internal or does not resolve.
std::vector<IpAddress> host_addresses(const std::string& host, const HostResolver& resolver) {
    // Internal names are refused before any lookup, so what they would resolve to plays no part.
    if (is_internal_name(host)) return {};
    if (auto literal = literal_address(host)) return {*literal};
    return resolve_with(resolver, host);
}

// One private address spoils the whole list, because a connection may go to any of the addresses.
// An empty list fails too; without that test an unresolved host would pass the loop.
bool all_public(const std::vector<IpAddress>& addresses) {
    if (addresses.empty()) return false;
    for (const IpAddress& address : addresses) {
        if (is_private_address(address)) return false;
    }
    return true;
}

bool is_token_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

/// Percent-decoding for the token test: "%XX" becomes the character U+00XX and every other byte
/// the character of its value, written as UTF-8 (non-ASCII results can never be token
/// characters, so their exact encoding does not matter).
std::string percent_decode_latin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto push_code = [&out](unsigned value) {
        // Writes a value of up to 0xFF as one or two UTF-8 bytes: 0xE9 gives 0xC3 (0xC0 | 3) and
        // 0xA9 (0x80 | 0x29).
        if (value < 0x80) {
            out.push_back(static_cast<char>(value));
        } else {
            out.push_back(static_cast<char>(0xC0 | (value >> 6)));
            out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
        }
    };
    for (std::size_t i = 0; i < text.size();) {
        // An escape needs two hex digits after the '%', so a cut-off "%2" at the end is kept as
        // written. "%2D" gives 2 * 16 + 13 = 45, which is '-'.
        if (text[i] == '%' && i + 2 < text.size() && qorva_base::hex_digit_value(text[i + 1]) >= 0 &&
            qorva_base::hex_digit_value(text[i + 2]) >= 0) {
            push_code(static_cast<unsigned>(qorva_base::hex_digit_value(text[i + 1]) * 16 + qorva_base::hex_digit_value(text[i + 2])));
            i += 3;
        } else {
            push_code(static_cast<unsigned char>(text[i]));
            ++i;
        }
    }
    return out;
}

std::string_view trim_ascii_port(std::string_view text) {
    // "[addr]:port" or "[addr]"
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close != std::string_view::npos) return text.substr(1, close - 1);
        return text;
    }
    // "a.b.c.d:port": exactly one colon
    if (const auto colon = text.find(':');
        colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        return text.substr(0, colon);
    }
    return text;
}

} // namespace

// Accepts only what `inet_pton` accepts, trying IPv4 first; brackets and ports must be removed by
// the caller. The length limit lies above the longest address text and avoids copying long input.
// The copy is needed because a string_view need not end in a null byte.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    const std::string buffer(text);
    std::array<std::uint8_t, 16> octets{};
    if (inet_pton(AF_INET, buffer.c_str(), octets.data()) == 1) {
        return v4({octets[0], octets[1], octets[2], octets[3]});
    }
    if (inet_pton(AF_INET6, buffer.c_str(), octets.data()) == 1) return v6(octets);
    return std::nullopt;
}

// The four octets fill the front of the 16-byte array, where `to_string` and `is_private_address`
// read them for this family.
IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
    IpAddress address;
    address.m_family = Family::V4;
    std::memcpy(address.m_octets.data(), octets.data(), 4);
    return address;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> octets) {
    IpAddress address;
    address.m_family = Family::V6;
    address.m_octets = octets;
    return address;
}

// Returns an empty string when the conversion fails.
std::string IpAddress::to_string() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    const int family = m_family == Family::V4 ? AF_INET : AF_INET6;
    if (inet_ntop(family, m_octets.data(), buffer, sizeof buffer) == nullptr) return {};
    return buffer;
}

std::optional<std::string> url_host(std::string_view url) {
    return detail::canonical_url_host(url);
}

namespace {

bool is_private_v4(const std::uint8_t* o) {
    const unsigned a = o[0];
    const unsigned b = o[1];
    const unsigned c = o[2];
    return a == 0 || a == 10 || (a == 100 && (b & 0xC0) == 64) || a == 127 ||
           (a == 169 && b == 254) || (a == 172 && (b & 0xF0) == 16) ||
           (a == 192 && b == 0 && c == 0) || (a == 192 && b == 0 && c == 2) ||
           (a == 192 && b == 168) || (a == 198 && (b & 0xFE) == 18) ||
           (a == 198 && b == 51 && c == 100) || (a == 203 && b == 0 && c == 113) || a >= 224;
}

} // namespace

bool is_private_address(const IpAddress& address) {
    const auto& o = address.octets();
    if (address.family() == IpAddress::Family::V4) return is_private_v4(o.data());
    // Ten zero octets are the 80 bits shared by the IPv4-compatible and IPv4-mapped forms; the
    // next two octets tell them apart.
    bool first_80_zero = true;
    for (int i = 0; i < 10; ++i) {
        if (o[i] != 0) first_80_zero = false;
    }
    const bool first_96_zero = first_80_zero && o[10] == 0 && o[11] == 0;
    if (first_96_zero) {
        const bool high_zero = o[12] == 0 && o[13] == 0 && o[14] == 0;
        if (high_zero && (o[15] == 0 || o[15] == 1)) return true; // :: and ::1
        return o[12] == 127;                                      // IPv4-compatible loopback
    }
    if (first_80_zero && o[10] == 0xFF && o[11] == 0xFF) return is_private_v4(o.data() + 12);
    // The masks leave out the bits beyond the prefix length: fe80 to febf all match the first
    // test, and both fc and fd match the second.
    if (o[0] == 0xFE && (o[1] & 0xC0) == 0x80) return true; // fe80::/10
    if ((o[0] & 0xFE) == 0xFC) return true;                 // fc00::/7
    if (o[0] == 0xFF) return true;                          // ff00::/8
    return false;
}

// Blocks the calling thread while the system resolves the name. A failed lookup gives an empty
// list, which callers treat as a refusal.
std::vector<IpAddress> resolve_host_addresses(const std::string& host) {
    if (auto literal = IpAddress::parse(host)) return {*literal};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the system from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), "0", &hints, &result) != 0 || result == nullptr) return {};
    std::vector<IpAddress> addresses;
    for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            std::array<std::uint8_t, 4> octets{};
            // The address is stored in network byte order, so copying the bytes gives the octets
            // in written order.
            std::memcpy(octets.data(), &sin->sin_addr, 4);
            addresses.push_back(IpAddress::v4(octets));
        } else if (entry->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            std::array<std::uint8_t, 16> octets{};
            std::memcpy(octets.data(), &sin6->sin6_addr, 16);
            addresses.push_back(IpAddress::v6(octets));
        }
    }
    // The octets have been copied by now, so no returned address points into the list being freed.
    freeaddrinfo(result);
    return addresses;
}

// Resolves the host, so it can block. It answers for the addresses found at this moment and does
// not hand them on; `vet_and_resolve` is the form that does.
bool is_public_url(std::string_view url, const HostResolver& resolver) {
    const auto host = url_host(url);
    if (!host) return false;
    return all_public(host_addresses(*host, resolver));
}

// Judges the text alone: internal names, loopback names and private literal addresses are refused,
// and any other name passes without a lookup.
bool is_public_url_by_name(std::string_view url) {
    const auto host = url_host(url);
    if (!host || is_internal_name(*host)) return false;
    if (auto literal = literal_address(*host)) return !is_private_address(*literal);
    return !is_loopback_name(*host);
}

bool contains_secret_token(std::string_view text) {
    for (const std::string_view prefix : secret_prefixes) {
        const auto at = text.find(prefix);
        if (at == std::string_view::npos) continue;
        std::size_t count = 0;
        for (std::size_t i = at + prefix.size(); i < text.size(); ++i) {
            if (!is_token_char(static_cast<unsigned char>(text[i]))) break;
            ++count;
        }
        if (count >= secret_min_body) return true;
    }
    return false;
}

// Looks at the text both as written and percent-decoded, so a token with its dash written as "%2D"
// is found as well.
bool holds_secret(std::string_view text) {
    const std::string decoded = percent_decode_latin1(text);
    return contains_secret_token(text) || contains_secret_token(decoded) ||
           qorva_safety::holds_outbound_secret(text) || qorva_safety::holds_outbound_secret(decoded);
}

// Puts every input into exactly one of the two lists, in input order, with the first reason that
// applies. The tests that need only the text come first and the website policy comes last, so it
// sees only URLs that passed the others.
UrlSafetyReport check_url_safety(const std::vector<std::string>& urls,
                                 WebsitePolicyCache* website) {
    // Without a cache from the caller, the one from `website_policy_cache()` is used.
    WebsitePolicyCache& policy = website != nullptr ? *website : website_policy_cache();
    UrlSafetyReport report;
    for (const std::string& input : urls) {
        const std::string_view trimmed = qorva_base::trim(input);
        if (trimmed.empty()) {
            report.rejected.push_back({input, "URL is empty"});
            continue;
        }
        // The limit counts bytes of the trimmed text. The report shows only the first 80 code
        // points, cut so that no UTF-8 sequence is split.
        if (trimmed.size() > URL_LENGTH_LIMIT) {
            report.rejected.push_back(
                {std::string(qorva_base::truncate_to_code_points(trimmed, 80)),
                 fmt::format("URL too long: {} bytes (limit {})", trimmed.size(),
                             URL_LENGTH_LIMIT)});
            continue;
        }
        const std::string url(trimmed);
        if (!url.starts_with("http://") && !url.starts_with("https://")) {
            report.rejected.push_back({url, "Only http:// and https:// URLs are supported"});
            continue;
        }
        if (holds_secret(url)) {
            report.rejected.push_back({url, std::string(secret_in_url_message)});
            continue;
        }
        if (!is_public_url_by_name(url)) {
            report.rejected.push_back({url, std::string(private_target_message)});
            continue;
        }
        if (auto block = policy.check(url)) {
            report.rejected.push_back({url, std::move(block->message)});
            continue;
        }
        report.allowed.push_back(url);
    }
    return report;
}

RedirectDecision safe_redirect_decision(const RedirectAttempt& attempt,
                                        const HostResolver& resolver) {
    // Tested before the target is resolved, so a chain that is too long costs no lookup. With 9
    // previous entries the target is still examined; with 10 the redirect fails.
    if (attempt.previous.size() >= redirect_chain_limit) {
        return RedirectDecision::fail("too many redirects");
    }
    if (is_public_url(attempt.next_url, resolver)) return RedirectDecision::follow();
    return RedirectDecision::fail(
        "redirect blocked \u2014 target URL is a private or internal network address: " +
        attempt.next_url);
}

// The resolver is moved into the callback, so it lives as long as the policy does. Whatever it
// captures by reference must live that long too.
RedirectPolicy safe_redirect_policy(HostResolver resolver) {
    return RedirectPolicy::custom([resolver = std::move(resolver)](const RedirectAttempt& attempt) {
        return safe_redirect_decision(attempt, resolver);
    });
}

std::vector<SocketAddress> resolve_public_addresses(const std::string& host,
                                                    const HostResolver& resolver) {
    // The internal names are matched in canonical form, so "METADATA.GOOG." is refused too.
    if (is_internal_name(detail::canonical_host(host))) return {};
    std::vector<IpAddress> addresses;
    // A literal address is judged directly and never reaches the resolver. A name is looked up as
    // the caller wrote it; the canonical form serves only the name test above.
    if (auto literal = literal_address(host)) {
        addresses.push_back(*literal);
    } else {
        addresses = resolve_with(resolver, host);
    }
    if (!all_public(addresses)) return {};
    std::vector<SocketAddress> sockets;
    sockets.reserve(addresses.size());
    // A host alone carries no port, so each entry gets 0.
    for (const IpAddress& address : addresses)
        sockets.push_back({address, 0});
    return sockets;
}

// Both readings of the URL must succeed. The addresses come from the canonical host, while
// `pin_host` is the host as `Url` spells it. An unreadable URL, an unresolved host and a private
// address all give the same message, so callers cannot tell them apart.
std::expected<VettedUrl, std::string> vet_and_resolve(std::string_view url,
                                                      const HostResolver& resolver) {
    const auto parsed = Url::parse(url);
    const auto host = url_host(url);
    if (!parsed || !host) return std::unexpected(std::string(private_target_message));
    const std::vector<IpAddress> addresses = host_addresses(*host, resolver);
    if (!all_public(addresses)) return std::unexpected(std::string(private_target_message));
    VettedUrl vetted;
    vetted.pin_host = parsed->host();
    for (const IpAddress& address : addresses)
        vetted.addresses.push_back(address.to_string());
    return vetted;
}

// Addresses are compared parsed and not as text, so two spellings of one IPv6 address match.
bool is_vetted_address(const VettedUrl& vetted, std::string_view address) {
    auto parsed = IpAddress::parse(address);
    // The port is cut off only if the text is not an address as it stands.
    if (!parsed) parsed = IpAddress::parse(trim_ascii_port(address));
    if (!parsed) return false;
    for (const std::string& allowed : vetted.addresses) {
        // `parsed` holds a value here, so an entry in the list that does not parse can never
        // match.
        if (IpAddress::parse(allowed) == parsed) return true;
    }
    return false;
}

} // namespace qorva_egress
