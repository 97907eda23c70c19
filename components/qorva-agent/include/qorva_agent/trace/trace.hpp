#pragma once
// The records the engine hands to its sink after model calls, as JSON values: the per-call
// usage and trace record with its tool-call audits and hook actions, and the workflow-detection
// trace record.
//
//     qorva_agent::trace::LlmCallTrace trace;
//     trace.turn = 3;
//     trace.model = "m";
//     trace.input_tokens = 1000;
//     trace.cache_read = 250;
//     trace.cache_hit_rate = qorva_agent::trace::cache_hit_rate(250, 1000);   // 0.25
//     if (auto value = trace.to_json())
//         sink.emit(qorva_protocol::event::TraceEvent{.msg_id = msg_id, .trace = *value});
//
// Every object is a qorva_json::Value, so its members are kept, and written, in ascending byte
// order of their keys ({"cache_hit_rate":…, …, "turn":3}). Absent optional members and false
// flags are left out, never written as null or false; a float that is not finite is null.
// Building a record fails only when one of its texts is not valid UTF-8, which no JSON text can
// carry; the engine then sends nothing for that record.

#include <qorva_base/clock.hpp>
#include <qorva_base/env.hpp>
#include <qorva_json/value.hpp>
#include <qorva_protocol/turn_cost.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::trace {

/// The producing program's name in every record.
inline constexpr std::string_view kSourceProduct = "quorvel-core";
/// When this variable is set (to anything), tool-call audits carry a result snippet.
inline constexpr std::string_view kResultSnippetsVariable = "QUORVEL_TRACE_RESULT_SNIPPETS";
/// The most bytes of a result snippet.
inline constexpr std::size_t kResultSnippetBytes = 512;

/// Why a record could not be turned into JSON.
class TraceError {
public:
    enum class Kind {
        /// A text member holds bytes that are not UTF-8; the record is dropped.
        InvalidText,
    };

    static TraceError invalid_text(std::string key) {
        return TraceError(Kind::InvalidText, std::move(key));
    }
    [[nodiscard]] Kind kind() const { return m_kind; }
    /// "trace member `{key}` is not valid UTF-8".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const TraceError&, const TraceError&) = default;

private:
    TraceError(Kind kind, std::string key) : m_kind(kind), m_key(std::move(key)) {}
    Kind m_kind;
    std::string m_key;
};

using Status = std::expected<void, TraceError>;

// --- object writers ------------------------------------------------------------------------------
// Each adds one key to `object` (made an object first when it is null); a key already present is
// replaced.

/// A string; fails when `text` is not UTF-8.
[[nodiscard]] Status json_map_insert_str(qorva_json::Value& object, std::string_view key,
                                         std::string_view text);
/// An unsigned integer.
void json_value_write(qorva_json::Value& object, std::string_view key, std::uint64_t n);
/// A float, or null when `x` is infinite or not a number (negative zero stays a number).
void json_map_insert_f64(qorva_json::Value& object, std::string_view key, double x);
/// The literal true.
void json_map_insert_true(qorva_json::Value& object, std::string_view key);
/// The string, or null for none.
[[nodiscard]] Status json_map_insert_opt_str(qorva_json::Value& object, std::string_view key,
                                             const std::optional<std::string>& text);
/// The key "turn" with `n`.
void json_map_insert_turn(qorva_json::Value& object, std::uint64_t n);

// --- records -------------------------------------------------------------------------------------

/// A hook action taken for a response.
struct HookAction {
    std::string kind;
    std::uint64_t timestamp_ms = 0; ///< milliseconds since the Unix epoch

    /// Adds "hook_actions": one {"kind", "timestamp_ms"} object per action, in list order.
    [[nodiscard]] static Status to_json(qorva_json::Value& object,
                                        const std::vector<HookAction>& actions);

    friend bool operator==(const HookAction&, const HookAction&) = default;
};

