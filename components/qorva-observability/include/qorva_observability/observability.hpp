#pragma once
// The structured trace records of a run: budget events and memory operations turned into JSON
// for a trace sink, the tool-call trace record with its optional result snippet, and the
// workflow-detection record.
//
//     auto sink = std::make_shared<MyTraceSink>();
//     qorva_observability::BudgetObserver budget(sink);
//     budget.on_budget_event(qorva_observability::BudgetCharge{"s1", 1200, 0.03});
//     auto record = qorva_observability::trace_result_snippet(
//         qorva_observability::TraceRecord::make("c1", "Read", input), result_text);
//     nlohmann::json json = record.to_json();      // keys in byte order

#include <qorva_base/clock.hpp>
#include <qorva_base/env.hpp>
#include <qorva_memory/memory.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qorva_observability {

inline constexpr std::string_view kSourceProduct = "quorvel-core";

/// Receives one JSON value per event, from any thread, possibly several at once.
class TraceSink {
public:
    virtual ~TraceSink() = default;
    virtual void emit(const nlohmann::json& value) const = 0;
};

struct BudgetCharge {
    std::string session_id;
    std::uint64_t tokens = 0;
    double usd = 0;
};
struct BudgetCapWarn {
    std::string session_id;
    float pct_used = 0;
};
struct CapExceeded {
    std::string kind;
    std::string limit;
    std::string observed;
};
struct BudgetCapBlock {
    std::string session_id;
    CapExceeded reason;
};
using BudgetTraceEvent = std::variant<BudgetCharge, BudgetCapWarn, BudgetCapBlock>;

/// {"kind": "charge"|"cap_warn"|"cap_block", ...}; non-finite floats as null.
[[nodiscard]] nlohmann::json budget_event_json(const BudgetTraceEvent& event);

class BudgetObserver {
public:
    explicit BudgetObserver(std::shared_ptr<const TraceSink> sink) : m_sink(std::move(sink)) {}
    /// Builds the event's object and hands it to the sink once.
    void on_budget_event(const BudgetTraceEvent& event) const;

private:
    std::shared_ptr<const TraceSink> m_sink;
};

/// The memory store's operation observer when the run has a trace sink.
class MemoryObserver final : public qorva_memory::MemoryOpObserver {
public:
    explicit MemoryObserver(std::shared_ptr<const TraceSink> sink) : m_sink(std::move(sink)) {}
    /// {"latency_ms", "op", "partition", "source_product", "success", "tier"} to the sink.
    void on_memory_op(std::string_view op, std::string_view partition, std::string_view tier,
                      std::uint64_t latency_ms, bool success) const;
    void on_op(std::string_view op, std::string_view partition, std::string_view tier,
               std::uint64_t latency_ms, bool success) override {
        on_memory_op(op, partition, tier, latency_ms, success);
    }

private:
    std::shared_ptr<const TraceSink> m_sink;
};

/// One tool call of a turn, as traced.
struct TraceRecord {
    std::string call_id;
    std::string tool_name;
    nlohmann::json input;
    std::string output_summary;
    std::uint64_t duration_ms = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    std::optional<std::string> error;
    bool cancelled = false;
    bool partial = false;
    std::optional<std::string> result_snippet;
    std::string source_product = std::string(kSourceProduct);

    /// `TraceRecord::new`: the call's id, the tool's name and its input; everything else empty.
    [[nodiscard]] static TraceRecord make(std::string call_id, std::string tool_name,
                                          nlohmann::json input);
    /// The object: `error` and `result_snippet` only when present, `cancelled` and `partial`
    /// only when true.
    [[nodiscard]] nlohmann::json to_json() const;
};

/// QUORVEL_TRACE_RESULT_SNIPPETS: unset, not valid UTF-8 or any other value: enabled; "0",
/// "no", "off" or "false" (trimmed, ASCII case folded): disabled.
[[nodiscard]] bool trace_result_snippets_enabled(
    const qorva_base::Environment& env = qorva_base::process_environment());

/// The record with `result_snippet` set to the result's longest prefix of whole characters of
/// at most 512 bytes, when snippets are enabled; unchanged otherwise.
[[nodiscard]] TraceRecord
trace_result_snippet(TraceRecord record, std::string_view result,
                     const qorva_base::Environment& env = qorva_base::process_environment());

struct WorkflowDetectionTrace {
    std::string kind = "workflow_detection";
    std::string ts;
    std::string task_excerpt;
    float confidence = 0;
    std::string rationale;
    std::string source_product = std::string(kSourceProduct);

    [[nodiscard]] nlohmann::json to_json() const;
};

/// Removes personal data from a text before it enters a trace.
using PiiRedactor = std::function<std::string(std::string_view)>;

/// The record for a classified task: the redacted task cut to at most 120 bytes of whole
/// characters, `now` in RFC 3339 with "+00:00".
[[nodiscard]] WorkflowDetectionTrace
emit_observability_trace(std::string_view task, float confidence, std::string rationale,
                         const PiiRedactor& redact, qorva_base::SystemTime now);

} // namespace qorva_observability
