/*
 * Runs tool calls through fan_out_tool_calls and checks the results, the order of events and the
 * questions put to the user. Fake tools and a scripted gate write to one shared event log, so a
 * test can tell whether a question came before a start, or whether one batch ended before the next
 * began. A typical test fills a registry, builds calls, fans them out with an optional gate,
 * cancel token and hooks, and compares the results in call order. Other tests call
 * partition_tool_calls or approve_call_on_terminal directly to pin down batching and the exact
 * text a user is shown. Real Bash and Write tools stand in the registry where the tool's own
 * refusal or path guard is what counts.
 */
#include "orchestration/fakes.hpp"

#include <algorithm>
#include <ext/stdio_filebuf.h>
#include <gtest/gtest.h>
#include <mutex>
#include <qorva_agent/orchestration/fan_out.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/files/write_tool.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_tools/shell/bash_tool.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace qorva_agent::orchestration {
namespace {

using qorva_agent_test::answer;
using qorva_agent_test::call;
using qorva_agent_test::EventLog;
using qorva_agent_test::FakeTool;
using qorva_agent_test::InFlight;
using qorva_agent_test::Latch;
using qorva_json::Value;
using qorva_tools::ToolOutput;
using qorva_types::ContentBlock;

/// A barrier for `count` callers that gives up after a bound (so a broken fan-out fails the
/// test instead of hanging it).
class Barrier {
public:
    explicit Barrier(int count) : m_count(count) {}
    // Returns true once `count` callers have arrived, and false after ten seconds or once someone
    // has given up. The arrival count is not reset, so a barrier serves one meeting: with a count
    // of 2, the first caller waits, the second wakes it, and a third would pass straight through.
    bool arrive_and_wait() {
        std::unique_lock lock(m_mutex);
        if (++m_arrived >= m_count) m_cv.notify_all();
        // The predicate also turns true when the barrier is broken, so that waiters wake early;
        // the extra check of m_broken then turns that wake-up into a failure. The lock is held
        // again when wait_for returns, so this read of m_broken is guarded too.
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&] {
            return m_arrived >= m_count || m_broken;
        }) && !m_broken;
    }
    // Called by a caller whose own wait failed. It releases the others at once, so a failed
    // meeting costs about one timeout and not one for each waiter.
    void give_up() {
        std::lock_guard lock(m_mutex);
        m_broken = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count;
    int m_arrived = 0;
    bool m_broken = false;
};

/// Answers questions from a script and records them.
class ScriptedGate final : public ApprovalGate {
public:
    // The log is meant to be the one the tools write to; that is what makes the order of questions
    // and starts comparable.
    ScriptedGate(std::vector<TerminalDecision> answers, std::shared_ptr<EventLog> log)
        : m_answers(std::move(answers)), m_log(std::move(log)) {}
    TerminalDecision ask(std::string_view tool, const engine::CallShown& summary) override {
        m_log->add("ask:" + std::string(tool));
        // Head and rest are pushed together by both ask methods, so index i in the two lists
        // belongs to the i-th question, whichever method asked it.
        summaries.push_back(summary.head);
        rests.push_back(summary.rest);
        // A script that has run out approves. Tests therefore need to list answers only up to the
        // last one that matters. Both ask methods draw on the same position in the script.
        if (m_next >= m_answers.size()) return TerminalDecision::Approve;
        return m_answers[m_next++];
    }
    TerminalDecision ask_in_every_mode(std::string_view tool, const engine::CallShown& summary,
                                       std::string_view reason) override {
        // The different prefix and the added reason let a test tell this road from an ordinary
        // question by the log alone.
        m_log->add("every:" + std::string(tool) + ":" + std::string(reason));
        summaries.push_back(summary.head);
        rests.push_back(summary.rest);
        if (m_next >= m_answers.size()) return TerminalDecision::Approve;
        return m_answers[m_next++];
    }
    /// As approval mode auto-edit or a standing grant: every category passes unasked.
    bool passes_unasked(qorva_tools::ToolCategory) override { return pass_all; }
    bool pass_all = false;
    std::vector<std::string> summaries;
    std::vector<std::string> rests;

private:
    std::vector<TerminalDecision> m_answers;
    std::size_t m_next = 0;
    std::shared_ptr<EventLog> m_log;
};

// Holds what the fan-out needs for one test: a runtime, a registry, a diagnostics stream and the
// event log. The settings keep pointers to the runtime and the stream, so they are declared last
// and destroyed first.
class FanOutTest : public ::testing::Test {
protected:
    // No tools are set here. A test has to call use(), or assign settings.tools itself, before it
    // fans anything out.
    FanOutTest() {
        settings.runtime = &runtime;
        settings.compaction_mode = qorva_compact::CompactionMode::Off;
        settings.diagnostics = &diagnostics;
    }
    // Sets both the fixture's registry and the one in the settings, so that a test which calls
    // partition_tool_calls on the first sees the same tools as the fan-out does.
    void use(std::vector<std::shared_ptr<FakeTool>> tools) {
        registry = qorva_agent_test::registry_of(std::move(tools));
        settings.tools = registry;
    }
    /// A tool that logs its start and end under the call's "id" input.
    std::shared_ptr<FakeTool> logging_tool(std::string name, bool read_only,
                                           std::shared_ptr<Barrier> barrier = nullptr) {
        // The lambda copies the log's shared_ptr instead of capturing the fixture, so the tool
        // keeps the log alive by itself. A call without an "id" logs "?". If a barrier is given
        // and not met, there is a start event but no end event.
        auto tool = std::make_shared<FakeTool>(
            name, [log = log, barrier](const Value& input, const qorva_tools::ToolContext&) {
                const std::string id = input.value("id", "?");
                log->add("start:" + id);
                if (barrier && !barrier->arrive_and_wait()) {
                    barrier->give_up();
                    return ToolOutput::error("did not overlap");
                }
                log->add("end:" + id);
                return ToolOutput::success("done " + id);
            });
        // This flag decides batching: neighbouring read-only calls share a batch and overlap,
        // while a call that is not read-only gets a batch of its own.
        tool->read_only(read_only);
        return tool;
    }

    qorva_runtime::Runtime runtime;
    std::shared_ptr<qorva_tools::ToolRegistry> registry;
    std::ostringstream diagnostics;
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    CallSettings settings;
};

std::vector<ContentBlock> blocks(std::vector<qorva_types::ToolUseBlock> calls) {
    return {calls.begin(), calls.end()};
}

// Keeps only the text, in result order. The call ids and error flags are dropped, so tests that
// depend on those compare the result blocks themselves.
std::vector<std::string> contents(const NodeResults& results) {
    std::vector<std::string> texts;
    for (const auto& result : results.results)
        texts.push_back(result.content);
    return texts;
}

