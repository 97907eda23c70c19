/*
 * Describes the JSON bodies for sessions, messages and approvals, and reads request bodies so that
 * an error can say where it arose. read_body() runs the codec of the wanted type over a
 * PathSource, which forwards each read to a text source and tracks the open containers. On a
 * failure PathSource records the path, read_body() pairs it with the error, and BodyError::text()
 * joins the two. The approval scope has its own reader and writer, since it is accepted in two
 * forms but written in one.
 */
#include <qorva_acp/records/session.hpp>

#include <qorva_json/source.hpp>

#include <fmt/format.h>

namespace qorva_acp {

namespace {

// The wire scope: one of three names, or the name as the one key of an object whose value is
// null. Anything else in its place is not a value this reader takes at all ("expected value").
qorva_json::Status read_scope(qorva_json::Source& source, ApprovalScopeDto& out) {
    // Serves both wire forms. A new scope also has to go into the message below, which lists the
    // names by hand, and into write_scope().
    static const std::vector<std::pair<std::string_view, ApprovalScopeDto>> names = {
        {"once", ApprovalScopeDto::Once},
        {"always", ApprovalScopeDto::Always},
        {"always_prefix", ApprovalScopeDto::AlwaysPrefix}};
    // Sets out only on a match; an unknown name leaves it as it was. In the object form this runs
    // before the value is checked, so out may already be changed when read_scope() fails.
    auto find = [&](std::string_view name) -> qorva_json::Status {
        for (const auto& [text, value] : names) {
            if (text == name) {
                out = value;
                return {};
            }
        }
        return std::unexpected(source.data_error(fmt::format(
            "unknown variant `{}`, expected one of `once`, `always`, `always_prefix`", name)));
    };
    // The kind picks the form: "always" takes the string branch, {"always":null} the object one,
    // and a number ends in the syntax error.
    auto kind = source.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == qorva_json::Kind::String) {
        auto name = source.read_string();
        if (!name) return std::unexpected(std::move(name.error()));
        return find(std::string(*name));
    }
    if (*kind != qorva_json::Kind::Object)
        return std::unexpected(source.peek_error(qorva_json::ReadError::Kind::Syntax, "expected value"));
    if (auto s = source.begin_object(); !s) return s;
    auto key = source.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    // An empty object has no key to name a scope, so {} ends here.
    if (!*key) return std::unexpected(source.error(qorva_json::ReadError::Kind::Syntax, "expected value"));
    if (auto s = find(std::string(**key)); !s) return s;
    // Checked ahead of read_null() so that {"once":1} gets the type error that speaks of a unit
    // variant.
    auto inner = source.peek();
    if (!inner) return std::unexpected(std::move(inner.error()));
    if (*inner != qorva_json::Kind::Null)
        return std::unexpected(qorva_json::invalid_type(source, "unit variant"));
    if (auto s = source.read_null(); !s) return s;
    // Needed on success too, because this call takes the end of the object and lets PathSource
    // drop its frame. With {"once":null,"always":null} it returns the second key, and the value is
    // refused.
    auto end = source.next_key();
    if (!end) return std::unexpected(std::move(end.error()));
    if (*end) return std::unexpected(source.error(qorva_json::ReadError::Kind::Syntax, "expected value"));
    return {};
}

// Uses the plain string form even for a scope that was read from an object. There is no default
// case, so a new enumerator writes nothing until it gets a case here.
void write_scope(qorva_json::Writer& writer, const ApprovalScopeDto& scope) {
    switch (scope) {
    case ApprovalScopeDto::Once: writer.write_string("once"); break;
    case ApprovalScopeDto::Always: writer.write_string("always"); break;
    case ApprovalScopeDto::AlwaysPrefix: writer.write_string("always_prefix"); break;
    }
}

// A source that passes everything to the text source and keeps the path of member keys and
// array positions it stands in, so that an error can name the member where it arose. A key
// joins the path only once its value is being read: a failure about the key itself (unknown,
// repeated) belongs to the record that holds it.
class PathSource final : public qorva_json::Source {
public:
    explicit PathSource(std::string_view text) : m_inner(text) {}

