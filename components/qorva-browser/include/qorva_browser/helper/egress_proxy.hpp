#pragma once
// The forward proxy through which the helper's Chromium reaches the network, so that no request
// of a page (documents, frames, sub-resources, fetch, WebSocket, prefetch, service workers,
// downloads, redirect hops) connects to an address the origin policy or the egress address guard
// refuses.
//
//     auto proxy = qorva_browser::EgressProxy::start({.policy = policy, .host_rules = rules});
//     // Chromium: --proxy-server=http://127.0.0.1:<proxy->port()> --proxy-bypass-list=<-loopback>
//     proxy->refusals();   // what was refused, most recent last
//
// Every request names its target: an absolute URL (plain HTTP) or host:port (CONNECT, which
// Chromium uses for HTTPS and WebSockets). The proxy checks the target by name with the origin
// policy (internal names and refused literal addresses too), puts it to `vet`, and only then
// resolves the host itself, refuses it unless every address passes the address guard, and dials
// only those addresses: a name that answers differently on a second lookup (DNS rebinding)
// cannot move the connection elsewhere, and a name is never looked up for a request that is
// refused, declined or waiting for the user's answer. Host rules in Chromium's --host-resolver-rules form
// ("MAP *.test 127.0.0.1") stand in for name resolution in tests: a mapped name must still pass
// the origin policy, and the mapped address is dialled as the rule says.
//
// What the policy lets through by name is put to `vet`, when one is given: a
// plain request with its whole URL, a tunnel by what it carries. A tunnel's first bytes tell an
// encrypted one (TLS: only its host and port are known) from a plain one (a ws:// WebSocket
// handshake, whose request line the proxy reads and judges as it would a plain request).
//
// With an `InterceptionAuthority` the proxy opens an encrypted tunnel itself: it answers the
// browser's TLS with a leaf of that authority, reads each request inside (framing bodies to find
// the next one on a kept-alive connection) and judges it by its whole URL, a WebSocket handshake
// as "https://host:port/path?query" like a plain one; each request it lets through goes on its own
// TLS connection to the real host, verified against the system's trust (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured) and the host's name. A refused request is answered 403 with the
// reason and the connection closes; a host whose certificate does not verify is answered 502 with
// why, and recorded. Bytes that are not TLS where a ClientHello belongs are read as a plain tunnel.
//
// Only processes below the helper (its Chromium) may use the proxy: an accepted connection whose
// peer socket belongs to no descendant process is refused, so other programs of the machine
// cannot borrow the browser's reach.

#include <qorva_browser/helper/interception_authority.hpp>
#include <qorva_browser/policy/origin_policy.hpp>

#include <qorva_egress/address_guard.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_browser {

/// One rule of Chromium's --host-resolver-rules text.
struct HostRule {
    enum class Kind { Map, Exclude };
    Kind kind = Kind::Map;
    /// A host pattern with "*" wildcards, compared in lower case ("*.test").
    std::string pattern;
    /// Map: the replacement host (an address literal or a name), without brackets.
    std::string target;
    /// Map: the replacement port, when the rule gives one.
    std::optional<std::uint16_t> port;
    friend bool operator==(const HostRule&, const HostRule&) = default;
};

/// Reads "MAP pattern target[:port]" and "EXCLUDE pattern" rules separated by commas; blanks
/// around them do not matter. The error names the rule that does not read.
[[nodiscard]] std::expected<std::vector<HostRule>, std::string> parse_host_rules(std::string_view text);

/// Where a permitted request is dialled.
struct DialPlan {
    /// The host as the request named it (lower case, no brackets).
    std::string host;
    std::uint16_t port = 0;
    /// Every address the connection may use, in the order they are tried.
    std::vector<qorva_egress::IpAddress> addresses;
    /// A name still to be looked up (the host, or a host rule's target name) before `addresses`
    /// holds anything; nothing once resolved, and for literals.
    std::optional<std::string> lookup;
    friend bool operator==(const DialPlan&, const DialPlan&) = default;
};

/// The decision on one target URL by name, before anything is looked up (http, https, ws or
/// wss; CONNECT targets come as "https://host:port/"): the policy's reason when it does not allow
/// the URL, an internal name, a literal address the guard refuses ("HOST resolves to ADDRESS:
/// REASON"); otherwise the plan, whose `lookup` names what `resolve_dial` must still resolve.
[[nodiscard]] std::expected<DialPlan, std::string> judge_dial(const BrowserPolicy& policy,
                                                              const std::vector<HostRule>& rules,
                                                              const qorva_egress::AddressGuard& guard,
                                                              std::string_view url);

