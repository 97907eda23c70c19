#pragma once
// The egress policy gate.
//
// Before every hop of every request (the request as built, then each redirect target) the client
// asks its `EgressPolicy`. A client built without one gets a `DefaultEgressPolicy`, which forwards
// to the process-wide policy in `egress_hook` once the agent has installed one at start-up and
// lets everything pass until then:
//
//     qorva_egress::install_egress_hook(std::make_shared<MyGuard>());   // once, at start-up
//     // from now on every client's send() asks MyGuard::check first

#include <memory>
#include <optional>
#include <qorva_egress/request.hpp>
#include <string>
#include <utility>

namespace qorva_runtime {
class CancelToken;
}

namespace qorva_egress {

/// A policy's answer: allowed, or refused with a reason.
class PolicyDecision {
public:
    [[nodiscard]] static PolicyDecision allow() { return PolicyDecision(std::nullopt); }
    [[nodiscard]] static PolicyDecision deny(std::string reason) {
        return PolicyDecision(std::move(reason));
    }
    [[nodiscard]] bool allowed() const { return !m_refusal.has_value(); }
    /// The refusal's reason; nullopt when allowed.
    [[nodiscard]] const std::optional<std::string>& refusal() const { return m_refusal; }

    friend bool operator==(const PolicyDecision&, const PolicyDecision&) = default;

private:
    explicit PolicyDecision(std::optional<std::string> refusal) : m_refusal(std::move(refusal)) {}
    std::optional<std::string> m_refusal;
};

/// Decides whether a request may leave. Implementations are shared and called from many threads
/// at once. `check` may block (a policy may wait for the user's consent); it should end its wait
/// when `cancel` is cancelled (the send then reports Cancelled whatever it answers).
class EgressPolicy {
public:
    virtual ~EgressPolicy() = default;
    /// `request` is the hop about to be sent: method, absolute URL, every header (the client's
    /// defaults included) and the body.
    [[nodiscard]] virtual PolicyDecision check(const Request& request,
                                               const qorva_runtime::CancelToken& cancel) = 0;
};

/// The policy of clients built without one: forwards to the policy installed in `egress_hook`,
/// allows everything while none is installed. Stateless.
class DefaultEgressPolicy final : public EgressPolicy {
public:
    [[nodiscard]] PolicyDecision check(const Request& request,
                                       const qorva_runtime::CancelToken& cancel) override;
};

/// Fills the process-wide hook once. Returns true when this call filled it; a later call (or the
/// loser of concurrent calls) changes nothing and returns false. Thread-safe.
bool install_egress_hook(std::shared_ptr<EgressPolicy> policy);
/// The installed policy; null until `install_egress_hook` succeeded.
[[nodiscard]] std::shared_ptr<EgressPolicy> egress_hook();

} // namespace qorva_egress
