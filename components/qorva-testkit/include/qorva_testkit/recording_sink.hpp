#pragma once
// Output sinks for tests.
//
//     struct ChunkSink final : qorva_testkit::SilentSink {   // watches only what it needs
//         void emit(const qorva_protocol::ProtocolEvent& event) const override { ... }
//     };
//
//     auto sink = std::make_shared<qorva_testkit::RecordingSink>();
//     engine.run(..., sink);
//     EXPECT_EQ(sink->lines(), (std::vector<std::string>{"stream_start: m1", "text[m1]: hi"}));
//     EXPECT_EQ(sink->infos(), std::vector<std::string>{"compacted"});
//     const auto asked = sink->wait_for<qorva_testkit::sink::ApprovalRequired>(1); // other thread
//
// Every member may be called from any thread, from several at once.

#include <qorva_protocol/output_sink.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qorva_testkit {

/// Ignores every event. Tests derive from it and watch only the kinds they observe.
class SilentSink : public qorva_protocol::OutputSink {
public:
    void emit(const qorva_protocol::ProtocolEvent&) const override {}
};

/// How long the waits of the recorders below give up after, unless told otherwise.
inline constexpr std::chrono::milliseconds default_event_wait{10'000};

namespace detail {

/// A list that several threads add to while a test reads it and waits for what it expects.
template <class T> class Recorded {
public:
    void add(T item) {
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(std::move(item));
        }
        m_changed.notify_all();
    }
    [[nodiscard]] std::vector<T> all() const {
        std::lock_guard lock(m_mutex);
        return m_items;
    }
    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_items.clear();
    }
    /// Waits until `find` (called under the lock with the items so far) answers; nullopt when
    /// `timeout` passes first.
    template <class Found, class Find>
    [[nodiscard]] std::optional<Found> wait(std::chrono::milliseconds timeout, Find find) const {
        std::unique_lock lock(m_mutex);
        std::optional<Found> found;
        m_changed.wait_for(lock, timeout, [&] {
            found = find(m_items);
            return found.has_value();
        });
        return found;
    }
    /// Waits for the `n`-th item (1-based); nullopt after `timeout` or when `n` is 0.
    [[nodiscard]] std::optional<T> wait_for_nth(std::size_t n,
                                                std::chrono::milliseconds timeout) const {
        if (n == 0) return std::nullopt;
        return wait<T>(timeout, [n](const std::vector<T>& items) -> std::optional<T> {
            if (items.size() < n) return std::nullopt;
            return items[n - 1];
        });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<T> m_items;
};

} // namespace detail

/// A thread-safe list of text lines, for fakes that record in their own words.
class LineLog {
public:
    void add(std::string line) { m_lines.add(std::move(line)); }
    [[nodiscard]] std::vector<std::string> lines() const { return m_lines.all(); }
    /// The lines that begin with `prefix`, in order.
    [[nodiscard]] std::vector<std::string> lines_with(std::string_view prefix) const;
    [[nodiscard]] std::size_t size() const { return m_lines.size(); }
    void clear() { m_lines.clear(); }
    /// Waits until the `n`-th line (1-based) has been added and returns it; nullopt when
    /// `timeout` passes first or `n` is 0.
    [[nodiscard]] std::optional<std::string>
    wait_for(std::size_t n, std::chrono::milliseconds timeout = default_event_wait) const {
        return m_lines.wait_for_nth(n, timeout);
    }

private:
    detail::Recorded<std::string> m_lines;
};

