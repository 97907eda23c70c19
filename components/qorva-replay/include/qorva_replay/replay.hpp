#pragma once
// Replay traces: one recorded session as a flat list of time-stamped events, read from a JSON
// file, checked against the running program's version and compared position by position.
//
//     auto trace = qorva_replay::load_trace("run.json");       // Io or Decode on failure
//     auto events = qorva_replay::check_trace_version(*trace, "0.10.0", /*force=*/false);
//     auto entries = qorva_replay::compare(*trace, *other);     // one DiffEntry per position
//
//     std::string out;
//     auto done = qorva_replay::replay_trace(path, other_path, false, out);   // --replay

#include <qorva_base/error.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_replay {

struct UserMessage {
    std::uint64_t ts_ms = 0;
    std::string text;
};
struct LlmCall {
    std::uint64_t ts_ms = 0;
    std::string provider;
    std::string model;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::string response;
};
struct ToolCall {
    std::uint64_t ts_ms = 0;
    std::string tool;
    nlohmann::json input;
    nlohmann::json output;
    std::uint64_t duration_ms = 0;
};
struct AssistantMessage {
    std::uint64_t ts_ms = 0;
    std::string text;
};
struct SessionEnd {
    std::uint64_t ts_ms = 0;
    std::string reason;
};

/// One event, tagged by its JSON key `type`; the kinds in their declared order.
using TraceEvent = std::variant<UserMessage, LlmCall, ToolCall, AssistantMessage, SessionEnd>;

struct Trace {
    std::string qorva_version;
    std::string session_id;
    std::vector<TraceEvent> events;
};

class ReplayError {
public:
    enum class Kind {
        Io,          ///< the file cannot be read, or is not valid UTF-8
        Decode,      ///< the content is not a valid trace
        VersionSkew, ///< recorded by another version and not forced through
    };

    [[nodiscard]] static ReplayError io(std::string io_text);
    [[nodiscard]] static ReplayError decode(std::string reader_text);
    [[nodiscard]] static ReplayError version_skew(std::string trace, std::string runtime);

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// "trace io: {io error}", "trace decode: {reader error}", or "version skew: trace {t},
    /// runtime {r} (pass --replay-force-version-skew to override)".
    [[nodiscard]] std::string display() const;
    /// The wrapped error's text (Io and Decode); empty for VersionSkew.
    [[nodiscard]] const std::string& cause_text() const { return m_detail; }
    /// As a run error: the text form with the wrapped error as its cause (none for VersionSkew).
    [[nodiscard]] qorva_base::Error to_error() const;

    friend bool operator==(const ReplayError&, const ReplayError&) = default;

private:
    ReplayError(Kind kind, std::string detail, std::string runtime = {})
        : m_kind(kind), m_detail(std::move(detail)), m_runtime(std::move(runtime)) {}

    Kind m_kind;
    std::string m_detail;  ///< io/reader text, or the trace's version
    std::string m_runtime; ///< VersionSkew only
};

/// The running program's version, as a trace must record it.
inline constexpr std::string_view kRuntimeVersion = "0.10.0";

/// Reads and parses the file (at most kMaxTraceBytes).
[[nodiscard]] std::expected<Trace, ReplayError> load_trace(const std::filesystem::path& path);
inline constexpr std::size_t kMaxTraceBytes = 512u * 1024u * 1024u;

/// Reads a trace from text (what load_trace does after reading the file).
[[nodiscard]] std::expected<Trace, ReplayError> parse_trace(std::string_view text);

/// Same kind and every field equal; JSON values structurally, where numbers are equal only in
/// the same class (non-negative integer, negative integer, float) and of equal value.
[[nodiscard]] bool events_equal(const TraceEvent& a, const TraceEvent& b);
[[nodiscard]] bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

/// The one-line text form: `UserMessage { ts_ms: 1, text: "hi" }`, with JSON values in the
/// tagged notation `Object {"a": Number(1)}`.
[[nodiscard]] std::string event_text(const TraceEvent& event);
[[nodiscard]] std::string_view event_kind_name(const TraceEvent& event);

/// Copies of the events when the version matches byte for byte or `force` is set.
[[nodiscard]] std::expected<std::vector<TraceEvent>, ReplayError>
check_trace_version(const Trace& trace, std::string_view runtime_version, bool force);

enum class DiffKind { Added, Removed, Changed, Unchanged };
/// "Added", "Removed", "Changed", "Unchanged".
[[nodiscard]] std::string_view diff_kind_name(DiffKind kind);

struct DiffEntry {
    std::size_t index = 0;
    std::optional<TraceEvent> left;
    std::optional<TraceEvent> right;
    DiffKind kind = DiffKind::Unchanged;
};

/// Positional comparison: one entry per position up to the longer trace's length.
[[nodiscard]] std::vector<DiffEntry> compare(const Trace& first, const Trace& second);

/// `--replay` (with `--replay-diff` and `--replay-force-version-skew`): appends the report to
/// `out` and returns the run error of a failure (texts in the implementation's comments).
[[nodiscard]] std::expected<void, qorva_base::Error>
replay_trace(const std::filesystem::path& trace_path,
             const std::optional<std::filesystem::path>& other_path, bool force, std::string& out);

} // namespace qorva_replay
