#pragma once
// Which origins the browser may reach: a pure function of a URL text and the policy, which never
// resolves a name nor opens a connection.
//
//     qorva_browser::BrowserPolicy policy(qorva_browser::PolicyAction::Deny, {"*.example.com"}, {});
//     auto decision = qorva_browser::check_url_policy(policy, "http://127.0.0.1/");
//     decision.kind == qorva_browser::OriginDecision::Kind::Deny;   // "loopback IP blocked: 127.0.0.1"
//
// Order of the checks: URL syntax, scheme (http and https only), loopback names, address
// literals, legacy IPv4 notations (denied whatever they name), denied patterns, allowed
// patterns, then the default action.

#include <qorva_egress/request.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_browser {

enum class PolicyAction : std::uint8_t { Allow, Deny, Ask };

/// "allow" gives Allow, "ask" Ask, any other text (compared exactly) Deny.
[[nodiscard]] PolicyAction policy_action_from_text(std::string_view text);

struct BrowserPolicy {
    std::vector<std::string> allowed_origins;
    std::vector<std::string> denied_origins;
    PolicyAction default_action = PolicyAction::Deny;

    BrowserPolicy() = default;
    BrowserPolicy(PolicyAction action, std::vector<std::string> allowed, std::vector<std::string> denied)
        : allowed_origins(std::move(allowed)), denied_origins(std::move(denied)), default_action(action) {}
    friend bool operator==(const BrowserPolicy&, const BrowserPolicy&) = default;
};

struct OriginDecision {
    enum class Kind : std::uint8_t { Allow, Deny, Ask };
    Kind kind = Kind::Allow;
    /// Deny: the reason; Ask: the URL exactly as passed in.
    std::string text;
    friend bool operator==(const OriginDecision&, const OriginDecision&) = default;
};

[[nodiscard]] OriginDecision check_url_policy(const BrowserPolicy& policy, std::string_view url);

/// A host pattern: "*.rest" matches "rest" and every name ending in ".rest"; any other pattern
/// only an equal host. Byte for byte.
[[nodiscard]] bool host_matches_pattern(std::string_view host, std::string_view pattern);

/// The loose IPv4 reading of a host (hex, octal, decimal parts, one to four of them); nullopt
/// when it is not such an address.
[[nodiscard]] std::optional<std::uint32_t> parse_loose_ipv4(std::string_view host);

/// The redirect check of the sidecar client: refuses an eleventh hop and every hop the policy
/// does not allow.
[[nodiscard]] qorva_egress::RedirectDecision check_redirect(const BrowserPolicy& policy,
                                                            const qorva_egress::RedirectAttempt& attempt);

/// The policy as the helper takes it on its command line: {"allowed_origins":[…],
/// "default_action":"allow|ask|deny","denied_origins":[…]}, and back.
[[nodiscard]] std::string policy_to_json(const BrowserPolicy& policy);
[[nodiscard]] std::optional<BrowserPolicy> policy_from_json(std::string_view text);

} // namespace qorva_browser