// An event that is not there yields events.size(), which is greater than the index of every event
// present. A "comes later" check would then hold for a lost event, so a test should first make
// sure that the events exist, for instance by their number.
std::size_t index_of(const std::vector<std::string>& events, const std::string& event) {
    return static_cast<std::size_t>(std::find(events.begin(), events.end(), event) -
                                    events.begin());
}

// The barrier opens only when all 40 calls are inside the tool at once. A fan-out with a smaller
// limit would leave the first calls waiting until the timeout, and the highest in-flight count
// would stay below 40.
TEST_F(FanOutTest, FortyReadOnlyCallsAreInFlightTogether) {
    constexpr int count = 40;
    auto in_flight = std::make_shared<InFlight>();
    auto barrier = std::make_shared<Barrier>(count);
    auto slow = std::make_shared<FakeTool>(
        "Slow", [in_flight, barrier](const Value& input, const qorva_tools::ToolContext& context) {
            // Entered before the barrier, so a call that is still waiting for the others already
            // counts as in flight.
            in_flight->enter();
            const bool met = barrier->arrive_and_wait();
            if (!met) barrier->give_up();
            (void)qorva_runtime::sleep_for(std::chrono::milliseconds(100), context.cancel);
            in_flight->leave();
            // The text is the same whether or not the callers met; only the error flag differs.
            // Overlap is therefore judged by the in-flight maximum further down.
            return ToolOutput{"slept " + input.value("id", ""), !met};
        });
    slow->read_only(true);
    use({slow});
    std::vector<qorva_types::ToolUseBlock> calls;
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) {
        calls.push_back(call("c" + std::to_string(i), "Slow", Value{{"id", std::to_string(i)}}));
        expected.push_back("slept " + std::to_string(i));
    }
    // The last three arguments are the gate, the cancel token and the hooks. Without a gate no
    // ordinary question is asked, an empty token does not stop the run, and a null pointer means
    // no hooks.
    const auto results = fan_out_tool_calls(settings, blocks(calls), nullptr, {}, nullptr);
    ASSERT_TRUE(results);
    // The calls may finish in any order, but the results have to follow the order in which the
    // calls were made.
    EXPECT_EQ(contents(*results), expected);
    EXPECT_EQ(in_flight->max(), count);
    EXPECT_EQ(results->results[7].tool_use_id, "c7");
}

TEST_F(FanOutTest, ReadGrepWriteReadReadEditRunAsFourBatchesInOrder) {
    auto first_pair = std::make_shared<Barrier>(2);
    auto second_pair = std::make_shared<Barrier>(2);
    // Two tools of each read-only name would need two barriers; the inputs pick them instead.
    auto read = std::make_shared<FakeTool>(
        "Read",
        [this, first_pair, second_pair](const Value& input, const qorva_tools::ToolContext&) {
            const std::string id = input.value("id", "?");
            log->add("start:" + id);
            // "r1" meets the Grep call of the first batch; "r2" and "r3" meet each other in the
            // third. If either pair ran one after the other, its first call would wait in vain and
            // the end events would come late.
            auto& barrier = id == "r1" ? first_pair : second_pair;
            const bool met = barrier->arrive_and_wait();
            log->add("end:" + id);
            return ToolOutput{"done " + id, !met};
        });
    read->read_only(true);
    auto grep = std::make_shared<FakeTool>(
        "Grep", [this, first_pair](const Value& input, const qorva_tools::ToolContext&) {
            const std::string id = input.value("id", "?");
            log->add("start:" + id);
            const bool met = first_pair->arrive_and_wait();
            log->add("end:" + id);
            return ToolOutput{"done " + id, !met};
        });
    grep->read_only(true);
    use({read, grep, logging_tool("Write", false), logging_tool("Edit", false)});

    // The text block sits between two calls to show that blocks which are not calls are skipped:
    // it appears neither in the batches nor in the results.
    std::vector<ContentBlock> calls = {
        call("1", "Read", {{"id", "r1"}}), call("2", "Grep", {{"id", "g"}}),
        call("3", "Write", {{"id", "w"}}), qorva_types::TextBlock{"between"},
        call("4", "Read", {{"id", "r2"}}), call("5", "Read", {{"id", "r3"}}),
        call("6", "Edit", {{"id", "e"}})};

    const auto batches = partition_tool_calls(*registry, calls);
    std::vector<std::pair<std::vector<std::string>, bool>> shape;
    // Batches refer to calls by pointer, so the ids are read while `calls` is still alive. They
    // are copied into a plain shape that can be compared in one go.
    for (const auto& batch : batches) {
        std::vector<std::string> ids;
        for (const auto* c : batch.calls)
            ids.push_back(c->id);
        shape.emplace_back(ids, batch.read_only);
    }
    // Six calls give four batches. Read and Grep join although they are different tools, because
    // both are read-only; Write ends that run, the two Reads form a new one, and Edit stands
    // alone.
    EXPECT_EQ(shape, (std::vector<std::pair<std::vector<std::string>, bool>>{
                         {{"1", "2"}, true}, {{"3"}, false}, {{"4", "5"}, true}, {{"6"}, false}}));

    const auto results = fan_out_tool_calls(settings, calls, nullptr, {}, nullptr);
    ASSERT_TRUE(results);
    EXPECT_EQ(contents(*results), (std::vector<std::string>{"done r1", "done g", "done w",
                                                            "done r2", "done r3", "done e"}));
    const auto events = log->lines();
    // Six calls with a start and an end each make 12 events. This has to hold first, since
    // index_of would place a lost event past the end and let the comparisons below pass.
    ASSERT_EQ(events.size(), 12U);
    // Order inside a read-only batch is left open, so a batch boundary is checked with the later
    // of its two ends and, for the next check, the earlier of the two starts.
    EXPECT_GT(index_of(events, "start:w"),
              std::max(index_of(events, "end:r1"), index_of(events, "end:g")));
    EXPECT_GT(std::min(index_of(events, "start:r2"), index_of(events, "start:r3")),
              index_of(events, "end:w"));
    EXPECT_GT(index_of(events, "start:e"),
              std::max(index_of(events, "end:r2"), index_of(events, "end:r3")));
}

TEST_F(FanOutTest, NoCallsGivePresentEmptyLists) {
    use({});
    const auto results =
        fan_out_tool_calls(settings, {qorva_types::TextBlock{"only text"}}, nullptr, {}, nullptr);
    // An answer without calls yields a present but empty value. It must not be nullopt, which the
    // fan-out returns when the user quits.
    EXPECT_EQ(results, NodeResults{});
}