/// One record per kind of engine report, in the engine's own terms (a tool call's input as
/// text, a stream end's counts, the session cost as its report); texts and values are copies.
namespace sink {

struct TextDelta {
    std::string text;
    std::string msg_id;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct Thinking {
    std::string text;
    std::string msg_id;
    friend bool operator==(const Thinking&, const Thinking&) = default;
};
struct ToolCall {
    std::string name;
    std::string input;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
struct ToolResult {
    std::string name;
    bool is_error = false;
    std::string output;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
struct StreamStart {
    std::string msg_id;
    friend bool operator==(const StreamStart&, const StreamStart&) = default;
};
struct StreamEnd {
    std::string msg_id;
    std::uint64_t turns = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    qorva_protocol::StreamFinishReason finish_reason = qorva_protocol::StreamFinishReason::Stop;
    friend bool operator==(const StreamEnd&, const StreamEnd&) = default;
};
struct Error {
    std::string message;
    bool retryable = false;
    friend bool operator==(const Error&, const Error&) = default;
};
struct Info {
    std::string text;
    friend bool operator==(const Info&, const Info&) = default;
};
struct TraceEvent {
    std::string msg_id;
    nlohmann::json trace;
    friend bool operator==(const TraceEvent&, const TraceEvent&) = default;
};
struct SessionCost {
    std::string session_id;
    nlohmann::json report;
    friend bool operator==(const SessionCost&, const SessionCost&) = default;
};
struct SubAgentEvent {
    std::string parent_call_id;
    std::string agent_name;
    nlohmann::json inner;
    friend bool operator==(const SubAgentEvent&, const SubAgentEvent&) = default;
};
struct ToolChunk {
    std::string msg_id;
    std::string call_id;
    std::string tool_name;
    std::string chunk;
    friend bool operator==(const ToolChunk&, const ToolChunk&) = default;
};
struct CircuitEvent {
    std::string primary;
    std::optional<std::string> fallback;
    std::string state;
    std::optional<std::string> error;
    friend bool operator==(const CircuitEvent&, const CircuitEvent&) = default;
};
struct ApprovalRequired {
    std::string call_id;
    std::string resume_token;
    std::string reason;
    std::string context;
    friend bool operator==(const ApprovalRequired&, const ApprovalRequired&) = default;
};
struct Suspend {
    std::string reason;
    std::string resume_token;
    friend bool operator==(const Suspend&, const Suspend&) = default;
};
struct ApprovalResume {
    std::string resume_token;
    bool approved = false;
    friend bool operator==(const ApprovalResume&, const ApprovalResume&) = default;
};
struct BudgetExceeded {
    std::string reason;
    std::string observed;
    std::string limit;
    friend bool operator==(const BudgetExceeded&, const BudgetExceeded&) = default;
};
struct ToolPanicked {
    std::string msg_id;
    std::string call_id;
    std::string tool_name;
    std::string panic_message;
    friend bool operator==(const ToolPanicked&, const ToolPanicked&) = default;
};
struct PluginRegistrationFailed {
    std::string plugin_name;
    std::string surface;
    std::string error_kind;
    std::string message;
    friend bool operator==(const PluginRegistrationFailed&,
                           const PluginRegistrationFailed&) = default;
};

using Event = std::variant<TextDelta, Thinking, ToolCall, ToolResult, StreamStart, StreamEnd,
                           Error, Info, TraceEvent, SessionCost, SubAgentEvent, ToolChunk,
                           CircuitEvent, ApprovalRequired, Suspend, ApprovalResume,
                           BudgetExceeded, ToolPanicked, PluginRegistrationFailed>;

/// One readable line per event:
///   "text[m1]: hi"                  "thinking[m1]: hmm"
///   "tool_call: Read {...}"         "tool_result: Read success|error output"
///   "stream_start: m1"              "stream_end: m1 turns=1 input=10 output=5 cache_creation=0
///                                    cache_read=0 finish=stop"
///   "error(retryable|final): text"  "info: text"
///   "trace[m1]: {json}"             "cost[s1]: {json}"
///   "sub_agent[c1]: explorer {json}"
///   "tool_chunk[m1]: c1 Bash text"
///   "circuit: primary fallback=\"x\"|none state=open error=\"x\"|none"
///   "approval_required: c1 token reason context"
///   "suspend: reason token"         "approval_resume: token approved|denied"
///   "budget_exceeded: reason observed=1200 limit=1000"
///   "tool_panicked[m1]: c1 Bash message"
///   "plugin_registration_failed: plugin surface kind message"
/// JSON values are written compactly with keys in byte order.
[[nodiscard]] std::string to_line(const Event& event);

/// The report a session_cost record carries, in the engine's form:
/// {"per_turn": [TurnCost...], "total_cost_usd": number}.
[[nodiscard]] nlohmann::json cost_report(const qorva_protocol::event::SessionCost& cost);

/// Prints a record as its line, so that failed comparisons read well.
template <class T>
    requires std::is_constructible_v<Event, const T&>
std::ostream& operator<<(std::ostream& out, const T& event) {
    return out << to_line(Event{event});
}

} // namespace sink

/// The engine's reports of a tool call, for tests that play the engine towards a sink.
namespace report {

/// A call of `name` about to run with `args` as its input.
[[nodiscard]] qorva_protocol::event::ToolRequest tool_call(std::string name, nlohmann::json args,
                                                           std::string call_id = "c1");
/// A finished call of `name`.
[[nodiscard]] qorva_protocol::event::ToolResult tool_result(std::string name,
                                                            qorva_protocol::ToolResultStatus status,
                                                            std::string output,
                                                            std::string call_id = "c1");

} // namespace report

/// Whether a RecordingSink asks for streamed tool output.
enum class ToolChunks : std::uint8_t { Ignored, Wanted };

/// Records every event it receives, in arrival order (a subclass may narrow that with
/// `records`). wants_tool_chunks is a question, not an event, and is not recorded.
class RecordingSink : public SilentSink {
public:
    explicit RecordingSink(ToolChunks chunks = ToolChunks::Ignored) : m_chunks(chunks) {}

