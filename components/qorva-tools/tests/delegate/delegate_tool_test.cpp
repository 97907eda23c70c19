// The Delegate tool over a recording Spawner: modes, input faults, names and prompts, turn
// limits, tool lists, and the results document in task order.

#include <qorva_tools/delegate/delegate_tool.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace qorva_tools::delegate;
using nlohmann::json;

/// Records every request; a goal that begins with "fail" fails, one that begins with "stop" is
/// stopped by its turn limit, one that begins with "slow" ends only after four others have.
class RecordingSpawner final : public Spawner {
public:
    // May run on several threads at once, so the record is changed only under the mutex. The
    // outcome depends on the prompt's first letters alone, which keeps results predictable
    // whatever order the tasks run in.
    SubAgentResult spawn(const SubAgentRequest& request, const SpawnOptions& options,
                         const qorva_runtime::CancelToken&) const override {
        {
            std::unique_lock lock(m_mutex);
            // Waiting releases the mutex, so the other calls can record themselves meanwhile. The
            // 30 seconds keep a tool that runs tasks one after another from hanging: the slow call
            // would then go ahead and be recorded first, and the order check in the batch test
            // would fail.
            if (request.prompt.starts_with("slow"))
                (void)m_recorded.wait_for(lock, std::chrono::seconds(30), [&] { return m_calls.size() >= 4; });
            m_calls.push_back({request, options});
        }
        // Notifies after the lock is released, so a woken waiter can take the mutex at once.
        m_recorded.notify_all();
        if (request.prompt.starts_with("fail"))
            return {request.name, "Sub-agent error: boom", 0, 0, 0, 0, 0, true};
        // In the results document 100 and 20 appear as the input and output tokens and 3 as the
        // turns; the final false marks a call that did not fail.
        SubAgentResult result{request.name, "did " + request.prompt, 100, 20, 1, 2, 3, false};
        if (request.prompt.starts_with("stop")) {
            result.text = "half done";
            result.stopped = "Run stopped: reached the configured max_turns limit (3).";
        }
        return result;
    }
    std::vector<std::pair<SubAgentRequest, SpawnOptions>> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    // Mutable because spawn() is const but has to lock, signal and record.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_recorded;
    mutable std::vector<std::pair<SubAgentRequest, SpawnOptions>> m_calls;
};

struct Rig {
    // Declared before the tool, which is built from it. Both share ownership, so a test can read
    // the recorded calls after the tool has run.
    std::shared_ptr<RecordingSpawner> spawner = std::make_shared<RecordingSpawner>();
    DelegateTool tool{spawner};
};

TEST(DelegateTool, InputFaultsStartNothing) {
    Rig rig;
    struct Case {
        json input;
        std::string error;
    };
    // One task more than the limit of 5.
    json six = json::array();
    for (int i = 0; i < 6; ++i) six.push_back({{"goal", "g"}});
    // An array under "tasks" decides the mode even when it is empty, so the usable goal beside it
    // does not rescue the call. Task numbers in the messages start at 0.
    for (const Case& c : {
             Case{json::object(), "Provide either 'goal' (single task) or 'tasks' (batch)."},
             Case{json("goal"), "Provide either 'goal' (single task) or 'tasks' (batch)."},
             Case{json{{"goal", "   "}}, "Provide either 'goal' (single task) or 'tasks' (batch)."},
             Case{json{{"goal", 4}}, "Provide either 'goal' (single task) or 'tasks' (batch)."},
             Case{json{{"tasks", json::array()}, {"goal", "usable"}}, "No tasks provided."},
             Case{json{{"tasks", six}}, "Too many tasks: 6 provided, but the per-call limit is 5."},
             Case{json{{"tasks", {{{"goal", "a"}}, {{"goal", "  \t"}}}}}, "Task 1 is missing a non-empty 'goal'."},
             Case{json{{"tasks", {"just text"}}}, "Task 0 is missing a non-empty 'goal'."},
         }) {
        EXPECT_EQ(rig.tool.execute(c.input), qorva_tools::ToolOutput::error(c.error)) << c.input.dump();
    }
    // The whole batch is checked before any task starts: one case has a valid task 0 and a blank
    // task 1, and still nothing was spawned.
    EXPECT_TRUE(rig.spawner->calls().empty());
}

TEST(DelegateTool, WithoutASpawnerInputFaultsComeFirst) {
    const DelegateTool tool;
    EXPECT_EQ(tool.execute(json::object()),
              qorva_tools::ToolOutput::error("Provide either 'goal' (single task) or 'tasks' (batch)."));
    EXPECT_EQ(tool.execute(json{{"goal", "work"}}),
              qorva_tools::ToolOutput::error("Delegate tool has no spawner wired — engine bootstrap did not "
                                             "inject a Spawner. This is a configuration bug, not user error."));
    // A missing spawner shows up only when valid work is submitted; the tool still reports itself
    // as available.
    EXPECT_TRUE(tool.is_available());
}

