/*
 * Checks the sinks that tests use to observe engine output: events are emitted through the
 * OutputSink interface, then read back as typed records, as one-line texts or through filters.
 * RecordingSink turns an emitted protocol event into its own sink::Event, passes it by records(),
 * stores it and then calls on_event(). The waiting tests emit from a second thread and block until
 * the requested number of records exists or a time bound passes. LineLog gets the same filter and
 * wait checks for plain strings.
 */
#include <qorva_testkit/recording_sink.hpp>

#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace {

using qorva_protocol::OutputSink;
using qorva_protocol::StreamFinishReason;
using qorva_testkit::RecordingSink;
namespace sink = qorva_testkit::sink;
namespace report = qorva_testkit::report;
using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(SilentSink, AcceptsEveryEventAndWantsNoChunks) {
    // Overriding emit replaces the handling of all event kinds at once, so the override has to
    // pick out the kind it wants; other kinds fall through get_if as null and are ignored.
    struct InfoOnly final : qorva_testkit::SilentSink {
        void emit(const qorva_protocol::ProtocolEvent& event) const override {
            if (const auto* info = std::get_if<qorva_protocol::event::Info>(&event))
                seen.push_back(info->message);
        }
        // Mutable because emit is const in the interface, yet the sink has to remember what it
        // saw.
        mutable std::vector<std::string> seen;
    } only;
    // Calls go through the base reference, as a producer would make them, so this also proves that
    // the override is reached by virtual dispatch.
    const OutputSink& s = only;
    s.emit(qorva_protocol::event::TextDelta{.text = "t", .msg_id = "m"});
    s.emit(qorva_protocol::event::StreamEnd{.msg_id = "m",
                                            .finish_reason = StreamFinishReason::Stop,
                                            .usage = qorva_protocol::stream_usage(2, 3, 4, 5),
                                            .turns = 1});
    s.emit(qorva_protocol::engine_error("e", true));
    s.emit(qorva_protocol::event::Info{.message = "kept"});
    EXPECT_FALSE(s.wants_tool_chunks());
    // Four events went in and only the Info left a trace.
    EXPECT_EQ(only.seen, std::vector<std::string>{"kept"});
}