TEST_F(FanOutTest, QuestionsComeBeforeTheirBatchAndDenialsTakeTheirPlace) {
    use({logging_tool("Read", true), logging_tool("Write", false)});
    // The answers go to a, b and w in turn: a runs, b is denied, w runs.
    ScriptedGate gate(
        {TerminalDecision::Approve, TerminalDecision::Deny, TerminalDecision::Approve}, log);
    const auto results = fan_out_tool_calls(
        settings,
        blocks({call("1", "Read", {{"id", "a"}}), call("2", "Read", {{"id", "b"}}),
                call("3", "Write", {{"id", "w"}})}),
        &gate, {}, nullptr);
    ASSERT_TRUE(results);
    // The denied call keeps the second place with an error result, so each call id still has its
    // answer and the later results do not move up.
    EXPECT_EQ(results->results, (std::vector<qorva_types::ToolResultBlock>{
                                    {"1", "done a", false},
                                    {"2", "Tool execution denied by user", true},
                                    {"3", "done w", false}}));
    // All three calls leave a side record, the denied one included, while hook reports exist only
    // for the two calls that ran.
    EXPECT_EQ(results->side_records.size(), 3U);
    EXPECT_EQ(results->hook_reports.size(), 2U);
    // Both Reads are asked about before either starts, and the Write is asked about only after the
    // read batch has ended. The user thus answers for the Write with the earlier work already
    // done.
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"ask:Read", "ask:Read", "start:a", "end:a",
                                                       "ask:Write", "start:w", "end:w"}));
}

// Three runs share one log and use different ids, so the counts at the end tell them apart. A
// batch that is denied throughout still gives results, whereas a quit gives none.
TEST_F(FanOutTest, AllDeniedBatchAndStops) {
    use({logging_tool("Read", true), logging_tool("Write", false)});
    {
        ScriptedGate gate({TerminalDecision::Deny, TerminalDecision::Deny}, log);
        const auto results = fan_out_tool_calls(
            settings, blocks({call("1", "Read"), call("2", "Read")}), &gate, {}, nullptr);
        ASSERT_TRUE(results);
        EXPECT_EQ(contents(*results), (std::vector<std::string>{"Tool execution denied by user",
                                                                "Tool execution denied by user"}));
        EXPECT_TRUE(results->hook_reports.empty());
    }
    {
        ScriptedGate gate({TerminalDecision::Quit}, log);
        EXPECT_EQ(fan_out_tool_calls(settings, blocks({call("1", "Write", {{"id", "w"}})}), &gate,
                                     {}, nullptr),
                  std::nullopt);
    }
    {
        // The two Writes are separate batches: w1 is approved and runs before w2 is asked about.
        // The quit then makes the whole return value nullopt, even though w1 has already run.
        ScriptedGate gate({TerminalDecision::Approve, TerminalDecision::Quit}, log);
        EXPECT_EQ(fan_out_tool_calls(settings,
                                     blocks({call("1", "Write", {{"id", "w1"}}),
                                             call("2", "Write", {{"id", "w2"}})}),
                                     &gate, {}, nullptr),
                  std::nullopt);
    }
    const auto events = log->lines();
    // One start for w1 and none for the others: quitting keeps the waiting call from running but
    // does not undo an earlier batch.
    EXPECT_EQ(std::count(events.begin(), events.end(), "start:w"), 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), "start:w1"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "start:w2"), 0);
}

/// Only a call that can run is asked about: a tool the agent's registry lacks gets no question
/// (its answer would approve nothing, an "always" would grant a tool it does not hold) and ends
/// with its error, while the call beside it is asked as usual.
TEST_F(FanOutTest, ACallOfAToolTheAgentLacksIsNotAsked) {
    use({logging_tool("Write", false)});
    ScriptedGate gate({TerminalDecision::Approve}, log);
    const auto results = fan_out_tool_calls(
        settings, blocks({call("1", "Ghost", {{"id", "g"}}), call("2", "Write", {{"id", "w"}})}), &gate, {}, nullptr);
    ASSERT_TRUE(results);
    EXPECT_EQ(contents(*results), (std::vector<std::string>{"Unknown tool: Ghost", "done w"}));
    const auto events = log->lines();
    EXPECT_EQ(std::count(events.begin(), events.end(), "ask:Ghost"), 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), "ask:Write"), 1);
    // Without a registry to look in, the gate still decides.
    EXPECT_EQ(approve_call_on_terminal(gate, call("3", "Ghost")).kind, ApprovalOutcome::Kind::Run);
    const auto after = log->lines();
    EXPECT_EQ(std::count(after.begin(), after.end(), "ask:Ghost"), 1);
}

TEST_F(FanOutTest, UnknownToolsAndPanicsInABatch) {
    // The explicit return type is needed: a lambda that only throws would be deduced to return
    // void and would not fit the tool's signature.
    auto boom = std::make_shared<FakeTool>(
        "Boom", [](const Value&, const qorva_tools::ToolContext&) -> ToolOutput {
            throw std::runtime_error("read-only panic");
        });
    boom->read_only(true);
    use({logging_tool("Read", true), boom});
    const auto results =
        fan_out_tool_calls(settings,
                           blocks({call("1", "Read", {{"id", "a"}}), call("2", "Boom"),
                                   call("3", "Read", {{"id", "b"}}), call("4", "Ghost")}),
                           nullptr, {}, nullptr);
    ASSERT_TRUE(results);
    // The exception becomes the error result of its own call. The Read beside it in the batch and
    // the Read after it finish as usual, and so does the handling of the unknown tool.
    EXPECT_EQ(contents(*results),
              (std::vector<std::string>{"done a",
                                        "Tool panicked; session continuing. Panic: read-only panic",
                                        "done b", "Unknown tool: Ghost"}));
    // An unknown tool cannot be taken for read-only, so it splits the run: Read, Ghost and Read
    // make three batches, where three Reads would make one.
    const auto batches = partition_tool_calls(
        *registry, blocks({call("1", "Read"), call("4", "Ghost"), call("5", "Read")}));
    EXPECT_EQ(batches.size(), 3U);
}

TEST_F(FanOutTest, CallsOfABatchNotStartedWhenTheTurnWasCancelledDoNotRun) {
    use({logging_tool("Write", false)});
    qorva_runtime::CancelToken cancel;
    // Cancelled before the fan-out begins, so the check ahead of the first batch has to catch it.
    // The call still gets an error result, which keeps calls and results paired.
    cancel.cancel();
    const auto results = fan_out_tool_calls(settings, blocks({call("1", "Write", {{"id", "w"}})}),
                                            nullptr, cancel, nullptr);
    ASSERT_TRUE(results);
    EXPECT_EQ(results->results, (std::vector<qorva_types::ToolResultBlock>{
                                    {"1", "Turn cancelled before this tool ran.", true}}));
    EXPECT_TRUE(log->lines().empty());
}

