#pragma once
// The question the model puts to the run's telemetry through the `quorvel_telemetry_query` tool.
//
//     auto query = qorva_agent::telemetry::parse_tool_input(input);   // input: the tool's JSON
//     if (!query) return tool_error(query.error());   // "invalid telemetry query: missing field `kind`"
//     if (auto* top = std::get_if<qorva_agent::telemetry::TopNTools>(&*query)) ...
//
// JSON form: an object tagged by "kind" (anywhere among its members): "tool_usage_over_time"
// {"window_secs": u64}, "top_n_tools" {"n": u32, "by": "calls" | "tokens" | "duration"},
// "errors_by_provider" {"provider": optional text; null or absent means every provider},
// "session_stats" {}. Also an array: the tag, then the fields in that order. "by" also reads the
// index 0, 1 or 2 and a one-member object {"tokens": null}. Members with other keys are skipped.
// The query is only read, never written.

#include <qorva_json/error.hpp>
#include <qorva_json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qorva_agent::telemetry {

/// What tools are ranked by.
enum class UsageMetric { Calls, Tokens, Duration };

struct ToolUsageOverTime {
    std::uint64_t window_secs = 0;
    friend bool operator==(const ToolUsageOverTime&, const ToolUsageOverTime&) = default;
};
struct TopNTools {
    std::uint32_t n = 0;
    UsageMetric by = UsageMetric::Calls;
    friend bool operator==(const TopNTools&, const TopNTools&) = default;
};
struct ErrorsByProvider {
    std::optional<std::string> provider; ///< absent: every provider
    friend bool operator==(const ErrorsByProvider&, const ErrorsByProvider&) = default;
};
struct SessionStats {
    friend bool operator==(const SessionStats&, const SessionStats&) = default;
};

using TelemetryQuery = std::variant<ToolUsageOverTime, TopNTools, ErrorsByProvider, SessionStats>;

/// Reads a query from a parsed value (the tool's input); errors carry no position.
[[nodiscard]] qorva_json::Result<TelemetryQuery>
telemetry_query_from_value(const qorva_json::Value& value);

/// The tool's reading of its input: the member "query" when the input is an object that has
/// one, else the whole input. Fails with "invalid telemetry query: {reader's error}".
[[nodiscard]] std::expected<TelemetryQuery, std::string>
parse_tool_input(const qorva_json::Value& input);

} // namespace qorva_agent::telemetry