/// One tool call of a response.
struct ToolCallAudit {
    std::string call_id;
    std::string tool_name;      ///< as the model sees it
    qorva_json::Value input;    ///< copied unchanged
    std::string output_summary; ///< the result text, already shortened by the engine
    std::uint64_t duration_ms = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    std::optional<std::string> error; ///< the result text when the call failed
    bool cancelled = false;
    bool partial = false;
    std::optional<std::string> result_snippet; ///< see result_snippet()
    std::string source_product = std::string(kSourceProduct);

    /// Adds "tool_calls": one object per audit, in list order. Each holds "call_id",
    /// "tool_name", "input", "output_summary", "duration_ms", "bytes_in", "bytes_out",
    /// "source_product", and "error", "cancelled": true, "partial": true and "result_snippet"
    /// only when present or set.
    [[nodiscard]] static Status to_json(qorva_json::Value& object,
                                        const std::vector<ToolCallAudit>& audits);

    friend bool operator==(const ToolCallAudit&, const ToolCallAudit&) = default;
};

/// The usage and trace record of one model response.
struct LlmCallTrace {
    std::uint64_t turn = 0; ///< the engine's turn (request) counter at the response
    std::string model;
    std::string provider = "unknown";
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read = 0;  ///< the usage's cache_read_tokens
    std::uint64_t cache_write = 0; ///< the usage's cache_creation_tokens
    double cache_hit_rate = 0.0;   ///< see cache_hit_rate()
    double cost_usd = 0.0;
    std::vector<ToolCallAudit> tool_calls;
    std::vector<HookAction> hook_actions; ///< the turn loop leaves it empty
    std::string source_product = std::string(kSourceProduct);

    /// The object with all twelve keys, written in the order "cache_hit_rate", "cache_read",
    /// "cache_write", "cost_usd", "hook_actions", "input_tokens", "model", "output_tokens",
    /// "provider", "source_product", "tool_calls", "turn".
    [[nodiscard]] std::expected<qorva_json::Value, TraceError> to_json() const;

    friend bool operator==(const LlmCallTrace&, const LlmCallTrace&) = default;
};

/// The same record under the name the turn loop uses for it.
using TurnUsageRecord = LlmCallTrace;

/// `trace.to_json()`.
[[nodiscard]] std::expected<qorva_json::Value, TraceError>
turn_usage_record(const LlmCallTrace& trace);

/// cache_read / input_tokens as doubles; 0.0 when input_tokens is 0.
[[nodiscard]] double cache_hit_rate(std::uint64_t cache_read, std::uint64_t input_tokens);

/// The start of a tool result for an audit: its first whole characters within 512 bytes, or
/// nothing when QUORVEL_TRACE_RESULT_SNIPPETS is not set in `env`.
[[nodiscard]] std::optional<std::string>
result_snippet(std::string_view result,
               const qorva_base::Environment& env = qorva_base::process_environment());

/// One entry of the session cost report: {"cost_usd" (null when not finite), "model",
/// "provider", "turn"}.
[[nodiscard]] std::expected<qorva_json::Value, TraceError>
turn_cost_json(const qorva_protocol::TurnCost& cost);

/// The session cost report {"per_turn": [entries in list order], "total_cost_usd": the sum of
/// their costs, null when it is not finite}.
[[nodiscard]] std::expected<qorva_json::Value, TraceError>
session_cost_report(const std::vector<qorva_protocol::TurnCost>& per_turn);

/// The trace record of a detected workflow candidate.
struct WorkflowDetectionTrace {
    qorva_base::SystemTime ts{};
    std::string task_excerpt;
    float confidence = 0.0F;
    std::string rationale;

    /// {"confidence" (widened exactly to 64 bits: 0.7 reads 0.699999988079071; null when not
    /// finite), "kind": "workflow_detection", "rationale", "source_product": "quorvel-core",
    /// "task_excerpt", "ts" (RFC 3339, UTC written "+00:00")}.
    [[nodiscard]] std::expected<qorva_json::Value, TraceError> to_json() const;

    friend bool operator==(const WorkflowDetectionTrace&, const WorkflowDetectionTrace&) = default;
};

} // namespace qorva_agent::trace
