#pragma once
// One tool call of a model answer, from its tool_use block to its tool_result block:
//
//     pre_tool_use hooks -> registry lookup -> circuit breaker -> the tool under its category's
//     time limit (panics contained) -> breaker bookkeeping -> result cap -> output compaction
//     (and TOON) -> post_tool_use hooks
//
//     CallSettings settings{.tools = registry, .runtime = &runtime};
//     SingleCallOutcome outcome = execute_single(settings, block, turn_cancel, &hooks);
//     conversation.add(outcome.result);               // is_error marks every kind of failure
//
// Nothing here ends the session: an unknown tool, an open breaker, a blocking hook, a tool that
// runs too long or throws, and an oversized result each become a tool_result with is_error set
// and a text the model can act on. The tool runs on the runtime's blocking pool under a child of
// the turn's token; when its time limit passes, that child is cancelled (a tool's child processes
// are killed with their process group) and the call is answered without waiting for the tool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <qorva_agent/orchestration/tool_hooks.hpp>
#include <qorva_compact/compaction.hpp>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_tools/framework/tool.hpp>
#include <qorva_types/message.hpp>
#include <string>
#include <string_view>

namespace qorva_agent::orchestration {

/// Where streamed chunks and panic or time-out notices of calls go.
struct StreamTarget {
    std::string label; ///< handed to the sink as the message id
    std::shared_ptr<const qorva_protocol::OutputSink> sink;
};

/// Per-tool call counts and time spent, shared by the calls of a session.
class ToolUsageStats {
public:
    struct Entry {
        std::uint64_t calls = 0;
        std::chrono::nanoseconds total_time{0};
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    /// One more call of `tool` (saturating).
    void count_call(std::string_view tool);
    /// Adds `elapsed` to the time of `tool` (saturating).
    void add_time(std::string_view tool, std::chrono::nanoseconds elapsed);
    [[nodiscard]] std::map<std::string, Entry, std::less<>> snapshot() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Entry, std::less<>> m_entries;
};

/// Adds the running time of one call to its tool's total when it goes: once, however the call
/// ends (a result, an early return, an exception unwinding through it). A guard without stats
/// does nothing.
class ToolRuntimeGuard {
public:
    ToolRuntimeGuard(std::string tool, std::chrono::steady_clock::time_point start,
                     std::shared_ptr<ToolUsageStats> stats)
        : m_tool(std::move(tool)), m_start(start), m_stats(std::move(stats)) {}
    ~ToolRuntimeGuard();
    ToolRuntimeGuard(const ToolRuntimeGuard&) = delete;
    ToolRuntimeGuard& operator=(const ToolRuntimeGuard&) = delete;

private:
    std::string m_tool;
    std::chrono::steady_clock::time_point m_start;
    std::shared_ptr<ToolUsageStats> m_stats;
    bool m_done = false;
};

/// The time limit of a call by its time-out category.
using TimeLimits = std::function<std::chrono::milliseconds(qorva_tools::ToolCategory)>;

/// `category_timeout`: 30 s for Info and Edit, 600 s for Exec, 120 s for Mcp.
[[nodiscard]] std::chrono::milliseconds default_time_limit(qorva_tools::ToolCategory category);

/// What every call of a tool phase shares.
struct CallSettings {
    std::shared_ptr<const qorva_tools::ToolRegistry> tools;
    /// Runs the tools; must not be null and must outlive every call, also calls that were
    /// answered after their time limit while their tool still ran.
    qorva_runtime::Runtime* runtime = nullptr;
    /// Streamed chunks (when the tool streams and the sink wants them) and notices of panics
    /// and time-outs; absent under the node executor.
    std::optional<StreamTarget> stream_target;
    std::shared_ptr<ToolUsageStats> usage_stats;
    /// Placed into every call's ToolContext (the file-change notifier of the engine).
    std::shared_ptr<qorva_tools::BeforeWriteHook> tool_context_extra;
    /// Placed into every call's ToolContext: the session the calls run in, if any.
    std::optional<std::string> session_id;
    qorva_compact::CompactionMode compaction_mode = qorva_compact::CompactionMode::Safe;
    /// Re-encode JSON arrays of the result as TOON tables.
    bool toon = false;
    /// Empty: `default_time_limit`.
    TimeLimits time_limits;
    /// Where the "[tool-panic]" and "[tool-timeout]" lines and hook output go; null: standard
    /// error.
    std::ostream* diagnostics = nullptr;
};

struct SingleCallOutcome {
    /// What the tool asks of the session after a successful call; absent otherwise.
    std::optional<qorva_tools::ContextOverride> side_record;
    qorva_types::ToolResultBlock result;
    /// What the post_tool_use stage asks of the caller (injected messages, a model switch);
    /// empty when that stage did not run.
    HookReport hook_report;
    /// How long the tool itself ran (0 when it did not run).
    std::chrono::milliseconds duration{0};

    friend bool operator==(const SingleCallOutcome&, const SingleCallOutcome&) = default;
};

/// The first line of the result of a call that the turn's stop cut while it ran: unlike a call
/// that never started, it may have changed things, and running it again may repeat that.
inline constexpr std::string_view stopped_while_running_text =
    "Turn stopped while this tool was running; it may have had effects.";

/// The result text of a call stopped while it ran: `stopped_while_running_text`, then what the
/// tool gave back by then (a line feed, "Output before the stop:", a line feed and the output),
/// or " It produced no output." when that was blank.
[[nodiscard]] std::string stopped_while_running_result(std::string_view output);

/// Runs one call. `hooks` may be null: no hook stage runs. `asked`: the user allowed this very
/// call through a question (the tool's `ToolContext::asked`). A call that `cancel` stops while
/// its tool runs is answered with `stopped_while_running_result` of what the tool returned, as
/// an error. Never fails.
[[nodiscard]] SingleCallOutcome execute_single(const CallSettings& settings,
                                               const qorva_types::ToolUseBlock& block,
                                               const qorva_runtime::CancelToken& cancel,
                                               const Hooks* hooks, bool asked = false);

/// `text` unchanged when it has at most `cap` bytes; otherwise its first cap/2 characters, two
/// line feeds, "... [truncated N chars] ..." (N = the characters left out, with the
/// `chars_left_out` the tool dropped before), two line feeds and its last cap/2 characters
/// (whole UTF-8 characters, so non-ASCII text may end up longer). A text with no more than
/// 2 · cap/2 characters stays whole. See `qorva_tools::cut_result`.
[[nodiscard]] std::string truncate_tool_result(std::string_view text, std::size_t cap,
                                               std::uint64_t chars_left_out = 0);

/// For a failed call of a deferred tool: `text`, two line feeds and "This tool's full schema
/// was not loaded — required field(s) missing: {names}. Check the tool's parameter list and
/// retry with all required fields." naming the schema's required fields that `input` lacks;
/// `text` unchanged when none is missing.
[[nodiscard]] std::string required_fields_hint(std::string_view text,
                                               const qorva_json::Value& schema,
                                               const qorva_json::Value& input);

/// The text of an escaped exception: a std::exception's what(), a thrown C string or
/// std::string, else "<non-string panic payload>".
[[nodiscard]] std::string panic_payload_text(const std::exception_ptr& payload);

/// Seconds as the time-out texts show them: "600" for whole seconds, else the decimal form
/// ("0.05").
[[nodiscard]] std::string format_limit_seconds(std::chrono::milliseconds limit);

} // namespace qorva_agent::orchestration
