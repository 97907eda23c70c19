/*
 * Runs single tool calls through execute_single and checks what comes back: the result block, the
 * hook report and side record, the diagnostics text, the sink events and the breaker state. A test
 * builds fake tools, hands them to use(), which registers them, and then calls run(), which passes
 * the shared settings and one tool-use block to execute_single. use() has to come before run(),
 * since it is what fills settings.tools. Settings, registry, clock and diagnostics last for the
 * whole test, so later calls see the failures, output and changed settings of earlier ones.
 * Separate tests cover the time limits, truncation, the required-fields hint and the runtime guard
 * directly.
 */
#include "orchestration/fakes.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <qorva_agent/orchestration/execute.hpp>
#include <qorva_runtime/process.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/temp.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qorva_agent::orchestration {
namespace {

using qorva_agent_test::answer;
using qorva_agent_test::call;
using qorva_agent_test::FakeTool;
using qorva_agent_test::Latch;
using qorva_agent_test::RecordingSink;
using qorva_testkit::sink::ToolChunk;
using qorva_testkit::sink::ToolPanicked;
using SinkEvent = qorva_testkit::sink::Event;
using qorva_json::Value;
using qorva_tools::ToolCategory;
using qorva_tools::ToolOutput;

// GoogleTest builds a new fixture object for each test, so breaker counts, diagnostics and the
// cancel token start afresh and no test depends on another.
class ExecuteSingleTest : public ::testing::Test {
protected:
    // Replaces the registry, and with it any breaker state. The registry runs on the fake clock,
    // so breaker recovery moves only when a test advances it. Each tool is wrapped in a
    // SharedTool, so the test's own pointer still refers to the same object and can read calls()
    // afterwards.
    void use(std::vector<std::shared_ptr<FakeTool>> tools) {
        registry = std::make_shared<qorva_tools::ToolRegistry>(clock);
        for (auto& tool : tools)
            registry->register_tool(std::make_unique<qorva_tools::SharedTool>(tool));
        // Settings and fixture share one registry, so circuit_state() read by a test reflects what
        // the calls did.
        settings.tools = registry;
    }

    // Every call gets the fixture's cancel token, so cancelling that token from another thread
    // stops the call in progress. Without hooks a null pointer is passed.
    SingleCallOutcome run(qorva_types::ToolUseBlock block, const Hooks* hooks = nullptr) {
        return execute_single(settings, block, cancel, hooks);
    }

    // The settings hold plain pointers to the runtime and diagnostics members, which must live as
    // long as the settings are used. Compaction is off so that results can be compared with the
    // tool's exact text; tests about cleaning turn it on themselves.
    ExecuteSingleTest() {
        settings.runtime = &runtime;
        settings.compaction_mode = qorva_compact::CompactionMode::Off;
        settings.diagnostics = &diagnostics;
    }

