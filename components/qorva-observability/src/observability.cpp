/*
 * Turns budget events, memory operations, tool-call traces and workflow detections into JSON
 * objects. The two observers build one object per call and pass it straight to their sink, or do
 * nothing when they have none. Traces work differently: functions here fill a record and return
 * it, and the caller gets the JSON from to_json. Floating-point fields pass through finite_or_null
 * on the way out.
 */
#include <qorva_observability/observability.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/time.hpp>
#include <qorva_base/utf8.hpp>

#include <cmath>

namespace qorva_observability {

namespace {

// JSON has no NaN or infinity, so such a value becomes null here and a sink never receives it as a
// number.
nlohmann::json finite_or_null(double value) {
    if (!std::isfinite(value)) return nullptr;
    return value;
}

} // namespace

nlohmann::json budget_event_json(const BudgetTraceEvent& event) {
    return std::visit(
        [](const auto& e) -> nlohmann::json {
            using T = std::decay_t<decltype(e)>;
            nlohmann::json out = nlohmann::json::object();
            out["session_id"] = e.session_id;
            if constexpr (std::is_same_v<T, BudgetCharge>) {
                out["kind"] = "charge";
                out["tokens"] = e.tokens;
                out["usd"] = finite_or_null(e.usd);
            } else if constexpr (std::is_same_v<T, BudgetCapWarn>) {
                out["kind"] = "cap_warn";
                out["pct_used"] = finite_or_null(static_cast<double>(e.pct_used));
            } else {
                // Reached by every alternative that is neither a charge nor a warning, so a type
                // added to the variant lands here and compiles only if it has a matching reason.
                out["kind"] = "cap_block";
                out["reason"] = {{"CapExceeded",
                                  {{"kind", e.reason.kind},
                                   {"limit", e.reason.limit},
                                   {"observed", e.reason.observed}}}};
            }
            return out;
        },
        event);
}

void BudgetObserver::on_budget_event(const BudgetTraceEvent& event) const {
    if (!m_sink) return;
    nlohmann::json value;
    try {
        value = budget_event_json(event);
    } catch (...) {
        return; // a text that JSON cannot carry: nothing is sent
    }
    // Stands outside the try, so an exception from the sink itself reaches the caller.
    m_sink->emit(value);
}

void MemoryObserver::on_memory_op(std::string_view op, std::string_view partition,
                                  std::string_view tier, std::uint64_t latency_ms,
                                  bool success) const {
    if (!m_sink) return;
    nlohmann::json value = {{"op", std::string(op)},
                            {"partition", std::string(partition)},
                            {"tier", std::string(tier)},
                            {"latency_ms", latency_ms},
                            {"success", success},
                            {"source_product", std::string(kSourceProduct)}};
    m_sink->emit(value);
}

TraceRecord TraceRecord::make(std::string call_id, std::string tool_name, nlohmann::json input) {
    TraceRecord record;
    record.call_id = std::move(call_id);
    record.tool_name = std::move(tool_name);
    record.input = std::move(input);
    return record;
}

nlohmann::json TraceRecord::to_json() const {
    nlohmann::json out = {{"call_id", call_id},
                          {"tool_name", tool_name},
                          {"input", input},
                          {"output_summary", output_summary},
                          {"duration_ms", duration_ms},
                          {"bytes_in", bytes_in},
                          {"bytes_out", bytes_out},
                          {"source_product", source_product}};
    // These four keys appear only when set, so a reader must take a missing cancelled or partial
    // as false.
    if (error) out["error"] = *error;
    if (cancelled) out["cancelled"] = true;
    if (partial) out["partial"] = true;
    if (result_snippet) out["result_snippet"] = *result_snippet;
    return out;
}

// Snippets are on unless one of four words turns them off: an unset variable, malformed UTF-8, an
// empty text or an unknown word gives true. For example " Off " is trimmed and lowercased to
// "off", which gives false.
bool trace_result_snippets_enabled(const qorva_base::Environment& env) {
    auto value = env.get("QUORVEL_TRACE_RESULT_SNIPPETS");
    if (!value || !qorva_base::is_valid_utf8(*value)) return true;
    const std::string folded = qorva_base::to_ascii_lowercase(qorva_base::trim(*value));
    return folded != "0" && folded != "no" && folded != "off" && folded != "false";
}

TraceRecord trace_result_snippet(TraceRecord record, std::string_view result,
                                 const qorva_base::Environment& env) {
    if (!trace_result_snippets_enabled(env)) return record;
    // The cap counts bytes, and a character that would straddle it is dropped whole: 511 ASCII
    // bytes plus a two-byte letter keep 511.
    record.result_snippet = std::string(qorva_base::truncate_to_bytes(result, 512));
    return record;
}

nlohmann::json WorkflowDetectionTrace::to_json() const {
    // Widening the float to double shows its rounding: 0.75f stays 0.75, while 0.1f becomes about
    // 0.1000000015.
    return {{"kind", kind},
            {"ts", ts},
            {"task_excerpt", task_excerpt},
            {"confidence", finite_or_null(static_cast<double>(confidence))},
            {"rationale", rationale},
            {"source_product", source_product}};
}

WorkflowDetectionTrace emit_observability_trace(std::string_view task, float confidence,
                                                std::string rationale, const PiiRedactor& redact,
                                                qorva_base::SystemTime now) {
    WorkflowDetectionTrace trace;
    // Redaction runs on the whole task before the cut; cutting first could leave half of a
    // sensitive text that the redactor no longer recognises.
    const std::string redacted = redact(task);
    trace.task_excerpt = std::string(qorva_base::truncate_to_bytes(redacted, 120));
    trace.ts = qorva_base::format_rfc3339(now, qorva_base::UtcOffsetStyle::NumericZero);
    trace.confidence = confidence;
    trace.rationale = std::move(rationale);
    return trace;
}

} // namespace qorva_observability
