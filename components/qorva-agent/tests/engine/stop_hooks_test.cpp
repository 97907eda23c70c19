/*
 * Checks the shell commands that run when a turn of the user's session ends. Most tests put hooks
 * into the engine's hook set and call run_stop_hooks directly, comparing the returned lines and
 * sometimes the log; one runs whole turns to see when the hooks fire. The commands are real
 * processes, so a timeout or a cancel has to end them, and the tests look for what they leave
 * behind in temporary files and process groups.
 */
#include "engine/test_support.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <qorva_base/log.hpp>
#include <qorva_testkit/temp.hpp>
#include <sys/types.h>
#include <thread>

namespace {

using namespace engine_test;

// The default limit of 30 seconds is far above what the quick commands here need, so just the test
// that passes its own limit runs into it.
qorva_config::HookDef stop_hook(std::string name, std::string command,
                                std::uint64_t timeout_ms = 30000) {
    qorva_config::HookDef hook;
    hook.name = std::move(name);
    hook.command = std::move(command);
    hook.timeout_ms = timeout_ms;
    return hook;
}

// Takes the message alone, without level or fields, so the result can be compared directly with
// what run_stop_hooks returns.
std::vector<std::string> logged_hook_lines(const qorva_base::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& record : capture.records_for("qorva_agent::hooks"))
        out.push_back(record.message);
    return out;
}

