/*
 * Turns sessions and the session index into JSON text and back, builds the errors the session code
 * reports, and derives an index entry from a session. Reading goes through one template that
 * accepts a single JSON object laid out by the type's record table, and a failure on the way comes
 * back as a Json error. Writing uses the same tables in the pretty style. The index entry takes
 * its summary from the first words the user wrote, and the id check decides which ids the store
 * may build file names from. The disk is not touched here: callers pass text in and get text out.
 */
#include <qorva_agent/session/session.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/source.hpp>

#include <fmt/format.h>

namespace qorva_agent::session {

using qorva_json::Record;

// --- errors --------------------------------------------------------------------------------------

SessionError SessionError::io(std::error_code code) {
    // The code is kept beside its text, so that with_context can carry both on when it adds words
    // in front.
    return SessionError(Kind::Io, qorva_base::io_error_display(code), code);
}
SessionError SessionError::io_text(std::string text) { return SessionError(Kind::Io, std::move(text)); }
SessionError SessionError::json(qorva_json::ReadError error) {
    return SessionError(Kind::Json, error.display());
}
SessionError SessionError::invalid_id(std::string_view id) {
    return SessionError(Kind::InvalidId,
                        fmt::format("Invalid session ID '{}': must be 6-40 hex characters "
                                    "(optionally with hyphens)",
                                    id));
}
SessionError SessionError::duplicate_id(std::string_view id) {
    return SessionError(Kind::DuplicateId, fmt::format("Session ID '{}' already exists", id));
}
// Returns a new error and leaves this one as it is. Kind and code stay the same and only the text
// grows, so wrapping twice puts the outermost context first.
SessionError SessionError::with_context(std::string_view context) const {
    std::string text(context);
    text += ": ";
    text += m_text;
    return SessionError(m_kind, std::move(text), m_code);
}
SessionError SessionError::no_sessions() { return SessionError(Kind::NoSessions, "No sessions found"); }
SessionError SessionError::not_found(std::string_view id) {
    return SessionError(Kind::NotFound, fmt::format("Session '{}' not found", id));
}
SessionError SessionError::missing_files(std::string_view id) {
    return SessionError(
        Kind::MissingFiles,
        fmt::format("Session '{}' is in the index but neither '.json' nor '.wal' exist on disk", id));
}
SessionError SessionError::lock_timeout(std::chrono::seconds waited) {
    return SessionError(Kind::LockTimeout, fmt::format("Could not acquire index lock after {}s", waited.count()));
}
SessionError SessionError::held(std::string_view id, std::string_view holder, std::int64_t pid) {
    return SessionError(Kind::Held,
                        fmt::format("session {} is open in {} (process {}); close it there first, or start a "
                                    "new session (without --continue or --resume)",
                                    id, holder, pid));
}

// --- records -------------------------------------------------------------------------------------

const Record<Session>& Session::record() {
    // Built once, on the first call, and used for both reading and writing. The keys are the file
    // format: renaming a required one would make existing session files unreadable.
    static const auto r = Record<Session>("Session")
                              .defaulted("schema_version", &Session::schema_version)
                              .required("id", &Session::id)
                              .required("created_at", &Session::created_at,
                                        qorva_types::rfc3339_codec())
                              .required("updated_at", &Session::updated_at,
                                        qorva_types::rfc3339_codec())
                              .defaulted("provider", &Session::provider)
                              .defaulted("model", &Session::model)
                              .defaulted("cwd", &Session::cwd)
                              .defaulted("total_usage", &Session::total_usage)
                              .defaulted("messages", &Session::messages)
                              .optional("user_context", &Session::user_context)
                              .others(&Session::extra_fields);
    return r;
}

const Record<SessionMeta>& SessionMeta::record() {
    // All six fields are required, while a session file may lack its model: an entry is written
    // whole by meta_of and has no older, thinner form to allow for here.
    static const auto r = Record<SessionMeta>("SessionMeta")
                              .required("id", &SessionMeta::id)
                              .required("created_at", &SessionMeta::created_at,
                                        qorva_types::rfc3339_codec())
                              .required("updated_at", &SessionMeta::updated_at,
                                        qorva_types::rfc3339_codec())
                              .required("model", &SessionMeta::model)
                              .required("summary", &SessionMeta::summary)
                              .required("message_count", &SessionMeta::message_count);
    return r;
}

const Record<SessionIndex>& SessionIndex::record() {
    static const auto r =
        Record<SessionIndex>("SessionIndex").required("sessions", &SessionIndex::sessions);
    return r;
}

namespace {

/// Reads one object of record type T from the whole text. The array form that records accept
/// elsewhere is refused: these files hold an object and nothing else.
template <class T>
SessionResult<T> read_object(std::string_view text, std::string_view struct_name) {
    qorva_json::TextSource source(text);
    // Only looks at the kind of the next value, so the record reader below still starts at the
    // opening brace.
    auto kind = source.peek();
    if (!kind) return std::unexpected(SessionError::json(std::move(kind.error())));
    if (*kind != qorva_json::Kind::Object) {
        return std::unexpected(SessionError::json(
            qorva_json::invalid_type(source, fmt::format("struct {}", struct_name))));
    }
    T out{};
    if (auto s = T::record().read(source, out); !s) {
        return std::unexpected(SessionError::json(std::move(s.error())));
    }
    // Runs after the object is read, so that text left over behind it fails the read instead of
    // being dropped.
    if (auto s = source.finish(); !s) return std::unexpected(SessionError::json(std::move(s.error())));
    return out;
}

} // namespace

SessionResult<Session> Session::from_json(std::string_view text) {
    return read_object<Session>(text, "Session");
}

std::string Session::to_json() const { return qorva_json::write(*this, qorva_json::Style::Pretty); }

SessionResult<SessionIndex> SessionIndex::from_json(std::string_view text) {
    return read_object<SessionIndex>(text, "SessionIndex");
}

std::string SessionIndex::to_json() const {
    return qorva_json::write(*this, qorva_json::Style::Pretty);
}

// --- index entries -------------------------------------------------------------------------------

SessionMeta meta_of(const Session& session) {
    // Walks the messages for the summary on each call and keeps nothing. The count covers the
    // messages of both sides, reminders included.
    SessionMeta meta;
    meta.id = session.id;
    meta.created_at = session.created_at;
    meta.updated_at = session.updated_at;
    meta.model = session.model;
    meta.summary = summarize_first_user_message(session);
    meta.message_count = session.messages.size();
    return meta;
}

namespace {

/// The first text block of `message`; null when it has none.
const qorva_types::TextBlock* first_text(const qorva_types::Message& message) {
    // Blocks of other kinds are stepped over. The pointer leads into the message, so it holds only
    // while the message's content is left alone.
    for (const auto& block : message.content)
        if (const auto* text = std::get_if<qorva_types::TextBlock>(&block)) return text;
    return nullptr;
}

} // namespace

// Stops at the first user message whose first text block is not a reminder. The result is empty
// when the session holds none.
std::string summarize_first_user_message(const Session& session) {
    for (const auto& message : session.messages) {
        if (message.role != qorva_types::Role::User) continue;
        const auto* text = first_text(message);
        // A user message without text ends the search with an empty summary; later messages are
        // not tried.
        if (text == nullptr) return {};
        // Context the agent placed before the user's words (recalled memories, reminders) is no
        // summary of what the user asked: the first message of the user's own is.
        if (qorva_types::is_system_reminder(text->text)) continue;
        // One line, so that a listing of sessions stays one row per session.
        std::string_view first = std::string_view(text->text).substr(0, text->text.find('\n'));
        // A line that ended in CR LF still carries the CR after the cut at the line feed. Without
        // any line feed the whole text is the line.
        if (first.ends_with('\r')) first.remove_suffix(1);
        const std::string line(first);
        // Lengths are counted in code points, not bytes, so accented or non-Latin text is not cut
        // early. A line of 80 stays whole; one of 81 becomes its first 77 plus three dots, 80
        // again.
        if (qorva_base::code_point_count(line) <= 80) return line;
        return std::string(qorva_base::truncate_to_code_points(line, 77)) + "...";
    }
    return {};
}

// Both limits are inclusive and hyphens count towards the length: "abc123" passes, "abc12" does
// not, and a hyphenated UUID of 36 characters fits. A slash or dot is refused, so an accepted id
// cannot add a folder step to a file name.
SessionResult<void> validate_session_id(std::string_view id) {
    const bool length_ok = id.size() >= 6 && id.size() <= 40;
    bool chars_ok = true;
    for (char c : id) {
        // Compares ASCII ranges by hand, so the locale has no say in what counts as a hex digit.
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') chars_ok = false;
    }
    if (!length_ok || !chars_ok) return std::unexpected(SessionError::invalid_id(id));
    return {};
}

} // namespace qorva_agent::session
