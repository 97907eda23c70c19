/*
 * Loads recorded sessions from JSON, guards them against version differences and compares two of
 * them position by position, ending in a text report. replay_trace drives the whole path:
 * load_trace checks the bytes and hands them to parse_trace, which decodes them through the schema
 * tables; check_trace_version then lets the first trace through, and compare pairs its events with
 * the second's by way of events_equal. The entries that differ are rendered by event_text.
 * Failures travel as ReplayError values until replay_trace turns them into run errors. The schema
 * tables are function-local statics, built on first use and only read afterwards.
 */
#include <qorva_replay/replay.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/json.hpp>

#include <fmt/format.h>

#include <type_traits>

namespace qorva_replay {

// --- reading ---------------------------------------------------------------------------------

namespace {

// The string keys are the trace file format: renaming one makes recorded traces unreadable, while
// renaming the C++ member does not. The table is built once, on the first call, and the reference
// stays valid for the rest of the program. The four functions after this one follow the same
// pattern.
const qorva_json::Record<UserMessage>& user_message_record() {
    static const auto r = qorva_json::Record<UserMessage>("UserMessage")
                              .required("ts_ms", &UserMessage::ts_ms)
                              .required("text", &UserMessage::text);
    return r;
}
const qorva_json::Record<LlmCall>& llm_call_record() {
    static const auto r = qorva_json::Record<LlmCall>("LlmCall")
                              .required("ts_ms", &LlmCall::ts_ms)
                              .required("provider", &LlmCall::provider)
                              .required("model", &LlmCall::model)
                              .required("prompt_tokens", &LlmCall::prompt_tokens)
                              .required("completion_tokens", &LlmCall::completion_tokens)
                              .required("response", &LlmCall::response);
    return r;
}
// "input" and "output" are kept as raw JSON values, since their shape depends on the tool. That is
// why ToolCall needs json_equal for comparison and the tagged notation for display.
const qorva_json::Record<ToolCall>& tool_call_record() {
    static const auto r = qorva_json::Record<ToolCall>("ToolCall")
                              .required("ts_ms", &ToolCall::ts_ms)
                              .required("tool", &ToolCall::tool)
                              .required("input", &ToolCall::input)
                              .required("output", &ToolCall::output)
                              .required("duration_ms", &ToolCall::duration_ms);
    return r;
}
const qorva_json::Record<AssistantMessage>& assistant_message_record() {
    static const auto r = qorva_json::Record<AssistantMessage>("AssistantMessage")
                              .required("ts_ms", &AssistantMessage::ts_ms)
                              .required("text", &AssistantMessage::text);
    return r;
}
const qorva_json::Record<SessionEnd>& session_end_record() {
    static const auto r = qorva_json::Record<SessionEnd>("SessionEnd")
                              .required("ts_ms", &SessionEnd::ts_ms)
                              .required("reason", &SessionEnd::reason);
    return r;
}

} // namespace

// Found by argument-dependent lookup through the alternatives' namespace.
const qorva_json::Tagged<TraceEvent>& json_schema(std::type_identity<TraceEvent>) {
    // The value under "type" selects the record that reads the remaining fields. The same five
    // names are repeated in event_kind_name, so a new event kind has to be added in both places as
    // well as in the variant.
    static const auto t = qorva_json::Tagged<TraceEvent>("TraceEvent", "type")
                              .variant<UserMessage>("UserMessage", user_message_record())
                              .variant<LlmCall>("LlmCall", llm_call_record())
                              .variant<ToolCall>("ToolCall", tool_call_record())
                              .variant<AssistantMessage>("AssistantMessage",
                                                         assistant_message_record())
                              .variant<SessionEnd>("SessionEnd", session_end_record());
    return t;
}

// Like the overload above, this has to stay outside the unnamed namespace: argument-dependent
// lookup ignores using-directives, so it would not be found in there. The elements of "events" are
// read through the TraceEvent schema.
const qorva_json::Record<Trace>& json_schema(std::type_identity<Trace>) {
    static const auto r = qorva_json::Record<Trace>("Trace")
                              .required("qorva_version", &Trace::qorva_version)
                              .required("session_id", &Trace::session_id)
                              .required("events", &Trace::events);
    return r;
}

ReplayError ReplayError::io(std::string io_text) { return ReplayError(Kind::Io, std::move(io_text)); }
ReplayError ReplayError::decode(std::string reader_text) {
    return ReplayError(Kind::Decode, std::move(reader_text));
}
ReplayError ReplayError::version_skew(std::string trace, std::string runtime) {
    return ReplayError(Kind::VersionSkew, std::move(trace), std::move(runtime));
}

std::string ReplayError::display() const {
    switch (m_kind) {
    case Kind::Io: return "trace io: " + m_detail;
    case Kind::Decode: return "trace decode: " + m_detail;
    case Kind::VersionSkew:
        return fmt::format("version skew: trace {}, runtime {} (pass --replay-force-version-skew "
                           "to override)",
                           m_detail, m_runtime);
    }
    // Reached only if m_kind holds a value outside the enumeration; the cases above all return.
    return {};
}

// A version skew wraps no other error, so its message stands alone. For the other kinds the detail
// appears twice, inside the message and as the cause: "trace io: X" caused by "X".
qorva_base::Error ReplayError::to_error() const {
    if (m_kind == Kind::VersionSkew) return qorva_base::Error(display());
    return qorva_base::Error(display(), qorva_base::Error(m_detail));
}

std::expected<Trace, ReplayError> parse_trace(std::string_view text) {
    auto trace = qorva_json::read<Trace>(text);
    if (!trace) return std::unexpected(ReplayError::decode(trace.error().display()));
    // Moves the trace out of the local result, so that a long event list is not copied.
    return std::move(*trace);
}

std::expected<Trace, ReplayError> load_trace(const std::filesystem::path& path) {
    auto bytes = qorva_base::read_file_capped(path, kMaxTraceBytes);
    if (!bytes) return std::unexpected(ReplayError::io(bytes.error().display()));
    // Checked before parsing so that bad bytes are reported as an Io failure. Left to the JSON
    // reader, they could only surface as a Decode error.
    if (!qorva_base::is_valid_utf8(*bytes))
        return std::unexpected(ReplayError::io("stream did not contain valid UTF-8"));
    return parse_trace(*bytes);
}

// --- equality and text form ------------------------------------------------------------------

bool json_equal(const nlohmann::json& a, const nlohmann::json& b) {
    // This check is what keeps the number classes apart. nlohmann's own == converts between them
    // and calls 1 and 1.0 equal; here the first is an unsigned integer and the second a float, so
    // they differ.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case nlohmann::json::value_t::object: {
        if (a.size() != b.size()) return false;
        // Keys are unique within an object, so equal sizes plus a match in b for each key of a
        // mean that the key sets are the same. The order of the keys plays no part.
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_equal(it.value(), *other)) return false;
        }
        return true;
    }
    case nlohmann::json::value_t::array: {
        if (a.size() != b.size()) return false;
        // Elements are compared in order, so [1,2] and [2,1] differ. The recursion applies the
        // strict number rule at every depth.
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i])) return false;
        return true;
    }
    case nlohmann::json::value_t::number_float:
        // An exact comparison without tolerance, although 0.0 and -0.0 count as equal.
        return a.get<double>() == b.get<double>();
    // Null, booleans, strings and both integer classes end up here. The types are already known to
    // match, so the library's == cannot convert between number classes.
    default: return a == b;
    }
}

