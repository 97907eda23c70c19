#pragma once
// The egress guard: the process-wide policy that every egress client asks before each hop.
//
//     qorva_egress::EgressGuardSettings settings{.enabled = true,
//                                               .egress_allow = {"example.com"},
//                                               .default_base_url = "https://api.anthropic.com"};
//     qorva_egress::install_egress_guard(settings);           // once, at start-up
//     if (auto guard = qorva_egress::installed_egress_policy()) guard->set_doorbell(doorbell);
//
// Requests to local hosts, allowlisted apexes and hosts pass; POST/PUT/PATCH and exfil-shaped
// GETs to other hosts are refused; the first plain request to a new destination rings the
// doorbell (or passes when none is attached).

#include <functional>
#include <memory>
#include <optional>
#include <qorva_egress/classify.hpp>
#include <qorva_egress/policy.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_runtime {
class CancelToken;
}
namespace qorva_config {
struct Config;
}

namespace qorva_egress {

/// The user's answer to a consent prompt.
enum class ConsentAnswer {
    AllowOnce,   // let this request go; nothing is remembered
    AllowAlways, // let it go and allow its apex for the rest of the process
    Declined,    // refuse
};

/// Asks the user whether a new destination may be reached. Shared, called from many threads.
/// `ask` blocks until the user answers; it should end its wait (answering Declined) when
/// `cancel` is cancelled.
class EgressDoorbell {
public:
    virtual ~EgressDoorbell() = default;
    [[nodiscard]] virtual ConsentAnswer ask(const std::string& host, const std::string& apex,
                                            const std::string& reason,
                                            const qorva_runtime::CancelToken& cancel) = 0;
};

/// What the guard reads from the configuration at install.
struct EgressGuardSettings {
    bool enabled = true;                   // `[security] enabled`
    std::vector<std::string> egress_allow; // `egress_allow` of `[security]`
    std::string default_base_url;          // the default provider's base URL ("" when none)
};

/// The guard. Copies share the allowlists, the doorbell slot and the disabled flag.
class AgentEgressPolicy final : public EgressPolicy {
public:
    /// An enforcing guard with an empty doorbell slot.
    [[nodiscard]] static AgentEgressPolicy enforcing(EgressAllowlists allowlists);
    /// An enforcing guard whose allowlists `build` makes: the first use of the lists (a check,
    /// `allow_host`, `allowlists`) runs it, once; concurrent first users wait for it.
    [[nodiscard]] static AgentEgressPolicy enforcing_when_built(std::function<EgressAllowlists()> build);
    /// A guard that allows everything without looking.
    [[nodiscard]] static AgentEgressPolicy disabled();

    /// Builds the allowlists now unless that is done (nothing for a guard made with them).
    void build_allowlists() const;

    /// Puts `doorbell` into the slot, replacing any earlier one.
    void set_doorbell(std::shared_ptr<EgressDoorbell> doorbell) const;

    /// The decision for one hop (allowed, or refused with the guard's text). Never holds a lock
    /// while the doorbell waits for the user.
    [[nodiscard]] PolicyDecision check(const Request& request,
                                       const qorva_runtime::CancelToken& cancel) override;

    [[nodiscard]] bool is_disabled() const;
    /// Adds one exact host to the host list (a destination the user configured, such as a chat
    /// channel's API host), for the rest of the process: at once when the lists are built, else
    /// with their build (adding one does not build them).
    void allow_host(std::string host) const;
    /// Adds the hosts `hosts` yields like `allow_host`; a guard whose lists are not built yet
    /// calls it when it builds them, so that working the hosts out (parsing URLs, which needs
    /// the HTTP library) waits for the guard's first use.
    void allow_hosts_when_built(std::function<std::vector<std::string>()> hosts) const;
    /// A copy of the allowlists as they are now.
    [[nodiscard]] EgressAllowlists allowlists() const;

    struct State;

private:
    explicit AgentEgressPolicy(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

/// The refusal text of a Block verdict.
[[nodiscard]] std::string egress_block_message(std::string_view reason, std::string_view host);
/// The request as the consent question shows it: "GET http://evil.test:8080/js-fetch?d=…" —
/// method, scheme, host and explicit port, the path cut after 48 characters with "…", the
/// query's names (at most four) with each value left out as "…", registered keys masked. The
/// session records the question, so nothing a request carries in its values is put into it.
[[nodiscard]] std::string egress_question_request(std::string_view method, std::string_view url);
/// The refusal text of a declined consent prompt.
[[nodiscard]] std::string egress_declined_message(std::string_view host);

/// The settings of a configuration record: `[security] enabled` and `egress_allow`, and the
/// `base_url` of the provider entry named by `[default] provider` ("" when it has none).
[[nodiscard]] EgressGuardSettings egress_guard_settings(const qorva_config::Config& config);

/// The initial allowlists: the provider apexes, the default provider's host (its apex too unless
/// it is a shared-platform host) and the `egress_allow` entries (taken as apexes, or as exact
/// hosts for shared-platform hosts). Malformed entries contribute nothing.
[[nodiscard]] EgressAllowlists build_egress_allowlists(const EgressGuardSettings& settings);

/// Builds the guard, fills `egress_hook` and, when enforcing, `installed_egress_policy`. Does
/// nothing when `egress_hook` is already filled. An enforcing guard's allowlists are built (and
/// the "egress security ENFORCING" line logged) at their first use, since reading the default
/// provider's URL loads libcurl (`load_http_library`).
void install_egress_guard(const EgressGuardSettings& settings);

/// Builds and logs the installed guard's allowlists unless that is done; nothing without an
/// enforcing guard. For a run that ends before its first request.
void settle_egress_guard();

/// Whether a request to `url` passes the guard for its destination alone, whatever its method
/// and shape: its host is on a list (the built-in providers and services, the default
/// provider's host, `egress_allow`), not local. The installed guard's lists, or the built-in
/// list when no enforcing guard is installed. A tool that sends a URL the model chose checks
/// such a URL for secrets itself, since the guard's shape rules do not reach it.
[[nodiscard]] bool is_listed_destination(std::string_view url);

/// The enforcing guard that `install_egress_guard` installed; nullopt before, or when disabled.
[[nodiscard]] std::optional<AgentEgressPolicy> installed_egress_policy();

} // namespace qorva_egress