    /// Records the engine's report as its sink:: record; kinds the engine does not report
    /// (ready, pong, ...) are not recorded.
    void emit(const qorva_protocol::ProtocolEvent& event) const final;
    [[nodiscard]] bool wants_tool_chunks() const final { return m_chunks == ToolChunks::Wanted; }

    /// Every event so far, in order.
    [[nodiscard]] std::vector<sink::Event> events() const;
    /// Every event so far as its sink::to_line text.
    [[nodiscard]] std::vector<std::string> lines() const;
    /// The lines that begin with `prefix`, in order.
    [[nodiscard]] std::vector<std::string> lines_with(std::string_view prefix) const;
    /// The events of one kind, in order.
    template <class T> [[nodiscard]] std::vector<T> of() const;
    /// The texts of the info notices.
    [[nodiscard]] std::vector<std::string> infos() const;
    [[nodiscard]] std::vector<sink::Error> errors() const;
    [[nodiscard]] std::vector<sink::ApprovalRequired> approvals() const;
    [[nodiscard]] std::size_t size() const;
    void clear();

    /// Waits until the `n`-th event (1-based) has arrived and returns it; nullopt when `timeout`
    /// passes first or `n` is 0.
    [[nodiscard]] std::optional<sink::Event>
    wait_for(std::size_t n, std::chrono::milliseconds timeout = default_event_wait) const;
    /// The same for the `n`-th event of kind T.
    template <class T>
    [[nodiscard]] std::optional<T>
    wait_for(std::size_t n, std::chrono::milliseconds timeout = default_event_wait) const;

protected:
    /// Whether `event` is kept; a recorder for a narrower view says no to the rest. Events that
    /// are not kept are not seen by on_event either.
    [[nodiscard]] virtual bool records(const sink::Event&) const { return true; }
    /// Called after each event has been recorded, outside the lock, on the emitting thread: a
    /// fake front end answers here (an approval, say).
    virtual void on_event(const sink::Event&) const {}

private:
    void record(sink::Event event) const;

    ToolChunks m_chunks;
    mutable detail::Recorded<sink::Event> m_events;
};

// ---------------------------------------------------------------------------------------------

template <class T> std::vector<T> RecordingSink::of() const {
    std::vector<T> out;
    for (const auto& event : m_events.all())
        if (const auto* typed = std::get_if<T>(&event)) out.push_back(*typed);
    return out;
}

template <class T>
std::optional<T> RecordingSink::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
    if (n == 0) return std::nullopt;
    return m_events.template wait<T>(
        timeout, [n](const std::vector<sink::Event>& events) -> std::optional<T> {
            std::size_t seen = 0;
            for (const auto& event : events)
                if (const auto* typed = std::get_if<T>(&event); typed && ++seen == n)
                    return *typed;
            return std::nullopt;
        });
}

} // namespace qorva_testkit