// Times and durations count like any other field, so two recordings with identical texts but
// different timestamps are not equal.
bool events_equal(const TraceEvent& a, const TraceEvent& b) {
    // Must come before the visit: the visitor takes its type from a, and std::get<T>(b) would
    // throw if b held another alternative.
    if (a.index() != b.index()) return false;
    return std::visit(
        [&](const auto& left) {
            using T = std::decay_t<decltype(left)>;
            const auto& right = std::get<T>(b);
            // These two kinds have the same fields and can share a branch, because the index check
            // has already ruled out comparing one with the other.
            if constexpr (std::is_same_v<T, UserMessage> || std::is_same_v<T, AssistantMessage>) {
                return left.ts_ms == right.ts_ms && left.text == right.text;
            } else if constexpr (std::is_same_v<T, LlmCall>) {
                return left.ts_ms == right.ts_ms && left.provider == right.provider &&
                       left.model == right.model && left.prompt_tokens == right.prompt_tokens &&
                       left.completion_tokens == right.completion_tokens &&
                       left.response == right.response;
            } else if constexpr (std::is_same_v<T, ToolCall>) {
                return left.ts_ms == right.ts_ms && left.tool == right.tool &&
                       json_equal(left.input, right.input) &&
                       json_equal(left.output, right.output) &&
                       left.duration_ms == right.duration_ms;
            } else {
                // Only SessionEnd is left for this branch. A new alternative without a "reason"
                // member fails to compile here, which is the signal to give it a branch of its
                // own.
                return left.ts_ms == right.ts_ms && left.reason == right.reason;
            }
        },
        a);
}