/// Resolves the plan's `lookup`, if any, and vets every address: "HOST does not resolve",
/// "HOST resolves to ADDRESS: REASON", "HOST (mapped to NAME): REASON". The proxy calls it only
/// after the target was put to its `vet` (the egress guard, the user's question), so a name is
/// never looked up for a request that is refused, declined or still waiting.
[[nodiscard]] std::expected<void, std::string> resolve_dial(DialPlan& plan,
                                                            const qorva_egress::AddressGuard& guard);

/// `judge_dial` then `resolve_dial`: the decision for one target URL: the policy's reason when
/// it does not allow the URL, "HOST resolves to ADDRESS: REASON" when an address is refused, or
/// the addresses to dial.
[[nodiscard]] std::expected<DialPlan, std::string> plan_dial(const BrowserPolicy& policy,
                                                             const std::vector<HostRule>& rules,
                                                             const qorva_egress::AddressGuard& guard,
                                                             std::string_view url);

/// Whether a connection whose socket is `fd` comes from a process below this one.
[[nodiscard]] bool peer_is_descendant(int fd);

struct ProxyRefusal {
    /// The URL (plain HTTP or a plain tunnel's handshake) or host:port (CONNECT) asked for.
    std::string target;
    std::string reason;
    /// Refused by `vet` rather than by the policy or the address guard.
    bool vetted = false;
    /// Not sent because the host's end failed a check (its certificate did not verify).
    bool unverified = false;
    friend bool operator==(const ProxyRefusal&, const ProxyRefusal&) = default;
};

/// What `vet` is asked about: a plain request ("GET", "http://host:port/path?query"; a WebSocket
/// handshake in a plain tunnel is given with the http scheme, the URL the guard judges), a request
/// inside an opened encrypted tunnel ("GET", "https://host[:port]/path?query", the port left out
/// when it is 443, as the browser writes the URL), or an encrypted tunnel the proxy does not open
/// ("CONNECT", "https://host:port/", `encrypted`).
struct ProxyTarget {
    std::string method;
    std::string url;
    bool encrypted = false;
    friend bool operator==(const ProxyTarget&, const ProxyTarget&) = default;
};

struct EgressProxySettings {
    BrowserPolicy policy;
    std::vector<HostRule> host_rules;
    /// Resolution and the address test; the default guard allows public addresses only.
    qorva_egress::AddressGuard guard;
    /// Which accepted connections are served; empty: `peer_is_descendant`.
    std::function<bool(int fd)> admit;
    /// Whether a target may go: nullopt, or why not. Called on the connection's thread, after
    /// the policy and the address guard and before dialling; it may block. Empty: all may go.
    std::function<std::optional<std::string>(const ProxyTarget&)> vet;
    /// When given, encrypted tunnels are opened with its certificates and what they carry is
    /// judged request by request; otherwise they are judged by host and port only.
    std::shared_ptr<InterceptionAuthority> interception;
};

class EgressProxy {
public:
    /// Listens on 127.0.0.1 on a port of the system's choosing and serves on threads of its own.
    [[nodiscard]] static std::expected<std::unique_ptr<EgressProxy>, std::string> start(EgressProxySettings settings);
    /// Stops accepting, ends the connections in progress and waits for their threads.
    ~EgressProxy();
    EgressProxy(const EgressProxy&) = delete;
    EgressProxy& operator=(const EgressProxy&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    /// "http://127.0.0.1:PORT", as Chromium's --proxy-server takes it.
    [[nodiscard]] std::string address() const;
    /// The most recent refusals (at most 500), oldest first.
    [[nodiscard]] std::vector<ProxyRefusal> refusals() const;
    /// How many refusals have been recorded since the proxy started (more than `refusals` keeps).
    [[nodiscard]] std::uint64_t refusal_count() const;
    /// Why `url` was not sent to its host, when a refusal recorded after the first `since` ones
    /// says its host's end failed a check (an unverified certificate).
    [[nodiscard]] std::optional<std::string> unverified_since(std::uint64_t since, std::string_view url) const;
    /// Why a load of `url` was refused, when a refusal recorded after the first `since` ones
    /// names `url`'s host and came from the policy or the address guard (a name found to resolve
    /// to a refused address, or to nothing): the browser then shows the proxy's refusal as the
    /// page. The guard's refusals of single requests (`vetted`) and certificate failures
    /// (`unverified_since`) are not among them.
    [[nodiscard]] std::optional<std::string> refused_since(std::uint64_t since,
                                                           std::string_view url) const;
    /// Why the proxy would refuse a request for `url` by name (`judge_dial`'s reason), if it
    /// would; nothing is looked up (a name's addresses are judged when a request to it passed
    /// the guard).
    [[nodiscard]] std::optional<std::string> refusal_for(std::string_view url) const;

    struct State;

private:
    explicit EgressProxy(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace qorva_browser
