/*
 * Puts network-consent questions to the user of the session whose thread raised them. Sessions
 * join a process-wide router as weak pairs of broker and sink, and an EgressSessionScope marks
 * which broker the current thread works for. When asked, the router matches the innermost scope
 * against its entries and takes strong references under its mutex. It then releases the mutex and
 * lets a bridge file the request, emit the event and block for the reply. That reply is reduced to
 * declined, once or always.
 */
#include <qorva_agent/approvals/egress_doorbell.hpp>

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/log.hpp>

namespace qorva_agent::approvals {

namespace {

constexpr std::string_view egress_target = "qorva_agent::egress";

/// The innermost scope open on the calling thread, if any. A plain pointer on purpose: a
/// thread-local object with a destructor registers it at its first use, and that registration
/// waits for any library the program is loading at that moment (libcurl, for milliseconds).
thread_local const EgressSessionScope* t_innermost_scope = nullptr;

/// Whether the thread's scope names a session (even one whose broker has gone since).
bool names_a_session(const std::weak_ptr<ApprovalBroker>& scope) {
    // An expired weak_ptr keeps its control block and so orders differently from an empty one;
    // expired() is true for both and could not tell them apart.
    return scope.owner_before(std::weak_ptr<ApprovalBroker>()) ||
           std::weak_ptr<ApprovalBroker>().owner_before(scope);
}

bool same_broker(const std::weak_ptr<ApprovalBroker>& a, const std::weak_ptr<ApprovalBroker>& b) {
    // Comparing control blocks needs no lock() and still works after the broker is gone. Two empty
    // pointers count as the same.
    return !a.owner_before(b) && !b.owner_before(a);
}

// The second argument must already be in lower case, since only text is folded.
bool equals_ascii_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

bool asks_for_always(const std::optional<qorva_json::Value>& answer) {
    if (!answer || !answer->is_object()) return false;
    const auto scope = answer->find("egress_scope");
    // The type is tested first because get_ref throws on a value that is not a string. An
    // egress_scope of "Always" passes; a missing key or a number does not.
    if (scope == answer->end() || !scope->is_string()) return false;
    return equals_ascii_ignoring_case(scope->get_ref<const std::string&>(), "always");
}

} // namespace

std::string egress_consent_prompt(std::string_view apex, std::string_view reason) {
    return fmt::format("Allow network access to `{}`? ({}) Yes lets this one request go; always "
                       "lets plain requests to `{}` go for the rest of this process, while requests "
                       "with a body and long or high-entropy URLs to it stay refused.",
                       apex, reason, apex);
}

std::string egress_consent_details(std::string_view host, std::string_view apex) {
    const qorva_json::Value details = {
        {"host", host}, {"kind", "egress_consent"}, {"registrable", apex}};
    // A host taken from a malformed URL may hold bytes that are not UTF-8: they become U+FFFD
    // rather than an exception out of the guard.
    return details.dump(-1, ' ', /*ensure_ascii=*/false,
                        qorva_json::Value::error_handler_t::replace);
}

ConsentAnswer
consent_answer_of(const std::expected<ApprovalDecision, qorva_runtime::RecvError>& decision) {
    // A wait that ends without a decision, as when the broker drops the waiter, counts as a no.
    // The answer is read only after approval, so a refusal that also says "always" stays Declined.
    if (!decision || !decision->approved) return ConsentAnswer::Declined;
    return asks_for_always(decision->answer) ? ConsentAnswer::AllowAlways
                                             : ConsentAnswer::AllowOnce;
}

ConsentAnswer EgressBridgeDoorbell::ask(const std::string& host, const std::string& apex,
                                        const std::string& reason,
                                        const qorva_runtime::CancelToken& cancel) {
    const std::string id = random_request_id("egress:");
    const std::string prompt = egress_consent_prompt(apex, reason);
    const std::string details = egress_consent_details(host, apex);
    // Filed before the event goes out: a reply can come as soon as the event is seen, and
    // resolve() finds only ids already in the broker's map.
    auto decision = m_broker->request_with_id(id, id, prompt, details);
    m_sink->emit(qorva_protocol::event::ApprovalRequired{.call_id = std::string(id),
                                                         .resume_token = std::string(id),
                                                         .reason = std::string(prompt),
                                                         .context = std::string(details)});
    // Blocks the calling thread. If the broker's sweep finds the deadline passed, it sends an
    // unapproved decision, which ends here as Declined.
    return consent_answer_of(decision.recv(cancel));
}

void EgressDoorbellRouter::prune() {
    // An entry needs both halves to put a question, so losing either one removes it. Callers hold
    // m_mutex.
    std::erase_if(m_entries, [](const Entry& entry) {
        return entry.broker.expired() || entry.sink.expired();
    });
}

void EgressDoorbellRouter::attach(const std::shared_ptr<ApprovalBroker>& broker,
                                  const std::shared_ptr<const qorva_protocol::OutputSink>& sink) {
    std::lock_guard lock(m_mutex);
    prune();
    for (auto& entry : m_entries) {
        // Attaching a broker again swaps its sink in place, which keeps one entry per broker.
        if (entry.broker.lock() == broker) {
            entry.sink = sink;
            return;
        }
    }
    m_entries.push_back(Entry{broker, sink});
}

std::size_t EgressDoorbellRouter::session_count() const {
    std::lock_guard lock(m_mutex);
    // Dead entries are skipped rather than pruned, because a const method cannot change the list.
    return static_cast<std::size_t>(
        std::count_if(m_entries.begin(), m_entries.end(),
                      [](const Entry& e) { return !e.broker.expired() && !e.sink.expired(); }));
}

bool EgressDoorbellRouter::is_attached(const std::shared_ptr<ApprovalBroker>& broker) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry& entry) {
        return !entry.sink.expired() && entry.broker.lock() == broker;
    });
}

