#include <atomic>
#include <mutex>
#include <qorva_egress/policy.hpp>

namespace qorva_egress {

namespace {

// The hook is read on every hop of every request: the pointer is published once with release
// order and read lock-free; the mutex only serialises concurrent first fills.
struct Hook {
    std::mutex fill_mutex;
    std::shared_ptr<EgressPolicy> policy;
    std::atomic<EgressPolicy*> published{nullptr};
};

Hook& hook() {
    static Hook instance;
    return instance;
}

} // namespace

bool install_egress_hook(std::shared_ptr<EgressPolicy> policy) {
    if (!policy) return false;
    Hook& h = hook();
    const std::lock_guard lock(h.fill_mutex);
    if (h.published.load(std::memory_order_acquire) != nullptr) return false;
    h.policy = std::move(policy);
    h.published.store(h.policy.get(), std::memory_order_release);
    return true;
}

std::shared_ptr<EgressPolicy> egress_hook() {
    Hook& h = hook();
    if (h.published.load(std::memory_order_acquire) == nullptr) return nullptr;
    // Filled once and never changed again: reading the shared_ptr after the acquire is safe.
    return h.policy;
}

PolicyDecision DefaultEgressPolicy::check(const Request& request,
                                          const qorva_runtime::CancelToken& cancel) {
    const auto installed = egress_hook();
    if (!installed) return PolicyDecision::allow();
    return installed->check(request, cancel);
}

} // namespace qorva_egress
