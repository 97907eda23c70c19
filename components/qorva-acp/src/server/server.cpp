/*
 * Keeps the table of sessions and hands their prompts to a turn engine. A session lives in two
 * maps under the same id, its entry and its creation number, which change together under the
 * exclusive side of m_mutex; readers take the shared side. The engine is called after the lock is
 * released, so a slow call does not hold up other sessions. Without an engine, sessions can still
 * be created, listed and deleted, and a prompt yields a stream of one error event.
 */
#include <qorva_acp/server/server.hpp>

#include <qorva_base/ids.hpp>

#include <algorithm>
#include <limits>
#include <mutex>

namespace qorva_acp {

FixedEventStream::FixedEventStream(std::vector<MessageEvent> events)
    : m_events(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end())) {}

// The timeout goes unused because the events are already there: a call gives the next one or End,
// not Idle. At End `out` is left as it was.
EventStream::Poll FixedEventStream::next(MessageEvent& out, std::chrono::milliseconds) {
    if (m_events.empty()) return Poll::End;
    out = std::move(m_events.front());
    m_events.pop_front();
    return Poll::Event;
}

// The wording matters: AcpError::http_status looks for "not found" in it to answer 404 instead of
// 400.
AcpError session_not_found(const std::string& id) { return AcpError::session("session not found: " + id); }

AcpServer::AcpServer(std::shared_ptr<TurnEngine> engine, Clock clock)
    : m_engine(std::move(engine)), m_clock(std::move(clock)) {}

std::int64_t AcpServer::now() const {
    if (m_clock) return m_clock();
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A system clock set before 1970 counts negative seconds, which become 0; an injected clock's
    // value is passed on unchanged.
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

SessionCreateResponse AcpServer::create_session(const SessionCreateRequest& request) {
    std::string id = qorva_base::Uuid::new_v4().to_string();
    const std::int64_t at = now();
    Entry entry{.metadata = {.session_id = id,
                             .model = request.model,
                             .created_at = at,
                             .last_activity = at,
                             .message_count = 0},
                .tools = request.tools};
    {
        // Both maps are filled under one lock, since list_sessions calls at() on the second for
        // each id of the first and would throw on a gap.
        std::unique_lock lock(m_mutex);
        m_sessions.insert_or_assign(id, std::move(entry));
        m_created_order[id] = m_order++;
    }
    return {.session_id = std::move(id), .model = request.model};
}

std::vector<SessionMetadata> AcpServer::list_sessions() const {
    std::shared_lock lock(m_mutex);
    std::vector<std::pair<std::uint64_t, SessionMetadata>> copies;
    copies.reserve(m_sessions.size());
    for (const auto& [id, entry] : m_sessions) copies.emplace_back(m_created_order.at(id), entry.metadata);
    // Newest first; within one second the later creation first.
    std::stable_sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) {
        if (a.second.created_at != b.second.created_at) return a.second.created_at > b.second.created_at;
        return a.first > b.first;
    });
    std::vector<SessionMetadata> out;
    out.reserve(copies.size());
    for (auto& [order, metadata] : copies) out.push_back(std::move(metadata));
    return out;
}

std::expected<SessionMetadata, AcpError> AcpServer::get_session(const std::string& id) const {
    std::shared_lock lock(m_mutex);
    auto it = m_sessions.find(id);
    if (it == m_sessions.end()) return std::unexpected(session_not_found(id));
    return it->second.metadata;
}

std::expected<void, AcpError> AcpServer::delete_session(const std::string& id) {
    {
        std::unique_lock lock(m_mutex);
        if (m_sessions.erase(id) == 0) return std::unexpected(session_not_found(id));
        m_created_order.erase(id);
    }
    // The engine's session goes too: its running turn stops and its children close.
    if (m_engine) m_engine->end_session(id);
    return {};
}

std::expected<EventStreamPtr, AcpError> AcpServer::prompt(const std::string& id, const std::string& text,
                                                          std::vector<ToolDefinition> tools) {
    std::optional<std::string> model;
    {
        std::unique_lock lock(m_mutex);
        auto it = m_sessions.find(id);
        if (it == m_sessions.end()) return std::unexpected(session_not_found(id));
        // The model the session reports is the one it runs.
        model = it->second.metadata.model;
        // Activity is recorded before the engine is asked, so a turn that then fails to start
        // still counts as a message.
        it->second.metadata.last_activity = now();
        auto& count = it->second.metadata.message_count;
        // At its maximum the count stays put instead of wrapping to 0.
        if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
    }
    // Tools sent with the prompt replace the session's own for this turn. The lock was released in
    // between, so the session may have been deleted by now; the turn then goes on without tools.
    if (tools.empty()) {
        std::shared_lock lock(m_mutex);
        auto it = m_sessions.find(id);
        if (it != m_sessions.end()) tools = it->second.tools;
    }
    // A missing engine is reported inside the stream: the call succeeds, the reader gets one error
    // event and then End.
    if (!m_engine) {
        std::vector<MessageEvent> events;
        events.emplace_back(event::Error{.error = {.code = kInternalError, .message = "no turn engine installed", .data = {}}});
        return std::make_unique<FixedEventStream>(std::move(events));
    }
    return m_engine->prompt(id, text, tools, model);
}

std::expected<void, AcpError> AcpServer::resolve_approval(const std::string& id, const std::string& call_id,
                                                          ApprovalDecision decision) {
    // The session table is not consulted here; with an engine installed, both ids are the engine's
    // to judge.
    if (!m_engine) return std::unexpected(AcpError::protocol("no turn engine installed"));
    return m_engine->resolve_approval(id, call_id, std::move(decision));
}

} // namespace qorva_acp
