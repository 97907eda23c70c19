#pragma once
// The approval broker: where code that must wait for a human decision meets the front end that
// asks the human.
//
//     auto broker = qorva_agent::approvals::ApprovalBroker::create();
//     auto sweeper = qorva_agent::approvals::ApprovalBroker::spawn_sweeper(
//         broker, runtime, std::chrono::seconds(30));
//     // a requester (the Script tool, the egress doorbell):
//     auto filed = broker->request("step", "Run the deploy step?", R"({"id":"deploy"})");
//     auto decision = filed.reply.recv(cancel);          // the decision, or Closed
//     // a front end, on the user's answer:
//     broker->resolve(filed.approval_id, {.approved = true, .answer = std::nullopt});   // true
//
// A request ends in exactly one way: resolved by a front end (its decision is delivered),
// expired by the sweeper at the first sweep at or after its deadline ({approved: false}),
// abandoned (removed by a sweep once nobody can receive its decision), replaced by a request
// filed under the same id, or dropped with the broker (both of these close the requester's
// channel without a decision). After every change the ids of the pending requests are copied
// into the broker's shared list, which the host protocol sink shares to mask them in what it
// writes.
//
// Thread-safe. The pending map's lock is held only for map work, never across a wait, and never
// together with the shared list's lock.

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <qorva_base/clock.hpp>
#include <qorva_json/value.hpp>
#include <qorva_protocol/approval.hpp>
#include <qorva_protocol/redaction.hpp>
#include <qorva_runtime/channel.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_tools/shell/script_tool.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::approvals {

/// What a requester finally receives: {approved, answer}, where the answer is what travels
/// back with the decision (for instance the choice the user made; the egress doorbell reads its
/// "egress_scope" member). The Script tool files through the same bridge.
using ApprovalDecision = qorva_tools::ApprovalDecision;
/// A filed request: its id and the wait for its decision. Dropping the wait stops waiting.
using FiledApproval = qorva_tools::ApprovalTicket;
/// The one operation of components that only file requests.
using ApprovalBridge = qorva_tools::ApprovalBridge;

/// The length of a broker-made id: "apr-" and a hyphenated UUID.
inline constexpr std::size_t approval_id_length = 40;
/// How long a request waits before the sweeper denies it.
inline constexpr std::chrono::seconds default_approval_timeout{300};
/// The sweep period the assembly uses.
inline constexpr std::chrono::seconds default_sweep_period{30};

class ApprovalBroker final : public ApprovalBridge {
public:
    /// An empty broker with a new empty shared list. Deadlines are `timeout` after filing, read
    /// from `clock`, which must outlive the broker.
    explicit ApprovalBroker(std::chrono::nanoseconds timeout = default_approval_timeout,
                            const qorva_base::Clock& clock = qorva_base::system_clock());
    ApprovalBroker(const ApprovalBroker&) = delete;
    ApprovalBroker& operator=(const ApprovalBroker&) = delete;
    /// Closes every pending requester's channel without a decision.
    ~ApprovalBroker() override;

    /// A shared broker with the default timeout of 300 s.
    [[nodiscard]] static std::shared_ptr<ApprovalBroker> create();

    /// Files a request under "apr-" + a random version 4 UUID (40 characters). The texts only
    /// describe the request to whoever shows it; the broker does not keep them. A requester that
    /// drops its receiver leaves the request pending until it is resolved or expires.
    [[nodiscard]] FiledApproval request(std::string label, std::string summary,
                                        std::string details) override;

    /// Files a request under the caller's id, replacing an entry of that id (whose requester
    /// then sees its channel closed). A requester that drops the receiver abandons the request:
    /// the next sweep removes it.
    [[nodiscard]] qorva_runtime::OneshotReceiver<ApprovalDecision>
    request_with_id(std::string id, std::string label, std::string summary, std::string details);

    /// Removes the request `id` and delivers `decision` to its requester (dropped when nobody
    /// waits any more). True when the request was pending; false for an unknown, resolved or
    /// expired id, which leaves the shared list untouched.
    bool resolve(std::string_view id, ApprovalDecision decision);

    /// Replaces the shared list's contents with the ids now pending.
    void publish();

    /// One sweep: denies ({approved: false}) every request whose deadline is at or before the
    /// clock's now and removes every abandoned one; publishes when it removed anything. Returns
    /// how many requests it removed.
    std::size_t sweep();

    /// Starts a task on `runtime`'s blocking pool that sweeps every `period`, the first sweep
    /// one period after the start, until the handle is aborted, the runtime shuts down or the
    /// broker is gone (the task does not keep the broker alive). A zero period is refused.
    [[nodiscard]] static std::expected<qorva_runtime::JoinHandle<void>,
                                       qorva_protocol::SweeperError>
    spawn_sweeper(const std::shared_ptr<ApprovalBroker>& broker, qorva_runtime::Runtime& runtime,
                  std::chrono::nanoseconds period);

    /// The list that mirrors the pending ids; a sink makes its masking list share it.
    [[nodiscard]] const qorva_protocol::SharedStringList& shared_list() const { return *m_shared; }
    /// The ids now pending, in ascending order.
    [[nodiscard]] std::vector<std::string> pending_ids() const;
    [[nodiscard]] std::chrono::nanoseconds timeout() const { return m_timeout; }

private:
    struct Pending {
        qorva_runtime::OneshotSender<ApprovalDecision> waiter;
        qorva_base::SteadyTime deadline;
        /// Filed by `request`: the wait stands for the requester even when the receiver is
        /// gone, so the entry is not abandoned before its deadline.
        bool held_until_deadline = false;
    };

    void file(std::string id, qorva_runtime::OneshotSender<ApprovalDecision> waiter,
              bool held_until_deadline);

    std::chrono::nanoseconds m_timeout;
    const qorva_base::Clock* m_clock;
    mutable std::mutex m_map_mutex;
    std::map<std::string, Pending, std::less<>> m_pending;
    /// Serialises publications, so that a slower one never overwrites a newer list.
    std::mutex m_publish_mutex;
    std::unique_ptr<qorva_protocol::SharedStringList> m_shared;
};

/// A new request id: `prefix` followed by a random version 4 UUID, hyphenated, lower case.
[[nodiscard]] std::string random_request_id(std::string_view prefix);

} // namespace qorva_agent::approvals
