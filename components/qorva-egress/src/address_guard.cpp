/*
 * Decides which hosts and addresses a connection may reach. A host is brought to its canonical
 * form, refused when it is empty or a listed internal name, then turned into addresses, and the
 * guard's predicate must accept each of them. The full check may look the name up; the name-only
 * check never does and serves redirects, where a guarded client resolves and checks the host again
 * before it sends the hop.
 */
#include <qorva_egress/address_guard.hpp>

#include "host_text.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace qorva_egress {

namespace {

constexpr std::size_t redirect_chain_limit = 10;

bool is_internal_name(std::string_view host) {
    return std::ranges::find(INTERNAL_HOST_NAMES, host) != INTERNAL_HOST_NAMES.end();
}

std::optional<IpAddress> literal_address(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return IpAddress::parse(host.substr(1, host.size() - 2));
    }
    return IpAddress::parse(host);
}

bool is_loopback(const IpAddress& address) {
    const auto& o = address.octets();
    if (address.family() == IpAddress::Family::V4) return o[0] == 127;
    const bool mapped = std::all_of(o.begin(), o.begin() + 10, [](auto b) { return b == 0; }) &&
                        o[10] == 0xFF && o[11] == 0xFF;
    if (mapped) return o[12] == 127;
    return std::all_of(o.begin(), o.begin() + 15, [](auto b) { return b == 0; }) && o[15] == 1;
}

} // namespace

bool is_loopback_name(std::string_view host) {
    const std::string canonical = detail::canonical_host(host);
    return canonical == "localhost" || canonical == "localhost.localdomain" ||
           canonical.ends_with(".localhost");
}

AddressGuard AddressGuard::allowing_loopback(HostResolver resolver) {
    // This predicate replaces the private-address test in permits, so it has to repeat that test
    // for whatever is not loopback.
    return AddressGuard{std::move(resolver), [](const IpAddress& address) {
                            return is_loopback(address) || !is_private_address(address);
                        }};
}

bool AddressGuard::permits(const IpAddress& address) const {
    return permitted ? permitted(address) : !is_private_address(address);
}

std::expected<std::vector<IpAddress>, std::string>
AddressGuard::resolve(const std::string& host) const {
    const auto refuse = [] { return std::unexpected(std::string(no_safe_address_message)); };
    const std::string canonical = detail::canonical_host(host);
    if (canonical.empty() || is_internal_name(canonical)) return refuse();
    std::vector<IpAddress> addresses;
    if (auto literal = literal_address(canonical)) {
        addresses.push_back(*literal);
    } else {
        addresses = resolver ? resolver(canonical) : resolve_host_addresses(canonical);
    }
    if (addresses.empty()) return refuse();
    // One refused address refuses the whole host, since a connection could use any address in the
    // returned list.
    for (const IpAddress& address : addresses) {
        if (!permits(address)) return refuse();
    }
    return addresses;
}

// True for an ordinary name means only that nothing in the name speaks against it; its addresses
// are not known yet.
bool AddressGuard::permits_by_name(const std::string& host) const {
    const std::string canonical = detail::canonical_host(host);
    if (canonical.empty() || is_internal_name(canonical)) return false;
    if (auto literal = literal_address(canonical)) return permits(*literal);
    if (is_loopback_name(canonical)) return permits(IpAddress::v4({127, 0, 0, 1}));
    return true;
}

bool AddressGuard::permits_url(std::string_view url) const {
    const auto host = detail::canonical_url_host(url);
    return host && resolve(*host).has_value();
}

// Compares with the exact text that the client's guard_hop builds, so the prefix must stay the
// same in both places.
bool is_address_guard_refusal(const EgressError& error) {
    return error.kind() == EgressError::Kind::Connect &&
           error.message() == "error trying to connect: " + std::string(no_safe_address_message);
}

RedirectPolicy guarded_redirect_policy(AddressGuard guard) {
    return RedirectPolicy::custom([guard = std::move(guard)](const RedirectAttempt& attempt) {
        // The client's list of visited URLs starts with the first request's own, so ten entries
        // mean nine redirects followed and the tenth is refused.
        if (attempt.previous.size() >= redirect_chain_limit) {
            return RedirectDecision::fail("too many redirects");
        }
        const auto host = detail::canonical_url_host(attempt.next_url);
        if (host && guard.permits_by_name(*host)) return RedirectDecision::follow();
        return RedirectDecision::fail(
            "redirect blocked \u2014 target URL is a private or internal network address: " +
            attempt.next_url);
    });
}

} // namespace qorva_egress