    qorva_json::Result<qorva_json::Kind> peek() override {
        // The mark comes before the inner call, here and in the other reads, because noted()
        // builds the path at the moment of failure; without it a bad value would be reported
        // without its own key.
        enter_value();
        return noted(m_inner.peek());
    }
    qorva_json::Status read_null() override {
        enter_value();
        return noted(m_inner.read_null());
    }
    qorva_json::Result<bool> read_bool() override {
        enter_value();
        return noted(m_inner.read_bool());
    }
    qorva_json::Result<qorva_json::Number> read_number() override {
        enter_value();
        return noted(m_inner.read_number());
    }
    qorva_json::Result<std::string_view> read_string() override {
        enter_value();
        return noted(m_inner.read_string());
    }
    qorva_json::Status begin_object() override {
        enter_value();
        // The parent is already marked when the new frame goes on, so every frame outside the
        // innermost one counts as being read. An object that failed to open adds no frame, as no
        // end would come to remove it.
        auto s = noted(m_inner.begin_object());
        if (s) m_frames.emplace_back();
        return s;
    }
    qorva_json::Result<std::optional<std::string_view>> next_key() override {
        auto key = noted(m_inner.next_key());
        // key tells whether the call succeeded, *key whether there is another member. A failure
        // leaves the frames alone.
        if (key && !m_frames.empty()) {
            if (*key) {
                // Stored as a copy, since path() may need the key after many further reads.
                m_frames.back().key = std::string(**key);
                // Until the new value is entered, an error is placed at the enclosing record, for
                // instance tools[1] and not tools[1].name.
                m_frames.back().reading = false;
            } else {
                // The parent's member is in view again: once the object at tools[1] has closed, an
                // error raised next is still placed at tools[1].
                m_frames.pop_back();
            }
        }
        return key;
    }
    qorva_json::Status begin_array() override {
        enter_value();
        auto s = noted(m_inner.begin_array());
        if (s) m_frames.emplace_back().array = true;
        return s;
    }
    qorva_json::Result<bool> next_element() override {
        auto more = noted(m_inner.next_element());
        // A false answer means the array is over and is no error, so more and *more are tested
        // apart.
        if (more && !m_frames.empty()) {
            if (*more) {
                auto& frame = m_frames.back();
                // index takes the old count: the first element gets 0 and leaves count at 1, the
                // second gets 1 and leaves it at 2.
                frame.index = frame.count++;
                frame.reading = false;
            } else {
                m_frames.pop_back();
            }
        }
        return more;
    }
    // As in capture() and keep(), the whole value is taken inside the text source. Containers
    // nested in it add no frames here, so a failure deep within is placed at the member that holds
    // the value.
    qorva_json::Status skip() override {
        enter_value();
        return noted(m_inner.skip());
    }
    qorva_json::Status capture(qorva_json::Value& out) override {
        enter_value();
        return noted(m_inner.capture(out));
    }
    [[nodiscard]] qorva_json::ReadError error(qorva_json::ReadError::Kind kind,
                                              std::string message) const override {
        // Errors made by the reading code do not pass through noted(), so error() and peek_error()
        // take the path themselves.
        m_error_path = path();
        return m_inner.error(kind, std::move(message));
    }
    [[nodiscard]] qorva_json::ReadError peek_error(qorva_json::ReadError::Kind kind,
                                                   std::string message) const override {
        m_error_path = path();
        return m_inner.peek_error(kind, std::move(message));
    }
    void locate(qorva_json::ReadError& error) const override { m_inner.locate(error); }
    [[nodiscard]] qorva_json::Status keep(qorva_json::Buffered& out) override {
        enter_value();
        return noted(m_inner.keep(out));
    }
    [[nodiscard]] bool reads_text() const override { return true; }

