/*
 * Checks the JSON text of trace records for model calls, tool calls, session costs and workflow
 * detection, mostly by comparing whole compact strings. Because the comparison is exact, the key
 * order, the number format and the set of optional keys are all part of what is fixed here. Text
 * members can fail on invalid UTF-8 and then no record is returned, while non-finite numbers are
 * written as null and the record is kept.
 */
#include <qorva_agent/trace/trace.hpp>

#include <qorva_base/time.hpp>
#include <qorva_json/writer.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using qorva_agent::trace::LlmCallTrace;
using qorva_agent::trace::ToolCallAudit;
using qorva_agent::trace::TraceError;
using qorva_json::Value;

// Serialises the trace and returns its compact text. A failed serialisation is recorded without
// ending the test, and the empty string returned then avoids reading the value of an expected that
// holds an error.
std::string text_of(const LlmCallTrace& trace) {
    auto value = trace.to_json();
    EXPECT_TRUE(value.has_value());
    return value ? qorva_json::to_compact(*value) : std::string();
}

// Baseline of a successful call, which the tests copy and alter. The expected strings below repeat
// these values, so a change here must be made there as well.
ToolCallAudit plain_audit() {
    ToolCallAudit audit;
    audit.call_id = "c1";
    audit.tool_name = "Read";
    // The keys are given as path, limit but are expected back as limit, path, which shows that
    // nested input is sorted too.
    audit.input = Value::parse(R"({"path":"a.txt","limit":5})");
    audit.output_summary = "ok";
    audit.duration_ms = 12;
    audit.bytes_in = 30;
    audit.bytes_out = 2;
    return audit;
}

TEST(LlmCallTrace, ResponseWithoutToolsKeysInByteOrder) {
    LlmCallTrace trace;
    trace.turn = 4;
    trace.model = "claude-x";
    trace.provider = "anthropic";
    trace.input_tokens = 1000;
    trace.output_tokens = 50;
    trace.cache_read = 250;
    trace.cache_write = 7;
    // 250 cached tokens of 1000 input tokens give the 0.25 in the expected text.
    trace.cache_hit_rate = qorva_agent::trace::cache_hit_rate(250, 1000);
    trace.cost_usd = 0.0125;
    // The keys stand in byte order, not in the order of assignment. Empty lists are still written
    // as [], and source_product appears although the test never sets it.
    EXPECT_EQ(text_of(trace),
              R"({"cache_hit_rate":0.25,"cache_read":250,"cache_write":7,"cost_usd":0.0125,)"
              R"("hook_actions":[],"input_tokens":1000,"model":"claude-x","output_tokens":50,)"
              R"("provider":"anthropic","source_product":"quorvel-core","tool_calls":[],"turn":4})");
}

TEST(LlmCallTrace, ZeroInputNonFiniteCostAndNegativeZero) {
    // With zero input tokens the rate is defined as 0.0, so no division by zero reaches the
    // record.
    EXPECT_EQ(qorva_agent::trace::cache_hit_rate(10, 0), 0.0);
    LlmCallTrace trace;
    // JSON has no form for NaN, so the cost becomes null. The negative zero below is an ordinary
    // finite number and keeps its sign as -0.0.
    trace.cost_usd = std::numeric_limits<double>::quiet_NaN();
    trace.cache_hit_rate = -0.0;
    EXPECT_EQ(text_of(trace),
              R"({"cache_hit_rate":-0.0,"cache_read":0,"cache_write":0,"cost_usd":null,)"
              R"("hook_actions":[],"input_tokens":0,"model":"","output_tokens":0,)"
              R"("provider":"unknown","source_product":"quorvel-core","tool_calls":[],"turn":0})");
    trace.cost_usd = std::numeric_limits<double>::infinity();
    // Infinity takes the same path as NaN. Reading the single member avoids repeating the whole
    // expected text.
    EXPECT_EQ((*trace.to_json())["cost_usd"], Value(nullptr));
}