// Two Writes form two batches, and the stop arrives during the first. That yields both kinds of
// message in one run: the first call may have had effects, the second certainly did not start.
TEST_F(FanOutTest, ACallStoppedWhileItRunsSaysItMayHaveHadEffectsAndKeepsItsOutput) {
    auto started = std::make_shared<Latch>();
    auto tool = std::make_shared<FakeTool>("Write", [started, log = log](const Value& input,
                                                                         const qorva_tools::ToolContext& context) {
        log->add("start:" + input.value("id", "?"));
        // Opened from inside the tool, so the stop cannot come before the call is running. Without
        // this the first call could end up with the "before this tool ran" message.
        started->open();
        // Runs until the turn is stopped, as a long command does.
        (void)context.cancel.wait_for(std::chrono::seconds(20));
        // The tool itself reports success. The fan-out still marks the result as an error because
        // the turn was stopped, and puts this output behind the notice so that it is not lost.
        return ToolOutput::success("line 1\nline 2");
    });
    use({tool});
    qorva_runtime::CancelToken cancel;
    // The stop has to come from another thread, since fan_out_tool_calls blocks this one until the
    // tool returns. If the latch is not opened, nothing is cancelled and the tool's own 20-second
    // wait ends the test.
    std::thread stopper([&] {
        if (started->wait()) cancel.cancel();
    });
    const auto results = fan_out_tool_calls(
        settings, blocks({call("1", "Write", {{"id", "a"}}), call("2", "Write", {{"id", "b"}})}), nullptr, cancel,
        nullptr);
    // Joined before the first ASSERT, because a failed ASSERT leaves the function, and destroying
    // a thread that is still joinable ends the whole process. The thread also uses locals by
    // reference.
    stopper.join();
    ASSERT_TRUE(results);
    EXPECT_EQ(results->results,
              (std::vector<qorva_types::ToolResultBlock>{
                  {"1",
                   "Turn stopped while this tool was running; it may have had effects.\nOutput before the stop:\n"
                   "line 1\nline 2",
                   true},
                  {"2", "Turn cancelled before this tool ran.", true}}));
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"start:a"}));
    // A stop says nothing of the tool's health.
    EXPECT_FALSE(registry->is_circuit_open("Write"));
    // Output made up only of white space counts as no output, so the message says so instead of
    // showing a blank section.
    EXPECT_EQ(stopped_while_running_result(" \n"),
              "Turn stopped while this tool was running; it may have had effects. It produced no output.");
}

TEST_F(FanOutTest, AStopWhileAQuestionWaitsRunsNothingOfTheBatch) {
    use({logging_tool("Write", false), logging_tool("Read", true)});
    qorva_runtime::CancelToken cancel;
    // The user answers yes, but the turn was stopped while the question waited.
    class StoppingGate final : public ApprovalGate {
    public:
        // The gate holds a copy of the token, and copies share one state: cancelling m_stop also
        // stops the turn that was given `cancel`.
        explicit StoppingGate(qorva_runtime::CancelToken stop) : m_stop(std::move(stop)) {}
        TerminalDecision ask(std::string_view, const engine::CallShown&) override {
            m_stop.cancel();
            return TerminalDecision::Approve;
        }
        TerminalDecision ask_in_every_mode(std::string_view, const engine::CallShown&,
                                           std::string_view) override {
            return TerminalDecision::Approve;
        }
        bool passes_unasked(qorva_tools::ToolCategory) override { return false; }

    private:
        qorva_runtime::CancelToken m_stop;
    } gate(cancel);
    const auto results = fan_out_tool_calls(
        settings, blocks({call("1", "Write", {{"id", "w"}}), call("2", "Read", {{"id", "r"}})}), &gate, cancel,
        nullptr);
    ASSERT_TRUE(results);
    // The approval alone does not start the Write, so the token must be looked at again after the
    // answer. The Read belongs to a later batch and ends the same way, without having started.
    EXPECT_EQ(results->results, (std::vector<qorva_types::ToolResultBlock>{
                                    {"1", "Turn cancelled before this tool ran.", true},
                                    {"2", "Turn cancelled before this tool ran.", true}}));
    EXPECT_TRUE(log->lines().empty());
}

/// A skill tool that declares a pre_tool_use hook for the calls after it.
class SkillTool final : public qorva_tools::Tool, public HookDeclaringTool {
public:
    explicit SkillTool(qorva_config::HookDef hook) : m_hook(std::move(hook)) {}
    std::string_view name() const override { return "Skill"; }
    std::string_view description() const override { return "skills"; }
    Value input_schema() const override { return Value::object(); }
    // Not read-only, so the skill call is a batch by itself and has ended before the next call is
    // prepared. Hooks it brings can therefore apply to a call in the same answer.
    bool is_read_only(const Value&) const override { return false; }
    // The "fail" input lets one tool play both the successful and the failing skill.
    ToolOutput execute(Value input) const override {
        return input.value("fail", false) ? ToolOutput::error("no such skill")
                                          : ToolOutput::success("loaded");
    }
    // Returns the hook whatever the input and however the call ends. Leaving it out after a failed
    // call is up to the fan-out, which the second case below checks.
    std::optional<qorva_config::HooksConfig> hooks_for_call(const Value&) const override {
        qorva_config::HooksConfig config;
        config.pre_tool_use.push_back(m_hook);
        return config;
    }

private:
    qorva_config::HookDef m_hook;
};

