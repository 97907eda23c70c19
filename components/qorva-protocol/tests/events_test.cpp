/*
 * Pins the exact bytes in which protocol events are written, and checks that they read back to the
 * same event unless a case opts out. Sample events go through write_event_line, which puts the
 * type first and keeps a fixed member order, and through protocol_event_to_value, whose compact
 * text has its keys sorted. The capability builders and their JSON text are shared by several
 * cases and have to change together. The later tests check the event names against the variant's
 * order, the reading of a turn's cost from objects and arrays, and the names of the small enums.
 */
#include <qorva_protocol/events.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qorva_protocol {
namespace {
namespace events_test {

using namespace event;
using Json = qorva_json::Value;

// Sets only a few members and leaves the rest at their initial values, so the cases using it test
// the defaults as well: thinking, effort and mcp must come out as false, and the later flags must
// not come out at all.
ProtocolCapabilities minimal_capabilities() {
    ProtocolCapabilities c;
    c.tool_approval = true;
    c.effort_levels = {"low", "high"};
    c.modes = {"default", "auto_edit", "force"};
    c.current_mode = "default";
    return c;
}

// Turns on what minimal_capabilities leaves off. Starting from its result keeps the effort levels
// and modes the same in both, which the config_changed_full case relies on. A newly added flag
// belongs here and in that case's expected line.
ProtocolCapabilities full_capabilities() {
    ProtocolCapabilities c = minimal_capabilities();
    c.thinking = true;
    c.effort = true;
    c.mcp = true;
    c.streaming_tools = true;
    c.sub_agent_traces = true;
    c.cost_attribution = true;
    c.hitl_suspend = true;
    c.non_destructive_compact = true;
    c.structured_traces = true;
    c.rpc_tool_script = true;
    c.browser_suite = true;
    c.computer_use = true;
    c.plugins = true;
    c.gepa_enabled = true;
    // A text and not a flag, but left out of the minimal line in the same way while unset.
    c.user_model_backend = "honcho";
    c.online_evolution = true;
    return c;
}

// Text form of minimal_capabilities(), spliced into the two ready cases, which add the outer
// closing brace themselves. Three flags are written even when false: thinking, effort and mcp. The
// members from streaming_tools to online_evolution appear in the full line but not here, because
// they are dropped while unset. As a std::string it can be joined to raw literals with +.
const std::string minimal_capabilities_json =
    R"({"tool_approval":true,"thinking":false,"effort":false,"effort_levels":["low","high"],)"
    R"("modes":["default","auto_edit","force"],"current_mode":"default","mcp":false})";

// One event with the line it must produce. The event's own members keep their fixed order, but the
// keys of free-form JSON inside it are sorted: args built as z, a is expected as a, z.
struct LineCase {
    // Becomes part of the GoogleTest name through case_name, so it has to be unique in the list
    // and made of letters, digits and underscores.
    std::string name;
    // Absent optionals are left out of the line, but empty texts are treated field by field.
    // correlation_id, app and the agent of a sub-agent vanish when empty, while the msg_id of info
    // and the fallback and error of provider_circuit_event are written as "". A case for a new
    // text member should show which of the two it follows.
    ProtocolEvent event;
    // The form of numbers is pinned too. A whole float keeps a decimal point, so 1e15 becomes
    // 1000000000000000.0, while 1e16 becomes 1e+16; 0.00001 stays plain and 1.5e-7 keeps its
    // exponent. NaN and both infinities become null, since JSON has no number for them. The cache
    // count 18446744073709551615 must keep all its digits, which a detour through a double would
    // lose.
    std::string line; // without the line feed
    /// Reading the line gives the event back (not so for floats written as null, or a present
    /// optional value that holds null).
    bool reads_back = true;
};

class WritesEventLine : public testing::TestWithParam<LineCase> {};

// Compares the written text first and then, where the case allows it, reads the text back. The two
// checks catch different mistakes: the first would not notice a reader that loses a member, and a
// round trip alone would not notice a member renamed in writer and reader alike.
TEST_P(WritesEventLine, ByteForByte) {
    const auto& c = GetParam();
    EXPECT_EQ(write_event_line(c.event), c.line + "\n");
    // Four cases skip this step. Two of them hold a NaN, which does not equal itself, so an
    // ordinary comparison would fail even with a perfect reader.
    if (c.reads_back) {
        // Reads the expected text and not the writer's output, so a mistake in the writer does not
        // leak into this check.
        auto back = qorva_json::read<ProtocolEvent>(c.line);
        // Ends the case before the dereference below when there is no event to compare.
        ASSERT_TRUE(back.has_value()) << back.error().display();
        EXPECT_EQ(*back, c.event);
    }
}

// Gives GoogleTest the case's own name in place of an index, so a failure shows stream_start and
// not a bare number. The suite below takes it as its last argument.
std::string case_name(const testing::TestParamInfo<LineCase>& info) {
    return info.param.name;
}

// Every kind, in declaration order, plus the omission rules.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, WritesEventLine,
    testing::Values(
        LineCase{"ready_without_session", Ready{"0.10.0", std::nullopt, minimal_capabilities()},
                 R"({"type":"ready","version":"0.10.0","capabilities":)" +
                     minimal_capabilities_json + "}"},
        LineCase{"ready_with_session", Ready{"0.10.0", "s-1", minimal_capabilities()},
                 R"({"type":"ready","version":"0.10.0","session_id":"s-1","capabilities":)" +
                     minimal_capabilities_json + "}"},
        LineCase{"stream_start", StreamStart{"m1"}, R"({"type":"stream_start","msg_id":"m1"})"},
        LineCase{"text_delta", TextDelta{"Hello", "m1"},
                 R"({"type":"text_delta","text":"Hello","msg_id":"m1"})"},
        LineCase{"text_delta_with_line_break", TextDelta{"a\nb\r\t\"\\/\x01\x7f\xc3\xa9", "m1"},
                 "{\"type\":\"text_delta\",\"text\":\"a\\nb\\r\\t\\\"\\\\/"
                 "\\u0001\x7f\xc3\xa9\",\"msg_id\":\"m1\"}"},
        LineCase{"thinking", Thinking{"hmm", "m1"},
                 R"({"type":"thinking","text":"hmm","msg_id":"m1"})"},
        LineCase{
            "tool_request",
            ToolRequest{"m1", "c1",
                        ProtocolToolInfo{"Bash", ToolCategory::Exec,
                                         Json{{"z", 1}, {"a", Json{{"y", true}, {"b", nullptr}}}},
                                         "Runs a command"}},
            R"({"type":"tool_request","msg_id":"m1","call_id":"c1","tool":{"name":"Bash",)"
            R"("category":"exec","args":{"a":{"b":null,"y":true},"z":1},"description":"Runs a command"}})"},
        LineCase{"tool_request_of_a_sub_agent",
                 ToolRequest{"sub-1", "c2", ProtocolToolInfo{"Write", ToolCategory::Edit, Json::object(), "w"},
                             SubAgentAsker{"scan", "debugger"}},
                 R"({"type":"tool_request","msg_id":"sub-1","call_id":"c2","tool":{"name":"Write",)"
                 R"("category":"edit","args":{},"description":"w"},"sub_agent":{"name":"scan","agent":"debugger"}})"},
        LineCase{"tool_running", ToolRunning{"m1", "c1", "Read"},
                 R"({"type":"tool_running","msg_id":"m1","call_id":"c1","tool_name":"Read"})"},
        LineCase{
            "tool_result_without_metadata",
            ToolResult{"m1", "c1", "Read", ToolResultStatus::Success, "ok", ToolOutputType::Text,
                       std::nullopt},
            R"({"type":"tool_result","msg_id":"m1","call_id":"c1","tool_name":"Read","status":"success",)"
            R"("output":"ok","output_type":"text"})"},
        LineCase{
            "tool_result_with_metadata",
            ToolResult{"m1", "c1", "Edit", ToolResultStatus::Error, "bad", ToolOutputType::Diff,
                       Json{{"lines", 3}, {"file", "a.rs"}}},
            R"({"type":"tool_result","msg_id":"m1","call_id":"c1","tool_name":"Edit","status":"error",)"
            R"("output":"bad","output_type":"diff","metadata":{"file":"a.rs","lines":3}})"},
        LineCase{
            "tool_result_image",
            ToolResult{"m1", "c1", "Shot", ToolResultStatus::Success, "", ToolOutputType::Image,
                       Json()},
            R"({"type":"tool_result","msg_id":"m1","call_id":"c1","tool_name":"Shot","status":"success",)"
            R"("output":"","output_type":"image","metadata":null})",
            false},
        LineCase{"tool_cancelled", ToolCancelled{"m1", "c1", "user stop"},
                 R"({"type":"tool_cancelled","msg_id":"m1","call_id":"c1","reason":"user stop"})"},
        LineCase{"stream_end_without_usage",
                 StreamEnd{"m1", StreamFinishReason::Stop, std::nullopt},
                 R"({"type":"stream_end","msg_id":"m1","finish_reason":"stop"})"},
        LineCase{
            "stream_end_usage_without_cache",
            StreamEnd{"m1", StreamFinishReason::Length,
                      ProtocolUsage{10, 20, std::nullopt, std::nullopt}},
            R"({"type":"stream_end","msg_id":"m1","finish_reason":"length","usage":{"input_tokens":10,"output_tokens":20}})"},
        LineCase{
            "stream_end_usage_with_cache",
            StreamEnd{"m1", StreamFinishReason::Error,
                      ProtocolUsage{1, 2, 3, 18446744073709551615u}},
            R"({"type":"stream_end","msg_id":"m1","finish_reason":"error","usage":{"input_tokens":1,)"
            R"("output_tokens":2,"cache_read_tokens":3,"cache_write_tokens":18446744073709551615}})"},
        LineCase{
            "error_without_msg_id",
            Error{std::nullopt, ProtocolErrorInfo{"engine_error", "boom", true}},
            R"({"type":"error","error":{"code":"engine_error","message":"boom","retryable":true}})"},
        LineCase{
            "error_with_msg_id", Error{"m1", ProtocolErrorInfo{"bad_command", "no", false}},
            R"({"type":"error","msg_id":"m1","error":{"code":"bad_command","message":"no","retryable":false}})"},
        LineCase{"info", Info{"", "note"}, R"({"type":"info","msg_id":"","message":"note"})"},
        LineCase{
            "config_changed_full", ConfigChanged{full_capabilities()},
            R"({"type":"config_changed","capabilities":{"tool_approval":true,"thinking":true,"effort":true,)"
            R"("effort_levels":["low","high"],"modes":["default","auto_edit","force"],"current_mode":"default",)"
            R"("mcp":true,"streaming_tools":true,"sub_agent_traces":true,"cost_attribution":true,)"
            R"("hitl_suspend":true,"non_destructive_compact":true,"structured_traces":true,)"
            R"("rpc_tool_script":true,"browser_suite":true,"computer_use":true,"plugins":true,)"
            R"("gepa_enabled":true,"user_model_backend":"honcho","online_evolution":true}})"},
        LineCase{"mcp_ready", McpReady{"fs", {"read", "write"}},
                 R"({"type":"mcp_ready","name":"fs","tools":["read","write"]})"},
        LineCase{"mcp_ready_no_tools", McpReady{"fs", {}},
                 R"({"type":"mcp_ready","name":"fs","tools":[]})"},
        LineCase{
            "trace_event",
            TraceEvent{"m1", Json{{"b", Json{{"d", 1}, {"c", 2}}},
                                  {"a", Json::array({Json{{"z", 0}, {"y", 1}}})}}},
            R"({"type":"trace_event","msg_id":"m1","trace":{"a":[{"y":1,"z":0}],"b":{"c":2,"d":1}}})"},
        LineCase{
            "session_cost",
            SessionCost{"s1", 1.25, {TurnCost{1, "m", "p", 0.5}, TurnCost{2, "m2", "p2", 0.75}}},
            R"({"type":"session_cost","session_id":"s1","total_cost_usd":1.25,"per_turn":[)"
            R"({"turn":1,"model":"m","provider":"p","cost_usd":0.5},{"turn":2,"model":"m2","provider":"p2","cost_usd":0.75}]})"},
        LineCase{"session_cost_not_finite",
                 SessionCost{"s1", std::numeric_limits<double>::quiet_NaN(), {}},
                 R"({"type":"session_cost","session_id":"s1","total_cost_usd":null,"per_turn":[]})",
                 false},
        LineCase{"session_cost_infinite_turn",
                 SessionCost{"s1",
                             std::numeric_limits<double>::infinity(),
                             {TurnCost{3, "m", "p", -std::numeric_limits<double>::infinity()}}},
                 R"({"type":"session_cost","session_id":"s1","total_cost_usd":null,"per_turn":[)"
                 R"({"turn":3,"model":"m","provider":"p","cost_usd":null}]})",
                 false},
        LineCase{"session_cost_exponents",
                 SessionCost{"s1",
                             1e16,
                             {TurnCost{1, "m", "p", 1.5e-7}, TurnCost{2, "m", "p", 1e15},
                              TurnCost{3, "m", "p", 0.00001}, TurnCost{4, "m", "p", 0.0}}},
                 R"({"type":"session_cost","session_id":"s1","total_cost_usd":1e+16,"per_turn":[)"
                 R"({"turn":1,"model":"m","provider":"p","cost_usd":1.5e-7},)"
                 R"({"turn":2,"model":"m","provider":"p","cost_usd":1000000000000000.0},)"
                 R"({"turn":3,"model":"m","provider":"p","cost_usd":0.00001},)"
                 R"({"turn":4,"model":"m","provider":"p","cost_usd":0.0}]})"},
        LineCase{"sub_agent_event",
                 SubAgentEvent{"c9", "helper",
                               Json{{"type", "text_delta"}, {"text", "x"}, {"msg_id", "m"}}},
                 R"({"type":"sub_agent_event","parent_call_id":"c9","agent_name":"helper",)"
                 R"("inner":{"msg_id":"m","text":"x","type":"text_delta"}})"},
        LineCase{
            "tool_chunk", ToolChunk{"m1", "c1", "Bash", "line\n"},
            R"({"type":"tool_chunk","msg_id":"m1","call_id":"c1","tool_name":"Bash","chunk":"line\n"})"},
        LineCase{"provider_circuit_event_bare",
                 ProviderCircuitEvent{"anthropic", std::nullopt, "closed", std::nullopt},
                 R"({"type":"provider_circuit_event","primary":"anthropic","state":"closed"})"},
        LineCase{
            "provider_circuit_event_full",
            ProviderCircuitEvent{"anthropic", "openai", "open", "circuit open; skipping primary"},
            R"({"type":"provider_circuit_event","primary":"anthropic","fallback":"openai","state":"open",)"
            R"("error":"circuit open; skipping primary"})"},
        LineCase{
            "provider_circuit_event_empty_texts", ProviderCircuitEvent{"a", "", "half_open", ""},
            R"({"type":"provider_circuit_event","primary":"a","fallback":"","state":"half_open","error":""})"},
        LineCase{
            "approval_required", ApprovalRequired{"c1", "r1", "r1", "exec", "Runs a command"},
            R"({"type":"approval_required","call_id":"c1","resume_token":"r1","correlation_id":"r1",)"
            R"("reason":"exec","context":"Runs a command"})"},
        LineCase{"approval_required_of_an_unnamed_sub_agent",
                 ApprovalRequired{"c1", "r1", "", "exec", "", SubAgentAsker{"t", ""}},
                 R"({"type":"approval_required","call_id":"c1","resume_token":"r1","reason":"exec","context":"",)"
                 R"("sub_agent":{"name":"t"}})"},
        LineCase{
            "approval_required_no_correlation", ApprovalRequired{"c1", "r1", "", "exec", ""},
            R"({"type":"approval_required","call_id":"c1","resume_token":"r1","reason":"exec","context":""})"},
        LineCase{"suspend", Suspend{"needs review", "r1"},
                 R"({"type":"suspend","reason":"needs review","resume_token":"r1"})"},
        LineCase{"approval_resume_false", ApprovalResume{"r1", false},
                 R"({"type":"approval_resume","resume_token":"r1","approved":false})"},
        LineCase{"approval_resume_true", ApprovalResume{"r1", true},
                 R"({"type":"approval_resume","resume_token":"r1","approved":true})"},
        LineCase{
            "budget_exceeded", BudgetExceeded{"max_cost_usd", "1.50", "1.00"},
            R"({"type":"budget_exceeded","reason":"max_cost_usd","observed":"1.50","limit":"1.00"})"},
        LineCase{
            "tool_panicked", ToolPanicked{"m1", "c1", "Bash", "index out of range"},
            R"({"type":"tool_panicked","msg_id":"m1","call_id":"c1","tool_name":"Bash","panic_message":"index out of range"})"},
        LineCase{
            "plugin_registration_failed",
            PluginRegistrationFailed{"p", "tools", "conflict", "name taken"},
            R"({"type":"plugin_registration_failed","plugin_name":"p","surface":"tools","error_kind":"conflict","message":"name taken"})"},
        LineCase{
            "plugin_event", PluginEvent{"p", "tick", Json{{"n", 2}, {"k", "v"}}},
            R"({"type":"plugin_event","plugin_name":"p","event_type":"tick","payload":{"k":"v","n":2}})"},
        LineCase{
            "evolution_event", EvolutionEvent{"run", 4294967295u, "a", "b", "swap", 0.5, true},
            R"({"type":"evolution_event","run_id":"run","generation":4294967295,"parent_id":"a","child_id":"b",)"
            R"("mutation_kind":"swap","score":0.5,"retained":true})"},
        LineCase{
            "evolution_event_nan_score",
            EvolutionEvent{"run", 0, "a", "b", "swap", std::nan(""), false},
            R"({"type":"evolution_event","run_id":"run","generation":0,"parent_id":"a","child_id":"b",)"
            R"("mutation_kind":"swap","score":null,"retained":false})",
            false},
        LineCase{
            "browser_event_with_url",
            BrowserEvent{"m1", "c1", "navigate", "https://example.test/", "opened"},
            R"({"type":"browser_event","msg_id":"m1","call_id":"c1","op":"navigate","url":"https://example.test/","summary":"opened"})"},
        LineCase{
            "browser_event_without_url", BrowserEvent{"m1", "c1", "snapshot", std::nullopt, "ok"},
            R"({"type":"browser_event","msg_id":"m1","call_id":"c1","op":"snapshot","summary":"ok"})"},
        LineCase{
            "browser_policy_denied", BrowserPolicyDenied{"m1", "file:///etc", "scheme"},
            R"({"type":"browser_policy_denied","msg_id":"m1","url":"file:///etc","reason":"scheme"})"},
        LineCase{
            "cua_event_with_coords", CuaEvent{"m1", "c1", "click", std::pair{-5, 20}, "clicked"},
            R"({"type":"cua_event","msg_id":"m1","call_id":"c1","op":"click","coords":[-5,20],"summary":"clicked"})"},
        LineCase{
            "cua_event_without_coords", CuaEvent{"m1", "c1", "type", std::nullopt, "typed"},
            R"({"type":"cua_event","msg_id":"m1","call_id":"c1","op":"type","summary":"typed"})"},
        LineCase{
            "cua_policy_denied_with_app", CuaPolicyDenied{"m1", "click", "Terminal", "blocked"},
            R"({"type":"cua_policy_denied","msg_id":"m1","op":"click","app":"Terminal","reason":"blocked"})"},
        LineCase{"cua_policy_denied_without_app", CuaPolicyDenied{"m1", "click", "", "blocked"},
                 R"({"type":"cua_policy_denied","msg_id":"m1","op":"click","reason":"blocked"})"},
        LineCase{"pong", Pong{}, R"({"type":"pong"})"}),
    case_name);

// Builds one event without content for each alternative of the variant and collects the names.
// Since the variant is walked by index, the test fixes the order of the 31 kinds as well as their
// spelling; moving or inserting an alternative means changing the list at the same place.
TEST(EventTypeName, NamesEveryKindInDeclarationOrder) {
    const std::vector<std::string> expected{"ready",
                                            "stream_start",
                                            "text_delta",
                                            "thinking",
                                            "tool_request",
                                            "tool_running",
                                            "tool_result",
                                            "tool_cancelled",
                                            "stream_end",
                                            "error",
                                            "info",
                                            "config_changed",
                                            "mcp_ready",
                                            "trace_event",
                                            "session_cost",
                                            "sub_agent_event",
                                            "tool_chunk",
                                            "provider_circuit_event",
                                            "approval_required",
                                            "suspend",
                                            "approval_resume",
                                            "budget_exceeded",
                                            "tool_panicked",
                                            "plugin_registration_failed",
                                            "plugin_event",
                                            "evolution_event",
                                            "browser_event",
                                            "browser_policy_denied",
                                            "cua_event",
                                            "cua_policy_denied",
                                            "pong"};
    // Comes before the comparison of names so that a kind added to the variant but not to the list
    // stops the test with a plain count mismatch.
    ASSERT_EQ(std::variant_size_v<ProtocolEvent>, expected.size());
    std::vector<std::string> got;
    // The lambda turns the numbers 0 to 30 into the template pack I, because in_place_index needs
    // its index at compile time. The comma fold runs from left to right, which keeps got in
    // variant order. Each alternative is built from no arguments, so a kind that cannot be default
    // constructed would not compile here.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (got.emplace_back(event_type_name(ProtocolEvent(std::in_place_index<I>))), ...);
    }
    (std::make_index_sequence<std::variant_size_v<ProtocolEvent>>{});
    EXPECT_EQ(got, expected);
}

// Checks the in-memory form of an event. It has the same members as the line but sorted by key, so
// type comes last here although it opens the written line.
TEST(ProtocolEventToValue, HoldsTheLineMembersInKeyOrder) {
    auto value = protocol_event_to_value(TextDelta{"x", "m"});
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(qorva_json::to_compact(*value), R"({"msg_id":"m","text":"x","type":"text_delta"})");

    // Sorting reaches into nested objects as well: tool begins with args, and the b and a given
    // inside args are expected as a and b.
    auto request = protocol_event_to_value(ToolRequest{
        "m", "c", ProtocolToolInfo{"Bash", ToolCategory::Mcp, Json{{"b", 1}, {"a", 2}}, "d"}});
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(qorva_json::to_compact(*request),
              R"({"call_id":"c","msg_id":"m","tool":{"args":{"a":2,"b":1},"category":"mcp",)"
              R"("description":"d","name":"Bash"},"type":"tool_request"})");
}

// The value form must leave out the same members as the line does, otherwise the two forms of one
// event would disagree.
TEST(ProtocolEventToValue, KeepsTheOmissionRules) {
    // Only one of the two cache counts is set, which shows that each is dropped on its own:
    // cache_read_tokens is absent and cache_write_tokens is 4.
    auto end = protocol_event_to_value(
        StreamEnd{"m", StreamFinishReason::Stop, ProtocolUsage{1, 2, std::nullopt, 4}});
    ASSERT_TRUE(end.has_value());
    // The parentheses around the expected value are needed. The preprocessor does not treat braces
    // as grouping, so the commas inside would split the macro's arguments. Values are compared
    // here and not text, so the order in which the keys are listed does not matter.
    EXPECT_EQ(*end,
              (Json{{"type", "stream_end"},
                    {"msg_id", "m"},
                    {"finish_reason", "stop"},
                    {"usage",
                     Json{{"input_tokens", 1}, {"output_tokens", 2}, {"cache_write_tokens", 4}}}}));

    // An infinite cost comes out as null, as it does in the line, and an empty list of turns is
    // kept as [] and not dropped.
    auto cost =
        protocol_event_to_value(SessionCost{"s", std::numeric_limits<double>::infinity(), {}});
    ASSERT_TRUE(cost.has_value());
    EXPECT_EQ(qorva_json::to_compact(*cost),
              R"({"per_turn":[],"session_id":"s","total_cost_usd":null,"type":"session_cost"})");

    // An event without members still yields an object, holding the type alone.
    auto pong = protocol_event_to_value(Pong{});
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(*pong, (Json{{"type", "pong"}}));
}

// Reads the record on its own through qorva_json::read. Objects may list the members in any order;
// arrays must give turn, model, provider and cost_usd by position.
TEST(TurnCostRecord, ReadsObjectAndArrayForms) {
    struct Case {
        std::string text;
        // nullopt means that reading must fail; the wording of the error is not checked.
        std::optional<TurnCost> expected;
    };
    // The second text shows what is tolerated: shuffled members, the unknown extra, and the
    // integer 2 read as the cost 2.0. Arrays need exactly four elements, so three and five are
    // both refused. The other refusals are a negative turn, a fractional turn, a missing provider,
    // a cost given as a string, and turn given twice, where the second value does not replace the
    // first but the whole text is rejected.
    const Case cases[] = {
        {R"({"turn":1,"model":"m","provider":"p","cost_usd":0.5})", TurnCost{1, "m", "p", 0.5}},
        {R"({"cost_usd":2,"provider":"p","model":"m","turn":7,"extra":true})",
         TurnCost{7, "m", "p", 2.0}},
        {R"([3,"m","p",0.25])", TurnCost{3, "m", "p", 0.25}},
        {R"([3,"m","p"])", std::nullopt},
        {R"([3,"m","p",0.25,1])", std::nullopt},
        {R"({"turn":-1,"model":"m","provider":"p","cost_usd":0.5})", std::nullopt},
        {R"({"turn":1.5,"model":"m","provider":"p","cost_usd":0.5})", std::nullopt},
        {R"({"turn":1,"model":"m","cost_usd":0.5})", std::nullopt},
        {R"({"turn":1,"model":"m","provider":"p","cost_usd":"0.5"})", std::nullopt},
        {R"({"turn":1,"turn":2,"model":"m","provider":"p","cost_usd":0.5})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = qorva_json::read<TurnCost>(c.text);
        // One test covers the whole table, so the messages name the text. The ASSERT in this
        // branch returns from the test, which means that texts after an unexpected parse failure
        // are not tried.
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().display();
            EXPECT_EQ(*got, *c.expected) << c.text;
        } else {
            EXPECT_FALSE(got.has_value()) << c.text;
        }
    }
    // The opposite direction, from record to value, again has sorted keys: cost_usd comes first
    // and turn last, unlike the positions in the array form.
    EXPECT_EQ(qorva_json::to_compact(qorva_json::to_value(TurnCost{1, "m", "p", 0.5})),
              R"({"cost_usd":0.5,"model":"m","provider":"p","turn":1})");
}

// Spot checks of the texts these enums have in the protocol. Tool categories are covered with four
// names, the others with one value each; the line cases above show further ones, such as success,
// diff and stop.
TEST(EventEnums, Names) {
    EXPECT_EQ(tool_category_name(ToolCategory::Info), "info");
    EXPECT_EQ(tool_category_name(ToolCategory::Edit), "edit");
    EXPECT_EQ(tool_category_name(ToolCategory::Exec), "exec");
    EXPECT_EQ(tool_category_name(ToolCategory::Mcp), "mcp");
    EXPECT_EQ(parse_tool_category("exec"), ToolCategory::Exec);
    // Matching depends on case, and an unknown text gives nullopt, not a fallback category, so the
    // caller has to deal with it.
    EXPECT_EQ(parse_tool_category("Exec"), std::nullopt);
    EXPECT_EQ(tool_result_status_name(ToolResultStatus::Error), "error");
    EXPECT_EQ(tool_output_type_name(ToolOutputType::Image), "image");
    EXPECT_EQ(stream_finish_reason_name(StreamFinishReason::Length), "length");
}

} // namespace events_test
} // namespace
} // namespace qorva_protocol
