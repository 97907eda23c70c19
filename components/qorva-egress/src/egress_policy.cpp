#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_config/config.hpp>
#include <qorva_egress/classify.hpp>
#include <qorva_egress/egress_policy.hpp>
#include <qorva_egress/url.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

namespace qorva_egress {

namespace {
constexpr std::string_view log_target = "qorva_agent::egress";
} // namespace

struct AgentEgressPolicy::State {
    mutable std::shared_mutex allowlists_mutex;
    EgressAllowlists allowlists;
    /// What builds the allowlists of a guard made with `enforcing_when_built`; run by the
    /// first use of the lists.
    std::once_flag settled;
    std::function<EgressAllowlists()> build;

    /// Hosts added before the lists were built, worked out and added when they are.
    std::mutex deferred_mutex;
    bool lists_built = false; ///< set once the lists are built and the deferred hosts are in
    std::vector<std::function<std::vector<std::string>()>> deferred_hosts;

    void add_hosts(std::vector<std::string> hosts) {
        const std::unique_lock lock(allowlists_mutex);
        for (auto& host : hosts) allowlists.host_allow.insert(std::move(host));
    }

    /// Builds the allowlists, once, then adds the hosts deferred until then.
    void settle() {
        std::call_once(settled, [this] {
            if (build) {
                EgressAllowlists built = build();
                build = nullptr;
                const std::unique_lock lock(allowlists_mutex);
                allowlists = std::move(built);
            }
            const std::lock_guard deferred(deferred_mutex);
            for (auto& hosts : deferred_hosts) add_hosts(hosts());
            deferred_hosts.clear();
            lists_built = true;
        });
    }
    mutable std::shared_mutex doorbell_mutex;
    std::shared_ptr<EgressDoorbell> doorbell;
    bool disabled = false;
};

AgentEgressPolicy AgentEgressPolicy::enforcing(EgressAllowlists allowlists) {
    auto state = std::make_shared<State>();
    state->allowlists = std::move(allowlists);
    return AgentEgressPolicy(std::move(state));
}

AgentEgressPolicy AgentEgressPolicy::disabled() {
    auto state = std::make_shared<State>();
    state->disabled = true;
    return AgentEgressPolicy(std::move(state));
}

void AgentEgressPolicy::set_doorbell(std::shared_ptr<EgressDoorbell> doorbell) const {
    const std::unique_lock lock(m_state->doorbell_mutex);
    m_state->doorbell = std::move(doorbell);
}

bool AgentEgressPolicy::is_disabled() const {
    return m_state->disabled;
}

AgentEgressPolicy AgentEgressPolicy::enforcing_when_built(std::function<EgressAllowlists()> build) {
    auto state = std::make_shared<State>();
    state->build = std::move(build);
    return AgentEgressPolicy(std::move(state));
}

void AgentEgressPolicy::build_allowlists() const {
    m_state->settle();
}

void AgentEgressPolicy::allow_host(std::string host) const {
    allow_hosts_when_built([host = std::move(host)] { return std::vector<std::string>{host}; });
}

void AgentEgressPolicy::allow_hosts_when_built(std::function<std::vector<std::string>()> hosts) const {
    // A guard that allows everything needs no list.
    if (m_state->disabled) return;
    {
        const std::lock_guard deferred(m_state->deferred_mutex);
        if (!m_state->lists_built) {
            m_state->deferred_hosts.push_back(std::move(hosts));
            return;
        }
    }
    m_state->add_hosts(hosts());
}

EgressAllowlists AgentEgressPolicy::allowlists() const {
    m_state->settle();
    const std::shared_lock lock(m_state->allowlists_mutex);
    return m_state->allowlists;
}

namespace {

/// The `egress_allow` entry that lets `host` through: its registrable domain (entries are taken
/// as domains whose every host is allowed), or the exact host for a shared-platform host, which
/// is never allowed by domain.
std::string allow_entry_for(std::string_view host) {
    if (is_shared_platform_host(host)) return std::string(host);
    return registrable_domain(host).value_or(std::string(host));
}

} // namespace

std::string egress_block_message(std::string_view reason, std::string_view host) {
    // The advice names the one key that allows a host, in the form the configuration reads.
    return fmt::format("{}. Egress to `{}` is blocked by the security policy. Add it to "
                       "`[security] egress_allow = [\"{}\"]` in your config, or disable the "
                       "policy with `[security] enabled = false` if you accept the exfiltration "
                       "risk.",
                       reason, host, allow_entry_for(host));
}

std::string egress_declined_message(std::string_view host) {
    return fmt::format("Egress to `{}` was declined at the consent prompt. Approve it next time, "
                       "or add it to `[security] egress_allow = [\"{}\"]` in your config.",
                       host, allow_entry_for(host));
}

PolicyDecision AgentEgressPolicy::check(const Request& request,
                                        const qorva_runtime::CancelToken& cancel) {
    if (m_state->disabled) return PolicyDecision::allow();
    m_state->settle();
    EgressClass verdict;
    {
        const std::shared_lock lock(m_state->allowlists_mutex);
        verdict = classify_egress(request.method, request.url, m_state->allowlists);
    }
    if (std::holds_alternative<EgressAllow>(verdict)) return PolicyDecision::allow();
    if (const auto* block = std::get_if<EgressBlock>(&verdict)) {
        return PolicyDecision::deny(egress_block_message(block->reason, block->host));
    }
    const auto& ask = std::get<EgressAsk>(verdict);
    std::shared_ptr<EgressDoorbell> doorbell;
    {
        const std::shared_lock lock(m_state->doorbell_mutex);
        doorbell = m_state->doorbell;
    }
    // Nobody to ask (the assembly has not attached a doorbell yet): the request goes.
    if (!doorbell) return PolicyDecision::allow();
    switch (doorbell->ask(ask.host, ask.apex, ask.reason, cancel)) {
    case ConsentAnswer::Declined:
        return PolicyDecision::deny(egress_declined_message(ask.host));
    case ConsentAnswer::AllowAlways: {
        const std::unique_lock lock(m_state->allowlists_mutex);
        insert_apex(m_state->allowlists.apex_allow, ask.apex);
        return PolicyDecision::allow();
    }
    case ConsentAnswer::AllowOnce:
        break;
    }
    return PolicyDecision::allow();
}

EgressGuardSettings egress_guard_settings(const qorva_config::Config& config) {
    EgressGuardSettings settings;
    settings.enabled = config.security.enabled;
    settings.egress_allow = config.security.egress_allow;
    if (const auto it = config.providers.find(config.default_section.provider);
        it != config.providers.end() && it->second.base_url) {
        settings.default_base_url = *it->second.base_url;
    }
    return settings;
}

EgressAllowlists build_egress_allowlists(const EgressGuardSettings& settings) {
    EgressAllowlists lists;
    for (const std::string_view apex : PROVIDER_APEX_ALLOWLIST)
        insert_apex(lists.apex_allow, apex);
    if (!settings.default_base_url.empty()) {
        if (const auto url = Url::parse(settings.default_base_url)) {
            const std::string host = qorva_base::to_ascii_lowercase(qorva_base::trim(url->host()));
            if (!host.empty()) {
                lists.host_allow.insert(host);
                if (!is_shared_platform_host(host)) {
                    if (const auto apex = registrable_domain(host)) {
                        insert_apex(lists.apex_allow, *apex);
                    }
                }
            }
        }
    }
    for (const std::string& entry : settings.egress_allow) {
        const std::string_view trimmed = qorva_base::trim(entry);
        if (trimmed.empty()) continue;
        if (!is_shared_platform_host(trimmed)) {
            insert_apex(lists.apex_allow, trimmed);
        } else {
            lists.host_allow.insert(qorva_base::to_ascii_lowercase(trimmed));
        }
    }
    return lists;
}

namespace {

struct Installed {
    std::shared_mutex mutex;
    std::optional<AgentEgressPolicy> policy;
};

Installed& installed() {
    static Installed instance;
    return instance;
}

} // namespace

void install_egress_guard(const EgressGuardSettings& settings) {
    if (egress_hook()) return;
    std::optional<AgentEgressPolicy> guard;
    if (settings.enabled) {
        // The default provider's URL is read with libcurl's parser, the one the requests use;
        // loading libcurl and the libraries it brings is a good part of a short run's start, and
        // nothing before the first hop needs the lists. The first hop checked (or any reader of
        // the lists) builds them, by when the start may have loaded libcurl on a worker.
        guard = AgentEgressPolicy::enforcing_when_built([settings] {
            EgressAllowlists lists = build_egress_allowlists(settings);
            const auto allowlisted =
                static_cast<std::int64_t>(lists.apex_allow.size() + lists.host_allow.size());
            QLOG_INFO(log_target,
                      "egress security ENFORCING \u2014 exfil-shaped traffic to non-allowlisted "
                      "external hosts is blocked",
                      {{"allowlisted", allowlisted}});
            return lists;
        });
        const std::unique_lock lock(installed().mutex);
        installed().policy = *guard;
    } else {
        QLOG_WARN(log_target, "egress security DISABLED via [security] enabled=false \u2014 "
                              "outbound exfiltration is NOT gated");
        guard = AgentEgressPolicy::disabled();
    }
    (void)install_egress_hook(std::make_shared<AgentEgressPolicy>(std::move(*guard)));
}

void settle_egress_guard() {
    if (auto guard = installed_egress_policy()) guard->build_allowlists();
}

std::optional<AgentEgressPolicy> installed_egress_policy() {
    const std::shared_lock lock(installed().mutex);
    return installed().policy;
}

} // namespace qorva_egress