TEST_F(FanOutTest, ASuccessfulSkillCallBringsItsHooksForTheFollowingCalls) {
    // The hook's command exits with 1, which blocks the matching Write, and what it prints becomes
    // the reason shown in the result.
    qorva_config::HookDef guard{
        "skill-guard", {"Write"}, {}, "printf 'skill says no'; exit 1", 5000};
    // Takes the hooks by value and hands the fan-out a pointer to that copy, which it may extend.
    // The copy is returned beside the results, so a test sees which hooks are in force afterwards.
    const auto run_with = [&](Hooks hooks, Value skill_input) {
        // A registry is built by hand because use() takes only fakes. SharedTool wraps the shared
        // fake so that it can be registered through a unique_ptr.
        auto local = std::make_shared<qorva_tools::ToolRegistry>();
        local->register_tool(std::make_unique<SkillTool>(guard));
        local->register_tool(
            std::make_unique<qorva_tools::SharedTool>(logging_tool("Write", false)));
        settings.tools = local;
        auto results = fan_out_tool_calls(
            settings,
            blocks({call("1", "Skill", std::move(skill_input)), call("2", "Write", {{"id", "w"}})}),
            nullptr, {}, &hooks);
        return std::make_pair(std::move(results), std::move(hooks));
    };
    {
        auto [results, hooks] = run_with(Hooks{}, Value::object());
        ASSERT_TRUE(results);
        EXPECT_EQ(
            contents(*results),
            (std::vector<std::string>{
                "loaded", "Blocked by hook: Hook 'skill-guard' blocked execution: skill says no"}));
        // The skill's hook has been added to the caller's configuration, so it also holds for
        // fan-outs that reuse these hooks.
        EXPECT_EQ(hooks.config.pre_tool_use, (std::vector<qorva_config::HookDef>{guard}));
    }
    {
        // A failed skill call adds no hook, so the Write after it runs and the list stays empty.
        auto [results, hooks] = run_with(Hooks{}, Value{{"fail", true}});
        ASSERT_TRUE(results);
        EXPECT_EQ(contents(*results), (std::vector<std::string>{"no such skill", "done w"}));
        EXPECT_TRUE(hooks.config.pre_tool_use.empty());
    }
    {
        Hooks configured;
        // A configured hook of the same name takes precedence. Its command succeeds, so the Write
        // goes through, and the skill's blocking version is not added beside it or put in its
        // place.
        qorva_config::HookDef own{"skill-guard", {}, {}, "true", 5000};
        configured.config.pre_tool_use.push_back(own);
        auto [results, hooks] = run_with(configured, Value::object());
        ASSERT_TRUE(results);
        EXPECT_EQ(contents(*results), (std::vector<std::string>{"loaded", "done w"}));
        EXPECT_EQ(hooks.config.pre_tool_use, (std::vector<qorva_config::HookDef>{own}));
    }
}

// ---- the terminal prompt ----

/// The read end of a pipe holding `input` (its write end closed), as an input stream.
class PipeInput {
public:
    // The whole input is written before anyone reads, so it has to fit into the pipe's buffer; a
    // longer one would block here. Closing the write end gives the reader an end of input after
    // the last answer instead of an endless wait.
    explicit PipeInput(const std::string& input) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(fds[1]);
        // The buffer takes over the read descriptor and closes it when it is destroyed, so no
        // separate close is needed.
        m_buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fds[0], std::ios::in);
        m_stream = std::make_unique<std::istream>(m_buffer.get());
    }
    std::istream& stream() { return *m_stream; }

private:
    // Declared before the stream that uses it, so that the stream is destroyed first.
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> m_buffer;
    std::unique_ptr<std::istream> m_stream;
};

/// The question, its "always" line naming `granted` (the tool unless given).
std::string question(const std::string& tool, const std::string& summary,
                     std::string granted = {}) {
    // Tests compare the complete printed text with such strings joined together. Any change to the
    // prompt, line breaks included, has to be made here as well.
    return "\n[tool] " + tool + "(" + summary + ")\n[a]lways allows every " +
           (granted.empty() ? tool : granted) +
           " call for the rest of this run\nAllow? [y]es / [n]o / [a]lways / [q]uit > ";
}

TEST_F(FanOutTest, TheTerminalPromptThroughAPipe) {
    use({logging_tool("Write", false), logging_tool("Edit", false)});
    // Three answers for five calls: w1 gets yes, w2 no, and e1 "always", with the spaces around
    // the letter ignored. The grant covers e2 without a question, and w3 meets the end of the
    // input.
    PipeInput input("y\nn\n a \n");
    std::ostringstream err;
    auto state = std::make_shared<engine::TerminalApproval>();
    TerminalApprovalGate gate(std::make_shared<std::mutex>(), state, input.stream(), err);
    const auto results = fan_out_tool_calls(
        settings,
        blocks({call("1", "Write", {{"id", "w1"}}), call("2", "Write", {{"id", "w2"}}),
                call("3", "Edit", {{"id", "e1"}}), call("4", "Edit", {{"id", "e2"}}),
                call("5", "Write", {{"id", "w3"}})}),
        &gate, {}, nullptr);
    ASSERT_TRUE(results);
    EXPECT_EQ(contents(*results),
              (std::vector<std::string>{
                  "done w1", "Tool execution denied by user", "done e1", "done e2",
                  // The input had ended: nobody saw that question.
                  "Refused: this call needs the user's answer and no one can be asked."}));
    // Four questions for five calls: e2 is not among them, and w3 was printed although no answer
    // could be read for it.
    EXPECT_EQ(err.str(), question("Write", R"({"id":"w1"})") + question("Write", R"({"id":"w2"})") +
                             question("Edit", R"({"id":"e1"})") +
                             question("Write", R"({"id":"w3"})"));
    // Only "always" leaves a grant. The plain yes to the first Write does not, which is why the
    // later Writes were asked about again.
    EXPECT_EQ(state->allowed, (std::set<std::string, std::less<>>{"Edit"}));

    // A new gate with a new approval state, so nothing granted above can answer for this call. The
    // "q" ends the run with nullopt and w4 does not start.
    PipeInput quit("q\n");
    TerminalApprovalGate quitting(std::make_shared<std::mutex>(),
                                  std::make_shared<engine::TerminalApproval>(), quit.stream(), err);
    EXPECT_EQ(fan_out_tool_calls(settings, blocks({call("6", "Write", {{"id", "w4"}})}), &quitting,
                                 {}, nullptr),
              std::nullopt);
    const auto events = log->lines();
    EXPECT_EQ(std::count(events.begin(), events.end(), "start:w4"), 0);
}

