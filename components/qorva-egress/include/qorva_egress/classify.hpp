#pragma once
// Classification of outbound requests by the egress guard.
//
// `classify_egress` sorts a request into Allow (local, allowlisted), Ask (a plain first request to
// a new destination) or Block (shapes that suit exfiltration to a host on no list):
//
//     qorva_egress::EgressAllowlists lists;
//     qorva_egress::insert_apex(lists.apex_allow, "example.com");
//     auto verdict = qorva_egress::classify_egress("POST", "https://api.example.com/x", lists);
//     // std::holds_alternative<qorva_egress::EgressAllow>(verdict)

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace qorva_egress {

/// The guard's mutable state: registrable domains whose every host is allowed, exact hosts
/// allowed one by one (the only way to allow a shared-platform host), and the registrable domains
/// the user answered "always" for in this process (plain requests to them pass without a
/// question; bodies and exfil-shaped URLs to them are refused as for any host on no list). All
/// hold lower-case texts.
struct EgressAllowlists {
    std::set<std::string> apex_allow;
    std::set<std::string> host_allow;
    std::set<std::string> consented;

    friend bool operator==(const EgressAllowlists&, const EgressAllowlists&) = default;
};

struct EgressAllow {
    friend bool operator==(const EgressAllow&, const EgressAllow&) = default;
};
/// Ask the user: the first plain request to a new destination.
struct EgressAsk {
    std::string host;
    std::string apex;
    std::string reason;
    friend bool operator==(const EgressAsk&, const EgressAsk&) = default;
};
/// Refuse. `per_url` is true for shared-platform hosts.
struct EgressBlock {
    std::string host;
    std::string reason;
    bool per_url = false;
    friend bool operator==(const EgressBlock&, const EgressBlock&) = default;
};
using EgressClass = std::variant<EgressAllow, EgressAsk, EgressBlock>;

/// Registrable domains that are always allowed: the model providers, search services, code
/// hosts, Notion, Linear and the language package registries.
extern const std::array<std::string_view, 30> PROVIDER_APEX_ALLOWLIST;
/// Domains on which anybody can publish or receive requests; never allowed by apex.
extern const std::array<std::string_view, 42> SHARED_PLATFORM_HOSTS;

inline constexpr std::string_view ask_reason_new_destination = "first request to a new destination";
inline constexpr std::string_view block_reason_shared_platform =
    "shared-platform host \u2014 per-URL approval only (no apex allowlist)";
inline constexpr std::string_view block_reason_exfil_shaped_get =
    "GET with a long or high-entropy path/query to a non-allowlisted host";

/// Classifies one request; pure. The first rule that applies decides: local or private host ->
/// Allow; shared-platform host -> Allow only when in host_allow, else Block (per_url); apex or
/// host allowlisted -> Allow; POST/PUT/PATCH -> Block; a path plus query of 97 bytes or more, or
/// a run of 24 or more characters of [A-Za-z0-9_-] in "path?query" -> Block; apex consented ->
/// Allow; otherwise Ask.
/// A URL that does not parse has the empty host.
[[nodiscard]] EgressClass classify_egress(std::string_view method, std::string_view url,
                                          const EgressAllowlists& allowlists);

/// "localhost", "localhost.localdomain" (any case), and IPv4/IPv6 literals (brackets allowed) in
/// the local and private ranges. IPv4-mapped IPv6 is not unpacked; no name is resolved.
[[nodiscard]] bool is_local_or_private_host(std::string_view host);

/// True when `host` equals an entry of SHARED_PLATFORM_HOSTS or ends with "." + an entry.
[[nodiscard]] bool is_shared_platform_host(std::string_view host);

/// The registrable domain (one label before the public suffix) in lower case; nullopt when the
/// host is itself a public suffix or has no suffix on the list.
[[nodiscard]] std::optional<std::string> registrable_domain(std::string_view host);

/// Trims and lower-cases `text` and adds it, unless empty or a shared-platform host.
void insert_apex(std::set<std::string>& set, std::string_view text);

} // namespace qorva_egress
