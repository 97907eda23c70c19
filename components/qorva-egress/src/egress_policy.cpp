#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <qorva_base/log.hpp>
#include <qorva_base/secrets.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/config.hpp>
#include <qorva_egress/classify.hpp>
#include <qorva_egress/egress_policy.hpp>
#include <qorva_egress/url.hpp>

#include "host_text.hpp"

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

namespace {
/// How much of a request's path the consent question shows, and how many query names.
constexpr std::size_t question_path_chars = 48;
constexpr std::size_t question_query_names = 4;
} // namespace

std::string egress_block_message(std::string_view reason, std::string_view host) {
    // The advice names the one key that allows a host, in the form the configuration reads.
    return fmt::format("{}. Egress to `{}` is blocked by the security policy. Add it to "
                       "`[security] egress_allow = [\"{}\"]` in your config, or disable the "
                       "policy with `[security] enabled = false` if you accept the exfiltration "
                       "risk.",
                       reason, host, allow_entry_for(host));
}

std::string egress_question_request(std::string_view method, std::string_view url) {
    const auto parsed = Url::parse(url);
    if (!parsed) return std::string(method) + " " + std::string(qorva_base::truncate_to_code_points(url, 40)) + "\u2026";
    // What a request carries in its path and query stays out of the question, which the session
    // records: the path is cut, the query's values are left out, each with the mark.
    const std::string path = qorva_base::mask_known_secrets(parsed->path());
    std::string shown = fmt::format("{} {}://{}", method, parsed->scheme(), parsed->host());
    if (parsed->port()) shown += fmt::format(":{}", *parsed->port());
    const std::string_view cut = qorva_base::truncate_to_code_points(path, question_path_chars);
    shown += cut;
    if (cut.size() < path.size()) shown += "\u2026";
    if (const auto& query = parsed->query()) {
        shown += '?';
        std::size_t names = 0;
        for (std::size_t start = 0; start <= query->size() && names < question_query_names; ++names) {
            std::size_t end = query->find('&', start);
            if (end == std::string::npos) end = query->size();
            const std::string_view pair = std::string_view(*query).substr(start, end - start);
            const std::string_view name = pair.substr(0, pair.find('='));
            if (names > 0) shown += '&';
            shown += qorva_base::truncate_to_code_points(qorva_base::mask_known_secrets(name), 20);
            shown += pair.find('=') == std::string_view::npos ? "" : "=";
            shown += "\u2026";
            start = end + 1;
            if (end == query->size()) break;
        }
    }
    return shown;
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
    const std::string reason = ask.reason + ": " + egress_question_request(request.method, request.url);
    switch (doorbell->ask(ask.host, ask.apex, reason, cancel)) {
    case ConsentAnswer::Declined:
        return PolicyDecision::deny(egress_declined_message(ask.host));
    case ConsentAnswer::AllowAlways: {
        // Into the consented domains, never the lists: "always" lifts the question for plain
        // requests, not the body and URL-shape rules.
        const std::unique_lock lock(m_state->allowlists_mutex);
        insert_apex(m_state->allowlists.consented, ask.apex);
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

bool is_listed_destination(std::string_view url) {
    const auto parsed = Url::parse(url);
    if (!parsed) return false;
    const std::string host = detail::canonical_host(parsed->host());
    if (host.empty() || is_local_or_private_host(host)) return false;
    EgressAllowlists lists;
    if (const auto guard = installed_egress_policy()) {
        lists = guard->allowlists();
    } else {
        for (const std::string_view apex : PROVIDER_APEX_ALLOWLIST)
            insert_apex(lists.apex_allow, apex);
    }
    if (lists.host_allow.contains(host)) return true;
    if (is_shared_platform_host(host)) return false;
    return lists.apex_allow.contains(registrable_domain(host).value_or(host));
}

} // namespace qorva_egress
