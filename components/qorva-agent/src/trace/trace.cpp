/*
 * Turns trace, audit and cost records into JSON objects. Small writers each set one member, and
 * the record serialisers call them in turn, stopping at the first text that is not valid UTF-8 and
 * returning an error that names its member. Serialisers that return a value build it locally, so a
 * failure yields no partial record. The two list serialisers instead add one array to an object
 * the caller passes in.
 */
#include <qorva_agent/trace/trace.hpp>

#include <qorva_base/time.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/writer.hpp>

#include <fmt/format.h>

#include <cmath>

namespace qorva_agent::trace {

namespace {

using qorva_json::Value;

// A value that is not an object is replaced by an empty one, losing what it held. Callers assign
// through the returned reference, so writing the same key again overwrites the earlier member.
Value& member(Value& object, std::string_view key) {
    if (!object.is_object()) object = Value::object();
    return object[std::string(key)];
}

} // namespace

std::string TraceError::display() const {
    return fmt::format("trace member `{}` is not valid UTF-8", m_key);
}

// --- object writers ------------------------------------------------------------------------------

Status json_map_insert_str(Value& object, std::string_view key, std::string_view text) {
    // The check comes before `member` is called, so a rejected text leaves `object` untouched,
    // even when it was not an object yet.
    if (!qorva_base::is_valid_utf8(text)) {
        return std::unexpected(TraceError::invalid_text(std::string(key)));
    }
    member(object, key) = std::string(text);
    return {};
}

void json_value_write(Value& object, std::string_view key, std::uint64_t n) {
    member(object, key) = n;
}

// JSON has no form for NaN or infinity. Such a value is written as null, which keeps the key
// present and needs no error path.
void json_map_insert_f64(Value& object, std::string_view key, double x) {
    if (std::isfinite(x)) {
        member(object, key) = x;
    } else {
        member(object, key) = nullptr;
    }
}

void json_map_insert_true(Value& object, std::string_view key) { member(object, key) = true; }

Status json_map_insert_opt_str(Value& object, std::string_view key,
                               const std::optional<std::string>& text) {
    // No text gives an explicit null here, unlike the optional members of a tool call audit, which
    // are left out.
    if (!text) {
        member(object, key) = nullptr;
        return {};
    }
    return json_map_insert_str(object, key, *text);
}

void json_map_insert_turn(Value& object, std::uint64_t n) { json_value_write(object, "turn", n); }

// --- records -------------------------------------------------------------------------------------

Status HookAction::to_json(Value& object, const std::vector<HookAction>& actions) {
    // The array is filled apart and attached after the loop, so an invalid action returns early
    // without changing `object`. An empty input still writes an empty array.
    Value list = Value::array();
    for (const auto& action : actions) {
        Value item = Value::object();
        if (auto s = json_map_insert_str(item, "kind", action.kind); !s) return s;
        json_value_write(item, "timestamp_ms", action.timestamp_ms);
        list.push_back(std::move(item));
    }
    member(object, "hook_actions") = std::move(list);
    return {};
}

Status ToolCallAudit::to_json(Value& object, const std::vector<ToolCallAudit>& audits) {
    Value list = Value::array();
    for (const auto& audit : audits) {
        Value item = Value::object();
        if (auto s = json_map_insert_str(item, "call_id", audit.call_id); !s) return s;
        if (auto s = json_map_insert_str(item, "tool_name", audit.tool_name); !s) return s;
        // The input is stored as a JSON value and bypasses the string writer, so its text must be
        // checked here. The error names just `input`, not the place inside it.
        if (!qorva_json::all_text_valid_utf8(audit.input)) return std::unexpected(TraceError::invalid_text("input"));
        item["input"] = audit.input;
        if (auto s = json_map_insert_str(item, "output_summary", audit.output_summary); !s) return s;
        json_value_write(item, "duration_ms", audit.duration_ms);
        json_value_write(item, "bytes_in", audit.bytes_in);
        json_value_write(item, "bytes_out", audit.bytes_out);
        // From here on, `error`, `cancelled`, `partial` and `result_snippet` appear only when set.
        // A reader must take a missing flag as false and a missing text as none.
        if (audit.error) {
            if (auto s = json_map_insert_str(item, "error", *audit.error); !s) return s;
        }
        if (audit.cancelled) json_map_insert_true(item, "cancelled");
        if (audit.partial) json_map_insert_true(item, "partial");
        if (audit.result_snippet) {
            if (auto s = json_map_insert_str(item, "result_snippet", *audit.result_snippet); !s) {
                return s;
            }
        }
        if (auto s = json_map_insert_str(item, "source_product", audit.source_product); !s) return s;
        list.push_back(std::move(item));
    }
    member(object, "tool_calls") = std::move(list);
    return {};
}

// An error from a nested list carries the inner member's name, such as `call_id`, without telling
// which entry it came from.
std::expected<Value, TraceError> LlmCallTrace::to_json() const {
    Value object = Value::object();
    json_map_insert_turn(object, turn);
    if (auto s = json_map_insert_str(object, "model", model); !s) return std::unexpected(s.error());
    if (auto s = json_map_insert_str(object, "provider", provider); !s) {
        return std::unexpected(s.error());
    }
    json_value_write(object, "input_tokens", input_tokens);
    json_value_write(object, "output_tokens", output_tokens);
    json_value_write(object, "cache_read", cache_read);
    json_value_write(object, "cache_write", cache_write);
    json_map_insert_f64(object, "cache_hit_rate", cache_hit_rate);
    json_map_insert_f64(object, "cost_usd", cost_usd);
    // Both list calls write into this same object, under the fixed keys `tool_calls` and
    // `hook_actions`.
    if (auto s = ToolCallAudit::to_json(object, tool_calls); !s) return std::unexpected(s.error());
    if (auto s = HookAction::to_json(object, hook_actions); !s) return std::unexpected(s.error());
    if (auto s = json_map_insert_str(object, "source_product", source_product); !s) {
        return std::unexpected(s.error());
    }
    return object;
}

std::expected<Value, TraceError> turn_usage_record(const LlmCallTrace& trace) {
    return trace.to_json();
}

// Zero input tokens give 0 rather than a division by zero. 300 cached of 1200 input tokens give
// 0.25; there is no upper clamp, so 1500 of 1000 would give 1.5.
double cache_hit_rate(std::uint64_t cache_read, std::uint64_t input_tokens) {
    if (input_tokens == 0) return 0.0;
    return static_cast<double>(cache_read) / static_cast<double>(input_tokens);
}

// Snippets are opt-in: it matters whether the environment lookup finds the variable, and its value
// is not examined. The limit counts bytes, not characters.
std::optional<std::string> result_snippet(std::string_view result,
                                          const qorva_base::Environment& env) {
    if (!env.get(kResultSnippetsVariable)) return std::nullopt;
    return std::string(qorva_base::truncate_to_bytes(result, kResultSnippetBytes));
}

std::expected<Value, TraceError> turn_cost_json(const qorva_protocol::TurnCost& cost) {
    Value object = Value::object();
    json_map_insert_turn(object, cost.turn);
    if (auto s = json_map_insert_str(object, "model", cost.model); !s) return std::unexpected(s.error());
    if (auto s = json_map_insert_str(object, "provider", cost.provider); !s) {
        return std::unexpected(s.error());
    }
    json_map_insert_f64(object, "cost_usd", cost.cost_usd);
    // `priced` holds a text, not a flag, and its key is left out when there is none.
    if (cost.priced) {
        if (auto s = json_map_insert_str(object, "priced", *cost.priced); !s) {
            return std::unexpected(s.error());
        }
    }
    return object;
}

std::expected<Value, TraceError>
session_cost_report(const std::vector<qorva_protocol::TurnCost>& per_turn) {
    Value entries = Value::array();
    double total = 0.0;
    for (const auto& cost : per_turn) {
        auto entry = turn_cost_json(cost);
        // One bad entry fails the whole report, and its error is passed on as it is because both
        // functions share a return type.
        if (!entry) return entry;
        entries.push_back(std::move(*entry));
        // Sums the raw cost, not the written member. One NaN cost therefore makes `total_cost_usd`
        // null as well, while the other entries keep their own figures.
        total += cost.cost_usd;
    }
    Value report = Value::object();
    json_map_insert_f64(report, "total_cost_usd", total);
    member(report, "per_turn") = std::move(entries);
    return report;
}

std::expected<Value, TraceError> WorkflowDetectionTrace::to_json() const {
    Value object = Value::object();
    // The writers return a `Status`, which has a different value type from this function's result,
    // so the error has to be wrapped again.
    auto fail = [](const Status& s) { return std::unexpected(s.error()); };
    if (auto s = json_map_insert_str(object, "kind", "workflow_detection"); !s) return fail(s);
    if (auto s = json_map_insert_str(object, "ts",
                                     qorva_base::format_rfc3339(
                                         ts, qorva_base::UtcOffsetStyle::NumericZero));
        !s)
        return fail(s);
    if (auto s = json_map_insert_str(object, "task_excerpt", task_excerpt); !s) return fail(s);
    json_map_insert_f64(object, "confidence", static_cast<double>(confidence));
    if (auto s = json_map_insert_str(object, "rationale", rationale); !s) return fail(s);
    if (auto s = json_map_insert_str(object, "source_product", kSourceProduct); !s) return fail(s);
    return object;
}

} // namespace qorva_agent::trace
