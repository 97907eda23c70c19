#pragma once
// What the backend tests share: a network that answers test names with 127.0.0.1 without DNS
// and permits loopback, and an egress policy that records each hop and allows it.

#include <cstdlib>
#include <map>
#include <mutex>
#include <qorva_agent/backends/shared_client.hpp>
#include <qorva_egress/policy.hpp>
#include <qorva_egress/url_safety.hpp>
#include <string>
#include <vector>

namespace qorva_agent::backends::testing {

/// Allows every hop and records it as "METHOD URL".
class RecordingPolicy final : public qorva_egress::EgressPolicy {
public:
    qorva_egress::PolicyDecision check(const qorva_egress::Request& request,
                                       const qorva_runtime::CancelToken&) override {
        const std::lock_guard lock(m_mutex);
        m_hops.push_back(request.method + " " + request.url);
        if (!m_refuse_method.empty() && request.method == m_refuse_method) {
            return qorva_egress::PolicyDecision::deny("no " + m_refuse_method + " here");
        }
        return qorva_egress::PolicyDecision::allow();
    }
    void refuse(std::string method) {
        const std::lock_guard lock(m_mutex);
        m_refuse_method = std::move(method);
    }
    std::vector<std::string> hops() const {
        const std::lock_guard lock(m_mutex);
        return m_hops;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_hops;
    std::string m_refuse_method;
};

/// Names answered from a table (each name's answers in turn, the last repeating); lookups are
/// recorded. Unknown names have no address.
class TestResolver {
public:
    void answer(std::string host, std::vector<std::vector<std::string>> answers) {
        const std::lock_guard lock(m_mutex);
        m_answers[std::move(host)] = std::move(answers);
    }
    qorva_egress::HostResolver hook() {
        return [this](const std::string& host) {
            const std::lock_guard lock(m_mutex);
            m_lookups.push_back(host);
            std::vector<qorva_egress::IpAddress> out;
            const auto it = m_answers.find(host);
            if (it == m_answers.end() || it->second.empty()) return out;
            const std::size_t seen = m_seen[host]++;
            for (const auto& text : it->second[std::min(seen, it->second.size() - 1)]) {
                out.push_back(*qorva_egress::IpAddress::parse(text));
            }
            return out;
        };
    }
    std::vector<std::string> lookups() const {
        const std::lock_guard lock(m_mutex);
        return m_lookups;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<std::vector<std::string>>> m_answers;
    std::map<std::string, std::size_t> m_seen;
    std::vector<std::string> m_lookups;
};

/// A loopback-permitting network over `resolver` and `policy`.
inline BackendNetwork loopback_network(TestResolver& resolver,
                                       std::shared_ptr<RecordingPolicy> policy) {
    return BackendNetwork{qorva_egress::AddressGuard::allowing_loopback(resolver.hook()),
                          std::move(policy)};
}

/// The tests reach 127.0.0.1 only: a proxy from the environment must not get in the way.
inline const bool proxies_cleared = [] {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    return true;
}();

} // namespace qorva_agent::backends::testing