TEST(RunStopHooks, ReportsWhatEachHookPrinted) {
    struct Case {
        std::string command;
        std::vector<std::string> lines;
    };
    // Standard output and standard error are joined with a newline and trimmed at both ends. A
    // newline in the middle stays: "out\n" and "err\n" give "out", an empty line and "err". The
    // exit code changes nothing, and a hook that prints nothing gives no line even when it fails.
    // The single-quoted ${HOME} must come back as written, so the command reaches the shell
    // without being expanded first.
    const std::vector<Case> cases = {
        {"echo done", {"[hook:h] done"}},
        {"echo oops >&2", {"[hook:h] oops"}},
        {"printf '  out'; printf 'err  ' >&2", {"[hook:h] out\nerr"}},
        {"echo out; echo err >&2", {"[hook:h] out\n\nerr"}},
        {"echo failing; exit 3", {"[hook:h] failing"}},
        {"exit 0", {}},
        {"exit 1", {}},
        {"printf '%s' '${HOME}'", {"[hook:h] ${HOME}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        TestEngine t;
        t->hooks = std::make_shared<qe::HookSet>();
        t->hooks->stop.push_back(stop_hook("h", c.command));
        qorva_base::LogCapture capture;
        // The returned lines and the logged ones must be the same, while the sink, which feeds the
        // front end, gets none.
        EXPECT_EQ(t->run_stop_hooks(), c.lines);
        EXPECT_EQ(logged_hook_lines(capture), c.lines);
        EXPECT_EQ(t.sink->lines(), std::vector<std::string>{});
    }
}

// The turn is over when a stop hook runs: its report goes to the log, never onto a terminal a
// front end draws on.
TEST(RunStopHooks, WhatAHookPrintedGoesToTheLogNotTheTerminal) {
    TestEngine t;
    t->hooks = std::make_shared<qe::HookSet>();
    // The name contains colons itself and is put into the label unchanged.
    t->hooks->stop.push_back(stop_hook("skill:release-notes:stop:0", "echo 'RELEASE_NOTES.md was not written' >&2"));
    qorva_base::LogCapture capture;
    ::testing::internal::CaptureStderr();
    (void)t->run_stop_hooks();
    // The capture replaces the process's standard error, which a child could inherit, so it would
    // also catch text the hook wrote there directly.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(logged_hook_lines(capture),
              std::vector<std::string>{"[hook:skill:release-notes:stop:0] RELEASE_NOTES.md was not written"});
}

/// The lines of `file` (empty when it does not exist).
std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Every turn of the user's session ends with the stop hooks, once, whatever front end runs it;
// a sub-agent's turns are steps of the user's and end with none.
TEST(RunStopHooks, EachTurnOfTheUsersSessionRunsThemOnceAndASubAgentsNone) {
    for (const bool sub_agent : {false, true}) {
        SCOPED_TRACE(sub_agent ? "a sub-agent's engine" : "the user's engine");
        qorva_testkit::TempDir dir;
        const auto ran = dir.path() / "ran";
        TestEngine t;
        t->hooks = std::make_shared<qe::HookSet>();
        // Each run appends one line, so the number of lines in the file is the number of runs.
        t->hooks->stop.push_back(stop_hook("notify", fmt::format("echo stopped >> '{}'", ran.string())));
        // This field alone makes the engine a sub-agent's; hooks and answers are the same in both
        // rounds.
        if (sub_agent) t->sub_agent_asker = qorva_protocol::SubAgentAsker{"child", ""};
        t.provider->push(answer("one"));
        t.provider->push(answer("two"));
        ASSERT_TRUE(qe::engine_turn_body(*t.engine, "first", "m1").has_value());
        // Checked after the first turn too, so that two runs at the end of the second turn can't
        // pass for one run per turn.
        EXPECT_EQ(lines_of(ran).size(), sub_agent ? 0u : 1u);
        ASSERT_TRUE(qe::engine_turn_body(*t.engine, "second", "m2").has_value());
        const std::vector<std::string> expected =
            sub_agent ? std::vector<std::string>{} : std::vector<std::string>{"stopped", "stopped"};
        EXPECT_EQ(lines_of(ran), expected);
    }
}

// The first call uses the hook pointer as TestEngine leaves it, the second a set without stop
// hooks.
TEST(RunStopHooks, NoHookSetOrNoStopHooksRunsNothing) {
    TestEngine t;
    EXPECT_EQ(t->run_stop_hooks(), std::vector<std::string>{});
    t->hooks = std::make_shared<qe::HookSet>();
    EXPECT_EQ(t->run_stop_hooks(), std::vector<std::string>{});
}

// The shell writes its own process id and starts one sleep in the background and one in the
// foreground. Killing the shell alone would leave a sleep running, so the whole group has to go. A
// timeout is reported as that hook's line and doesn't keep the next hook from running.
TEST(RunStopHooks, TimedOutHookIsKilledWithItsGroupAndTheNextHookRuns) {
    qorva_testkit::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    TestEngine t;
    t->hooks = std::make_shared<qe::HookSet>();
    t->hooks->stop.push_back(
        stop_hook("slow", fmt::format("echo $$ > '{}'; sleep 5 & sleep 5", pid_file.string()), 200));
    t->hooks->stop.push_back(stop_hook("next", "echo after"));
    EXPECT_EQ(t->run_stop_hooks(),
              (std::vector<std::string>{"[hook:slow] error: Hook timed out after 200ms",
                                        "[hook:next] after"}));

    pid_t group = 0;
    std::ifstream(pid_file) >> group;
    // The id must be positive before it is negated below: kill() with 0 would address the test's
    // own process group. A file that couldn't be read leaves 0 here.
    ASSERT_GT(group, 0);
    // The killed children may linger as zombies until they are reaped; wait for the group to
    // disappear (bounded, so a surviving process fails the test instead of hanging it).
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
        // Signal 0 sends nothing and just asks whether the group exists. The shell leads its own
        // group, so its process id is also the group's id. ESRCH alone means that no member is
        // left; another error would not prove it.
        gone = ::kill(-group, 0) != 0 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

TEST(RunStopHooks, ACancelledCallerKillsTheRunningHook) {
    TestEngine t;
    t->hooks = std::make_shared<qe::HookSet>();
    t->hooks->stop.push_back(stop_hook("h", "sleep 5"));
    qorva_runtime::CancelToken cancel;
    // Cancelled before the hooks start, so the result doesn't depend on timing. The hook still
    // gets its line, with a text that differs from the one for a timeout.
    cancel.cancel();
    EXPECT_EQ(t->run_stop_hooks(cancel),
              (std::vector<std::string>{
                  "[hook:h] error: Hook execution failed: the hook was cancelled"}));
}

} // namespace