namespace {

// Appends to one shared string while it recurses, so nested values build no temporary copies of
// their text. {"a":[1,null]} becomes Object {"a": Array [Number(1), Null]}.
void append_json_text(std::string& out, const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: out += "Null"; return;
    case nlohmann::json::value_t::boolean:
        out += value.get<bool>() ? "Bool(true)" : "Bool(false)";
        return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        out += "Number(" + qorva_json::to_compact(value) + ")";
        return;
    case nlohmann::json::value_t::string:
        out += "String(" + qorva_base::debug_quote(value.get_ref<const std::string&>()) + ")";
        return;
    case nlohmann::json::value_t::array: {
        out += "Array [";
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ", ";
            first = false;
            append_json_text(out, element);
        }
        out += "]";
        return;
    }
    case nlohmann::json::value_t::object: {
        out += "Object {";
        bool first = true;
        // nlohmann::json keeps object keys sorted, so the text does not depend on the order in
        // which the file listed them.
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += qorva_base::debug_quote(it.key()) + ": ";
            append_json_text(out, it.value());
        }
        out += "}";
        return;
    }
    // Covers the library's binary and discarded types, which have no counterpart in JSON text.
    default: out += "Null"; return;
    }
}

std::string json_text(const nlohmann::json& value) {
    std::string out;
    append_json_text(out, value);
    return out;
}

std::string quoted(const std::string& text) { return qorva_base::debug_quote(text); }

} // namespace

std::string_view event_kind_name(const TraceEvent& event) {
    // The names must stay in the order in which TraceEvent lists its alternatives, because index()
    // selects them: a ToolCall has index 2. Static storage keeps the returned view valid after the
    // call.
    static constexpr std::string_view names[] = {"UserMessage", "LlmCall", "ToolCall",
                                                 "AssistantMessage", "SessionEnd"};
    return names[event.index()];
}

std::string event_text(const TraceEvent& event) {
    // The visitor writes only the field list; the kind name and the braces are added once at the
    // end for all kinds.
    const std::string fields = std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, UserMessage> || std::is_same_v<T, AssistantMessage>) {
                return fmt::format("ts_ms: {}, text: {}", e.ts_ms, quoted(e.text));
            } else if constexpr (std::is_same_v<T, LlmCall>) {
                return fmt::format("ts_ms: {}, provider: {}, model: {}, prompt_tokens: {}, "
                                   "completion_tokens: {}, response: {}",
                                   e.ts_ms, quoted(e.provider), quoted(e.model), e.prompt_tokens,
                                   e.completion_tokens, quoted(e.response));
            } else if constexpr (std::is_same_v<T, ToolCall>) {
                return fmt::format("ts_ms: {}, tool: {}, input: {}, output: {}, duration_ms: {}",
                                   e.ts_ms, quoted(e.tool), json_text(e.input),
                                   json_text(e.output), e.duration_ms);
            } else {
                return fmt::format("ts_ms: {}, reason: {}", e.ts_ms, quoted(e.reason));
            }
        },
        event);
    // Doubled braces are fmt's escape for literal ones. A SessionEnd at 5 with reason "done" gives
    // SessionEnd { ts_ms: 5, reason: "done" }.
    return fmt::format("{} {{ {} }}", event_kind_name(event), fields);
}