    // Holds the path of the latest failure, as each one overwrites the last; empty when that
    // failure stood at the top level.
    [[nodiscard]] const std::string& error_path() const { return m_error_path; }

private:
    // One open object or array. Objects use key, arrays use index and count, and reading decides
    // whether path() includes the frame.
    struct Frame {
        bool array = false;
        std::string key;
        std::size_t index = 0; // the element being read
        std::size_t count = 0; // elements begun so far
        bool reading = false;  // a value of this container is being read
    };

    template <class R>
    R noted(R result) const {
        // For a Result<bool> this tests for an error, not for the value false.
        if (!result) m_error_path = path();
        return result;
    }

    void enter_value() {
        // No container is open while the top value itself is entered, so there is nothing to mark
        // and the path stays empty.
        if (!m_frames.empty()) m_frames.back().reading = true;
    }

    [[nodiscard]] std::string path() const {
        std::string out;
        for (const auto& frame : m_frames) {
            // Only the innermost frame can be between values, so stopping here drops at most the
            // last step.
            if (!frame.reading) break;
            if (frame.array) {
                out += fmt::format("[{}]", frame.index);
            } else {
                // A dot separates a key from whatever precedes it, while an index attaches
                // directly: key tools, index 1 and key name give tools[1].name.
                if (!out.empty()) out += '.';
                out += frame.key;
            }
        }
        return out;
    }

    qorva_json::TextSource m_inner;
    std::vector<Frame> m_frames;
    // Mutable because error(), peek_error() and noted() are const and still have to record the
    // path.
    mutable std::string m_error_path;
};

} // namespace

std::string BodyError::text() const {
    // Without a path the message stands alone, which avoids a leading ": ".
    if (path.empty()) return error.display();
    return fmt::format("{}: {}", path, error.display());
}

template <class T>
std::expected<T, BodyError> read_body(std::string_view text) {
    PathSource source(text);
    // Value-initialised, so plain members that the body leaves out do not hold indeterminate
    // values.
    T out{};
    if (auto s = qorva_json::Codec<T>::read(source, out); !s) {
        // Errors of the top record come out with the path of its last member in view: only a
        // failure inside a member keeps a path.
        std::string path = source.error_path();
        return std::unexpected(BodyError{.error = std::move(s.error()), .path = std::move(path)});
    }
    return out;
}

// The template's body is in this source file, so other source files can only link against the
// types instantiated here. A new body type needs its own line.
template std::expected<SessionCreateRequest, BodyError> read_body(std::string_view);
template std::expected<MessageBody, BodyError> read_body(std::string_view);
template std::expected<PromptBody, BodyError> read_body(std::string_view);
template std::expected<ApprovalResolveRequest, BodyError> read_body(std::string_view);

const qorva_json::Record<ToolDefinition>& ToolDefinition::record() {
    static const auto r = qorva_json::Record<ToolDefinition>("ToolDefinition")
                              .required("name", &ToolDefinition::name)
                              .required("description", &ToolDefinition::description)
                              .required("input_schema", &ToolDefinition::input_schema)
                              .refuse_unknown_fields()
                              .strict_array(3);
    return r;
}

// No member is required, so an empty object is a valid request, yet a misspelt member is refused
// and not ignored.
const qorva_json::Record<SessionCreateRequest>& SessionCreateRequest::record() {
    static const auto r = qorva_json::Record<SessionCreateRequest>("SessionCreateRequest")
                              .optional("model", &SessionCreateRequest::model)
                              .defaulted("tools", &SessionCreateRequest::tools)
                              .omit_when_empty()
                              .optional("system_prompt", &SessionCreateRequest::system_prompt)
                              .refuse_unknown_fields()
                              .strict_array(0);
    return r;
}

const qorva_json::Record<SessionCreateResponse>& SessionCreateResponse::record() {
    static const auto r = qorva_json::Record<SessionCreateResponse>("SessionCreateResponse")
                              .required("session_id", &SessionCreateResponse::session_id)
                              .optional("model", &SessionCreateResponse::model)
                              .refuse_unknown_fields()
                              .strict_array(1);
    return r;
}