ConsentAnswer EgressDoorbellRouter::ask(const std::string& host, const std::string& apex,
                                        const std::string& reason,
                                        const qorva_runtime::CancelToken& cancel) {
    std::shared_ptr<ApprovalBroker> broker;
    std::shared_ptr<const qorva_protocol::OutputSink> sink;
    {
        std::lock_guard lock(m_mutex);
        // Pruning comes first so that the size checks below do not count sessions already gone.
        prune();
        if (m_entries.empty()) return ConsentAnswer::AllowOnce;
        const Entry* chosen = nullptr;
        // A named session is matched only against itself: if it is not attached, nothing is
        // chosen, even when one other session is. Without a name, a sole attached session is
        // taken; with two or more the choice would be a guess, so none is made and the request is
        // declined.
        if (const auto asking = EgressSessionScope::current(); names_a_session(asking)) {
            for (const auto& entry : m_entries) {
                if (same_broker(entry.broker, asking)) chosen = &entry;
            }
        } else if (m_entries.size() == 1) {
            chosen = &m_entries.front();
        }
        if (chosen != nullptr) {
            // The last owner may let go on another thread after prune(), so both locks can still
            // come back null; the check after this block covers that.
            broker = chosen->broker.lock();
            sink = chosen->sink.lock();
        }
    }
    // The question never goes to a session that did not ask it.
    if (!broker || !sink) {
        QLOG_WARN(egress_target,
                  "egress consent: the asking session is not attached; request declined",
                  {{"host", host}});
        return ConsentAnswer::Declined;
    }
    // The router's lock is not held while the user decides.
    return EgressBridgeDoorbell(std::move(broker), std::move(sink)).ask(host, apex, reason, cancel);
}

EgressSessionScope::EgressSessionScope(std::weak_ptr<ApprovalBroker> broker)
    : m_broker(std::move(broker)), m_enclosing(t_innermost_scope) {
    // Scopes form a stack per thread, linked through m_enclosing. They must be destroyed in
    // reverse order on the thread that opened them, or the thread pointer is left on a dead scope.
    t_innermost_scope = this;
}

EgressSessionScope::~EgressSessionScope() {
    t_innermost_scope = m_enclosing;
}

std::weak_ptr<ApprovalBroker> EgressSessionScope::current() {
    return t_innermost_scope ? t_innermost_scope->m_broker : std::weak_ptr<ApprovalBroker>();
}

// Both returns build the scope directly in the caller's object, so the address stored by the
// constructor stays right. A broker that is null or not attached leaves the enclosing scope's
// session in force.
EgressSessionScope EgressSessionScope::of_attached(const std::shared_ptr<ApprovalBroker>& broker) {
    if (broker && egress_doorbell_router()->is_attached(broker)) return EgressSessionScope(broker);
    return EgressSessionScope(current());
}

const std::shared_ptr<EgressDoorbellRouter>& egress_doorbell_router() {
    static const auto router = std::make_shared<EgressDoorbellRouter>();
    return router;
}

// True means an installed guard now rings the router. False does not mean the session was left
// out: with both arguments set it is attached even when there is no guard.
bool attach_egress_doorbell(const std::shared_ptr<ApprovalBroker>& broker,
                            const std::shared_ptr<const qorva_protocol::OutputSink>& sink) {
    if (!broker || !sink) return false;
    // The session joins the router in any case, so that its threads name it in their scopes;
    // without an enforcing guard nobody rings the router.
    egress_doorbell_router()->attach(broker, sink);
    auto guard = qorva_egress::installed_egress_policy();
    if (!guard) return false;
    guard->set_doorbell(egress_doorbell_router());
    return true;
}

} // namespace qorva_agent::approvals
