/*
 * Checks how engine events become lines of JSON, one line per event, in an in-memory output.
 * Harness joins a ProtocolOutput to that memory through a ProtocolWriter; a test emits events into
 * the sink and compares the exact text of the lines, so key order and omitted keys count too. The
 * sink keeps state between events: a current message id, a redaction list that can be shared with
 * another owner, and the options and switches that decide whether some event kinds are written.
 * The two value-parameterized suites turn on every option used here first, while the single tests
 * cover switched-off sinks, failed writes, redaction and the base-class defaults.
 */
#include <qorva_protocol/protocol_output.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace qorva_protocol {
namespace {
namespace protocol_output_test {

using Json = qorva_json::Value;
namespace ev = event;

// Keeps the memory behind the sink reachable, so a test can emit through `sink` and then read what
// arrived through `lines()` or `output`.
struct Harness {
    explicit Harness(ProtocolOutputOptions options = {})
        : output(std::make_shared<MemoryOutput>()),
          sink(std::make_shared<ProtocolOutput>(std::make_shared<ProtocolWriter>(output),
                                                std::move(options))) {}

    [[nodiscard]] std::vector<std::string> lines() const { return output->lines(); }

    // Must stay declared before `sink`: members are initialized in declaration order, and the
    // writer inside `sink` is built from this pointer.
    std::shared_ptr<MemoryOutput> output;
    std::shared_ptr<ProtocolOutput> sink;
};

// Builds options under which no event kind used in these tests is held back. Cost attribution is
// not a flag of the options themselves but a field of the shared EngineSwitches record, so it has
// to be set there and the record passed along; without it the session cost cases would produce no
// line.
ProtocolOutputOptions everything_on() {
    auto switches = std::make_shared<EngineSwitches>();
    switches->cost_attribution = true;
    return ProtocolOutputOptions{.structured_traces = true,
                                 .sub_agent_traces = true,
                                 .streaming_tools = true,
                                 .hitl_suspend = true,
                                 .switches = switches};
}

// Takes the arguments as JSON so that a case can prove they do not reach the output: the expected
// line names the tool and nothing else from the request.
ProtocolEvent tool_request(std::string name, Json args) {
    return ev::ToolRequest{.msg_id = "",
                           .call_id = "c1",
                           .tool = ProtocolToolInfo{.name = std::move(name),
                                                    .category = ToolCategory::Info,
                                                    .args = std::move(args),
                                                    .description = ""}};
}

// The call id is fixed because the expected line does not show it; name, status and output are the
// parts that get combined, as in "[Read success] 42 lines".
ProtocolEvent tool_result(std::string name, ToolResultStatus status, std::string output) {
    return ev::ToolResult{.msg_id = "",
                          .call_id = "c1",
                          .tool_name = std::move(name),
                          .status = status,
                          .output = std::move(output),
                          .output_type = ToolOutputType::Text,
                          .metadata = std::nullopt};
}

// `turns` goes into the event but has no key in the expected lines, which is why the cases can
// pass 3 or 1 without a visible difference.
ProtocolEvent stream_end(std::string msg_id, std::uint64_t turns, StreamFinishReason finish,
                         ProtocolUsage usage) {
    return ev::StreamEnd{
        .msg_id = std::move(msg_id), .finish_reason = finish, .usage = usage, .turns = turns};
}

// The caller chooses the resume token but not the correlation id; the expected line shows the
// resume token under both keys.
ProtocolEvent approval_required(std::string call_id, std::string token, std::string reason,
                                std::string context) {
    return ev::ApprovalRequired{.call_id = std::move(call_id),
                                .resume_token = std::move(token),
                                .correlation_id = "",
                                .reason = std::move(reason),
                                .context = std::move(context)};
}

// One event and the lines it must produce. `lines` is a vector because it is compared with the
// whole output, so a second, unexpected line fails the case as well.
struct SinkCase {
    // Becomes part of the test's name through sink_case_name, so it must be unique in the suite
    // and hold only letters, digits and underscores, as GoogleTest requires.
    std::string name;
    ProtocolEvent event;
    std::vector<std::string> lines;
};

class WritesReport : public testing::TestWithParam<SinkCase> {};

TEST_P(WritesReport, AsItsEvent) {
    const auto& c = GetParam();
    Harness h(everything_on());
    // Sets an id that differs from the "m1" carried by the events, so each expected line shows
    // where its id came from: "m7" is the sink's, "m1" the event's own. Tool requests, tool
    // results and notices take the sink's id; text, stream and chunk lines take the event's.
    h.sink->set_msg_id("m7");
    h.sink->emit(c.event);
    EXPECT_EQ(h.lines(), c.lines);
}

std::string sink_case_name(const testing::TestParamInfo<SinkCase>& info) {
    return info.param.name;
}

// Each expected string is matched byte for byte. For stream_end, stream_usage takes input, output,
// cache write and cache read counts, and a zero cache count leaves its key out: (1, 2, 9, 0) gives
// only cache_write_tokens 9, while (1, 2, 9, 8) writes cache_read_tokens 8 before
// cache_write_tokens 9. In a circuit event std::nullopt drops the key, but a present text is
// written even when it has no characters. Trace objects come out with sorted keys, so b then a is
// written as a then b.
INSTANTIATE_TEST_SUITE_P(
    EngineReports, WritesReport,
    testing::Values(
        SinkCase{"text_delta",
                 ev::TextDelta{.text = "hi", .msg_id = "m1"},
                 {R"({"type":"text_delta","text":"hi","msg_id":"m1"})"}},
        SinkCase{"thinking",
                 ev::Thinking{.text = "hmm", .msg_id = "m1"},
                 {R"({"type":"thinking","text":"hmm","msg_id":"m1"})"}},
        SinkCase{"tool_call_never_writes_input",
                 tool_request("Bash", Json{{"command", "rm -rf /"}}),
                 {R"({"type":"info","msg_id":"m7","message":"Tool call: Bash"})"}},
        SinkCase{"tool_result_success",
                 tool_result("Read", ToolResultStatus::Success, "42 lines"),
                 {R"({"type":"info","msg_id":"m7","message":"[Read success] 42 lines"})"}},
        SinkCase{"tool_result_error",
                 tool_result("Read", ToolResultStatus::Error, "no such file"),
                 {R"({"type":"info","msg_id":"m7","message":"[Read error] no such file"})"}},
        SinkCase{"stream_start",
                 ev::StreamStart{.msg_id = "m1"},
                 {R"({"type":"stream_start","msg_id":"m1"})"}},
        SinkCase{
            "stream_end_without_cache",
            stream_end("m1", 3, StreamFinishReason::Stop, stream_usage(100, 50, 0, 0)),
            {R"({"type":"stream_end","msg_id":"m1","finish_reason":"stop","usage":{"input_tokens":100,"output_tokens":50}})"}},
        SinkCase{
            "stream_end_creation_only",
            stream_end("m1", 1, StreamFinishReason::Length, stream_usage(1, 2, 9, 0)),
            {R"({"type":"stream_end","msg_id":"m1","finish_reason":"length","usage":{"input_tokens":1,"output_tokens":2,"cache_write_tokens":9}})"}},
        SinkCase{
            "stream_end_both_cache",
            stream_end("m1", 1, StreamFinishReason::Error, stream_usage(1, 2, 9, 8)),
            {R"({"type":"stream_end","msg_id":"m1","finish_reason":"error","usage":{"input_tokens":1,"output_tokens":2,"cache_read_tokens":8,"cache_write_tokens":9}})"}},
        SinkCase{
            "error_has_no_msg_id",
            engine_error("rate limited", true),
            {R"({"type":"error","error":{"code":"engine_error","message":"rate limited","retryable":true}})"}},
        SinkCase{"info",
                 ev::Info{.message = "compacted"},
                 {R"({"type":"info","msg_id":"m7","message":"compacted"})"}},
        SinkCase{"trace_event",
                 ev::TraceEvent{.msg_id = "m1", .trace = Json{{"b", 1}, {"a", 2}}},
                 {R"({"type":"trace_event","msg_id":"m1","trace":{"a":2,"b":1}})"}},
        SinkCase{
            "sub_agent_event",
            ev::SubAgentEvent{
                .parent_call_id = "c1", .agent_name = "explorer", .inner = Json{{"type", "pong"}}},
            {R"({"type":"sub_agent_event","parent_call_id":"c1","agent_name":"explorer","inner":{"type":"pong"}})"}},
        SinkCase{
            "tool_chunk",
            ev::ToolChunk{.msg_id = "m1", .call_id = "c1", .tool_name = "Bash", .chunk = "out\n"},
            {R"({"type":"tool_chunk","msg_id":"m1","call_id":"c1","tool_name":"Bash","chunk":"out\n"})"}},
        SinkCase{"provider_circuit_bare",
                 ev::ProviderCircuitEvent{.primary = "anthropic",
                                          .fallback = std::nullopt,
                                          .state = "closed",
                                          .error = std::nullopt},
                 {R"({"type":"provider_circuit_event","primary":"anthropic","state":"closed"})"}},
        SinkCase{
            "provider_circuit_empty_texts_are_not_absent",
            ev::ProviderCircuitEvent{.primary = "a", .fallback = "", .state = "open", .error = ""},
            {R"({"type":"provider_circuit_event","primary":"a","fallback":"","state":"open","error":""})"}},
        SinkCase{
            "approval_required_writes_the_token_twice",
            approval_required("c1", "tok", "exec", "ctx"),
            {R"({"type":"approval_required","call_id":"c1","resume_token":"tok","correlation_id":"tok","reason":"exec","context":"ctx"})"}},
        SinkCase{"suspend",
                 ev::Suspend{.reason = "review", .resume_token = "tok"},
                 {R"({"type":"suspend","reason":"review","resume_token":"tok"})"}},
        SinkCase{"approval_resume",
                 ev::ApprovalResume{.resume_token = "tok", .approved = true},
                 {R"({"type":"approval_resume","resume_token":"tok","approved":true})"}},
        SinkCase{
            "budget_exceeded",
            ev::BudgetExceeded{.reason = "max_tokens_out", .observed = "1200", .limit = "1000"},
            {R"({"type":"budget_exceeded","reason":"max_tokens_out","observed":"1200","limit":"1000"})"}},
        SinkCase{
            "tool_panicked",
            ev::ToolPanicked{
                .msg_id = "m1", .call_id = "c1", .tool_name = "Bash", .panic_message = "oops"},
            {R"({"type":"tool_panicked","msg_id":"m1","call_id":"c1","tool_name":"Bash","panic_message":"oops"})"}},
        SinkCase{
            "plugin_registration_failed",
            ev::PluginRegistrationFailed{.plugin_name = "p",
                                         .surface = "hooks",
                                         .error_kind = "invalid",
                                         .message = "bad hook"},
            {R"({"type":"plugin_registration_failed","plugin_name":"p","surface":"hooks","error_kind":"invalid","message":"bad hook"})"}}),
    sink_case_name);

// Pairs a raw cost report, well formed or not, with the single line it must still yield. The
// report is plain JSON because the tolerance for wrong shapes is what is being tested.
struct CostCase {
    std::string name;
    Json report;
    std::string line;
};

class SessionCostReport : public testing::TestWithParam<CostCase> {};

// Sends the report through two steps, session_cost_from_report and then emit, so a case fails if
// either the lenient reading or the writing changes. The session id is always "s1", and no sink
// message id is set because the line has none.
TEST_P(SessionCostReport, IsReadLeniently) {
    const auto& c = GetParam();
    Harness h(everything_on());
    h.sink->emit(session_cost_from_report("s1", c.report));
    EXPECT_EQ(h.lines(), std::vector<std::string>{c.line});
}

std::string cost_case_name(const testing::TestParamInfo<CostCase>& info) {
    return info.param.name;
}

// The valid entry that the malformed cases are measured against. It is also used as a bare object
// in per_turn_not_array, where the missing array around it is the only thing wrong.
const Json good_turn = Json{{"turn", 1}, {"model", "m"}, {"provider", "p"}, {"cost_usd", 0.5}};

// Total and turns are judged separately. A total that is missing or not a number becomes 0.0 while
// good turns stay; a bad turn list becomes empty while the total stays. One bad entry empties the
// whole list: three_element_entry has a valid turn beside [4, "m", "p"], and per_turn is still [].
// An entry may be an object with all four keys or an array of exactly four elements in the order
// turn, model, provider, cost. The turn must be a non-negative integer, but a cost may be an
// integer: 2 is written as 2.0.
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

// Covers every event kind that depends on an option or a switch. Such an event is dropped
// silently: emit neither throws nor writes a substitute line.
TEST(ProtocolOutput, SwitchedOffOperationsWriteNothing) {
    Harness h; // a plain new sink: every flag and switch off
    h.sink->emit(ev::TraceEvent{.msg_id = "m", .trace = Json{{"a", 1}}});
    h.sink->emit(session_cost_from_report("s", Json{{"total_cost_usd", 1.0}}));
    h.sink->emit(
        ev::SubAgentEvent{.parent_call_id = "c", .agent_name = "a", .inner = Json::object()});
    h.sink->emit(ev::ToolChunk{.msg_id = "m", .call_id = "c", .tool_name = "t", .chunk = "x"});
    h.sink->emit(approval_required("c", "t", "r", "x"));
    h.sink->emit(ev::Suspend{.reason = "r", .resume_token = "t"});
    h.sink->emit(ev::ApprovalResume{.resume_token = "t", .approved = true});
    // Looks at the raw contents rather than the lines, so even a stray line feed would fail.
    EXPECT_TRUE(h.output->contents().empty());
    EXPECT_FALSE(h.sink->wants_tool_chunks());
    // With no switch record passed in, the sink still answers with a record, equal to a
    // default-constructed one.
    EXPECT_EQ(h.sink->switches(), EngineSwitches{});

    // The counterpart with streaming_tools on, which shows that the answer follows the options and
    // is not fixed.
    Harness on(everything_on());
    EXPECT_TRUE(on.sink->wants_tool_chunks());
}

// Turns on structured traces and two other switches around the one that matters. If the sink
// looked at the trace option, or at whether a record exists at all, the cost line would appear and
// the test would fail.
TEST(ProtocolOutput, CostAttributionComesFromTheSwitchRecord) {
    auto switches = std::make_shared<EngineSwitches>();
    switches->rpc_tool_script = true;
    switches->online_evolution = true; // cost_attribution stays off
    Harness h(ProtocolOutputOptions{.structured_traces = true, .switches = switches});
    h.sink->emit(session_cost_from_report("s", Json{{"total_cost_usd", 1.0}}));
    EXPECT_TRUE(h.output->contents().empty());
}

// Walks one sink through a run: a notice before any id is set, a tool call under id 1, then a
// notice after id 2. The id is state of the sink, so each line carries the value current at the
// moment of its emit.
TEST(ProtocolOutput, MessageIdStartsEmptyAndIsNeverCleared) {
    Harness h;
    h.sink->emit(ev::Info{.message = "early"});
    h.sink->set_msg_id("1");
    h.sink->emit(tool_request("Read", Json::object()));
    h.sink->set_msg_id("2");
    // The notice brings an id of its own, yet the expected line has "2": for this kind of event
    // the sink's current id wins.
    h.sink->emit(ev::Info{.msg_id = "engine's own", .message = "after the turn"});
    EXPECT_EQ(h.lines(), (std::vector<std::string>{
                             R"({"type":"info","msg_id":"","message":"early"})",
                             R"({"type":"info","msg_id":"1","message":"Tool call: Read"})",
                             R"({"type":"info","msg_id":"2","message":"after the turn"})"}));
    EXPECT_EQ(h.sink->msg_id(), "2");
}

// Sends the same secret text through seven kinds of event. Notices, tool results and tool chunks
// must come out masked; text, thinking, errors and traces must come out unchanged, so a maintainer
// who widens or narrows redaction has to change this list.
TEST(ProtocolOutput, RedactsNoticesToolResultsAndChunksOnly) {
    Harness h(everything_on());
    SharedStringList engine_list;
    // Ties the sink's list to the engine's before any values exist. The replacement on the next
    // line goes only through engine_list, so masking in the sink proves that the two share one
    // state and that the sink reads it at emit time.
    share_string_list(*h.sink->redaction_list(), engine_list);
    engine_list.replace({"tok-9", ""});

    // Holds the value twice, once followed by punctuation: every occurrence is replaced, and word
    // boundaries play no part.
    h.sink->emit(ev::Info{.message = "resume with tok-9 or tok-9!"});
    h.sink->emit(tool_result("Bash", ToolResultStatus::Success, "printed tok-9"));
    h.sink->emit(
        ev::ToolChunk{.msg_id = "m", .call_id = "c", .tool_name = "Bash", .chunk = "tok-9\n"});
    // From here on the kinds pass through unmasked, although the list still holds the value.
    h.sink->emit(ev::TextDelta{.text = "tok-9", .msg_id = "m"});
    h.sink->emit(ev::Thinking{.text = "tok-9", .msg_id = "m"});
    h.sink->emit(engine_error("tok-9", false));
    h.sink->emit(ev::TraceEvent{.msg_id = "m", .trace = Json{{"t", "tok-9"}}});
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

// The first name stays. A later call is ignored without an error, so a caller that needs a
// particular backend must be the first to set it.
TEST(ProtocolOutput, UserModelBackendIsSetOnce) {
    Harness h;
    EXPECT_EQ(h.sink->user_model_backend(), "");
    h.sink->set_user_model_backend("honcho");
    h.sink->set_user_model_backend("other");
    EXPECT_EQ(h.sink->user_model_backend(), "honcho");
}

// The failure is not passed back, since emit returns void, and it does not put the sink into a
// broken state. The first event is gone for good: it is neither queued nor retried when the second
// one is written.
TEST(ProtocolOutput, AFailedWriteIsDroppedAndTheNextOneWrites) {
    // An output that refuses exactly one write and then accepts everything.
    class Flaky final : public WriterOutput {
    public:
        std::expected<void, IoError> write(std::string_view bytes) override {
            // Clears the flag before returning the error, so only the first call fails, and
            // returns before the append, so no byte of the lost line is kept.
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
    // Held by the test as well as by the writer, so that the collected text can be read after the
    // sink has used it.
    auto flaky = std::make_shared<Flaky>();
    ProtocolOutput sink(std::make_shared<ProtocolWriter>(flaky));
    sink.emit(ev::Info{.message = "lost"});
    sink.emit(ev::Info{.message = "kept"});
    // Exactly one line with its line feed. A leftover piece of "lost" or a missing terminator
    // would show here, because the text is compared whole.
    EXPECT_EQ(flaky->text, "{\"type\":\"info\",\"msg_id\":\"\",\"message\":\"kept\"}\n");
}

// Values are applied one after another, each to the result of the one before, so the order of the
// list can change the outcome.
TEST(SharedStringList, RedactsInListOrderAndSharesReplacements) {
    SharedStringList list;
    EXPECT_EQ(redact_registered_values(list, "abc"), "abc");
    // On "abc abab b" the first value gives "[REDACTED]c [REDACTED][REDACTED] b", the second
    // swallows the "c" together with the marker before it, and the third masks the lone "b". If
    // "b" came first, "ab" would never match.
    list.replace({"ab", "[REDACTED]c", "b"});
    // "ab" goes first; the second value then matches the result of the first.
    EXPECT_EQ(redact_registered_values(list, "abc abab b"),
              "[REDACTED] [REDACTED][REDACTED] [REDACTED]");

    SharedStringList other;
    // Sharing comes before the replacement on purpose: `other` must see values that are set later
    // through `list`, not a copy made at this point.
    share_string_list(other, list);
    list.replace({"x"});
    EXPECT_EQ(other.values(), std::vector<std::string>{"x"});
    EXPECT_EQ(redact_registered_values(other, "xyx"), "[REDACTED]y[REDACTED]");
}

/// Implements only `emit`.
class CountingSink final : public OutputSink {
public:
    void emit(const ProtocolEvent&) const override { ++calls; }
    // Mutable because emit is const in the interface, and counting would otherwise not compile.
    mutable int calls = 0;
};

// A sink that does not override wants_tool_chunks gets the base answer, false, so producers of
// chunks can ask first and skip the work.
TEST(OutputSink, ASinkThatOnlyEmitsWantsNoToolChunks) {
    CountingSink sink;
    // Calls go through the base type, the way a holder of any sink would make them, so the
    // inherited default and the override are both reached by the interface.
    const OutputSink& s = sink;
    EXPECT_FALSE(s.wants_tool_chunks());
    s.emit(ev::Info{.message = "x"});
    s.emit(ev::ProviderCircuitEvent{
        .primary = "p", .fallback = std::nullopt, .state = "open", .error = std::nullopt});
    EXPECT_EQ(sink.calls, 2);
}

// Unlike the tool request line, this helper does turn the arguments into text: no spaces, and keys
// sorted, so path then limit is written as limit then path.
TEST(OutputSink, ToolInputTextIsCompactJsonOrEmpty) {
    struct Case {
        Json args;
        std::string text;
    };
    // The last case holds the byte 0xff, which cannot occur in UTF-8. It has no valid JSON text,
    // and the helper must answer with an empty string instead of throwing.
    const std::vector<Case> cases = {
        {Json{{"path", "a.txt"}, {"limit", 5}}, R"({"limit":5,"path":"a.txt"})"},
        {Json::object(), "{}"},
        {Json("\xff"), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tool_input_text(c.args), c.text) << c.text;
}

} // namespace protocol_output_test
} // namespace
} // namespace qorva_protocol