TEST(DelegateTool, SingleModeBuildsNamePromptLimitsAndTools) {
    Rig rig;
    // A "tasks" value that is not an array is ignored, and the goal is used. The goal is trimmed
    // only at its ends, so the inner run of spaces survives into the prompt, while the context
    // keeps its leading spaces.
    const auto out = rig.tool.execute(json{{"goal", "  fix   the flaky test  "},
                                           {"context", "  see ci.log"},
                                           {"toolsets", {1, "Read", nullptr}},
                                           {"tasks", "not an array"}});
    EXPECT_FALSE(out.is_error);
    EXPECT_EQ(out.output,
              R"({"results":[{"name":"delegate-fix","status":"completed","summary":"did fix   the flaky test",)"
              R"("task_index":0,"tokens":{"input":100,"output":20},"turns":3}]})");
    const auto calls = rig.spawner->calls();
    ASSERT_EQ(calls.size(), 1U);
    const auto& [request, options] = calls[0];
    EXPECT_EQ(request.name, "delegate-fix");
    EXPECT_EQ(request.prompt, "fix   the flaky test");
    EXPECT_EQ(request.max_turns, 50U);
    EXPECT_EQ(request.max_tokens, 4096U);
    EXPECT_EQ(request.system_prompt,
              std::string("You are a focused subagent working on a specific delegated task.\n\nYOUR TASK:\n"
                          "fix   the flaky test\n\nCONTEXT:\n  see ci.log\n\nComplete this task using the "
                          "tools available to you. When finished, provide a clear, concise summary of what you "
                          "did, what you found, any files you modified, and any issues encountered. Be thorough "
                          "but concise — your response is returned to the parent agent as a summary."));
    // Entries of the tool list that are not strings are dropped, which leaves "Read" from the
    // three given.
    EXPECT_EQ(options, (SpawnOptions{{"Read"}, std::nullopt, std::nullopt}));
}

TEST(DelegateTool, TurnLimitsNamesAndContexts) {
    struct Limit {
        json value;
        std::uint64_t turns;
    };
    // A negative, fractional or text value falls back to 50 turns. Zero and 100000 are whole
    // numbers and pass through unchanged, so no range is imposed here.
    for (const Limit& c : {Limit{-3, 50}, Limit{2.5, 50}, Limit{"10", 50}, Limit{0, 0}, Limit{100000, 100000}}) {
        Rig rig;
        (void)rig.tool.execute(json{{"goal", "g"}, {"max_iterations", c.value}});
        // Must be an ASSERT, because the next line indexes the first call.
        ASSERT_EQ(rig.spawner->calls().size(), 1U);
        EXPECT_EQ(rig.spawner->calls()[0].first.max_turns, c.turns) << c.value.dump();
    }
    // Alternating "a" (1 byte) and "é" (2 bytes) gives 30 characters in 45 bytes. The expected 36
    // bytes are 12 pairs of 3 bytes, or 24 characters, so the name is cut by characters and no "é"
    // is split.
    std::string long_word;
    for (int i = 0; i < 30; ++i) long_word += i % 2 ? "é" : "a";
    EXPECT_EQ(delegate_name(long_word + " rest"), "delegate-" + long_word.substr(0, 36));
    // A context of spaces alone counts as none, and its section is left out of the prompt.
    EXPECT_EQ(delegate_prompt({"g", std::string("   "), {}}).find("CONTEXT"), std::string::npos);
}

TEST(DelegateTool, BatchResultsStayInTaskOrderAndFailOnlyWhenAllFail) {
    Rig rig;
    json five = json::array();
    for (const char* goal : {"slow one", "two", "three", "four", "five"}) five.push_back({{"goal", goal}});
    const auto out = rig.tool.execute(json{{"tasks", five}, {"goal", "ignored"}});
    EXPECT_FALSE(out.is_error);
    const json results = json::parse(out.output)["results"];
    ASSERT_EQ(results.size(), 5U);
    // The slow task is the first given and the last recorded, so index order here shows that
    // results are placed by task and not by time of completion.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(results[i]["task_index"], i);
    EXPECT_EQ(results[0]["name"], "delegate-slow");
    EXPECT_EQ(rig.spawner->calls().back().first.name, "delegate-slow"); // it finished last

    // One success is enough for the call to count as successful; the failed task is visible only
    // in its own status.
    const auto mixed = rig.tool.execute(json{{"tasks", {{{"goal", "fail a"}}, {{"goal", "fine"}}}}});
    EXPECT_FALSE(mixed.is_error);
    EXPECT_EQ(json::parse(mixed.output)["results"][0]["status"], "error");
    // Even when the call is an error, its output is still the JSON results document, so the caller
    // can read what each task reported.
    const auto both = rig.tool.execute(json{{"tasks", {{{"goal", "fail a"}}, {{"goal", "fail b"}}}}});
    EXPECT_TRUE(both.is_error);
    EXPECT_EQ(json::parse(both.output)["results"][1]["summary"], "Sub-agent error: boom");

    // A child its turn limit stopped is not completed, and does not count as a success.
    const auto stopped = rig.tool.execute(json{{"tasks", {{{"goal", "stop here"}}, {{"goal", "fail b"}}}}});
    EXPECT_TRUE(stopped.is_error);
    const json first = json::parse(stopped.output)["results"][0];
    EXPECT_EQ(first["status"], "stopped");
    EXPECT_EQ(first["stop_reason"], "Run stopped: reached the configured max_turns limit (3).");
    // The partial text stays in the summary, and the reason for stopping has its own field.
    EXPECT_EQ(first["summary"], "half done");
}

TEST(DelegateTool, CallSummaries) {
    const DelegateTool tool;
    // The summary counts the array's entries without checking them; plain numbers are enough. As
    // in execution, "tasks" takes precedence over "goal".
    EXPECT_EQ(tool.tool_call_summary(json{{"tasks", {1, 2, 3}}, {"goal", "g"}}), "Delegate: 3 parallel task(s)");
    // A long goal is cut to its first 80 characters, with no ellipsis.
    EXPECT_EQ(tool.tool_call_summary(json{{"goal", std::string(100, 'g')}}), "Delegate: " + std::string(80, 'g'));
    EXPECT_EQ(tool.tool_call_summary(json::object()), "Delegate: (no goal)");
    EXPECT_EQ(tool.category(), qorva_tools::ToolCategory::Exec);
    EXPECT_EQ(tool.input_schema()["properties"]["tasks"]["items"]["required"], json{"goal"});
}

} // namespace
