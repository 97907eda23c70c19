/*
 * Reads a TelemetryQuery from JSON, as used for tool input. The "kind" tag selects one of four
 * query types, and a record for that type reads its fields. The schema objects are function-local
 * statics, built on first use and shared by later reads. parse_tool_input unwraps the input,
 * telemetry_query_from_value does the reading, and errors come back as values.
 */
#include <qorva_agent/telemetry/query.hpp>

#include <qorva_json/record.hpp>

#include <nlohmann/json.hpp>

namespace qorva_agent::telemetry {

namespace {

const qorva_json::Enum<UsageMetric>& metric_names() {
    static const auto e = qorva_json::Enum<UsageMetric>("UsageMetric")
                              .value(UsageMetric::Calls, "calls")
                              .value(UsageMetric::Tokens, "tokens")
                              .value(UsageMetric::Duration, "duration");
    return e;
}

/// A metric by name, by its one-member object, or by its index 0..2.
struct MetricCodec {
    // Peeking at the kind first leaves the value unread, so names and objects can go whole to the
    // enum reader. Numbers are handled here as indexes.
    qorva_json::Status read(qorva_json::Source& source, UsageMetric& out) const {
        auto kind = source.peek();
        if (!kind) return std::unexpected(std::move(kind.error()));
        if (*kind != qorva_json::Kind::Number) return metric_names().read(source, out);
        auto number = source.read_number();
        if (!number) return std::unexpected(std::move(number.error()));
        // A float is refused even when it is whole, so 1.0 is not taken as index 1.
        if (number->type == qorva_json::Number::Type::Float) {
            return std::unexpected(source.data_error(
                "invalid type: " + qorva_json::describe_number(*number) +
                ", expected variant identifier"));
        }
        // The bound is checked before the cast, so 2 is the highest index accepted, and 3 or a
        // negative number ends in the error below. The cast needs the enumerators to keep the
        // values 0 to 2, so a new metric means changing the bound and its message.
        if (number->type == qorva_json::Number::Type::Unsigned && number->u < 3) {
            out = static_cast<UsageMetric>(number->u);
            return {};
        }
        return std::unexpected(qorva_json::invalid_value(
            source, qorva_json::describe_number(*number), "variant index 0 <= i < 3"));
    }
    // Writing goes by name, so a metric that was read as an index is written back as its name.
    void write(qorva_json::Writer& writer, const UsageMetric& value) const {
        metric_names().write(writer, value);
    }
};

const qorva_json::Record<ToolUsageOverTime>& tool_usage_record() {
    static const auto r = qorva_json::Record<ToolUsageOverTime>("TelemetryQuery::ToolUsageOverTime")
                              .required("window_secs", &ToolUsageOverTime::window_secs);
    return r;
}
const qorva_json::Record<TopNTools>& top_n_record() {
    static const auto r = qorva_json::Record<TopNTools>("TelemetryQuery::TopNTools")
                              .required("n", &TopNTools::n)
                              .required("by", &TopNTools::by, MetricCodec{});
    return r;
}
const qorva_json::Record<ErrorsByProvider>& errors_record() {
    static const auto r = qorva_json::Record<ErrorsByProvider>("TelemetryQuery::ErrorsByProvider")
                              .optional("provider", &ErrorsByProvider::provider);
    return r;
}
// This query has no fields, but it still needs a record to be listed as a variant below.
const qorva_json::Record<SessionStats>& stats_record() {
    static const auto r = qorva_json::Record<SessionStats>("TelemetryQuery::SessionStats");
    return r;
}

// An input such as {"kind": "top_n_tools", "n": 5, "by": "calls"} is read as TopNTools. A new
// query type needs its own record and a variant line here.
const qorva_json::Tagged<TelemetryQuery>& query_schema() {
    static const auto t = qorva_json::Tagged<TelemetryQuery>("TelemetryQuery", "kind")
                              .variant<ToolUsageOverTime>("tool_usage_over_time", tool_usage_record())
                              .variant<TopNTools>("top_n_tools", top_n_record())
                              .variant<ErrorsByProvider>("errors_by_provider", errors_record())
                              .variant<SessionStats>("session_stats", stats_record());
    return t;
}

} // namespace

qorva_json::Result<TelemetryQuery> telemetry_query_from_value(const qorva_json::Value& value) {
    // In the array form every field stands in its place, the optional provider too: a bare
    // ["errors_by_provider"] is short by one element.
    if (value.is_array() && value.size() == 1 && value[0] == "errors_by_provider") {
        // Built by hand because this case is caught before the schema reader runs. The length is 0
        // since the tag itself is not counted among the fields.
        return std::unexpected(qorva_json::ReadError(
            qorva_json::ReadError::Kind::Data,
            "invalid length 0, expected struct variant TelemetryQuery::ErrorsByProvider with 1 "
            "element"));
    }
    qorva_json::ValueSource source(value);
    TelemetryQuery out;
    if (auto s = query_schema().read(source, out); !s) return std::unexpected(std::move(s.error()));
    return out;
}

std::expected<TelemetryQuery, std::string> parse_tool_input(const qorva_json::Value& input) {
    // A pointer lets the code switch to the nested value without copying it; it refers into the
    // caller's input.
    const qorva_json::Value* query = &input;
    // The query may stand under a "query" key or be the input itself. If the key is present, its
    // value is used and the other members are not looked at.
    if (input.is_object()) {
        if (auto it = input.find("query"); it != input.end()) query = &*it;
    }
    auto read = telemetry_query_from_value(*query);
    if (!read) return std::unexpected("invalid telemetry query: " + read.error().display());
    return *read;
}

} // namespace qorva_agent::telemetry