// --- version guard and comparison ------------------------------------------------------------

std::expected<std::vector<TraceEvent>, ReplayError>
check_trace_version(const Trace& trace, std::string_view runtime_version, bool force) {
    // The versions are compared as plain text, so "0.10" does not match "0.10.0". The events are
    // copied and the trace stays whole, which replay_trace relies on when it passes the same trace
    // to compare.
    if (trace.qorva_version == runtime_version || force) return trace.events;
    return std::unexpected(
        ReplayError::version_skew(trace.qorva_version, std::string(runtime_version)));
}

std::string_view diff_kind_name(DiffKind kind) {
    switch (kind) {
    case DiffKind::Added: return "Added";
    case DiffKind::Removed: return "Removed";
    case DiffKind::Changed: return "Changed";
    case DiffKind::Unchanged: return "Unchanged";
    }
    return "Unchanged";
}

// Events are paired by position alone, with no attempt to realign them. If the second trace has
// one extra event at the front, as in A, B against X, A, B, the result is Changed, Changed, Added
// rather than a single Added.
std::vector<DiffEntry> compare(const Trace& first, const Trace& second) {
    const std::size_t n = std::max(first.events.size(), second.events.size());
    std::vector<DiffEntry> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        DiffEntry entry;
        entry.index = i;
        // Each side is copied into the entry, so the entries remain usable after both traces are
        // gone.
        if (i < first.events.size()) entry.left = first.events[i];
        if (i < second.events.size()) entry.right = second.events[i];
        // The loop runs to the longer length, so at least one side is present; a missing left side
        // therefore means that the right one exists.
        if (!entry.left)
            entry.kind = DiffKind::Added;
        else if (!entry.right)
            entry.kind = DiffKind::Removed;
        else
            entry.kind = events_equal(*entry.left, *entry.right) ? DiffKind::Unchanged
                                                                 : DiffKind::Changed;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::expected<void, qorva_base::Error>
replay_trace(const std::filesystem::path& trace_path,
             const std::optional<std::filesystem::path>& other_path, bool force, std::string& out) {
    // The first trace's failures carry no cause: their whole text is the message.
    auto trace = load_trace(trace_path);
    if (!trace) {
        return std::unexpected(qorva_base::Error(fmt::format(
            "failed to load trace from '{}': {}", trace_path.string(), trace.error().display())));
    }
    // The guard applies to the first trace; the second one, loaded further down, goes to compare
    // without a version check.
    auto events = check_trace_version(*trace, kRuntimeVersion, force);
    if (!events) return std::unexpected(events.error().to_error());
    // Written before the second trace is loaded, so this line is already in `out` if that load
    // fails. The function only appends and never clears what the caller had there.
    out += fmt::format("trace ok: {} events from session {}\n", events->size(), trace->session_id);
    if (!other_path) return {};

    auto other = load_trace(*other_path);
    // Unlike a failure of the first trace, this one keeps the wrapped error as its cause and does
    // not name the path.
    if (!other) return std::unexpected(other.error().to_error());
    const auto entries = compare(*trace, *other);
    // Counts whatever is not Unchanged, so added and removed events are included. Three events
    // against four, with one of the shared three differing, report "4 diff entries (2 changed)".
    std::size_t changed = 0;
    for (const auto& entry : entries)
        if (entry.kind != DiffKind::Unchanged) ++changed;
    out += fmt::format("{} diff entries ({} changed)\n", entries.size(), changed);
    for (const auto& entry : entries) {
        if (entry.kind == DiffKind::Unchanged) continue;
        // A changed event is shown as the first trace has it. The right side is used only for
        // Added entries, where the left is empty, so neither dereference can hit an empty
        // optional.
        const TraceEvent& shown = entry.left ? *entry.left : *entry.right;
        out += fmt::format("  [{}] event #{}: Some({})\n", diff_kind_name(entry.kind), entry.index,
                           event_text(shown));
    }
    return {};
}

} // namespace qorva_replay
