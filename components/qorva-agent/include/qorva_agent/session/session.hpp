#pragma once
// Persisted conversations: the session record and its file, the index entries, and the errors
// of the session store (store.hpp).
//
//     auto session = qorva_agent::session::Session::from_json(text);   // expected<Session, SessionError>
//     if (!session) log(session.error().display());     // "missing field `id` at line 9 column 1"
//     std::string pretty = session->to_json();          // the file's exact form
//
// The session file is pretty JSON (two-space indent, `"key": value`) with the keys
// "schema_version", "id", "created_at", "updated_at", "provider", "model", "cwd",
// "total_usage", "messages" in that order, "user_context" when the session has one, then every
// other top-level key of the file it was read from (`extra_fields`), unchanged, in key order.
// Reading: "id", "created_at" and "updated_at" are required; every other key of the record
// takes its default when absent ("schema_version" 0, empty texts, zero usage, no messages, no
// "user_context") but null is refused; a repeated key
// of the record is "duplicate field `k`"; a repeated other key keeps its later value. Unknown
// keys inside messages or "total_usage" are dropped. Timestamps are read with any UTC offset and
// written in UTC with "Z" and 3, 6 or 9 fraction digits only when the nanoseconds are not zero.

#include <qorva_base/clock.hpp>
#include <qorva_json/error.hpp>
#include <qorva_json/record.hpp>
#include <qorva_types/message.hpp>
#include <qorva_types/usage.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qorva_agent::session {

/// What went wrong in the session store, with the text shown to the user.
class SessionError {
public:
    enum class Kind {
        /// A file or directory operation failed (also a file over its byte cap); `display()` is
        /// the system's text ("Permission denied (os error 13)"). Callers report it and go on.
        Io,
        /// A session file or the index is not valid JSON of its record: the reader's text with
        /// line and column. The file is left as it is.
        Json,
        /// "Invalid session ID '{}': must be 6-40 hex characters (optionally with hyphens)".
        InvalidId,
        /// "Session ID '{}' already exists": a requested identifier is in the index.
        DuplicateId,
        /// "No sessions found": "latest" with an empty index.
        NoSessions,
        /// "Session '{}' not found": neither in the index nor with a write-ahead log.
        NotFound,
        /// "Session '{}' is in the index but neither '.json' nor '.wal' exist on disk".
        MissingFiles,
        /// "Could not acquire index lock after {}s": another writer held the index lock through
        /// the whole wait, which outlasts the age at which an abandoned lock is taken over.
        LockTimeout,
        /// Another live process has the session open for writing (`SessionStore::hold_session`):
        /// "session {id} is open in {holder} (process {pid}); close it there first, or start a
        /// new session (without --continue or --resume)". Nothing was written.
        Held,
    };

    [[nodiscard]] static SessionError io(std::error_code code);
    /// An I/O error with a text of its own (a file over its cap).
    [[nodiscard]] static SessionError io_text(std::string text);
    [[nodiscard]] static SessionError json(qorva_json::ReadError error);
    [[nodiscard]] static SessionError invalid_id(std::string_view id);
    [[nodiscard]] static SessionError duplicate_id(std::string_view id);
    [[nodiscard]] static SessionError no_sessions();
    [[nodiscard]] static SessionError not_found(std::string_view id);
    [[nodiscard]] static SessionError missing_files(std::string_view id);
    [[nodiscard]] static SessionError lock_timeout(std::chrono::seconds waited);
    [[nodiscard]] static SessionError held(std::string_view id, std::string_view holder, std::int64_t pid);

    /// The same error with `context` (a file's name) and ": " before its text.
    [[nodiscard]] SessionError with_context(std::string_view context) const;

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& display() const { return m_text; }
    /// The OS error of an Io error made from one; empty otherwise.
    [[nodiscard]] std::error_code code() const { return m_code; }

    friend bool operator==(const SessionError&, const SessionError&) = default;

private:
    SessionError(Kind kind, std::string text, std::error_code code = {})
        : m_kind(kind), m_text(std::move(text)), m_code(code) {}

    Kind m_kind;
    std::string m_text;
    std::error_code m_code;
};

template <class T>
using SessionResult = std::expected<T, SessionError>;

/// Every session created by the store has this schema version.
inline constexpr std::uint32_t kSchemaVersion = 1;
/// The key the store puts into `extra_fields` of a session rebuilt from its log.
inline constexpr std::string_view kRecoveredFromWal = "recovered_from_wal";

/// One persisted conversation.
struct Session {
    std::uint32_t schema_version = 0;
    std::string id;
    qorva_base::SystemTime created_at{};
    qorva_base::SystemTime updated_at{};
    std::string provider;
    std::string model;
    std::string cwd;
    qorva_types::TokenUsage total_usage;
    std::vector<qorva_types::Message> messages;
    /// The user-context block of the rolling profile as the session's first run sent it at the
    /// end of its system prompt: every later run of the session sends this text again, so that
    /// what leads its requests stays the same. Absent in a session made without a block (and in
    /// those of earlier releases): its runs send none.
    std::optional<std::string> user_context;
    /// Every other top-level key of the file, in key order, written back unchanged.
    qorva_json::OtherMembers extra_fields;

    /// The whole text of a session file; errors carry the reader's message with line and column.
    [[nodiscard]] static SessionResult<Session> from_json(std::string_view text);
    /// The file's text: pretty JSON, no line feed after the final brace.
    [[nodiscard]] std::string to_json() const;

    friend bool operator==(const Session&, const Session&) = default;
    static const qorva_json::Record<Session>& record();
};

/// One entry of the index: what a listing shows of a session.
struct SessionMeta {
    std::string id;
    qorva_base::SystemTime created_at{};
    qorva_base::SystemTime updated_at{};
    std::string model;
    std::string summary;
    std::uint64_t message_count = 0;

    friend bool operator==(const SessionMeta&, const SessionMeta&) = default;
    /// All six keys required.
    static const qorva_json::Record<SessionMeta>& record();
};

/// The record of `index.json`: {"sessions": [...]}, "sessions" required.
struct SessionIndex {
    std::vector<SessionMeta> sessions;

    /// Reads `index.json`'s text; errors carry the reader's message with line and column.
    [[nodiscard]] static SessionResult<SessionIndex> from_json(std::string_view text);
    /// Pretty JSON in the session file's form; an empty index is {"sessions": []}.
    [[nodiscard]] std::string to_json() const;

    friend bool operator==(const SessionIndex&, const SessionIndex&) = default;
    static const qorva_json::Record<SessionIndex>& record();
};

/// The index entry of `session`: its id, times and model, its message count and its summary.
[[nodiscard]] SessionMeta meta_of(const Session& session);

/// The beginning of the first text block of the first user message: the text unchanged when it
/// has at most 80 characters (Unicode scalar values), else its first 77 characters and "...".
/// Empty when the first user message has no text block, or there is no user message.
[[nodiscard]] std::string summarize_first_user_message(const Session& session);

/// Accepts 6 to 40 bytes, each a digit, a-f, A-F or "-"; otherwise InvalidId.
[[nodiscard]] SessionResult<void> validate_session_id(std::string_view id);

} // namespace qorva_agent::session
