/*
 * Checks how a JSON tool input becomes a telemetry query, and the exact wording of the error when
 * it can't. A table pairs each input with either the expected query or the expected text, and one
 * loop parses the input and compares whichever side the row holds. A last test calls the inner
 * conversion directly.
 */
#include <qorva_agent/telemetry/query.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {
namespace query_test {

using namespace qorva_agent::telemetry;

// The alternative held by `expected` decides whether the input must be accepted or refused.
struct Case {
    std::string input;
    std::variant<TelemetryQuery, std::string> expected; // the query, or the tool's error text
};

// A query may be an object with a `kind`, the same object under "query", or an array with the kind
// first and the fields in order. Unknown object keys are ignored. An absent `provider` is allowed
// in an object, but the array form needs each field: ["errors_by_provider"] has length 0 after the
// kind where 1 is expected.
TEST(TelemetryQuery, ToolInputCases) {
    // `by` may be a name, an index from 0 to 2 or a map with a single key, so "tokens" and 1 mean
    // the same. The number rows sit at the limits: 4294967295 fits `n`, and one more is refused.
    const std::vector<Case> cases = {
        {R"({"kind": "session_stats"})", SessionStats{}},
        {R"({"query": {"kind": "session_stats"}})", SessionStats{}},
        {R"({"kind": "session_stats", "n": "ignored"})", SessionStats{}},
        {R"({"window_secs": 60, "kind": "tool_usage_over_time"})", ToolUsageOverTime{60}},
        {R"({"kind": "tool_usage_over_time", "window_secs": 18446744073709551615})",
         ToolUsageOverTime{18446744073709551615U}},
        {R"({"kind": "top_n_tools", "n": 5, "by": "tokens"})", TopNTools{5, UsageMetric::Tokens}},
        {R"({"kind": "top_n_tools", "n": 5, "by": 1})", TopNTools{5, UsageMetric::Tokens}},
        {R"({"kind": "top_n_tools", "n": 5, "by": {"duration": null}})",
         TopNTools{5, UsageMetric::Duration}},
        {R"({"kind": "top_n_tools", "n": 4294967295, "by": 0, "extra": [1]})",
         TopNTools{4294967295U, UsageMetric::Calls}},
        {R"({"kind": "errors_by_provider"})", ErrorsByProvider{}},
        {R"({"kind": "errors_by_provider", "provider": null})", ErrorsByProvider{}},
        {R"({"kind": "errors_by_provider", "provider": "openai"})", ErrorsByProvider{"openai"}},
        {R"(["top_n_tools", 3, "calls"])", TopNTools{3, UsageMetric::Calls}},
        {R"(["session_stats"])", SessionStats{}},

        {R"({"kind": "top_n_tools", "n": 5})", "invalid telemetry query: missing field `by`"},
        {R"({"n": 5})", "invalid telemetry query: missing field `kind`"},
        {R"({})", "invalid telemetry query: missing field `kind`"},
        {R"({"kind": "weekly"})",
         "invalid telemetry query: unknown variant `weekly`, expected one of "
         "`tool_usage_over_time`, `top_n_tools`, `errors_by_provider`, `session_stats`"},
        {R"({"kind": 3})",
         "invalid telemetry query: invalid type: integer `3`, expected variant identifier"},
        {R"({"kind": "tool_usage_over_time", "window_secs": -1})",
         "invalid telemetry query: invalid value: integer `-1`, expected u64"},
        {R"({"kind": "top_n_tools", "n": 4294967296, "by": "calls"})",
         "invalid telemetry query: invalid value: integer `4294967296`, expected u32"},
        {R"({"kind": "top_n_tools", "n": 1, "by": 3})",
         "invalid telemetry query: invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {R"({"kind": "top_n_tools", "n": 1, "by": {"calls": null, "tokens": null}})",
         "invalid telemetry query: invalid value: map, expected map with a single key"},
        {R"({"kind": "top_n_tools", "n": 1, "by": "speed"})",
         "invalid telemetry query: unknown variant `speed`, expected one of `calls`, `tokens`, "
         "`duration`"},
        {R"(["tool_usage_over_time"])",
         "invalid telemetry query: invalid length 0, expected struct variant "
         "TelemetryQuery::ToolUsageOverTime with 1 element"},
        {R"(["top_n_tools", 2])",
         "invalid telemetry query: invalid length 1, expected struct variant "
         "TelemetryQuery::TopNTools with 2 elements"},
        {R"(["errors_by_provider"])",
         "invalid telemetry query: invalid length 0, expected struct variant "
         "TelemetryQuery::ErrorsByProvider with 1 element"},
        {R"("session_stats")",
         "invalid telemetry query: invalid type: string \"session_stats\", expected internally "
         "tagged enum TelemetryQuery"},
    };
    for (const auto& c : cases) {
        auto input = nlohmann::json::parse(c.input);
        auto got = parse_tool_input(input);
        if (const auto* query = std::get_if<TelemetryQuery>(&c.expected)) {
            // The streamed message is evaluated only when the assertion fails, so error() isn't
            // read from a successful result.
            ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error();
            EXPECT_EQ(*got, *query) << c.input;
        } else {
            // Stops before error() is read below, which would be invalid on a result that holds a
            // query.
            ASSERT_FALSE(got.has_value()) << c.input;
            EXPECT_EQ(got.error(), std::get<std::string>(c.expected)) << c.input;
        }
    }
}

// Three elements follow the kind where top_n_tools takes two, so the 9 is an error and isn't
// ignored as an unknown object key would be. The text lacks the "invalid telemetry query: " prefix
// because this call bypasses parse_tool_input.
TEST(TelemetryQuery, SurplusArrayElementsAreRefused) {
    auto twice = telemetry_query_from_value(nlohmann::json::array({"top_n_tools", 1, "calls", 9}));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().display(), "invalid length 3, expected 2 elements in sequence");
}

} // namespace query_test
} // namespace
