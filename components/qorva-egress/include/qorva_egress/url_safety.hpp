#pragma once
// URL safety: the defence against server-side request forgery shared by every tool that fetches
// a URL chosen by the model or a remote peer.
//
//     if (!qorva_egress::is_public_url_by_name(url)) return refuse("...");   // no lookup
//     auto client = qorva_egress::EgressClient::builder()
//                       .guard_addresses(qorva_egress::AddressGuard{})   // resolves after consent
//                       .redirect(qorva_egress::guarded_redirect_policy({}))
//                       .build();
//
// A tool that takes a URL from the model judges it by name only (`is_public_url_by_name`,
// `check_url_safety`): a name is looked up by the client that fetches it, after the egress
// policy allowed the request, so that a host label holding data reaches no name server for a
// request that is refused, declined or still waiting for the user's answer.
//
// Name resolution blocks the calling thread. Every resolving function takes an optional
// `HostResolver` so that tests can answer names without DNS; an empty one means the system
// resolver (`resolve_host_addresses`).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <qorva_egress/request.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_egress {

/// An IPv4 or IPv6 address.
class IpAddress {
public:
    enum class Family { V4, V6 };

    /// Parses a dotted IPv4 address or an IPv6 address (no brackets); nullopt otherwise.
    [[nodiscard]] static std::optional<IpAddress> parse(std::string_view text);
    [[nodiscard]] static IpAddress v4(std::array<std::uint8_t, 4> octets);
    [[nodiscard]] static IpAddress v6(std::array<std::uint8_t, 16> octets);

    [[nodiscard]] Family family() const { return m_family; }
    /// The four octets of an IPv4 address, or the sixteen of an IPv6 address.
    [[nodiscard]] const std::array<std::uint8_t, 16>& octets() const { return m_octets; }
    /// "10.0.0.1", "::1" (the system's canonical form, no brackets).
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;

private:
    Family m_family = Family::V4;
    std::array<std::uint8_t, 16> m_octets{};
};

/// An address with a port, as a connector dials it.
struct SocketAddress {
    IpAddress address;
    std::uint16_t port = 0;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

/// Answers a host name with its addresses, in resolver order; an empty list for any failure.
using HostResolver = std::function<std::vector<IpAddress>(const std::string& host)>;

/// URLs longer than this many bytes (after trimming) are refused.
inline constexpr std::size_t URL_LENGTH_LIMIT = 4096;
/// The names of the cloud metadata server and of the in-cluster Kubernetes API service.
extern const std::array<std::string_view, 6> INTERNAL_HOST_NAMES;

inline constexpr std::string_view private_target_message =
    "Blocked: URL targets a private or internal network address";

/// The URL's host: WHATWG-style (numeric IPv4 forms in dotted form, IDNA to ASCII, lower case,
/// IPv6 in brackets), every trailing "." removed. nullopt for a URL that does not parse, has no
/// host, or whose host is only dots.
[[nodiscard]] std::optional<std::string> url_host(std::string_view url);

/// True for the private and special ranges: this network, private, shared (CGNAT), loopback,
/// link-local, IETF assignments, documentation, benchmarking, multicast, reserved; IPv6
/// unspecified, loopback, link-local, unique local, multicast; IPv4-mapped addresses by their
/// IPv4 address; IPv4-compatible addresses when the first embedded octet is 127.
[[nodiscard]] bool is_private_address(const IpAddress& address);

/// The system resolver (getaddrinfo), blocking: addresses in resolver order, duplicates kept; a
/// literal address without lookup; an empty list on any failure.
[[nodiscard]] std::vector<IpAddress> resolve_host_addresses(const std::string& host);

/// True when the URL may be requested: it has a host, the host is not an internal name, and
/// every address of it (the literal, or every resolved one; none at all refuses) is public.
[[nodiscard]] bool is_public_url(std::string_view url, const HostResolver& resolver = {});

/// The checks of `is_public_url` that need no lookup: the URL has a host, the host is not an
/// internal name or a loopback name ("localhost", `is_loopback_name`), and a literal address is
/// not private. A name passes: the fetching client's
/// address guard resolves and vets it once the egress policy has allowed the request.
[[nodiscard]] bool is_public_url_by_name(std::string_view url);

/// True when `text` holds a credential-looking token: the first occurrence of a known key prefix
/// followed by at least 16 of [A-Za-z0-9_-].
[[nodiscard]] bool contains_secret_token(std::string_view text);

struct RejectedUrl {
    std::string url;
    std::string error;
    friend bool operator==(const RejectedUrl&, const RejectedUrl&) = default;
};

struct UrlSafetyReport {
    std::vector<std::string> allowed; // trimmed, in input order
    std::vector<RejectedUrl> rejected;
    friend bool operator==(const UrlSafetyReport&, const UrlSafetyReport&) = default;
};

class WebsitePolicyCache;

/// True when `text` (a URL, a search query: what the model wants sent out), or its
/// percent-decoded form, holds a secret: a credential-looking token (`contains_secret_token`), a
/// key this process registered, or a credential shape the redaction knows
/// (`qorva_safety::holds_outbound_secret`). The one secret test of every text the model sends out.
[[nodiscard]] bool holds_secret(std::string_view text);

/// The web tool's per-URL check: empty, too long, scheme, secret (`holds_secret`), public
/// host by name (`is_public_url_by_name`: no lookup), website policy (`website`, or the
/// process-wide cache when null). Never fails as a whole.
[[nodiscard]] UrlSafetyReport check_url_safety(const std::vector<std::string>& urls,
                                               WebsitePolicyCache* website = nullptr);

/// The refusal text of a URL that holds a secret.
inline constexpr std::string_view secret_in_url_message =
    "Blocked: URL contains what appears to be an API key or token. Secrets must not be sent in "
    "URLs.";

/// The redirect rule: "too many redirects" once 10 URLs have been requested in the chain;
/// follow a public next URL; otherwise fail with "redirect blocked — target URL is a private or
/// internal network address: URL".
[[nodiscard]] RedirectDecision safe_redirect_decision(const RedirectAttempt& attempt,
                                                      const HostResolver& resolver = {});
/// `safe_redirect_decision` as a client redirect policy.
[[nodiscard]] RedirectPolicy safe_redirect_policy(HostResolver resolver = {});

/// The addresses a connection to `host` may dial, with port 0: empty for an internal name, a
/// private literal, a name that does not resolve or one with any private address.
[[nodiscard]] std::vector<SocketAddress>
resolve_public_addresses(const std::string& host, const HostResolver& resolver = {});

/// A URL whose host has been vetted: connect only to these addresses
/// (`EgressClientBuilder::resolve_to_addrs(pin_host, addresses)`), so that a second resolution
/// with another answer cannot lead the connection into the private network.
struct VettedUrl {
    std::string pin_host;               // the host as the client matches it
    std::vector<std::string> addresses; // IP address texts, each public
    friend bool operator==(const VettedUrl&, const VettedUrl&) = default;
};

/// Resolves the URL's host once and vets every address. Fails with
/// "Blocked: URL targets a private or internal network address" when `is_public_url` would be
/// false (no host, internal name, no address, any private address).
[[nodiscard]] std::expected<VettedUrl, std::string>
vet_and_resolve(std::string_view url, const HostResolver& resolver = {});

/// True when `address` (an IP address text, brackets and a ":port" suffix allowed) is one of
/// `vetted`'s addresses: the check of the address a transfer actually connected to.
[[nodiscard]] bool is_vetted_address(const VettedUrl& vetted, std::string_view address);

} // namespace qorva_egress