// model is the one member that may be missing; the other four have to be present.
const qorva_json::Record<SessionMetadata>& SessionMetadata::record() {
    static const auto r = qorva_json::Record<SessionMetadata>("SessionMetadata")
                              .required("session_id", &SessionMetadata::session_id)
                              .optional("model", &SessionMetadata::model)
                              .required("created_at", &SessionMetadata::created_at)
                              .required("last_activity", &SessionMetadata::last_activity)
                              .required("message_count", &SessionMetadata::message_count)
                              .refuse_unknown_fields()
                              .strict_array(5);
    return r;
}

const qorva_json::Record<SessionGetResponse>& SessionGetResponse::record() {
    static const auto r = qorva_json::Record<SessionGetResponse>("SessionGetResponse")
                              .required("session", &SessionGetResponse::session)
                              .refuse_unknown_fields()
                              .strict_array(1);
    return r;
}

const qorva_json::Record<SessionListResponse>& SessionListResponse::record() {
    static const auto r = qorva_json::Record<SessionListResponse>("SessionListResponse")
                              .required("sessions", &SessionListResponse::sessions)
                              .refuse_unknown_fields()
                              .strict_array(1);
    return r;
}

// Differs from PromptBody in that text may be left out. Neither of the two refuses unknown
// members, unlike SessionCreateRequest.
const qorva_json::Record<MessageBody>& MessageBody::record() {
    static const auto r = qorva_json::Record<MessageBody>("MessageBody")
                              .defaulted("text", &MessageBody::text)
                              .defaulted("tools", &MessageBody::tools)
                              .strict_array(0);
    return r;
}

const qorva_json::Record<PromptBody>& PromptBody::record() {
    static const auto r = qorva_json::Record<PromptBody>("PromptBody")
                              .required("text", &PromptBody::text)
                              .defaulted("tools", &PromptBody::tools)
                              .strict_array(1);
    return r;
}

// Carries the session id in the body next to text, which MessageBody and PromptBody do not. It is
// not among the types read_body() is instantiated for.
const qorva_json::Record<MessageSendRequest>& MessageSendRequest::record() {
    static const auto r = qorva_json::Record<MessageSendRequest>("MessageSendRequest")
                              .required("session_id", &MessageSendRequest::session_id)
                              .required("text", &MessageSendRequest::text)
                              .defaulted("tools", &MessageSendRequest::tools)
                              .omit_when_empty();
    return r;
}

const qorva_json::Record<ToolsResponse>& ToolsResponse::record() {
    static const auto r = qorva_json::Record<ToolsResponse>("ToolsResponse").required("tools", &ToolsResponse::tools);
    return r;
}

const qorva_json::Record<HealthResponse>& HealthResponse::record() {
    static const auto r = qorva_json::Record<HealthResponse>("HealthResponse")
                              .required("status", &HealthResponse::status)
                              .required("version", &HealthResponse::version);
    return r;
}

// Only approved is required. scope goes through read_scope() and write_scope(), so a request may
// give it as "once" or {"once":null}. prefix stays optional whatever scope says, so code that
// handles always_prefix has to expect it to be absent.
const qorva_json::Record<ApprovalResolveRequest>& ApprovalResolveRequest::record() {
    static const auto r =
        qorva_json::Record<ApprovalResolveRequest>("ApprovalResolveRequest")
            .required("approved", &ApprovalResolveRequest::approved)
            .defaulted("scope", &ApprovalResolveRequest::scope, qorva_json::custom(&read_scope, &write_scope))
            .optional("prefix", &ApprovalResolveRequest::prefix)
            .optional("answer", &ApprovalResolveRequest::answer)
            .refuse_unknown_fields()
            .strict_array(1);
    return r;
}

// All three members are required, so call_id and decision are present whatever resolved says.
const qorva_json::Record<ApprovalResolveResponse>& ApprovalResolveResponse::record() {
    static const auto r = qorva_json::Record<ApprovalResolveResponse>("ApprovalResolveResponse")
                              .required("resolved", &ApprovalResolveResponse::resolved)
                              .required("call_id", &ApprovalResolveResponse::call_id)
                              .required("decision", &ApprovalResolveResponse::decision);
    return r;
}

} // namespace qorva_acp
