#include <qorva_agent/approvals/approval_broker.hpp>
#include <qorva_base/ids.hpp>
#include <qorva_runtime/service.hpp>
#include <utility>

namespace qorva_agent::approvals {

std::string random_request_id(std::string_view prefix) {
    std::string id(prefix);
    id += qorva_base::Uuid::new_v4().to_string();
    return id;
}

ApprovalBroker::ApprovalBroker(std::chrono::nanoseconds timeout, const qorva_base::Clock& clock)
    : m_timeout(timeout), m_clock(&clock),
      m_shared(std::make_unique<qorva_protocol::SharedStringList>()) {}

ApprovalBroker::~ApprovalBroker() {
    // The waiters go with the map: every requester still waiting sees a closed channel.
    std::lock_guard lock(m_map_mutex);
    m_pending.clear();
}

std::shared_ptr<ApprovalBroker> ApprovalBroker::create() {
    return std::make_shared<ApprovalBroker>();
}

void ApprovalBroker::file(std::string id, qorva_runtime::OneshotSender<ApprovalDecision> waiter,
                          bool held_until_deadline) {
    const qorva_base::SteadyTime deadline = m_clock->now_steady() + m_timeout;
    std::optional<Pending> replaced;
    {
        std::lock_guard lock(m_map_mutex);
        auto [it, inserted] = m_pending.try_emplace(std::move(id));
        if (!inserted) replaced = std::move(it->second);
        it->second = Pending{std::move(waiter), deadline, held_until_deadline};
    }
    // The replaced waiter is dropped here, outside the lock: its requester's wait ends closed.
    replaced.reset();
    publish();
}

FiledApproval ApprovalBroker::request(std::string label, std::string summary, std::string details) {
    // The descriptive texts only travel to whoever shows the request; the broker keeps ids only.
    (void)label;
    (void)summary;
    (void)details;
    std::string id = random_request_id("apr-");
    auto [waiter, receiver] = qorva_runtime::oneshot_channel<ApprovalDecision>();
    file(id, std::move(waiter), /*held_until_deadline=*/true);
    return FiledApproval{std::move(id), std::move(receiver)};
}

qorva_runtime::OneshotReceiver<ApprovalDecision>
ApprovalBroker::request_with_id(std::string id, std::string label, std::string summary,
                                std::string details) {
    (void)label;
    (void)summary;
    (void)details;
    auto [waiter, receiver] = qorva_runtime::oneshot_channel<ApprovalDecision>();
    file(std::move(id), std::move(waiter), /*held_until_deadline=*/false);
    return std::move(receiver);
}

bool ApprovalBroker::resolve(std::string_view id, ApprovalDecision decision) {
    std::optional<Pending> taken;
    {
        std::lock_guard lock(m_map_mutex);
        auto it = m_pending.find(id);
        if (it == m_pending.end()) return false;
        taken = std::move(it->second);
        m_pending.erase(it);
    }
    // A requester that stopped waiting makes the send fail; the decision is dropped.
    (void)taken->waiter.send(std::move(decision));
    publish();
    return true;
}

void ApprovalBroker::publish() {
    std::lock_guard publishing(m_publish_mutex);
    std::vector<std::string> ids = pending_ids();
    m_shared->replace(std::move(ids));
}

std::vector<std::string> ApprovalBroker::pending_ids() const {
    std::lock_guard lock(m_map_mutex);
    std::vector<std::string> ids;
    ids.reserve(m_pending.size());
    for (const auto& [id, entry] : m_pending)
        ids.push_back(id);
    return ids;
}

std::size_t ApprovalBroker::sweep() {
    const qorva_base::SteadyTime now = m_clock->now_steady();
    std::vector<std::string> due;
    {
        std::lock_guard lock(m_map_mutex);
        for (const auto& [id, entry] : m_pending) {
            const bool abandoned = !entry.held_until_deadline && entry.waiter.is_closed();
            if (entry.deadline <= now || abandoned) due.push_back(id);
        }
    }
    if (due.empty()) return 0;

    // The map was unlocked in between: a request resolved meanwhile is no longer there and is
    // left alone.
    std::vector<Pending> removed;
    {
        std::lock_guard lock(m_map_mutex);
        for (const auto& id : due) {
            auto it = m_pending.find(id);
            if (it == m_pending.end()) continue;
            removed.push_back(std::move(it->second));
            m_pending.erase(it);
        }
    }
    for (auto& entry : removed)
        (void)entry.waiter.send(ApprovalDecision{false, std::nullopt});
    publish();
    return removed.size();
}

std::expected<qorva_runtime::JoinHandle<void>, qorva_protocol::SweeperError>
ApprovalBroker::spawn_sweeper(const std::shared_ptr<ApprovalBroker>& broker,
                              qorva_runtime::Runtime& runtime, std::chrono::nanoseconds period) {
    if (period <= std::chrono::nanoseconds::zero()) {
        return std::unexpected(
            qorva_protocol::SweeperError(qorva_protocol::SweeperError::Kind::ZeroPeriod));
    }
    std::weak_ptr<ApprovalBroker> weak = broker;
    // The first sweep comes one period after the start; the sweeper waits on the service
    // thread, not on a thread of its own.
    return runtime.spawn_service(
        [weak = std::move(weak)] {
            auto live = weak.lock();
            if (!live) return qorva_runtime::ServiceStep::Done;
            live->sweep();
            return qorva_runtime::ServiceStep::Again;
        },
        {.period = period, .first = qorva_runtime::FirstStep::AfterPeriod, .wake = nullptr});
}

} // namespace qorva_agent::approvals
