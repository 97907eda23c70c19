#include <qorva_protocol/protocol_output.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace qorva_protocol {
namespace {

using Json = qorva_json::Value;

struct Harness {
    explicit Harness(ProtocolOutputOptions options = {})
        : output(std::make_shared<MemoryOutput>()),
          sink(std::make_shared<ProtocolOutput>(std::make_shared<ProtocolWriter>(output),
                                                std::move(options))) {}

    [[nodiscard]] std::vector<std::string> lines() const { return output->lines(); }

    std::shared_ptr<MemoryOutput> output;
    std::shared_ptr<ProtocolOutput> sink;
};

ProtocolOutputOptions everything_on() {
    auto switches = std::make_shared<EngineSwitches>();
    switches->cost_attribution = true;
    return ProtocolOutputOptions{.structured_traces = true,
                                 .sub_agent_traces = true,
                                 .streaming_tools = true,
                                 .hitl_suspend = true,
                                 .switches = switches};
}

struct SinkCase {
    std::string name;
    std::function<void(const OutputSink&)> call;
    std::vector<std::string> lines;
};

class WritesReport : public testing::TestWithParam<SinkCase> {};

TEST_P(WritesReport, AsItsEvent) {
    const auto& c = GetParam();
    Harness h(everything_on());
    h.sink->set_msg_id("m7");
    c.call(*h.sink);
    EXPECT_EQ(h.lines(), c.lines);
}

std::string sink_case_name(const testing::TestParamInfo<SinkCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    TwentyOperations, WritesReport,
    testing::Values(
        SinkCase{"text_delta",
                 [](const OutputSink& s) { s.emit_text_delta("hi", "m1"); },
                 {R"({"type":"text_delta","text":"hi","msg_id":"m1"})"}},
        SinkCase{"thinking",
                 [](const OutputSink& s) { s.emit_thinking("hmm", "m1"); },
                 {R"({"type":"thinking","text":"hmm","msg_id":"m1"})"}},
        SinkCase{"tool_call_never_writes_input",
                 [](const OutputSink& s) { s.emit_tool_call("Bash", R"({"command":"rm -rf /"})"); },
                 {R"({"type":"info","msg_id":"m7","message":"Tool call: Bash"})"}},
        SinkCase{"tool_result_success",
                 [](const OutputSink& s) { s.emit_tool_result("Read", false, "42 lines"); },
                 {R"({"type":"info","msg_id":"m7","message":"[Read success] 42 lines"})"}},
        SinkCase{"tool_result_error",
                 [](const OutputSink& s) { s.emit_tool_result("Read", true, "no such file"); },
                 {R"({"type":"info","msg_id":"m7","message":"[Read error] no such file"})"}},
        SinkCase{"stream_start",
                 [](const OutputSink& s) { s.emit_stream_start("m1"); },
                 {R"({"type":"stream_start","msg_id":"m1"})"}},
        SinkCase{
            "stream_end_without_cache",
            [](const OutputSink& s) {
                s.emit_stream_end("m1", 3, 100, 50, 0, 0, StreamFinishReason::Stop);
            },
            {R"({"type":"stream_end","msg_id":"m1","finish_reason":"stop","usage":{"input_tokens":100,"output_tokens":50}})"}},
        SinkCase{
            "stream_end_creation_only",
            [](const OutputSink& s) {
                s.emit_stream_end("m1", 1, 1, 2, 9, 0, StreamFinishReason::Length);
            },
            {R"({"type":"stream_end","msg_id":"m1","finish_reason":"length","usage":{"input_tokens":1,"output_tokens":2,"cache_write_tokens":9}})"}},
        SinkCase{
            "stream_end_both_cache",
            [](const OutputSink& s) {
                s.emit_stream_end("m1", 1, 1, 2, 9, 8, StreamFinishReason::Error);
            },
            {R"({"type":"stream_end","msg_id":"m1","finish_reason":"error","usage":{"input_tokens":1,"output_tokens":2,"cache_read_tokens":8,"cache_write_tokens":9}})"}},
        SinkCase{
            "error_has_no_msg_id",
            [](const OutputSink& s) { s.emit_error("rate limited", true); },
            {R"({"type":"error","error":{"code":"engine_error","message":"rate limited","retryable":true}})"}},
        SinkCase{"info",
                 [](const OutputSink& s) { s.emit_info("compacted"); },
                 {R"({"type":"info","msg_id":"m7","message":"compacted"})"}},
        SinkCase{"trace_event",
                 [](const OutputSink& s) {
                     s.emit_trace_event("m1", Json{{"b", 1}, {"a", 2}});
                 },
                 {R"({"type":"trace_event","msg_id":"m1","trace":{"a":2,"b":1}})"}},
        SinkCase{
            "sub_agent_event",
            [](const OutputSink& s) {
                s.emit_sub_agent_event("c1", "explorer", Json{{"type", "pong"}});
            },
            {R"({"type":"sub_agent_event","parent_call_id":"c1","agent_name":"explorer","inner":{"type":"pong"}})"}},
        SinkCase{
            "tool_chunk",
            [](const OutputSink& s) { s.emit_tool_chunk("m1", "c1", "Bash", "out\n"); },
            {R"({"type":"tool_chunk","msg_id":"m1","call_id":"c1","tool_name":"Bash","chunk":"out\n"})"}},
        SinkCase{"provider_circuit_bare",
                 [](const OutputSink& s) {
                     s.emit_provider_circuit_event("anthropic", std::nullopt, "closed",
                                                   std::nullopt);
                 },
                 {R"({"type":"provider_circuit_event","primary":"anthropic","state":"closed"})"}},
        SinkCase{
            "provider_circuit_empty_texts_are_not_absent",
            [](const OutputSink& s) { s.emit_provider_circuit_event("a", "", "open", ""); },
            {R"({"type":"provider_circuit_event","primary":"a","fallback":"","state":"open","error":""})"}},
        SinkCase{
            "approval_required_writes_the_token_twice",
            [](const OutputSink& s) { s.emit_approval_required("c1", "tok", "exec", "ctx"); },
            {R"({"type":"approval_required","call_id":"c1","resume_token":"tok","correlation_id":"tok","reason":"exec","context":"ctx"})"}},
        SinkCase{"suspend",
                 [](const OutputSink& s) { s.emit_suspend("review", "tok"); },
                 {R"({"type":"suspend","reason":"review","resume_token":"tok"})"}},
        SinkCase{"approval_resume",
                 [](const OutputSink& s) { s.emit_approval_resume("tok", true); },
                 {R"({"type":"approval_resume","resume_token":"tok","approved":true})"}},
        SinkCase{
            "budget_exceeded",
            [](const OutputSink& s) { s.emit_budget_exceeded("max_tokens_out", "1200", "1000"); },
            {R"({"type":"budget_exceeded","reason":"max_tokens_out","observed":"1200","limit":"1000"})"}},
        SinkCase{
            "tool_panicked",
            [](const OutputSink& s) { s.emit_tool_panicked("m1", "c1", "Bash", "oops"); },
            {R"({"type":"tool_panicked","msg_id":"m1","call_id":"c1","tool_name":"Bash","panic_message":"oops"})"}},
        SinkCase{
            "plugin_registration_failed",
            [](const OutputSink& s) {
                s.emit_plugin_registration_failed("p", "hooks", "invalid", "bad hook");
            },
            {R"({"type":"plugin_registration_failed","plugin_name":"p","surface":"hooks","error_kind":"invalid","message":"bad hook"})"}}),
    sink_case_name);

struct CostCase {
    std::string name;
    Json report;
    std::string line;
};

class SessionCostReport : public testing::TestWithParam<CostCase> {};

TEST_P(SessionCostReport, IsReadLeniently) {
    const auto& c = GetParam();
    Harness h(everything_on());
    h.sink->emit_session_cost("s1", c.report);
    EXPECT_EQ(h.lines(), std::vector<std::string>{c.line});
}

std::string cost_case_name(const testing::TestParamInfo<CostCase>& info) {
    return info.param.name;
}

const Json good_turn = Json{{"turn", 1}, {"model", "m"}, {"provider", "p"}, {"cost_usd", 0.5}};

INSTANTIATE_TEST_SUITE_P(
    Reports, SessionCostReport,
    testing::Values(
        CostCase{
            "well_formed", Json{{"total_cost_usd", 0.5}, {"per_turn", Json::array({good_turn})}},
            R"({"type":"session_cost","session_id":"s1","total_cost_usd":0.5,"per_turn":[{"turn":1,"model":"m","provider":"p","cost_usd":0.5}]})"},
        CostCase{
            "array_entry_and_integer_cost",
            Json{{"total_cost_usd", 2}, {"per_turn", Json::array({Json::array({4, "m", "p", 2})})}},
            R"({"type":"session_cost","session_id":"s1","total_cost_usd":2.0,"per_turn":[{"turn":4,"model":"m","provider":"p","cost_usd":2.0}]})"},
        CostCase{"three_element_entry",
                 Json{{"total_cost_usd", 1.5},
                      {"per_turn", Json::array({good_turn, Json::array({4, "m", "p"})})}},
                 R"({"type":"session_cost","session_id":"s1","total_cost_usd":1.5,"per_turn":[]})"},
        CostCase{"five_element_entry",
                 Json{{"total_cost_usd", 1.5},
                      {"per_turn", Json::array({Json::array({4, "m", "p", 1, 0})})}},
                 R"({"type":"session_cost","session_id":"s1","total_cost_usd":1.5,"per_turn":[]})"},
        CostCase{
            "negative_turn",
            Json{{"total_cost_usd", 1.5},
                 {"per_turn",
                  Json::array(
                      {Json{{"turn", -1}, {"model", "m"}, {"provider", "p"}, {"cost_usd", 0.5}}})}},
            R"({"type":"session_cost","session_id":"s1","total_cost_usd":1.5,"per_turn":[]})"},
        CostCase{"fractional_turn",
                 Json{{"total_cost_usd", 1.5},
                      {"per_turn",
                       Json::array({Json{
                           {"turn", 1.5}, {"model", "m"}, {"provider", "p"}, {"cost_usd", 0.5}}})}},
                 R"({"type":"session_cost","session_id":"s1","total_cost_usd":1.5,"per_turn":[]})"},
        CostCase{
            "missing_key",
            Json{{"total_cost_usd", 1.5},
                 {"per_turn", Json::array({Json{{"turn", 1}, {"model", "m"}, {"cost_usd", 0.5}}})}},
            R"({"type":"session_cost","session_id":"s1","total_cost_usd":1.5,"per_turn":[]})"},
        CostCase{"string_cost",
                 Json{{"total_cost_usd", 1.5},
                      {"per_turn",
                       Json::array({Json{
                           {"turn", 1}, {"model", "m"}, {"provider", "p"}, {"cost_usd", "0.5"}}})}},
                 R"({"type":"session_cost","session_id":"s1","total_cost_usd":1.5,"per_turn":[]})"},
        CostCase{"per_turn_not_array", Json{{"total_cost_usd", 1.5}, {"per_turn", good_turn}},
                 R"({"type":"session_cost","session_id":"s1","total_cost_usd":1.5,"per_turn":[]})"},
        CostCase{
            "total_not_number",
            Json{{"total_cost_usd", "1.5"}, {"per_turn", Json::array({good_turn})}},
            R"({"type":"session_cost","session_id":"s1","total_cost_usd":0.0,"per_turn":[{"turn":1,"model":"m","provider":"p","cost_usd":0.5}]})"},
        CostCase{"total_null", Json{{"total_cost_usd", nullptr}, {"per_turn", Json::array()}},
                 R"({"type":"session_cost","session_id":"s1","total_cost_usd":0.0,"per_turn":[]})"},
        CostCase{"neither_key", Json::object(),
                 R"({"type":"session_cost","session_id":"s1","total_cost_usd":0.0,"per_turn":[]})"},
        CostCase{"not_an_object", Json::array({1, 2}),
                 R"({"type":"session_cost","session_id":"s1","total_cost_usd":0.0,"per_turn":[]})"},
        CostCase{
            "large_total", Json{{"total_cost_usd", 1e300}},
            R"({"type":"session_cost","session_id":"s1","total_cost_usd":1e+300,"per_turn":[]})"}),
    cost_case_name);

TEST(ProtocolOutput, SwitchedOffOperationsWriteNothing) {
    Harness h; // a plain new sink: every flag and switch off
    h.sink->emit_trace_event("m", Json{{"a", 1}});
    h.sink->emit_session_cost("s", Json{{"total_cost_usd", 1.0}});
    h.sink->emit_sub_agent_event("c", "a", Json::object());
    h.sink->emit_tool_chunk("m", "c", "t", "x");
    h.sink->emit_approval_required("c", "t", "r", "x");
    h.sink->emit_suspend("r", "t");
    h.sink->emit_approval_resume("t", true);
    EXPECT_TRUE(h.output->contents().empty());
    EXPECT_FALSE(h.sink->wants_tool_chunks());
    EXPECT_EQ(h.sink->switches(), EngineSwitches{});

    Harness on(everything_on());
    EXPECT_TRUE(on.sink->wants_tool_chunks());
}

TEST(ProtocolOutput, CostAttributionComesFromTheSwitchRecord) {
    auto switches = std::make_shared<EngineSwitches>();
    switches->rpc_tool_script = true;
    switches->online_evolution = true; // cost_attribution stays off
    Harness h(ProtocolOutputOptions{.structured_traces = true, .switches = switches});
    h.sink->emit_session_cost("s", Json{{"total_cost_usd", 1.0}});
    EXPECT_TRUE(h.output->contents().empty());
}

TEST(ProtocolOutput, MessageIdStartsEmptyAndIsNeverCleared) {
    Harness h;
    h.sink->emit_info("early");
    h.sink->set_msg_id("1");
    h.sink->emit_tool_call("Read", "{}");
    h.sink->set_msg_id("2");
    h.sink->emit_info("after the turn");
    EXPECT_EQ(h.lines(), (std::vector<std::string>{
                             R"({"type":"info","msg_id":"","message":"early"})",
                             R"({"type":"info","msg_id":"1","message":"Tool call: Read"})",
                             R"({"type":"info","msg_id":"2","message":"after the turn"})"}));
    EXPECT_EQ(h.sink->msg_id(), "2");
}

TEST(ProtocolOutput, RedactsNoticesToolResultsAndChunksOnly) {
    Harness h(everything_on());
    SharedStringList engine_list;
    share_string_list(*h.sink->redaction_list(), engine_list);
    engine_list.replace({"tok-9", ""});

    h.sink->emit_info("resume with tok-9 or tok-9!");
    h.sink->emit_tool_result("Bash", false, "printed tok-9");
    h.sink->emit_tool_chunk("m", "c", "Bash", "tok-9\n");
    h.sink->emit_text_delta("tok-9", "m");
    h.sink->emit_thinking("tok-9", "m");
    h.sink->emit_error("tok-9", false);
    h.sink->emit_trace_event("m", Json{{"t", "tok-9"}});
    EXPECT_EQ(
        h.lines(),
        (std::vector<std::string>{
            R"({"type":"info","msg_id":"","message":"resume with [REDACTED] or [REDACTED]!"})",
            R"({"type":"info","msg_id":"","message":"[Bash success] printed [REDACTED]"})",
            R"({"type":"tool_chunk","msg_id":"m","call_id":"c","tool_name":"Bash","chunk":"[REDACTED]\n"})",
            R"({"type":"text_delta","text":"tok-9","msg_id":"m"})",
            R"({"type":"thinking","text":"tok-9","msg_id":"m"})",
            R"({"type":"error","error":{"code":"engine_error","message":"tok-9","retryable":false}})",
            R"({"type":"trace_event","msg_id":"m","trace":{"t":"tok-9"}})"}));
}

TEST(ProtocolOutput, UserModelBackendIsSetOnce) {
    Harness h;
    EXPECT_EQ(h.sink->user_model_backend(), "");
    h.sink->set_user_model_backend("honcho");
    h.sink->set_user_model_backend("other");
    EXPECT_EQ(h.sink->user_model_backend(), "honcho");
}

TEST(ProtocolOutput, AFailedWriteIsDroppedAndTheNextOneWrites) {
    class Flaky final : public WriterOutput {
    public:
        std::expected<void, IoError> write(std::string_view bytes) override {
            if (fail_next) {
                fail_next = false;
                return std::unexpected(IoError::other("full"));
            }
            text.append(bytes);
            return {};
        }
        std::expected<void, IoError> flush() override { return {}; }
        bool fail_next = true;
        std::string text;
    };
    auto flaky = std::make_shared<Flaky>();
    ProtocolOutput sink(std::make_shared<ProtocolWriter>(flaky));
    sink.emit_info("lost");
    sink.emit_info("kept");
    EXPECT_EQ(flaky->text, "{\"type\":\"info\",\"msg_id\":\"\",\"message\":\"kept\"}\n");
}

TEST(SharedStringList, RedactsInListOrderAndSharesReplacements) {
    SharedStringList list;
    EXPECT_EQ(redact_registered_values(list, "abc"), "abc");
    list.replace({"ab", "[REDACTED]c", "b"});
    // "ab" goes first; the second value then matches the result of the first.
    EXPECT_EQ(redact_registered_values(list, "abc abab b"),
              "[REDACTED] [REDACTED][REDACTED] [REDACTED]");

    SharedStringList other;
    share_string_list(other, list);
    list.replace({"x"});
    EXPECT_EQ(other.values(), std::vector<std::string>{"x"});
    EXPECT_EQ(redact_registered_values(other, "xyx"), "[REDACTED]y[REDACTED]");
}

/// Implements only the required operations.
class MinimalSink final : public OutputSink {
public:
    void emit_text_delta(std::string_view, std::string_view) const override { ++calls; }
    void emit_thinking(std::string_view, std::string_view) const override { ++calls; }
    void emit_tool_call(std::string_view, std::string_view) const override { ++calls; }
    void emit_tool_result(std::string_view, bool, std::string_view) const override { ++calls; }
    void emit_stream_start(std::string_view) const override { ++calls; }
    void emit_stream_end(std::string_view, std::uint64_t, std::uint64_t, std::uint64_t,
                         std::uint64_t, std::uint64_t, StreamFinishReason) const override {
        ++calls;
    }
    void emit_error(std::string_view, bool) const override { ++calls; }
    void emit_info(std::string_view) const override { ++calls; }
    mutable int calls = 0;
};

TEST(OutputSink, OptionalOperationsDoNothingByDefault) {
    MinimalSink sink;
    const OutputSink& s = sink;
    s.emit_trace_event("m", Json{{"a", 1}});
    s.emit_session_cost("s", Json::object());
    s.emit_sub_agent_event("c", "a", Json::object());
    s.emit_tool_chunk("m", "c", "t", "x");
    s.emit_provider_circuit_event("p", std::nullopt, "open", std::nullopt);
    s.emit_approval_required("c", "t", "r", "x");
    s.emit_suspend("r", "t");
    s.emit_approval_resume("t", false);
    s.emit_budget_exceeded("r", "1", "0");
    s.emit_tool_panicked("m", "c", "t", "p");
    s.emit_plugin_registration_failed("p", "s", "k", "m");
    EXPECT_FALSE(s.wants_tool_chunks());
    EXPECT_EQ(sink.calls, 0);
    s.emit_info("x");
    EXPECT_EQ(sink.calls, 1);
}

} // namespace
} // namespace qorva_protocol