// Each case starts from a fresh baseline and applies its change through a captureless lambda,
// which converts to the plain function pointer in the struct. The optional keys error, cancelled,
// partial and result_snippet must be absent in the first case, not null or false, and must sort
// among the others in the second.
TEST(ToolCallAudit, OptionalMembersOnlyWhenPresent) {
    struct Case {
        const char* name;
        void (*change)(ToolCallAudit&);
        std::string json;
    };
    const Case cases[] = {
        {"succeeded: exactly eight keys", [](ToolCallAudit&) {},
         R"({"bytes_in":30,"bytes_out":2,"call_id":"c1","duration_ms":12,)"
         R"("input":{"limit":5,"path":"a.txt"},"output_summary":"ok",)"
         R"("source_product":"quorvel-core","tool_name":"Read"})"},
        {"failed, cancelled, partial, with snippet",
         [](ToolCallAudit& a) {
             // The line break and the quotes have to come back escaped, whereas the "é" of the
             // snippet is written as plain UTF-8.
             a.error = "boom\n\"x\"";
             a.cancelled = true;
             a.partial = true;
             a.result_snippet = "é";
         },
         R"({"bytes_in":30,"bytes_out":2,"call_id":"c1","cancelled":true,"duration_ms":12,)"
         R"("error":"boom\n\"x\"","input":{"limit":5,"path":"a.txt"},"output_summary":"ok",)"
         R"("partial":true,"result_snippet":"é","source_product":"quorvel-core","tool_name":"Read"})"},
    };
    for (const auto& c : cases) {
        ToolCallAudit audit = plain_audit();
        c.change(audit);
        Value object;
        // The writer adds a tool_calls key to the object it is given and does not return a bare
        // list, hence the wrapper in the expected text.
        ASSERT_TRUE(ToolCallAudit::to_json(object, {audit})) << c.name;
        EXPECT_EQ(qorva_json::to_compact(object), R"({"tool_calls":[)" + c.json + "]}") << c.name;
    }
}

TEST(LlmCallTrace, ToolCallsAndHookActionsInListOrder) {
    LlmCallTrace trace;
    ToolCallAudit a = plain_audit();
    ToolCallAudit b = plain_audit();
    b.call_id = "c2";
    trace.tool_calls = {a, b};
    // "pre_tool" sorts after "post_tool", so the expected order shows that list elements are not
    // sorted as keys are.
    trace.hook_actions = {{"pre_tool", 17}, {"post_tool", 18}};
    auto value = trace.to_json();
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["tool_calls"][0]["call_id"], "c1");
    EXPECT_EQ((*value)["tool_calls"][1]["call_id"], "c2");
    EXPECT_EQ(qorva_json::to_compact((*value)["hook_actions"]),
              R"([{"kind":"pre_tool","timestamp_ms":17},{"kind":"post_tool","timestamp_ms":18}])");
}

TEST(LlmCallTrace, InvalidUtf8TextAbandonsTheRecord) {
    LlmCallTrace trace;
    // The byte 0xff occurs in no valid UTF-8 text. The failure has to name the member that held
    // it.
    trace.model = "bad\xff";
    auto value = trace.to_json();
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().display(), "trace member `model` is not valid UTF-8");

    LlmCallTrace with_tool;
    ToolCallAudit audit = plain_audit();
    audit.input = Value::object();
    // 0xc3 opens a two-byte character whose second byte is missing. The bad text sits under the
    // nested key "k", but the error names the outer member, input.
    audit.input["k"] = std::string("\xc3");
    with_tool.tool_calls = {audit};
    // The usage record is built from the same trace, and the error of a nested tool call must come
    // through it unchanged.
    auto failed = qorva_agent::trace::turn_usage_record(with_tool);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), TraceError::invalid_text("input"));
}

TEST(ObjectWriters, EachAddsOneKey) {
    Value object;
    ASSERT_TRUE(qorva_agent::trace::json_map_insert_str(object, "s", "line\nand \"q\" é"));
    // This is the largest unsigned 64-bit value. Passing through a double would round it to
    // 18446744073709551616, so the exact digits prove that it stays an integer.
    qorva_agent::trace::json_value_write(object, "n", 18446744073709551615U);
    // A whole number keeps its ".0" to remain recognisable as a float, and 1e21 is written with an
    // exponent and an explicit plus sign.
    qorva_agent::trace::json_map_insert_f64(object, "f", 1.0);
    qorva_agent::trace::json_map_insert_f64(object, "big", 1e21);
    qorva_agent::trace::json_map_insert_true(object, "t");
    // An absent optional is written here as an explicit null, unlike the optional members of a
    // tool call audit, which are left out.
    ASSERT_TRUE(qorva_agent::trace::json_map_insert_opt_str(object, "none", std::nullopt));
    ASSERT_TRUE(qorva_agent::trace::json_map_insert_opt_str(object, "some", std::string("x")));
    qorva_agent::trace::json_map_insert_turn(object, 9);
    qorva_agent::trace::json_map_insert_turn(object, 10); // replaces
    EXPECT_EQ(qorva_json::to_compact(object),
              R"({"big":1e+21,"f":1.0,"n":18446744073709551615,"none":null,)"
              R"("s":"line\nand \"q\" é","some":"x","t":true,"turn":10})");
}

