/*
 * Turns loosely typed JSON from a tool call into backend queries and wraps the backend's answer as
 * tool output. Each execute method reads its input, asks m_backend, and passes the resulting
 * std::expected through introspection_output, which picks the success or the error form. Input
 * that is not an object, or a since, limit or session_id of the wrong type, is ignored rather than
 * reported, so the defaults stand.
 */
#include <qorva_tools/self_status/status_tools.hpp>

#include <qorva_tools/services/service_tool.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qorva_tools {

using nlohmann::json;

TelemetryQueryRequest parse_telemetry_query_input(const json& input) {
    TelemetryQueryRequest request;
    if (!input.is_object()) return request;
    if (auto since = input.find("since");
        since != input.end() && since->is_string() && !since->get_ref<const std::string&>().empty()) {
        request.since = since->get<std::string>();
    }
    if (auto filter = input.find("filter"); filter != input.end() && filter->is_object()) {
        // A structured filter wins over the convenience keys, even when it is empty.
        request.filter = *filter;
    } else {
        json built = json::object();
        for (const char* key : {"event_type", "tool_name", "success"}) {
            // Values are copied with whatever type they have, and only null counts as absent, so
            // success=false still becomes a filter.
            if (auto found = input.find(key); found != input.end() && !found->is_null()) {
                built[key] = *found;
            }
        }
        // With no convenience key given, request.filter keeps its initial value instead of
        // becoming an empty object.
        if (!built.empty()) request.filter = std::move(built);
    }
    if (auto limit = input.find("limit"); limit != input.end()) {
        // The JSON parser stores non-negative integers as unsigned, but a value built in code from
        // a signed int is not, hence the two branches. Both clamp before narrowing to 32 bits: 0
        // becomes 1 and 5000 becomes 1000. Negative numbers, fractions and strings leave the
        // default limit.
        if (limit->is_number_unsigned()) {
            request.limit = static_cast<std::uint32_t>(
                std::clamp<std::uint64_t>(limit->get<std::uint64_t>(), 1, 1000));
        } else if (limit->is_number_integer() && limit->get<std::int64_t>() >= 0) {
            request.limit = static_cast<std::uint32_t>(
                std::clamp<std::int64_t>(limit->get<std::int64_t>(), 1, 1000));
        }
    }
    return request;
}

ToolOutput introspection_output(const std::expected<json, std::string>& answer) {
    if (answer) return value_to_json_text(*answer);
    return error_only_result_json(answer.error());
}

json RuntimeStatusTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"session_id",
               {{"type", "string"},
                {"description", "Optional session id to scope the snapshot. Defaults to empty "
                                "(process-global view)."}}}}},
            {"required", json::array()}};
}

ToolOutput RuntimeStatusTool::execute(json input) const {
    // Stays empty when the id is absent or not a string, which the schema describes as the
    // process-global view.
    std::string session_id;
    if (input.is_object()) {
        if (auto found = input.find("session_id"); found != input.end() && found->is_string()) {
            session_id = found->get<std::string>();
        }
    }
    return introspection_output(m_backend->status_snapshot(session_id));
}

json TelemetryQueryTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"since",
               {{"type", "string"},
                {"description",
                 "ISO-8601 timestamp or relative window (1h, 24h, 7d). Default: '1h'."}}},
              {"event_type",
               {{"type", "string"},
                {"description", "Filter by event type (e.g. 'tool_call', 'model_call')."}}},
              {"tool_name", {{"type", "string"}, {"description", "Filter by tool name."}}},
              {"success", {{"type", "boolean"}, {"description", "Filter by success flag."}}},
              {"limit",
               {{"type", "integer"},
                {"minimum", 1},
                {"maximum", 1000},
                {"description", "Max events to return (1..1000). Default 100."}}},
              {"filter",
               {{"type", "object"},
                {"description", "Structured filter object. If supplied, takes precedence over the "
                                "convenience top-level keys."},
                {"additionalProperties", true}}}}},
            {"required", json::array()}};
}

ToolOutput TelemetryQueryTool::execute(json input) const {
    return introspection_output(m_backend->run_telemetry_query(parse_telemetry_query_input(input)));
}

} // namespace qorva_tools
