#pragma once
// Guarded name resolution: a client that fetches URLs chosen by the model or a remote peer dials
// only addresses it has vetted itself.
//
// Checking a name with one lookup and connecting after a second one lets a name that answers a
// public address first and a private one next (DNS rebinding) reach the local network or a cloud
// metadata service. A client built with an `AddressGuard` resolves each hop's host once, refuses
// it unless every address passes the guard, pins the transfer to exactly those addresses and,
// once connected, refuses to send anything when the connected address is not one of them:
//
//     auto client = qorva_egress::EgressClient::builder()
//                       .guard_addresses(qorva_egress::AddressGuard{})       // public only
//                       .redirect(qorva_egress::guarded_redirect_policy({}))
//                       .build();
//
// Tests speak to loopback servers through `AddressGuard::allowing_loopback(resolver)`; so do the
// MCP servers the user configured, a server on the user's own machine being the usual one. No
// guard permits any other private address.

#include <expected>
#include <functional>
#include <qorva_egress/error.hpp>
#include <qorva_egress/request.hpp>
#include <qorva_egress/url_safety.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_egress {

/// The text of a host that has no address the guard lets a connection dial.
inline constexpr std::string_view no_safe_address_message =
    "SSRF guard: host has no safe (public) address to dial";

/// True for the names that mean this machine whatever a resolver says: "localhost",
/// "localhost.localdomain" and every name under ".localhost" (any case, trailing dots ignored).
/// Judged as the loopback address 127.0.0.1 without a lookup.
[[nodiscard]] bool is_loopback_name(std::string_view host);

/// Which addresses a connection may dial.
using AddressFilter = std::function<bool(const IpAddress& address)>;

/// Name resolution and the address test of a guarded client. Copies are cheap and share nothing
/// mutable; the resolver and the filter are called from the sending thread.
struct AddressGuard {
    /// Answers host names; empty: the system resolver.
    HostResolver resolver;
    /// The addresses a connection may reach; empty: every address that is not private
    /// (`is_private_address`).
    AddressFilter permitted;

    /// Public addresses, and loopback too: servers on 127.0.0.1 the user chose (and tests).
    [[nodiscard]] static AddressGuard allowing_loopback(HostResolver resolver = {});

    /// Whether `address` passes the filter.
    [[nodiscard]] bool permits(const IpAddress& address) const;

    /// The addresses a connection to `host` (a URL host: a name, a literal IPv4 address or a
    /// bracketed IPv6 address) may dial: the literal, or every address the name resolves to.
    /// Fails with `no_safe_address_message` for an internal name, a name without addresses, and
    /// whenever any one address fails the filter (a name that points partly into the private
    /// network is not trusted with the rest).
    [[nodiscard]] std::expected<std::vector<IpAddress>, std::string>
    resolve(const std::string& host) const;

    /// The part of `resolve` that needs no lookup: false for a URL host that is empty, an
    /// internal name, or a literal address (or a loopback name, as 127.0.0.1) the filter
    /// refuses; true for any other name (its
    /// addresses are judged when a hop resolves it, after the egress policy allowed the hop).
    [[nodiscard]] bool permits_by_name(const std::string& host) const;

    /// True when `url` parses with a host and `resolve` accepts the host. With the default
    /// resolver and filter this is `is_public_url`.
    [[nodiscard]] bool permits_url(std::string_view url) const;
};

/// True when `error` is a guarded client's refusal to dial a host (no address, or an address
/// the guard refuses): the failure a tool words as its private-target refusal.
[[nodiscard]] bool is_address_guard_refusal(const EgressError& error);

/// The redirect rule of guarded clients: "too many redirects" once 10 URLs have been requested
/// in the chain; a target the guard permits by name (`permits_by_name`: nothing is looked up) is
/// followed; any other fails with "redirect blocked — target URL is a private or internal
/// network address: URL". The new host is resolved by the hop itself, after the egress policy
/// has judged it, so it belongs on clients built with `guard_addresses` of the same guard.
[[nodiscard]] RedirectPolicy guarded_redirect_policy(AddressGuard guard);

} // namespace qorva_egress