TEST(ResultSnippet, OnlyWhenSwitchedOnAndCutAtACharacter) {
    qorva_base::MapEnvironment off;
    qorva_base::MapEnvironment on{{"QUORVEL_TRACE_RESULT_SNIPPETS", ""}};
    // 600 single-byte letters exceed the limit of 512 bytes, so the expected snippet is a pure cut
    // with no character boundary in play.
    const std::string letters(600, 'a');
    EXPECT_EQ(qorva_agent::trace::result_snippet(letters, off), std::nullopt);
    EXPECT_EQ(qorva_agent::trace::result_snippet(letters, on), std::string(512, 'a'));
    // "é" (two bytes) at bytes 511 and 512 would straddle the limit: left out whole.
    const std::string straddle = std::string(511, 'a') + "é" + "tail";
    // 511 letters plus the two bytes of "é" would make 513, so the cut falls back to 511 bytes and
    // the result is shorter than the limit.
    EXPECT_EQ(qorva_agent::trace::result_snippet(straddle, on), std::string(511, 'a'));
    EXPECT_EQ(qorva_agent::trace::result_snippet("short", on), "short");
}

// 0.25, 0.5 and their sum 0.75 are exact in binary, so the total can be compared as text without
// rounding noise.
TEST(SessionCost, EntriesAndTotal) {
    std::vector<qorva_protocol::TurnCost> turns(2);
    turns[0].turn = 1;
    turns[0].model = "m";
    turns[0].provider = "p";
    turns[0].cost_usd = 0.25;
    turns[1].turn = 2;
    turns[1].model = "m2";
    turns[1].provider = "p";
    turns[1].cost_usd = 0.5;
    auto report = qorva_agent::trace::session_cost_report(turns);
    ASSERT_TRUE(report);
    EXPECT_EQ(qorva_json::to_compact(*report),
              R"({"per_turn":[{"cost_usd":0.25,"model":"m","provider":"p","turn":1},)"
              R"({"cost_usd":0.5,"model":"m2","provider":"p","turn":2}],"total_cost_usd":0.75})");

    // One NaN turn makes the sum NaN as well, so both the turn's cost and the total become null.
    // The report itself still succeeds.
    turns[1].cost_usd = std::numeric_limits<double>::quiet_NaN();
    auto with_nan = qorva_agent::trace::session_cost_report(turns);
    ASSERT_TRUE(with_nan);
    EXPECT_EQ((*with_nan)["total_cost_usd"], Value(nullptr));
    EXPECT_EQ((*with_nan)["per_turn"][1]["cost_usd"], Value(nullptr));

    // Without turns the total is the float 0.0, not null, and the list is present but empty.
    auto empty = qorva_agent::trace::session_cost_report({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(qorva_json::to_compact(*empty), R"({"per_turn":[],"total_cost_usd":0.0})");
}

// The confidence is a float that is widened to double before it is written. 0.5 is exact and stays
// short; the float nearest to 0.7 is slightly smaller and shows as 0.699999988079071; infinity
// becomes null.
TEST(WorkflowDetectionTrace, KeysAndFloatWidening) {
    struct Case {
        float confidence;
        const char* written;
    };
    const Case cases[] = {{0.5F, "0.5"}, {0.7F, "0.699999988079071"},
                          {std::numeric_limits<float>::infinity(), "null"}};
    for (const auto& c : cases) {
        qorva_agent::trace::WorkflowDetectionTrace record;
        // The half second is written back with three digits and the Z as +00:00, as the expected
        // ts shows.
        record.ts = *qorva_base::parse_rfc3339("2025-03-14T09:26:53.5Z");
        record.task_excerpt = "refactor then test";
        record.confidence = c.confidence;
        record.rationale = "two steps";
        auto value = record.to_json();
        ASSERT_TRUE(value);
        EXPECT_EQ(qorva_json::to_compact(*value),
                  std::string(R"({"confidence":)") + c.written +
                      R"(,"kind":"workflow_detection","rationale":"two steps",)"
                      R"("source_product":"quorvel-core","task_excerpt":"refactor then test",)"
                      R"("ts":"2025-03-14T09:26:53.500+00:00"})");
    }
}

} // namespace
