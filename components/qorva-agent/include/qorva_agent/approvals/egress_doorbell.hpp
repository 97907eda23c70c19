#pragma once
// The egress consent doorbell: when the egress guard meets the first request to a new
// destination it asks the user, through the session's front end, whether the agent may reach it.
//
//     // the bootstrap, once the session's broker and sink exist:
//     qorva_agent::approvals::attach_egress_doorbell(broker, sink);
//     // a front end, on the user's answer to the announced request:
//     broker->resolve(id, {.approved = true, .answer = nlohmann::json{{"egress_scope",
//     "always"}}});
//
// `EgressBridgeDoorbell` files the question with the session's approval broker under
// "egress:" + a random UUID, announces it on the session's output sink and waits for the
// decision: approved with an answer object whose "egress_scope" is "always" (ASCII case
// ignored) allows the destination's apex for the rest of the process; any other approval allows
// this request once; a denial, an expiry, a replaced request or a gone broker declines.
//
// One process may run several sessions (the agent-protocol server does), while the guard is
// process-wide and holds one doorbell. The guard therefore holds the `EgressDoorbellRouter`,
// and each session attaches its broker and sink to it. A question goes to the session that
// asked it: the one named by the `EgressSessionScope` on the asking thread, or, when the thread
// names none, the only session attached. With several sessions attached and none named, the
// question is declined rather than shown to a session that did not ask it. A session's entry
// lives as long as its broker.

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <qorva_agent/approvals/approval_broker.hpp>
#include <qorva_egress/egress_policy.hpp>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/channel.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::approvals {

using qorva_egress::ConsentAnswer;

/// The length of a doorbell request id: "egress:" and a hyphenated UUID.
inline constexpr std::size_t egress_request_id_length = 43;
/// The reason of the guard's only question.
inline constexpr std::string_view first_request_reason = "first request to a new destination";

/// "Allow network access to `{apex}`? ({reason}) Yes lets this one request go; always lets plain
/// requests to `{apex}` go for the rest of this process, while requests with a body and long or
/// high-entropy URLs to it stay refused." The guard's reason names the request
/// ("first request to a new destination: GET http://evil.test/p?d=…").
[[nodiscard]] std::string egress_consent_prompt(std::string_view apex, std::string_view reason);
/// {"host":host,"kind":"egress_consent","registrable":apex}, compact.
[[nodiscard]] std::string egress_consent_details(std::string_view host, std::string_view apex);
/// The answer for how the wait for a decision ended (see the file comment).
[[nodiscard]] ConsentAnswer
consent_answer_of(const std::expected<ApprovalDecision, qorva_runtime::RecvError>& decision);

/// The doorbell of one session: its broker and its sink.
class EgressBridgeDoorbell final : public qorva_egress::EgressDoorbell {
public:
    /// Neither may be null.
    EgressBridgeDoorbell(std::shared_ptr<ApprovalBroker> broker,
                         std::shared_ptr<const qorva_protocol::OutputSink> sink)
        : m_broker(std::move(broker)), m_sink(std::move(sink)) {}

    /// Files the question, announces it with an approval_required event (id, id, prompt, details)
    /// and waits for the decision. A cancelled wait declines; the abandoned request is removed
    /// by the broker's next sweep. Each call files its own request.
    [[nodiscard]] ConsentAnswer ask(const std::string& host, const std::string& apex,
                                    const std::string& reason,
                                    const qorva_runtime::CancelToken& cancel) override;

private:
    std::shared_ptr<ApprovalBroker> m_broker;
    std::shared_ptr<const qorva_protocol::OutputSink> m_sink;
};

/// The guard's doorbell in a process with one or more sessions. Thread-safe.
class EgressDoorbellRouter final : public qorva_egress::EgressDoorbell {
public:
    /// Attaches a session: its questions go to `broker` and are announced on `sink`. Attaching
    /// the same broker again replaces its sink. The entry ends when the broker is gone; the
    /// router keeps neither alive.
    void attach(const std::shared_ptr<ApprovalBroker>& broker,
                const std::shared_ptr<const qorva_protocol::OutputSink>& sink);

    /// Asks the asking session (see the file comment). With no session attached at all the
    /// request goes, as it does with no doorbell.
    [[nodiscard]] ConsentAnswer ask(const std::string& host, const std::string& apex,
                                    const std::string& reason,
                                    const qorva_runtime::CancelToken& cancel) override;

    /// How many sessions are attached now.
    [[nodiscard]] std::size_t session_count() const;
    /// Whether `broker`'s session is attached.
    [[nodiscard]] bool is_attached(const std::shared_ptr<ApprovalBroker>& broker) const;

private:
    struct Entry {
        std::weak_ptr<ApprovalBroker> broker;
        std::weak_ptr<const qorva_protocol::OutputSink> sink;
    };
    /// Drops entries whose broker or sink is gone; the lock is held.
    void prune();

    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

/// Names the session a thread works for while the scope lives: egress questions raised on this
/// thread go to that session's broker. Scopes nest; the previous one is restored at the end.
/// Work handed to another thread carries the session along:
///
///     auto session = EgressSessionScope::current();
///     runtime.spawn_blocking([session] { EgressSessionScope scope(session); run_tool(); });
class EgressSessionScope {
public:
    explicit EgressSessionScope(std::weak_ptr<ApprovalBroker> broker);
    ~EgressSessionScope();
    EgressSessionScope(const EgressSessionScope&) = delete;
    EgressSessionScope& operator=(const EgressSessionScope&) = delete;

    /// The session the calling thread works for; empty when no scope names one.
    [[nodiscard]] static std::weak_ptr<ApprovalBroker> current();

    /// A scope naming `broker` when it is attached to the process-wide router, else one that
    /// keeps the thread's current session: an engine that is not a session of its own (a
    /// sub-agent's) asks on behalf of whoever runs it.
    [[nodiscard]] static EgressSessionScope
    of_attached(const std::shared_ptr<ApprovalBroker>& broker);

private:
    std::weak_ptr<ApprovalBroker> m_broker;
    /// The scope this one hides, on the same thread; restored as the innermost at the end.
    const EgressSessionScope* m_enclosing;
};

/// The process-wide router.
[[nodiscard]] const std::shared_ptr<EgressDoorbellRouter>& egress_doorbell_router();

/// Attaches the session to the process-wide router and, when an enforcing guard is installed,
/// puts the router into the guard's doorbell slot. Returns whether a guard now rings it: false
/// when the guard is disabled or not installed (start-up installs it before the bootstrap), or
/// when `broker` or `sink` is null (then nothing is attached).
bool attach_egress_doorbell(const std::shared_ptr<ApprovalBroker>& broker,
                            const std::shared_ptr<const qorva_protocol::OutputSink>& sink);

} // namespace qorva_agent::approvals
