/*
 * Checks the exact JSON text and the byte limits of the observability records. An in-memory sink
 * gathers what the observers emit, and the expected strings list keys alphabetically because the
 * default nlohmann::json object is sorted, whatever the insertion order. The trace tests need no
 * sink: they read the returned records directly.
 */
#include <qorva_observability/observability.hpp>

#include <qorva_base/time.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

namespace qorva_observability {
namespace {

// emit is const, so the members it changes are mutable. The lock covers only the append; the test
// reads values without it, after the calls have returned on the same thread.
struct Collecting final : TraceSink {
    mutable std::mutex lock;
    mutable std::vector<nlohmann::json> values;
    void emit(const nlohmann::json& value) const override {
        std::lock_guard guard(lock);
        values.push_back(value);
    }
};

TEST(Observability, BudgetAndMemoryEvents) {
    auto sink = std::make_shared<Collecting>();
    BudgetObserver budget(sink);
    budget.on_budget_event(BudgetCharge{"s", 12, 0.5});
    budget.on_budget_event(BudgetCapWarn{"s", std::numeric_limits<float>::quiet_NaN()});
    budget.on_budget_event(BudgetCapBlock{"s", {"tokens", "100", "120"}});
    MemoryObserver memory(sink);
    memory.on_memory_op("recall", "p", "project", 7, true);
    // Stops the test on a wrong count, since the indexing below could run past the end.
    ASSERT_EQ(sink->values.size(), 4u);
    EXPECT_EQ(sink->values[0].dump(), R"({"kind":"charge","session_id":"s","tokens":12,"usd":0.5})");
    EXPECT_EQ(sink->values[1].dump(), R"({"kind":"cap_warn","pct_used":null,"session_id":"s"})");
    EXPECT_EQ(sink->values[2].dump(),
              R"({"kind":"cap_block","reason":{"CapExceeded":{"kind":"tokens","limit":"100","observed":"120"}},"session_id":"s"})");
    EXPECT_EQ(sink->values[3].dump(),
              R"({"latency_ms":7,"op":"recall","partition":"p","source_product":"quorvel-core","success":true,"tier":"project"})");
}

TEST(Observability, AFreshTraceRecord) {
    auto record = TraceRecord::make("c1", "Read", {{"path", "/a"}});
    EXPECT_EQ(record.to_json().dump(),
              R"({"bytes_in":0,"bytes_out":0,"call_id":"c1","duration_ms":0,"input":{"path":"/a"},"output_summary":"","source_product":"quorvel-core","tool_name":"Read"})");
}

TEST(Observability, SnippetSwitchAndCut) {
    struct Case {
        std::optional<std::string> value;
        bool enabled;
    };
    const std::vector<Case> cases = {{std::nullopt, true}, {" Off ", false}, {"FALSE", false},
                                     {"0", false},         {"no", false},    {"1", true},
                                     {"yes", true},        {"", true}};
    for (const auto& c : cases) {
        qorva_base::MapEnvironment env;
        // Skipped for nullopt, so an unset variable and an empty one are tried as separate cases.
        if (c.value) env.set("QUORVEL_TRACE_RESULT_SNIPPETS", *c.value);
        EXPECT_EQ(trace_result_snippets_enabled(env), c.enabled) << c.value.value_or("<unset>");
        auto record = trace_result_snippet(TraceRecord::make("c", "T", nullptr), "0123456789", env);
        EXPECT_EQ(record.result_snippet.has_value(), c.enabled);
    }
    qorva_base::MapEnvironment unset;
    EXPECT_EQ(trace_result_snippet(TraceRecord::make("c", "T", nullptr), std::string(600, 'a'), unset)
                  .result_snippet->size(),
              512u);
    // The é takes two bytes, so the text is 513 long and a cut at 512 would split it; the result
    // backs up to 511.
    EXPECT_EQ(trace_result_snippet(TraceRecord::make("c", "T", nullptr),
                                   std::string(511, 'a') + "é", unset)
                  .result_snippet->size(),
              511u);
}

TEST(Observability, WorkflowDetectionRecord) {
    std::string task;
    // 400 bytes in all; the limit of 120 falls between letters, so 60 whole ones remain.
    for (int i = 0; i < 200; ++i) task += "é";
    auto now = qorva_base::parse_rfc3339("2025-03-14T09:26:53Z");
    ASSERT_TRUE(now.has_value());
    // Returns the text unchanged, so the excerpt shows the cut alone.
    auto upper = [](std::string_view text) { return std::string(text); };
    auto record = emit_observability_trace(task, 0.75f, "because", upper, *now);
    EXPECT_EQ(record.task_excerpt.size(), 120u);
    EXPECT_EQ(record.ts, "2025-03-14T09:26:53+00:00");
    EXPECT_EQ(record.to_json().dump(),
              R"({"confidence":0.75,"kind":"workflow_detection","rationale":"because","source_product":"quorvel-core","task_excerpt":")" +
                  record.task_excerpt + R"(","ts":"2025-03-14T09:26:53+00:00"})");
    // Ignores its input and returns 122 bytes, the last three being one character. The limit of
    // 120 would split it, so 119 remain, which also shows that the cut applies to the redacted
    // text and not to "x".
    auto redacting = [](std::string_view) { return std::string(119, 'a') + "€"; };
    EXPECT_EQ(emit_observability_trace("x", 0.1f, "", redacting, *now).task_excerpt,
              std::string(119, 'a'));
}

} // namespace
} // namespace qorva_observability
