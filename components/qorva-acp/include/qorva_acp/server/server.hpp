#pragma once
// The session service behind both HTTP surfaces: the table of open sessions with their
// metadata, and the turn engine that runs prompts and resolves approvals.
//
//     auto server = std::make_shared<qorva_acp::AcpServer>(engine);     // engine may be null
//     auto created = server->create_session({.model = "m"});
//     auto stream = server->prompt(created.session_id, "hello", {});   // expected<EventStreamPtr>
//     qorva_acp::MessageEvent e;
//     while ((*stream)->next(e, std::chrono::seconds(15)) != qorva_acp::EventStream::Poll::End) ...
//
// Sessions live in memory only. The table's lock is held for table operations alone, never
// while the engine is called or a stream is read.

#include <qorva_acp/records/message_event.hpp>
#include <qorva_acp/records/session.hpp>
#include <qorva_acp/server/error.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qorva_acp {

/// The events of one prompt turn, read by one consumer.
class EventStream {
public:
    enum class Poll { Event, Idle, End };
    virtual ~EventStream() = default;
    /// The next event into `out` (Event), nothing within `wait` (Idle), or the end (End; every
    /// later call answers End too).
    [[nodiscard]] virtual Poll next(MessageEvent& out, std::chrono::milliseconds wait) = 0;
};
using EventStreamPtr = std::unique_ptr<EventStream>;

/// A stream of events known in advance.
class FixedEventStream final : public EventStream {
public:
    explicit FixedEventStream(std::vector<MessageEvent> events);
    [[nodiscard]] Poll next(MessageEvent& out, std::chrono::milliseconds wait) override;

private:
    std::deque<MessageEvent> m_events;
};

struct ApprovalScope {
    enum class Kind { Once, Always, AlwaysPrefix };
    Kind kind = Kind::Once;
    std::string prefix; ///< AlwaysPrefix only
    friend bool operator==(const ApprovalScope&, const ApprovalScope&) = default;
};

struct ApprovalDecision {
    bool approved = false;
    ApprovalScope scope;
    std::optional<std::string> answer;
    friend bool operator==(const ApprovalDecision&, const ApprovalDecision&) = default;
};

/// What runs the agent: one call per prompt and per approval answer, from any thread at once.
class TurnEngine {
public:
    virtual ~TurnEngine() = default;
    /// One turn of `session_id`. `model` is the one the session was created with (nothing:
    /// the engine's own); the session runs it from its first turn on.
    [[nodiscard]] virtual std::expected<EventStreamPtr, AcpError>
    prompt(const std::string& session_id, const std::string& text, const std::vector<ToolDefinition>& tools,
           const std::optional<std::string>& model) = 0;
    [[nodiscard]] virtual std::expected<void, AcpError>
    resolve_approval(const std::string& session_id, const std::string& call_id, ApprovalDecision decision) = 0;
    /// Tells the engine that the session is gone: its running turn stops and what it holds is
    /// released. The default does nothing.
    virtual void end_session(const std::string& session_id) { (void)session_id; }
};

class AcpServer {
public:
    /// Whole seconds since 1970 (0 for a clock before it).
    using Clock = std::function<std::int64_t()>;

    explicit AcpServer(std::shared_ptr<TurnEngine> engine, Clock clock = {});

    [[nodiscard]] SessionCreateResponse create_session(const SessionCreateRequest& request);
    /// Newest first.
    [[nodiscard]] std::vector<SessionMetadata> list_sessions() const;
    [[nodiscard]] std::expected<SessionMetadata, AcpError> get_session(const std::string& id) const;
    [[nodiscard]] std::expected<void, AcpError> delete_session(const std::string& id);
    [[nodiscard]] std::expected<EventStreamPtr, AcpError>
    prompt(const std::string& id, const std::string& text, std::vector<ToolDefinition> tools);
    [[nodiscard]] std::expected<void, AcpError>
    resolve_approval(const std::string& id, const std::string& call_id, ApprovalDecision decision);

    [[nodiscard]] const std::shared_ptr<TurnEngine>& engine() const { return m_engine; }

private:
    struct Entry {
        SessionMetadata metadata;
        std::vector<ToolDefinition> tools;
    };
    [[nodiscard]] std::int64_t now() const;

    std::shared_ptr<TurnEngine> m_engine;
    Clock m_clock;
    mutable std::shared_mutex m_mutex;
    std::unordered_map<std::string, Entry> m_sessions;
    std::uint64_t m_order = 0; // creation order, for a stable listing within one second
    std::unordered_map<std::string, std::uint64_t> m_created_order;
};

/// The text of "session not found: <id>".
[[nodiscard]] AcpError session_not_found(const std::string& id);

} // namespace qorva_acp