    // Declared before the registry, so it is destroyed after the fixture's hold on the registry is
    // released.
    qorva_testkit::FakeClock clock;
    qorva_runtime::Runtime runtime;
    std::shared_ptr<qorva_tools::ToolRegistry> registry;
    // Collects the lines of every call in a test, so an expected text must list them all in call
    // order.
    std::ostringstream diagnostics;
    qorva_runtime::CancelToken cancel;
    CallSettings settings;
};

// Three kinds of thrown value become error results instead of leaving execute_single. Each is
// reported in three places with the same text: the result, the diagnostics and the sink.
TEST_F(ExecuteSingleTest, APanickingToolGivesThePanicTextAndTheSessionGoesOn) {
    auto sink = std::make_shared<RecordingSink>();
    settings.stream_target = StreamTarget{"msg-1", sink};
    auto boom = std::make_shared<FakeTool>(
        "Boom", [](const Value& input, const qorva_tools::ToolContext&) -> ToolOutput {
            // An int is neither an exception nor a string, so it carries no readable text and the
            // fixed placeholder is expected for it.
            if (input.value("kind", "") == "int") throw 42;
            if (input.value("kind", "") == "string") throw std::string("owned text");
            // Reached when the input has no "kind": call() supplies an empty object by default, so
            // both lookups above fall back to "".
            throw std::runtime_error("index out of range");
        });
    auto fine = std::make_shared<FakeTool>("Fine", answer("ok"));
    use({boom, fine});

    EXPECT_EQ(run(call("c1", "Boom")).result,
              (qorva_types::ToolResultBlock{
                  "c1", "Tool panicked; session continuing. Panic: index out of range", true}));
    EXPECT_EQ(run(call("c2", "Boom", {{"kind", "int"}})).result.content,
              "Tool panicked; session continuing. Panic: <non-string panic payload>");
    EXPECT_EQ(run(call("c3", "Boom", {{"kind", "string"}})).result.content,
              "Tool panicked; session continuing. Panic: owned text");
    // An ordinary call after three panics still works, and it adds nothing to the diagnostics or
    // the sink events checked below.
    EXPECT_EQ(run(call("c4", "Fine")).result, (qorva_types::ToolResultBlock{"c4", "ok", false}));
    EXPECT_EQ(diagnostics.str(),
              "[tool-panic] tool=Boom call_id=c1 panic=index out of range\n"
              "[tool-panic] tool=Boom call_id=c2 panic=<non-string panic payload>\n"
              "[tool-panic] tool=Boom call_id=c3 panic=owned text\n");
    EXPECT_EQ(sink->events(),
              (std::vector<SinkEvent>{ToolPanicked{"msg-1", "c1", "Boom", "index out of range"},
                                      ToolPanicked{"msg-1", "c2", "Boom",
                                                   "<non-string panic payload>"},
                                      ToolPanicked{"msg-1", "c3", "Boom", "owned text"}}));
}

// Five input errors in a row are more than the three ordinary failures that open a breaker, yet
// each call reaches the tool and the breaker stays closed.
TEST_F(ExecuteSingleTest, InputErrorsNeverOpenTheBreaker) {
    // A name that matches nothing, given again and again, says nothing of the tool.
    auto picky = std::make_shared<FakeTool>("Picky", [](const Value&, const qorva_tools::ToolContext&) {
        return ToolOutput::input_error("pathspec 'x' did not match any files");
    });
    use({picky});
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(run(call("c", "Picky")).result,
                  (qorva_types::ToolResultBlock{"c", "pathspec 'x' did not match any files", true}));
    // A refused call would not run the tool, so a count of 5 shows that none was refused.
    EXPECT_EQ(picky->calls(), 5);
    EXPECT_EQ(registry->circuit_state("Picky"), qorva_config::CircuitState::Closed);
}

// Walks the breaker through its cycle: three failures open it, the fake clock passes the recovery
// time, one success closes it, and the failure count starts again from zero.
TEST_F(ExecuteSingleTest, ThreeFailuresOpenTheBreakerAndASuccessClosesIt) {
    // Captured by reference, so changing it between calls switches the registered tool from
    // failing to working.
    bool fail = true;
    auto flaky =
        std::make_shared<FakeTool>("Flaky", [&fail](const Value&, const qorva_tools::ToolContext&) {
            return ToolOutput{fail ? "broken" : "fine", fail};
        });
    use({flaky});
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(run(call("c", "Flaky")).result.content, "broken");
    // The fourth call is answered by the breaker with its own error text; the tool's count stays
    // at 3 below.
    const auto refused = run(call("c4", "Flaky"));
    EXPECT_EQ(
        refused.result,
        (qorva_types::ToolResultBlock{
            "c4", "Tool 'Flaky' circuit open: too many recent failures, try again later", true}));
    EXPECT_EQ(flaky->calls(), 3);

    // After the recovery time the breaker lets one call through; its success closes it.
    clock.advance(qorva_tools::ToolRegistry::breaker_recovery_timeout);
    // Must be set before c5 runs, because that call is the trial whose success closes the breaker.
    fail = false;
    EXPECT_EQ(run(call("c5", "Flaky")).result, (qorva_types::ToolResultBlock{"c5", "fine", false}));
    EXPECT_EQ(registry->circuit_state("Flaky"), qorva_config::CircuitState::Closed);
    // The success cleared the failures: two more do not open it again.
    fail = true;
    run(call("c6", "Flaky"));
    run(call("c7", "Flaky"));
    // c8 is the third failure since the success, so it still reaches the tool and returns
    // "broken". Had the earlier three failures been kept, the breaker would already have refused
    // it.
    EXPECT_EQ(run(call("c8", "Flaky")).result.content, "broken");
    // Three calls before the breaker opened, the successful c5, then c6 to c8 make 7; the refused
    // c4 is not counted.
    EXPECT_EQ(flaky->calls(), 7);
}

// Checks that the limit is looked up by the tool's category, and that a time-out is reported in
// the result, the diagnostics and the sink.
TEST_F(ExecuteSingleTest, TimeLimitsPerCategory) {
    // Each tool waits until its call's token is cancelled, which only the time limit does.
    const auto waits_for_cancel = [](const Value&, const qorva_tools::ToolContext& context) {
        // Blocks until the token is cancelled. The test never cancels the fixture's token, so the
        // call would not end without the time limit.
        context.cancel.wait();
        // This text does not appear in the expected results: a timed-out call is answered with the
        // time-out message instead.
        return ToolOutput::error("stopped");
    };
    std::vector<std::shared_ptr<FakeTool>> tools;
    const std::vector<std::pair<std::string, ToolCategory>> kinds = {{"Look", ToolCategory::Info},
                                                                     {"Change", ToolCategory::Edit},
                                                                     {"Run", ToolCategory::Exec},
                                                                     {"Remote", ToolCategory::Mcp}};
    // One tool per category, all with the same behaviour, so differences in the outcome come from
    // the category.
    for (const auto& [name, category] : kinds) {
        auto tool = std::make_shared<FakeTool>(name, waits_for_cancel);
        tool->category(category);
        tools.push_back(tool);
    }
    use(tools);
    std::vector<ToolCategory> asked;
    // Recording each request shows that the limit is asked for once per call, with the category of
    // the tool being called.
    settings.time_limits = [&asked](ToolCategory category) {
        asked.push_back(category);
        // Exec gets a different limit from the rest, so the printed time shows which one was
        // applied: 40 ms prints as 0.04s and 20 ms as 0.02s.
        return std::chrono::milliseconds(category == ToolCategory::Exec ? 40 : 20);
    };
    auto sink = std::make_shared<RecordingSink>();
    settings.stream_target = StreamTarget{"m", sink};

    EXPECT_EQ(
        run(call("c1", "Run")).result,
        (qorva_types::ToolResultBlock{"c1",
                                      "Tool 'Run' timed out after 0.04s and was cancelled. The "
                                      "operation may be hung; consider a narrower request.",
                                      true}));
    EXPECT_EQ(run(call("c2", "Look")).result.content,
              "Tool 'Look' timed out after 0.02s and was cancelled. The operation may be hung; "
              "consider a narrower request.");
    run(call("c3", "Change"));
    run(call("c4", "Remote"));
    // Compared before the further Run calls below, which would add more entries.
    EXPECT_EQ(asked, (std::vector<ToolCategory>{ToolCategory::Exec, ToolCategory::Info,
                                                ToolCategory::Edit, ToolCategory::Mcp}));
    EXPECT_EQ(diagnostics.str(),
              "[tool-timeout] tool=Run call_id=c1 category=Exec elapsed>0.04s\n"
              "[tool-timeout] tool=Look call_id=c2 category=Info elapsed>0.02s\n"
              "[tool-timeout] tool=Change call_id=c3 category=Edit elapsed>0.02s\n"
              "[tool-timeout] tool=Remote call_id=c4 category=Mcp elapsed>0.02s\n");
    // A time-out reaches the sink as a ToolPanicked event, with the limit in place of a panic
    // text.
    EXPECT_EQ(sink->events().front(),
              (SinkEvent{ToolPanicked{"m", "c1", "Run", "timed out after 0.04s"}}));
    // A time-out counts against the breaker.
    run(call("c5", "Run"));
    // The third time-out of Run, after c1 and c5, opens its breaker. The calls in between went to
    // other tools and do not count towards it.
    run(call("c6", "Run"));
    EXPECT_EQ(registry->circuit_state("Run"), qorva_config::CircuitState::Open);
}

// Pins the default limits and the way a limit is written in messages: in seconds, with no trailing
// zeros, so 600 s gives "600", 1500 ms gives "1.5" and 5 ms gives "0.005".
TEST(TimeLimits, DefaultsAndTheirTexts) {
    EXPECT_EQ(default_time_limit(ToolCategory::Info), std::chrono::seconds(30));
    EXPECT_EQ(default_time_limit(ToolCategory::Edit), std::chrono::seconds(30));
    EXPECT_EQ(default_time_limit(ToolCategory::Exec), std::chrono::seconds(600));
    EXPECT_EQ(default_time_limit(ToolCategory::Mcp), std::chrono::seconds(120));
    EXPECT_EQ(format_limit_seconds(std::chrono::seconds(600)), "600");
    EXPECT_EQ(format_limit_seconds(std::chrono::milliseconds(1500)), "1.5");
    EXPECT_EQ(format_limit_seconds(std::chrono::milliseconds(5)), "0.005");
}

/// Whether `pid` is a live process (a zombie waiting to be reaped counts as ended).
bool running(pid_t pid) {
    // Signal 0 delivers nothing; kill() then only checks whether the process can be signalled.
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // is the one that ends it.
    const auto close = text.rfind(')');
    // The state letter is two characters past the parenthesis: in "12 (sleep) Z 1" it is Z. If the
    // text is empty or too short, for instance because the process ended after the kill() check,
    // it counts as running and the caller's next poll decides.
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// Checks that a time-out ends not only the shell the tool started but also the process which that
// shell put in the background.
TEST_F(ExecuteSingleTest, ATimedOutToolHasItsChildProcessGroupKilled) {
    qorva_testkit::TempDir dir("orchestration-kill");
    const auto pid_file = dir.file("pid");
    auto spawner = std::make_shared<FakeTool>(
        "Spawner", [pid_file](const Value&, const qorva_tools::ToolContext& context) {
            // The call's token is passed to the process run, which is how the time limit reaches
            // the child. The shell starts sleep in the background, writes its pid from $! to the
            // file, and stays alive in wait.
            auto ran = qorva_runtime::run(
                qorva_runtime::ProcessBuilder("/bin/sh").args(
                    {"-c", "sleep 60 & echo $! > '" + pid_file.string() + "'; wait"}),
                context.cancel);
            return ToolOutput::error(ran ? "ended" : ran.error().display());
        });
    spawner->category(ToolCategory::Exec);
    use({spawner});
    settings.time_limits = [&](ToolCategory) { return std::chrono::milliseconds(300); };
    const auto outcome = run(call("c1", "Spawner"));
    // rfind with position 0 matches only at the start, so this tests the beginning of the message
    // and leaves the rest open.
    EXPECT_EQ(outcome.result.content.rfind("Tool 'Spawner' timed out after 0.3s", 0), 0U);

    // The grandchild `sleep` was in the shell's process group: it is gone once the group is
    // killed (waited for as an event, bounded only against a broken build).
    pid_t pid = 0;
    // Polls for up to about 10 seconds (2000 times 5 ms). The file may not exist yet or may still
    // be empty; a failed read resets pid to 0 so that the loop goes on.
    for (int i = 0; i < 2000 && pid == 0; ++i) {
        std::ifstream in(pid_file);
        if (!(in >> pid)) {
            pid = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Has to stop the test here: kill() with pid 0 addresses the caller's own process group, so
    // running(0) would say nothing about the sleep.
    ASSERT_GT(pid, 0);
    bool gone = false;
    for (int i = 0; i < 2000 && !gone; ++i) {
        // A killed process may linger for a moment, hence the polling. The sleep lasts 60 seconds,
        // far longer than this loop of about 10.
        gone = !running(pid);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone);
}

// A text of exactly 10 characters passes a cap of 10 unchanged. With 11, five are kept at each end
// and only "f" is left out, although the marker makes the result longer than the original.
TEST_F(ExecuteSingleTest, TheResultCapAtTheLimitAndOnePast) {
    auto exact = std::make_shared<FakeTool>("Exact", answer("0123456789"));
    exact->cap(10);
    auto over = std::make_shared<FakeTool>("Over", answer("abcdefghijk"));
    over->cap(10);
    use({exact, over});
    EXPECT_EQ(run(call("c1", "Exact")).result.content, "0123456789");
    EXPECT_EQ(run(call("c2", "Over")).result.content,
              "abcde\n\n... [truncated 1 chars] ...\n\nghijk");
}

TEST(TruncateToolResult, Cases) {
    EXPECT_EQ(truncate_tool_result("abcdef", 6), "abcdef");
    // Half the cap, 3 characters, is kept at each end of the seven, so only "d" is dropped.
    EXPECT_EQ(truncate_tool_result("abcdefg", 6), "abc\n\n... [truncated 1 chars] ...\n\nefg");
    // The marker counts the characters left out, not the bytes over the cap.
    EXPECT_EQ(truncate_tool_result("abcdefghij", 3), "a\n\n... [truncated 8 chars] ...\n\nj");
    // Whole characters at both ends: five two-byte characters over a cap of 4.
    EXPECT_EQ(truncate_tool_result("\u00e9\u00e0\u00ee\u00f6\u00fc", 4),
              "\u00e9\u00e0\n\n... [truncated 1 chars] ...\n\n\u00f6\u00fc");
    // The third argument is a number of characters already lost before this cut. It is added to
    // the marker's count: 1 + 500 = 501.
    EXPECT_EQ(truncate_tool_result("abcdefg", 6, 500), "abc\n\n... [truncated 501 chars] ...\n\nefg");
}

TEST_F(ExecuteSingleTest, WhatTheToolDroppedAndWhatItCutItself) {
    // A capture that dropped characters past its cap: the marker counts them too.
    auto captured = std::make_shared<FakeTool>("Captured", [](const Value&, const qorva_tools::ToolContext&) {
        qorva_tools::ToolOutput output{"abcdefghijk", false};
        // Of the 11 characters returned, one is cut by the cap of 10, so the marker reads 1 + 1000
        // = 1001.
        output.chars_left_out = 1000;
        return output;
    });
    captured->cap(10);
    // A tool that cut its text to its cap itself is not cut again.
    const std::string own_cut = "abcde\n\n... [truncated 7 chars] ...\n\nvwxyz";
    auto self_cut = std::make_shared<FakeTool>("SelfCut", [own_cut](const Value&, const qorva_tools::ToolContext&) {
        qorva_tools::ToolOutput output{own_cut, false};
        // This mark is what keeps the text whole: own_cut, with its marker, is far longer than the
        // cap of 10 and would otherwise be cut a second time.
        output.cut_by = qorva_tools::ResultCutBy::Tool;
        return output;
    });
    self_cut->cap(10);
    use({captured, self_cut});
    EXPECT_EQ(run(call("c1", "Captured")).result.content,
              "abcde\n\n... [truncated 1001 chars] ...\n\nghijk");
    EXPECT_EQ(run(call("c2", "SelfCut")).result.content, own_cut);
}

// Of two tools with one name, the one registered first answers. Names are matched with case, so
// "same" is unknown, and an unknown name gives an error result rather than an exception.
TEST_F(ExecuteSingleTest, UnknownToolsAndTheFirstOfTwoNames) {
    auto first = std::make_shared<FakeTool>("Same", answer("first"));
    auto second = std::make_shared<FakeTool>("Same", answer("second"));
    use({first, second});
    EXPECT_EQ(run(call("c1", "Same")).result.content, "first");
    EXPECT_EQ(run(call("c2", "Nope")).result,
              (qorva_types::ToolResultBlock{"c2", "Unknown tool: Nope", true}));
    EXPECT_EQ(run(call("c3", "same")).result.content, "Unknown tool: same");
}

// Writes down each post-stage call as "tool:output:state". It also returns a model switch, so a
// caller can tell from the hook report alone whether the stage ran.
class RecordingPostHook final : public qorva_config::Hook {
public:
    std::string name() const override { return "rec"; }
    qorva_config::HookOutcome post_tool_use(std::string_view tool, std::string_view, const Value&,
                                            std::string_view output, bool is_error) const override {
        seen.push_back(std::string(tool) + ":" + std::string(output) + ":" +
                       (is_error ? "error" : "ok"));
        return qorva_config::HookOutcome::switch_model("m");
    }
    mutable std::vector<std::string> seen; // one call at a time in these tests
};

// An unknown tool and a failing tool both reach the post stage; a call refused by the open breaker
// does not.
TEST_F(ExecuteSingleTest, WhichFailuresReachThePostStage) {
    auto broken = std::make_shared<FakeTool>("Broken", answer("bad", true));
    use({broken});
    auto hook = std::make_shared<RecordingPostHook>();
    Hooks hooks{{hook}, {}, nullptr};
    const auto unknown = run(call("c1", "Nope"), &hooks);
    EXPECT_EQ(unknown.hook_report.switch_model, "m");
    // Three failures open the breaker, so the next call is refused.
    for (int i = 0; i < 3; ++i)
        run(call("c", "Broken"), &hooks);
    const auto refused = run(call("c5", "Broken"), &hooks);
    // The hook returns a model switch whenever it is called, so an empty report means that it was
    // not; the list below likewise has four entries for five calls.
    EXPECT_TRUE(refused.hook_report.empty());
    EXPECT_EQ(hook->seen,
              (std::vector<std::string>{"Nope:Unknown tool: Nope:error", "Broken:bad:error",
                                        "Broken:bad:error", "Broken:bad:error"}));
}

// A failing deferred tool gets a hint naming the required fields its input lacked. Here "path" is
// given and "mode" is not, so only "mode" is named.
TEST_F(ExecuteSingleTest, DeferredToolsGetTheRequiredFieldsHintOnFailure) {
    const Value schema = Value::parse(R"({"type":"object","required":["path","mode"]})");
    bool fail = true;
    auto deferred =
        std::make_shared<FakeTool>("Later", [&fail](const Value&, const qorva_tools::ToolContext&) {
            return ToolOutput{fail ? "bad input" : "done", fail};
        });
    deferred->deferred(schema);
    use({deferred});
    EXPECT_EQ(run(call("c1", "Later", {{"path", "x"}})).result.content,
              "bad input\n\nThis tool's full schema was not loaded \u2014 required field(s) "
              "missing: mode. Check "
              "the tool's parameter list and retry with all required fields.");
    // The input still lacks "mode", but a successful result is left without the hint.
    fail = false;
    EXPECT_EQ(run(call("c2", "Later", {{"path", "x"}})).result.content, "done");
}

TEST(RequiredFieldsHint, Cases) {
    // The number among the required names is skipped, so only "a" and "b" can be reported.
    const Value schema = Value::parse(R"({"required":["a",1,"b"]})");
    const std::string tail =
        ". Check the tool's parameter list and retry with all required fields.";
    const std::string head =
        "t\n\nThis tool's full schema was not loaded \u2014 required field(s) missing: ";
    EXPECT_EQ(required_fields_hint("t", schema, Value::object()), head + "a, b" + tail);
    // An input that is not an object holds no fields, so every required name counts as missing.
    EXPECT_EQ(required_fields_hint("t", schema, Value("not an object")), head + "a, b" + tail);
    // With nothing missing the text comes back unchanged. The same holds below when "required" is
    // not an array or the schema is not an object.
    EXPECT_EQ(required_fields_hint("t", schema, Value{{"a", 1}, {"b", 2}}), "t");
    EXPECT_EQ(required_fields_hint("t", Value::parse(R"({"required":"a"})"), Value::object()), "t");
    EXPECT_EQ(required_fields_hint("t", Value::array(), Value::object()), "t");
}

// One pass over the steps after a tool has answered: cleaning the text, rewriting JSON as a table,
// handing on the tool's context override and counting the call.
TEST_F(ExecuteSingleTest, ShapingSideRecordsStreamingAndUsage) {
    qorva_tools::ContextOverride directive;
    directive.allowed_tools = {"Read"};
    // Commands' terminal output, which the cleaning takes colours out of.
    auto noisy =
        std::make_shared<FakeTool>("Bash", answer("\x1b[1mrows\x1b[0m  \n[{\"b\":2,\"a\":1}]\n"));
    noisy->override_on_success(directive);
    auto failing = std::make_shared<FakeTool>("kubectl", answer("\x1b[1mno\x1b[0m", true));
    failing->override_on_success(directive);
    use({noisy, failing});
    settings.compaction_mode = qorva_compact::CompactionMode::Safe;
    settings.toon = true;
    settings.usage_stats = std::make_shared<ToolUsageStats>();

    const auto shaped = run(call("c1", "Bash"));
    // Colour codes and trailing blanks are gone, and the JSON array has become a table: [1] for
    // one row, {a,b} for the columns, then the values 1,2 in that column order.
    EXPECT_EQ(shaped.result.content, "rows\n[1]{a,b}:\n  1,2");
    EXPECT_EQ(shaped.side_record, directive);
    const auto failed = run(call("c2", "kubectl"));
    EXPECT_EQ(failed.result.content, "no");
    // The tool offers its override for every call, but a failed call must not pass it on. Its text
    // is still cleaned.
    EXPECT_EQ(failed.side_record, std::nullopt);
    run(call("c3", "Bash"));
    const auto usage = settings.usage_stats->snapshot();
    EXPECT_EQ(usage.at("Bash").calls, 2U);
    // Failed calls are counted as well as successful ones.
    EXPECT_EQ(usage.at("kubectl").calls, 1U);
    EXPECT_EQ(usage.count("Nope"), 0U);
}

// The three fakes are set up alike apart from name and text, so it is the name "Bash" that marks
// an output as a command's and has it cleaned.
TEST_F(ExecuteSingleTest, OnlyAProcesssOutputIsCleaned) {
    // A file's lines: a CR, a colour sequence, trailing blanks and a run of empty lines are the
    // file's own, and the model hands such a line back to Edit as it saw it.
    const std::string file_text =
        "     1\tABC\rZZ\r\n     2\tcolor \x1b[31mred\x1b[0m here  \n\n\n\n     6\tok\n";
    auto file = std::make_shared<FakeTool>("ReadLike", answer(file_text));
    // A name holding a clear-screen sequence, as a file search lists it.
    auto names = std::make_shared<FakeTool>("GlobLike", answer("clr\x1b[2Jx.txt\nplain.txt"));
    // A command's output as its terminal showed it: a progress line redrawn with CRs.
    auto progress =
        std::make_shared<FakeTool>("Bash", answer("10%\r50%\r100%\r\n\x1b[32mABC\x1b[0m\rZZ  \n"));
    use({file, names, progress});
    settings.compaction_mode = qorva_compact::CompactionMode::Safe;
    EXPECT_EQ(run(call("c1", "ReadLike")).result.content, file_text);
    EXPECT_EQ(run(call("c2", "GlobLike")).result.content, "clr\x1b[2Jx.txt\nplain.txt");
    // Only what follows the last redraw of a line is kept: 100% from the progress line, and ZZ
    // where ABC was written over, with no leftover C.
    EXPECT_EQ(run(call("c3", "Bash")).result.content, "100%\nZZ\n");
    settings.compaction_mode = qorva_compact::CompactionMode::Full;
    EXPECT_EQ(run(call("c4", "GlobLike")).result.content, "clr\x1b[2Jx.txt\nplain.txt");
    // Full mode also drops the final newline that Safe mode keeps, while the file search's text
    // stays untouched in both.
    EXPECT_EQ(run(call("c5", "Bash")).result.content, "100%\nZZ");
}

/// Streams two chunks, then answers.
class StreamingTool final : public qorva_tools::Tool {
public:
    std::string_view name() const override { return "Stream"; }
    std::string_view description() const override { return "streams"; }
    Value input_schema() const override { return Value::object(); }
    bool is_read_only(const Value&) const override { return true; }
    // Answers differently from the streaming method, so the result text shows which of the two was
    // used.
    ToolOutput execute(Value) const override { return ToolOutput::success("plain"); }
    bool supports_streaming() const override { return true; }
    // Sends its chunks through the sink as it runs; the returned text is separate and is not built
    // from them.
    ToolOutput execute_streaming_with_context(Value, const qorva_tools::ToolContext&,
                                              qorva_tools::ToolStreamSink& sink) const override {
        sink.chunk("one ");
        sink.chunk("two");
        return ToolOutput::success("streamed");
    }
};

TEST_F(ExecuteSingleTest, StreamingReachesTheTargetOnlyWhenItWantsChunks) {
    // Registers the tool by hand because use() accepts only FakeTool.
    registry = std::make_shared<qorva_tools::ToolRegistry>(clock);
    registry->register_tool(std::make_unique<StreamingTool>());
    settings.tools = registry;
    auto wants = std::make_shared<RecordingSink>(qorva_testkit::ToolChunks::Wanted);
    settings.stream_target = StreamTarget{"m", wants};
    EXPECT_EQ(run(call("c1", "Stream")).result.content, "streamed");
    EXPECT_EQ(wants->events(), (std::vector<SinkEvent>{ToolChunk{"m", "c1", "Stream", "one "},
                                                       ToolChunk{"m", "c1", "Stream", "two"}}));

    auto refuses = std::make_shared<RecordingSink>(qorva_testkit::ToolChunks::Ignored);
    settings.stream_target = StreamTarget{"m", refuses};
    // The tool supports streaming, but a sink that does not ask for chunks gets the ordinary call,
    // and no events.
    EXPECT_EQ(run(call("c2", "Stream")).result.content, "plain");
    EXPECT_TRUE(refuses->events().empty());
}

// Cancels the fixture's token while the tool is running and checks that the stop wakes the tool
// through its own context token.
TEST_F(ExecuteSingleTest, TheCallRunsUnderAChildOfTheTurnToken) {
    auto started = std::make_shared<Latch>();
    auto watcher = std::make_shared<FakeTool>(
        "Watch", [started](const Value&, const qorva_tools::ToolContext& context) {
            // Opened from inside the tool, so the cancel cannot come before the call has begun; a
            // stop before that point would not test the "while this tool was running" text.
            started->open();
            context.cancel.wait();
            return ToolOutput::error("Watch cancelled");
        });
    use({watcher});
    // Needs its own thread because run() blocks until the tool returns. The jthread joins when
    // destroyed, before the objects it refers to.
    std::jthread canceller([&] {
        started->wait();
        cancel.cancel();
    });
    const auto outcome = run(call("c1", "Watch"));
    // The stop reached the tool, and the result says it was stopped while it ran.
    EXPECT_EQ(outcome.result,
              (qorva_types::ToolResultBlock{"c1",
                                            "Turn stopped while this tool was running; it may have had "
                                            "effects.\nOutput before the stop:\nWatch cancelled",
                                            true}));
}

// The guard adds the time since its start to the tool's entry when its scope ends. Start times an
// hour in the past give large, checkable totals without sleeping.
TEST(ToolRuntimeGuard, AddsItsTimeOnceIntoTheToolsEntry) {
    auto stats = std::make_shared<ToolUsageStats>();
    const auto an_hour_ago = std::chrono::steady_clock::now() - std::chrono::hours(1);
    { ToolRuntimeGuard first("Bash", an_hour_ago, stats); }
    { ToolRuntimeGuard second("Bash", an_hour_ago, stats); }
    try {
        // Leaving the scope by an exception still runs the guard's destructor, so the time of an
        // abandoned call is counted.
        ToolRuntimeGuard unwound("Read", an_hour_ago, stats);
        throw std::runtime_error("the call was abandoned");
    } catch (const std::runtime_error&) {
    }
    { ToolRuntimeGuard later("Grep", std::chrono::steady_clock::now() + std::chrono::hours(1), stats); }
    { ToolRuntimeGuard nothing("Bash", an_hour_ago, nullptr); }
    const auto snapshot = stats->snapshot();
    EXPECT_GE(snapshot.at("Bash").total_time, std::chrono::hours(2));
    // Two guards of one hour give just over 2 hours. If each added its time twice, the total would
    // be at least 4.
    EXPECT_LT(snapshot.at("Bash").total_time, std::chrono::hours(3));
    EXPECT_GE(snapshot.at("Read").total_time, std::chrono::hours(1));
    // A start time in the future would give a negative duration; it is recorded as zero, and the
    // entry still exists.
    EXPECT_EQ(snapshot.at("Grep").total_time, std::chrono::nanoseconds(0));
}

} // namespace
} // namespace qorva_agent::orchestration