// Table test with one emitted event per row. The row gives both the record it must become and the
// text of that record, so a change to the line format or to the mapping from protocol event to
// record has to be made here too.
TEST(RecordingSink, RecordsEveryReportAsARecordAndALine) {
    struct Case {
        std::string name;
        // Takes the interface, not the recorder, so a row can only emit and cannot reach into the
        // recorded state.
        std::function<void(const OutputSink&)> call;
        sink::Event event;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"text",
         [](const OutputSink& s) {
             s.emit(qorva_protocol::event::TextDelta{.text = "hi", .msg_id = "m1"});
         },
         sink::TextDelta{"hi", "m1"}, "text[m1]: hi"},
        {"thinking",
         [](const OutputSink& s) {
             s.emit(qorva_protocol::event::Thinking{.text = "hmm", .msg_id = "m1"});
         },
         sink::Thinking{"hmm", "m1"}, "thinking[m1]: hmm"},
        {"tool_call",
         [](const OutputSink& s) {
             // The arguments go in as a JSON value but are recorded as compact text, so the record
             // compares as a string: {"p":1}.
             s.emit(report::tool_call("Read", Json{{"p", 1}}));
         },
         sink::ToolCall{"Read", R"({"p":1})"}, R"(tool_call: Read {"p":1})"},
        {"tool_result_ok",
         [](const OutputSink& s) {
             s.emit(report::tool_result("Read", qorva_protocol::ToolResultStatus::Success, "ok"));
         },
         sink::ToolResult{"Read", false, "ok"}, "tool_result: Read success ok"},
        {"tool_result_error",
         [](const OutputSink& s) {
             // The record reduces the status to an error flag: Success gives false in the row
             // above and Error gives true here. The line spells the status out again as a word.
             s.emit(report::tool_result("Bash", qorva_protocol::ToolResultStatus::Error, "no"));
         },
         sink::ToolResult{"Bash", true, "no"}, "tool_result: Bash error no"},
        {"stream_start",
         [](const OutputSink& s) { s.emit(qorva_protocol::event::StreamStart{.msg_id = "m1"}); },
         sink::StreamStart{"m1"}, "stream_start: m1"},
        {"stream_end",
         [](const OutputSink& s) {
             // All four usage numbers differ, so a swapped pair would show up: 100 input, 50
             // output, 7 cache creation and 9 cache read must keep their places in both the record
             // and the line. The turn count moves ahead of them in the record.
             s.emit(qorva_protocol::event::StreamEnd{
                 .msg_id = "m1",
                 .finish_reason = StreamFinishReason::Length,
                 .usage = qorva_protocol::stream_usage(100, 50, 7, 9),
                 .turns = 2});
         },
         sink::StreamEnd{"m1", 2, 100, 50, 7, 9, StreamFinishReason::Length},
         "stream_end: m1 turns=2 input=100 output=50 cache_creation=7 cache_read=9 "
         "finish=length"},
        {"error_retryable",
         [](const OutputSink& s) { s.emit(qorva_protocol::engine_error("slow down", true)); },
         sink::Error{"slow down", true}, "error(retryable): slow down"},
        {"error_final",
         [](const OutputSink& s) { s.emit(qorva_protocol::engine_error("gone", false)); },
         sink::Error{"gone", false}, "error(final): gone"},
        {"info",
         [](const OutputSink& s) { s.emit(qorva_protocol::event::Info{.message = "compacted"}); },
         sink::Info{"compacted"}, "info: compacted"},
        {"trace",
         [](const OutputSink& s) {
             // Inserted as b then a, printed as a then b: nlohmann::json keeps object keys sorted
             // by default, which makes the line independent of insertion order.
             s.emit(qorva_protocol::event::TraceEvent{.msg_id = "m1",
                                                      .trace = Json{{"b", 1}, {"a", 2}}});
         },
         sink::TraceEvent{"m1", Json{{"a", 2}, {"b", 1}}}, R"(trace[m1]: {"a":2,"b":1})"},
        {"cost",
         [](const OutputSink& s) {
             // The report has no per_turn entry, yet the expected record holds an empty array
             // there. session_cost_from_report fills it in before the sink sees the event.
             s.emit(qorva_protocol::session_cost_from_report("s1", Json{{"total_cost_usd", 0.5}}));
         },
         sink::SessionCost{"s1", Json{{"per_turn", Json::array()}, {"total_cost_usd", 0.5}}},
         R"(cost[s1]: {"per_turn":[],"total_cost_usd":0.5})"},
        {"sub_agent",
         [](const OutputSink& s) {
             s.emit(qorva_protocol::event::SubAgentEvent{
                 .parent_call_id = "c1", .agent_name = "explorer", .inner = Json{{"t", "x"}}});
         },
         sink::SubAgentEvent{"c1", "explorer", Json{{"t", "x"}}},
         R"(sub_agent[c1]: explorer {"t":"x"})"},
        {"tool_chunk",
         [](const OutputSink& s) {
             s.emit(qorva_protocol::event::ToolChunk{
                 .msg_id = "m1", .call_id = "c1", .tool_name = "Bash", .chunk = "out"});
         },
         sink::ToolChunk{"m1", "c1", "Bash", "out"}, "tool_chunk[m1]: c1 Bash out"},
        {"circuit_absent",
         [](const OutputSink& s) {
             // Absent optionals print as the bare word none. Together with the next row this keeps
             // "no fallback" distinct from "a fallback that is empty".
             s.emit(qorva_protocol::event::ProviderCircuitEvent{.primary = "a",
                                                                .fallback = std::nullopt,
                                                                .state = "half_open",
                                                                .error = std::nullopt});
         },
         sink::CircuitEvent{"a", std::nullopt, "half_open", std::nullopt},
         "circuit: a fallback=none state=half_open error=none"},
        {"circuit_empty",
         [](const OutputSink& s) {
             // A present optional is printed in quotes, so an empty string shows as "" and the
             // space in "x y" cannot be mistaken for a field separator.
             s.emit(qorva_protocol::event::ProviderCircuitEvent{
                 .primary = "a", .fallback = "", .state = "open", .error = "x y"});
         },
         sink::CircuitEvent{"a", "", "open", "x y"},
         R"(circuit: a fallback="" state=open error="x y")"},
        {"approval_required",
         [](const OutputSink& s) {
             s.emit(qorva_protocol::event::ApprovalRequired{
                 .call_id = "c1", .resume_token = "tok", .reason = "exec", .context = "ls"});
         },
         sink::ApprovalRequired{"c1", "tok", "exec", "ls"}, "approval_required: c1 tok exec ls"},
        {"suspend",
         [](const OutputSink& s) {
             s.emit(qorva_protocol::event::Suspend{.reason = "review", .resume_token = "tok"});
         },
         sink::Suspend{"review", "tok"}, "suspend: review tok"},
        {"approval_resume_yes",
         [](const OutputSink& s) {
             s.emit(qorva_protocol::event::ApprovalResume{.resume_token = "tok", .approved = true});
         },
         sink::ApprovalResume{"tok", true}, "approval_resume: tok approved"},
        {"approval_resume_no",
         [](const OutputSink& s) {
             // The boolean becomes a word in the line: true reads approved in the row above, false
             // reads denied here.
             s.emit(
                 qorva_protocol::event::ApprovalResume{.resume_token = "tok", .approved = false});
         },
         sink::ApprovalResume{"tok", false}, "approval_resume: tok denied"},
        {"budget",
         [](const OutputSink& s) {
             s.emit(qorva_protocol::event::BudgetExceeded{
                 .reason = "max_tokens_out", .observed = "1200", .limit = "1000"});
         },
         sink::BudgetExceeded{"max_tokens_out", "1200", "1000"},
         "budget_exceeded: max_tokens_out observed=1200 limit=1000"},
        {"panicked",
         [](const OutputSink& s) {
             s.emit(qorva_protocol::event::ToolPanicked{
                 .msg_id = "m1", .call_id = "c1", .tool_name = "Bash", .panic_message = "oops"});
         },
         sink::ToolPanicked{"m1", "c1", "Bash", "oops"}, "tool_panicked[m1]: c1 Bash oops"},
        {"plugin",
         [](const OutputSink& s) {
             s.emit(qorva_protocol::event::PluginRegistrationFailed{.plugin_name = "p",
                                                                    .surface = "hooks",
                                                                    .error_kind = "invalid",
                                                                    .message = "bad hook"});
         },
         sink::PluginRegistrationFailed{"p", "hooks", "invalid", "bad hook"},
         "plugin_registration_failed: p hooks invalid bad hook"},
    };
    for (const auto& c : cases) {
        // A fresh recorder for each row lets the checks below compare whole vectors, which also
        // catches an event that is recorded twice or not at all.
        RecordingSink recorder;
        c.call(recorder);
        EXPECT_EQ(recorder.events(), std::vector<sink::Event>{c.event}) << c.name;
        EXPECT_EQ(recorder.lines(), std::vector<std::string>{c.line}) << c.name;
        // The free function must give the same text as the recorder's own lines, so tests may use
        // either to build an expected line.
        EXPECT_EQ(sink::to_line(c.event), c.line) << c.name;
    }
}