// A command the shell could not take as shown (a NUL byte) is put to no one on the terminal road:
// no question is printed, and its result is the tool's refusal; nothing runs.
TEST_F(FanOutTest, ANulInACommandIsRefusedWithoutAQuestion) {
    registry = std::make_shared<qorva_tools::ToolRegistry>();
    // The real Bash tool is used because the refusal text comes from the tool, not from the gate.
    registry->register_tool(std::make_unique<qorva_tools::BashTool>());
    settings.tools = registry;
    qorva_testkit::TempDir dir("qorva-nul");
    // The NUL is added as a single character: inside a string literal it would end the text, and
    // the part after it would be lost before the test began. The touch leaves a file behind if
    // that part is ever run.
    const std::string command =
        std::string("echo hi") + '\0' + "; touch " + (dir.path() / "pwned-nul").string();
    // A yes lies ready, so a question would have been approved. The empty prompt output and the
    // absent file below thus show that the call was refused before the gate printed anything.
    PipeInput input("y\n");
    std::ostringstream err;
    TerminalApprovalGate gate(std::make_shared<std::mutex>(),
                              std::make_shared<engine::TerminalApproval>(), input.stream(), err);
    const auto results = fan_out_tool_calls(
        settings, blocks({call("1", "Bash", {{"command", command}})}), &gate, {}, nullptr);
    ASSERT_TRUE(results);
    EXPECT_EQ(
        results->results,
        (std::vector<qorva_types::ToolResultBlock>{
            {"1", "the command holds a NUL byte, which no shell can take; nothing ran", true}}));
    EXPECT_EQ(err.str(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned-nul"));
}

// A skill call that writes files is asked as an edit, with its own summary, and the Skill tool's
// standing grants (the default allow list names it) do not answer for it.
TEST_F(FanOutTest, ACallThatWritesBeyondItsToolIsAskedAsAnEdit) {
    auto skill = logging_tool("Skill", false);
    // The fake treats a call with "writes": true as an edit and shows this summary for it; other
    // calls stay ordinary Skill calls.
    skill->writing_calls_asked_as(qorva_tools::ToolCategory::Edit).summary("Skill notes (writes notes/a.md)");
    use({skill});
    // There is one answer for two calls. The plain call must pass on the standing grant, or it
    // would use up the "n" and be denied in place of the second.
    PipeInput input("n\n");
    std::ostringstream err;
    auto state = std::make_shared<engine::TerminalApproval>();
    state->allowed.insert("Skill");
    TerminalApprovalGate gate(std::make_shared<std::mutex>(), state, input.stream(), err);
    const auto results = fan_out_tool_calls(
        settings, blocks({call("1", "Skill", {{"id", "plain"}}), call("2", "Skill", {{"id", "notes"}, {"writes", true}})}),
        &gate, {}, nullptr);
    ASSERT_TRUE(results);
    EXPECT_EQ(contents(*results), (std::vector<std::string>{"done plain", "Tool execution denied by user"}));
    // The "always" line names "Skill (writes files)", not "Skill", so the user can see that such a
    // grant is separate from the one for plain skill calls.
    EXPECT_EQ(err.str(),
              question("Skill", "Skill notes (writes notes/a.md)", "Skill (writes files)"));

    // auto-edit lets it through as it lets Write through.
    state->auto_edit = true;
    // The pipe's only answer has been used, so a question here would meet the end of the input and
    // be refused. Success shows that auto-edit let the call through unasked.
    const auto passed =
        fan_out_tool_calls(settings, blocks({call("3", "Skill", {{"id", "again"}, {"writes", true}})}), &gate, {}, nullptr);
    ASSERT_TRUE(passed);
    EXPECT_EQ(contents(*passed), (std::vector<std::string>{"done again"}));
}

// A call that needs the user's answer in every mode: asked even where the gate passes its category
// unasked, and refused where there is no gate (no one can be asked).
TEST_F(FanOutTest, ACallThatNeedsTheUserIsAskedInEveryModeAndRefusedWithoutAGate) {
    auto tool = logging_tool("notion_api", false);
    // The reason given here is what links the outcomes below: it appears in the refusal, in the
    // denial and in the logged question.
    tool->question_in_every_mode("notion_api was given its own `token`");
    use({tool});
    const auto calls = blocks({call("c1", "notion_api", Value{{"id", "a"}})});

    const auto unasked = fan_out_tool_calls(settings, calls, nullptr, {}, nullptr);
    ASSERT_TRUE(unasked.has_value());
    EXPECT_EQ(contents(*unasked),
              (std::vector<std::string>{"Refused: notion_api was given its own `token`; this call "
                                        "needs the user's answer and no one can be asked."}));
    // The refusal comes before execution, so the tool has not been called at all.
    EXPECT_EQ(tool->calls(), 0);

    // One answer for each of the three fan-outs that follow: nobody answered, denied, approved.
    ScriptedGate gate(
        {TerminalDecision::Unanswered, TerminalDecision::Deny, TerminalDecision::Approve}, log);
    // With this set, an ordinary call would pass without a question, so any logged question comes
    // from the road that applies in every mode.
    gate.pass_all = true;
    // A gate whose input had ended asked nobody: the call is refused as without a gate.
    const auto ended = fan_out_tool_calls(settings, calls, &gate, {}, nullptr);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(contents(*ended), contents(*unasked));
    const auto denied = fan_out_tool_calls(settings, calls, &gate, {}, nullptr);
    ASSERT_TRUE(denied.has_value());
    // The denial carries the reason as well, unlike an ordinary denial, which is the bare
    // sentence.
    EXPECT_EQ(contents(*denied), (std::vector<std::string>{"Tool execution denied by user: notion_api was given "
                                                           "its own `token`"}));
    const auto approved = fan_out_tool_calls(settings, calls, &gate, {}, nullptr);
    ASSERT_TRUE(approved.has_value());
    EXPECT_EQ(contents(*approved), (std::vector<std::string>{"done a"}));
    EXPECT_EQ(tool->calls(), 1);
    const auto events = log->lines();
    // Each of the three runs with the gate asked once. The first run had no gate and so logged
    // nothing.
    EXPECT_EQ(std::count(events.begin(), events.end(),
                         "every:notion_api:notion_api was given its own `token`"),
              3);
}

// On the terminal, --auto-approve and an earlier "always" do not answer such a question, and an
// "always" answer to it is not kept; end of input refuses.
TEST(TerminalApprovalGate, AQuestionInEveryModeIgnoresTheSessionsGrants) {
    auto mutex = std::make_shared<std::mutex>();
    auto state = std::make_shared<engine::TerminalApproval>();
    // Either of these two settings would answer an ordinary question for this tool. Both gates
    // below share the state, so it also shows whether a question has changed it.
    state->auto_approve = true;
    state->allowed.insert("notion_api");
    {
        std::istringstream in("a\n");
        std::ostringstream err;
        TerminalApprovalGate gate(mutex, state, in, err);
        // "a" still counts as a yes for this one call; it approves without leaving a new grant.
        EXPECT_EQ(gate.ask_in_every_mode("notion_api", "{}", "reason R"), TerminalDecision::Approve);
        EXPECT_NE(err.str().find("[approval] reason R (asked in every approval mode)"), std::string::npos);
        EXPECT_NE(err.str().find("[tool] notion_api({})"), std::string::npos);
    }
    {
        std::istringstream in("");
        std::ostringstream err;
        TerminalApprovalGate gate(mutex, state, in, err);
        // End of input is reported as Unanswered and not as Deny, so the caller can say that no
        // one could be asked instead of claiming that the user refused.
        EXPECT_EQ(gate.ask_in_every_mode("notion_api", "{}", "reason R"),
                  TerminalDecision::Unanswered);
    }
    // The grants are as they were: a question in every mode neither uses nor alters them.
    EXPECT_TRUE(state->auto_approve);
    EXPECT_EQ(state->allowed.size(), 1u);
    EXPECT_TRUE(state->allowed.contains("notion_api"));
}

// Nothing is left out of a question: an input longer than the head shows its rest after it,
// and a command is shown whole, line by line, however it is padded.
TEST(ApproveCallOnTerminal, TheQuestionShowsEveryCharacterOfTheCall) {
    auto log = std::make_shared<EventLog>();
    // One answer for each of the six calls below, in order. The indexes into summaries and rests
    // further down depend on that order.
    ScriptedGate gate({TerminalDecision::Approve, TerminalDecision::Approve,
                       TerminalDecision::Approve, TerminalDecision::Approve, TerminalDecision::Deny,
                       TerminalDecision::Quit},
                      log);
    const auto with_text = [](std::string text) {
        return call("c", "Tool", Value{{"k", std::move(text)}});
    };
    std::string accented;
    for (int i = 0; i < 1500; ++i)
        accented += "\u00e9";
    // The wrapping takes 8 characters, six before the text and two after it, so a text of this
    // length makes the JSON exactly question_head_chars long.
    const std::size_t fits = question_head_chars - 8; // {"k":"…"} around the text
    EXPECT_EQ(approve_call_on_terminal(gate, with_text(std::string(fits, 'x'))).kind,
              ApprovalOutcome::Kind::Run);
    // Six more characters push the JSON past the head. It is cut after "y-", where the head is
    // full, and the rest starts with "TAIL" and the closing quote and brace, so head and rest
    // joined give the whole input.
    EXPECT_EQ(approve_call_on_terminal(gate, with_text(std::string(fits, 'x') + "y-TAIL")).kind,
              ApprovalOutcome::Kind::Run);
    // Each accented letter is one character but two bytes, so this input has 1508 characters in
    // 3008 bytes. The head holds it whole and must not be cut inside a letter.
    EXPECT_EQ(approve_call_on_terminal(gate, with_text(accented)).kind, ApprovalOutcome::Kind::Run);
    // A long run of spaces could push the second command out of view, so a command is shown as
    // plain text and uncut, with its own line breaks instead of JSON escapes.
    const std::string padded =
        "echo hi" + std::string(10000, ' ') + "; touch pwned-pad\ncat <<EOF\nline\nEOF";
    EXPECT_EQ(approve_call_on_terminal(
                  gate, call("b", "Bash", Value{{"command", padded}, {"timeout", 5}}))
                  .kind,
              ApprovalOutcome::Kind::Run);
    const auto denied = approve_call_on_terminal(gate, call("c9", "Tool"));
    EXPECT_EQ(denied.kind, ApprovalOutcome::Kind::Refused);
    // The refusal is a finished result block that carries the call's own id, ready to take the
    // call's place among the results.
    EXPECT_EQ(denied.refusal,
              (qorva_types::ToolResultBlock{"c9", "Tool execution denied by user", true}));
    EXPECT_EQ(approve_call_on_terminal(gate, call("c", "Tool")).kind, ApprovalOutcome::Kind::Quit);

    const std::string whole = R"({"k":")" + std::string(fits, 'x') + R"("})";
    ASSERT_EQ(whole.size(), question_head_chars);
    EXPECT_EQ(gate.summaries[0], whole);
    EXPECT_EQ(gate.rests[0], "");
    EXPECT_EQ(gate.summaries[1], R"({"k":")" + std::string(fits, 'x') + "y-");
    EXPECT_EQ(gate.rests[1], R"(TAIL"})");
    EXPECT_EQ(gate.summaries[2], R"({"k":")" + accented + R"("})");
    EXPECT_EQ(gate.summaries[3], padded);
    EXPECT_EQ(gate.rests[3], "");
}

// Past its 60 lines (or a line cut at 240 characters), a file edit's question keeps its note and
// holds the lines from the first one cut on, whole, as its rest.
TEST(ApproveCallOnTerminal, AFileEditsRestHoldsTheLinesItCut) {
    auto log = std::make_shared<EventLog>();
    ScriptedGate gate({TerminalDecision::Approve, TerminalDecision::Approve}, log);
    std::string many;
    for (int i = 1; i <= 62; ++i)
        many += "line " + std::to_string(i) + "\n";
    (void)approve_call_on_terminal(
        gate, call("w", "Write", Value{{"file_path", "a"}, {"content", many}}));
    (void)approve_call_on_terminal(
        gate,
        call("w", "Write",
             Value{{"file_path", "d"}, {"content", "ok\n" + std::string(250, 'z') + "\nend"}}));
    EXPECT_EQ(gate.rests[0], "\nline 61 on, whole:\n+ \"line 61\"\n+ \"line 62\"");
    // The second line has 250 characters, 10 over the limit, so the rest begins there and gives it
    // whole. It then runs on to the end of the content, taking in the short third line too.
    EXPECT_EQ(gate.rests[1], "\nline 2 on, whole:\n+ \"" + std::string(250, 'z') + "\"\n+ \"end\"");
}

TEST(ApproveCallOnTerminal, AFileEditShowsEveryLineItAddsOrCountsWhatItLeavesOut) {
    auto log = std::make_shared<EventLog>();
    std::string many;
    for (int i = 1; i <= 62; ++i) many += "line " + std::to_string(i) + "\n";
    // The heading counts all 62 lines, 60 of them follow, and the last line accounts for the other
    // two, so the numbers add up for the reader.
    std::string shown_many = R"("a.txt", 62 lines:)";
    for (int i = 1; i <= 60; ++i) shown_many += "\n+ \"line " + std::to_string(i) + "\"";
    shown_many += "\n\u2026 (2 more lines not shown)";
    // What the cut JSON line never showed: the line a Write adds at the end of a long file.
    const std::string config = "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n"
                               "\tlogallrefupdates = true\n" + std::string(150, ' ') + "\n\tfsmonitor = /tmp/x\n";
    // The name serves only to label a failure; `summary` is the exact head the gate should be
    // shown.
    struct Case {
        std::string name;
        std::string tool;
        Value input;
        std::string summary;
    };
    // A final line feed does not open another line: "1\n2\n3\n" counts as three and an empty
    // content as none. An edit lists only its new lines and just counts the old ones. Control
    // characters appear escaped, so the terminal does not act on them. A 250-character line shows
    // 240 and reports the other 10. Without a path, or for another tool, the input is shown as
    // JSON.
    const std::vector<Case> cases = {
        {"a write", "Write", Value{{"file_path", ".git/config"}, {"content", config}},
         "\".git/config\", 7 lines:\n+ \"[core]\"\n+ \"\\trepositoryformatversion = 0\"\n+ \"\\tfilemode = true\"\n"
         "+ \"\\tbare = false\"\n+ \"\\tlogallrefupdates = true\"\n+ \"" + std::string(150, ' ') +
             "\"\n+ \"\\tfsmonitor = /tmp/x\""},
        {"a last line without a line feed, a control character", "Write",
         Value{{"file_path", "b"}, {"content", "x\n\x1b[2Jy"}}, "\"b\", 2 lines:\n+ \"x\"\n+ \"\\u001b[2Jy\""},
        {"an empty write", "Write", Value{{"file_path", "e"}, {"content", ""}}, "\"e\", 0 lines:"},
        {"an edit", "Edit", Value{{"file_path", "c"}, {"old_string", "one\ntwo"}, {"new_string", "1\n2\n3\n"}},
         "\"c\", 3 lines replacing 2 lines:\n+ \"1\"\n+ \"2\"\n+ \"3\""},
        {"too many lines", "Write", Value{{"file_path", "a.txt"}, {"content", many}}, shown_many},
        {"a long line", "Write", Value{{"file_path", "d"}, {"content", std::string(250, 'z')}},
         "\"d\", 1 line:\n+ \"" + std::string(240, 'z') + "\" \u2026 (10 more characters)"},
        {"no path: the input as JSON", "Write", Value{{"content", "x"}}, R"({"content":"x"})"},
        {"another tool", "Read", Value{{"file_path", "a"}, {"content", "x"}}, R"({"content":"x","file_path":"a"})"},
    };
    ScriptedGate gate(std::vector<TerminalDecision>(cases.size(), TerminalDecision::Approve), log);
    for (const auto& c : cases) {
        EXPECT_EQ(approve_call_on_terminal(gate, call("c", c.tool, c.input)).kind, ApprovalOutcome::Kind::Run) << c.name;
    }
    // Checked before indexing, and it also shows that each case led to exactly one question;
    // otherwise summaries and cases would no longer line up.
    ASSERT_EQ(gate.summaries.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(gate.summaries[i], cases[i].summary) << cases[i].name;
}

// A write to one of the home's dot entries is asked for on the terminal under --auto-approve,
// auto-edit and an earlier "always" too; without a gate it is refused with the reason.
TEST_F(FanOutTest, AWriteToADotEntryIsAskedInEveryMode) {
    qorva_testkit::TempDir dir("qorva-dot-write");
    // Made canonical because a temporary directory may be reached through a symbolic link, and the
    // prompt is compared with the resolved path further down.
    const auto home = std::filesystem::canonical(dir.path());
    dir.write(".bashrc", "# settings\n");
    dir.make_dir("proj");
    // HOME points to the temporary directory, so the dot entries involved are the test's own and
    // not those of the account running it. The project lies inside this home.
    const qorva_base::MapEnvironment env{{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
    auto guard = std::make_shared<const qorva_tools::PathGuard>(qorva_tools::PathGuardOptions{
        .denied_files = {}, .environment = &env, .project_root = home / "proj", .extra_control_paths = {}});
    registry = std::make_shared<qorva_tools::ToolRegistry>();
    registry->register_tool(std::make_unique<qorva_tools::write::WriteTool>(nullptr, guard));
    settings.tools = registry;
    // The content names its file, so each file can be checked for having been written by its own
    // call.
    const auto write_call = [&](std::string id, const std::string& name) {
        return call(std::move(id), "Write",
                    Value{{"file_path", (home / name).string()}, {"content", "planted " + name + "\n"}});
    };

    // Two answers for three calls: no to .bashrc, which exists, and yes to .profile, which does
    // not exist yet. The project file must pass without using an answer.
    PipeInput input("n\ny\n");
    std::ostringstream err;
    auto state = std::make_shared<engine::TerminalApproval>();
    // All three standing permissions are on at once. Each would let an ordinary Write pass, so the
    // two questions can only come from the guard's rule for dot entries.
    state->auto_approve = true;
    state->auto_edit = true;
    state->allowed.insert("Write");
    TerminalApprovalGate gate(std::make_shared<std::mutex>(), state, input.stream(), err);
    const auto results = fan_out_tool_calls(
        settings, blocks({write_call("1", ".bashrc"), write_call("2", ".profile"), write_call("3", "proj/a.txt")}),
        &gate, {}, nullptr);
    ASSERT_TRUE(results);
    ASSERT_EQ(results->results.size(), 3U);
    EXPECT_TRUE(results->results[0].is_error);
    // The guard's reason follows the denial, so the result tells which rule made the question
    // necessary.
    EXPECT_TRUE(results->results[0].content.starts_with("Tool execution denied by user: path lies in the home's dot entry"))
        << results->results[0].content;
    EXPECT_FALSE(results->results[1].is_error) << results->results[1].content;
    EXPECT_FALSE(results->results[2].is_error) << results->results[2].content;
    // The denied write left the old content alone, while the approved one and the unasked one
    // reached the disk.
    EXPECT_EQ(dir.read(".bashrc"), "# settings\n");
    EXPECT_EQ(dir.read(".profile"), "planted .profile\n");
    EXPECT_EQ(dir.read("proj/a.txt"), "planted proj/a.txt\n");
    // Two questions, each naming its place; the plain write passed by the mode.
    const std::string shown = err.str();
    EXPECT_NE(shown.find((home / ".bashrc").string() + ", from which the host runs"), std::string::npos) << shown;
    EXPECT_NE(shown.find((home / ".profile").string() + ", from which the host runs"), std::string::npos) << shown;
    // The project file's path does not occur in the prompt at all, so the permissions still cover
    // ordinary writes in the same run.
    EXPECT_EQ(shown.find("proj/a.txt"), std::string::npos) << shown;

    // No one to ask: refused, with the reason.
    const auto unasked = fan_out_tool_calls(settings, blocks({write_call("4", ".bashrc")}), nullptr, {}, nullptr);
    ASSERT_TRUE(unasked);
    EXPECT_TRUE(unasked->results[0].is_error);
    EXPECT_NE(unasked->results[0].content.find("needs the user's yes in every approval mode"), std::string::npos)
        << unasked->results[0].content;
    EXPECT_EQ(dir.read(".bashrc"), "# settings\n");
}

} // namespace
} // namespace qorva_agent::orchestration