// An event kind without a counterpart in sink::Event is dropped silently: it adds no record and
// raises no error, so size() stays 0.
TEST(RecordingSink, KindsTheEngineDoesNotReportAreNotRecorded) {
    RecordingSink recorder;
    recorder.emit(qorva_protocol::event::Pong{});
    recorder.emit(qorva_protocol::event::McpReady{.name = "fs", .tools = {"read"}});
    EXPECT_EQ(recorder.size(), 0U);
}

// Kinds are interleaved on purpose, with an Info first and another fourth. The filters must skip
// what lies between them and still return matches in the order of emission.
TEST(RecordingSink, KeepsOrderAndFiltersByKind) {
    RecordingSink recorder;
    recorder.emit(qorva_protocol::event::Info{.message = "one"});
    recorder.emit(qorva_protocol::engine_error("bad", false));
    recorder.emit(qorva_protocol::event::TextDelta{.text = "x", .msg_id = "m"});
    recorder.emit(qorva_protocol::event::Info{.message = "two"});
    recorder.emit(qorva_protocol::event::ApprovalRequired{
        .call_id = "c1", .resume_token = "t1", .reason = "r", .context = "x"});
    EXPECT_EQ(recorder.size(), 5U);
    EXPECT_EQ(recorder.infos(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(recorder.errors(), (std::vector<sink::Error>{sink::Error{"bad", false}}));
    EXPECT_EQ(recorder.approvals(),
              (std::vector<sink::ApprovalRequired>{sink::ApprovalRequired{"c1", "t1", "r", "x"}}));
    EXPECT_EQ(recorder.of<sink::TextDelta>(), (std::vector<sink::TextDelta>{{"x", "m"}}));
    // Filters on the rendered text rather than on the type, so the result depends on the "info: "
    // label that the line format gives this kind.
    EXPECT_EQ(recorder.lines_with("info: "),
              (std::vector<std::string>{"info: one", "info: two"}));
    recorder.clear();
    EXPECT_EQ(recorder.events(), std::vector<sink::Event>{});
}

TEST(RecordingSink, AnswersTheChunkQuestionAsConstructed) {
    EXPECT_FALSE(RecordingSink().wants_tool_chunks());
    EXPECT_TRUE(RecordingSink(qorva_testkit::ToolChunks::Wanted).wants_tool_chunks());
    // Asking whether chunks are wanted is a query, not an event, and must leave the record empty.
    RecordingSink recorder;
    (void)recorder.wants_tool_chunks();
    EXPECT_EQ(recorder.size(), 0U);
}

TEST(RecordingSink, WaitsForEventsFromAnotherThread) {
    RecordingSink recorder;
    // Declared after the recorder, so it is destroyed first: the jthread destructor joins, and the
    // thread cannot emit into a recorder that is already gone.
    std::jthread emitter([&] {
        recorder.emit(qorva_protocol::event::Info{.message = "first"});
        recorder.emit(qorva_protocol::event::ApprovalRequired{
            .call_id = "c1", .resume_token = "t1", .reason = "r", .context = "x"});
        recorder.emit(qorva_protocol::event::ApprovalRequired{
            .call_id = "c2", .resume_token = "t2", .reason = "r", .context = "x"});
    });
    // The count applies to the requested kind alone. The second approval is the third event
    // overall, and waiting for 2 returns c2 rather than c1.
    EXPECT_EQ(recorder.wait_for<sink::ApprovalRequired>(2),
              (sink::ApprovalRequired{"c2", "t2", "r", "x"}));
    // Without a type the count runs over all events from the start, so 1 means the Info. It was
    // emitted before the approvals, so it is already there and this call has nothing to wait for.
    EXPECT_EQ(recorder.wait_for(1), sink::Event{sink::Info{"first"}});
}

TEST(RecordingSink, WaitsGiveUpAfterTheirBound) {
    RecordingSink recorder;
    recorder.emit(qorva_protocol::event::Info{.message = "only"});
    // Only one event exists and no other thread is emitting, so a wait for a second can end only
    // through its bound. The short 1ms bound keeps the test fast.
    EXPECT_EQ(recorder.wait_for(2, 1ms), std::nullopt);
    EXPECT_EQ(recorder.wait_for<sink::Info>(2, 1ms), std::nullopt);
    EXPECT_EQ(recorder.wait_for<sink::Error>(1, 1ms), std::nullopt);
    // Counting starts at 1. Zero names no event and yields nullopt, even though the recorder is
    // not empty.
    EXPECT_EQ(recorder.wait_for(0, 1ms), std::nullopt);
    // An event recorded before the call satisfies the wait, so a test may emit first and wait
    // afterwards without missing it.
    EXPECT_EQ(recorder.wait_for<sink::Info>(1, 1ms), sink::Info{"only"});
}

TEST(RecordingSink, CallsTheHookAfterRecording) {
    struct Answering final : RecordingSink {
        void on_event(const sink::Event& event) const override {
            // Reads the recorder from inside its own hook. The event must already be stored by
            // then, giving sizes 1 and 2 for the two emits, and a non-recursive lock held across
            // the hook would deadlock here.
            seen_size_at_hook.push_back(size());
            if (std::holds_alternative<sink::Suspend>(event)) suspended = true;
        }
        mutable std::vector<std::size_t> seen_size_at_hook;
        mutable bool suspended = false;
    } answering;
    answering.emit(qorva_protocol::event::Info{.message = "a"});
    answering.emit(qorva_protocol::event::Suspend{.reason = "r", .resume_token = "t"});
    EXPECT_EQ(answering.seen_size_at_hook, (std::vector<std::size_t>{1, 2}));
    EXPECT_TRUE(answering.suspended);
}

TEST(RecordingSink, ASubclassNarrowsWhatIsKept) {
    struct InfosOnly final : RecordingSink {
        // Decides on the converted record, before storage. Returning false suppresses both the
        // record and the hook.
        bool records(const sink::Event& event) const override {
            return std::holds_alternative<sink::Info>(event);
        }
        void on_event(const sink::Event&) const override { ++hooked; }
        mutable int hooked = 0;
    } narrow;
    narrow.emit(qorva_protocol::event::TextDelta{.text = "x", .msg_id = "m"});
    narrow.emit(qorva_protocol::event::Info{.message = "kept"});
    narrow.emit(qorva_protocol::session_cost_from_report("s", Json::object()));
    EXPECT_EQ(narrow.lines(), std::vector<std::string>{"info: kept"});
    // Three events were emitted but one hook ran, which shows that on_event follows the filter and
    // does not see rejected events.
    EXPECT_EQ(narrow.hooked, 1);
}

TEST(LineLog, RecordsFiltersAndWaits) {
    qorva_testkit::LineLog log;
    // A single writer fixes the order of the lines, so the exact comparisons below hold however
    // the two threads are scheduled.
    std::jthread writer([&] {
        log.add("a 1");
        log.add("b 2");
        log.add("a 3");
    });
    // Returns the third line itself. It also acts as the synchronisation point: once it succeeds,
    // all three lines are in, and the reads that follow need no join.
    EXPECT_EQ(log.wait_for(3), std::optional<std::string>("a 3"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"a 1", "b 2", "a 3"}));
    EXPECT_EQ(log.lines_with("a "), (std::vector<std::string>{"a 1", "a 3"}));
    // No fourth line will come, so this returns nullopt after its 1ms bound and leaves the stored
    // lines alone until clear() empties the log.
    EXPECT_EQ(log.wait_for(4, 1ms), std::nullopt);
    log.clear();
    EXPECT_EQ(log.size(), 0U);
}

} // namespace
