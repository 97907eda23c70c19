/*
 * Checks the workflow command at two depths. The in-process tests call `workflow_command` with a
 * factory for fake spawners and with capturing streams, so the order and exact text of events can
 * be compared. The others start the program through `run_cli`, and where agents have to answer, a
 * loopback server plays the provider named in the written configuration. Each test works in its
 * own temporary directory, and the command finds its files under `.quorvel/workflows` there.
 */
#include "cli_process.hpp"

#include <qorva_cli/workflow/command.hpp>

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace qorva_cli {
namespace {

namespace wf = qorva_agent::orchestration::workflow;

/// Runs parallel and fleet children one after another through `spawn_sub_agent`.
class SequentialSpawner : public wf::WorkflowSpawner {
public:
    // Results come back in the order of the requests, and no two children overlap, which keeps
    // recorded events deterministic. A derived fake only has to define `spawn_sub_agent`.
    std::vector<wf::SubAgentResult> spawn_parallel(std::vector<wf::SubAgentRequest> requests,
                                                   const qorva_runtime::CancelToken& cancel) override {
        std::vector<wf::SubAgentResult> out;
        // Each request is moved out, so `requests` holds only moved-from elements after the loop.
        for (auto& r : requests) out.push_back(spawn_sub_agent(std::move(r), cancel));
        return out;
    }
    // The unnamed string is ignored; a fleet behaves exactly like a parallel batch here.
    std::vector<wf::SubAgentResult> dispatch_fleet(std::string, std::vector<wf::SubAgentRequest> requests,
                                                   const qorva_runtime::CancelToken& cancel) override {
        return spawn_parallel(std::move(requests), cancel);
    }
};

/// Answers every child with "done <name>" and records the order of what was asked and printed.
class EchoSpawner final : public SequentialSpawner {
public:
    // Keeps a reference, so the vector must outlive every spawner the factory makes from it.
    explicit EchoSpawner(std::vector<std::string>& events) : m_events(events) {}
    wf::SubAgentResult spawn_sub_agent(wf::SubAgentRequest request, const qorva_runtime::CancelToken&) override {
        m_events.push_back("request " + request.name);
        // The 2 and the `false` come out again as "turns" and "is_error" in the JSON that `run`
        // prints.
        return wf::SubAgentResult{request.name, "done " + request.name, {}, 2, false};
    }

private:
    // The same vector also receives the stream output, which puts requests and printed text in one
    // sequence.
    std::vector<std::string>& m_events;
};

// Creates missing parent directories first, because opening an `ofstream` does not. The temporary
// stream closes at the end of its statement, so the text is on disk before a command reads it.
void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// One plain agent plus a pipeline over `changed_files`, a key that no step here produces. Before a
// run this counts as 2 nodes and about 2 agents, marked as a floor because the collection's size
// is unknown; in the run the pipeline starts no agent.
const std::string good = R"(Workflow(meta: (name: "good"), phases: [Phase(steps: [Agent((id: "b", prompt: "p")),
    Pipeline(id: "each", over: Some("changed_files"), stages: [(id: "s", prompt: "p")])])]))";

TEST(WorkflowCommand, SavedDirectoryIsFoundUpwards) {
    qorva_testkit::TempDir dir;
    const auto root = dir.path();
    std::filesystem::create_directories(root / "a" / "b");
    // With no `.quorvel` created yet, the result falls back to the start directory, and names a
    // path that does not exist.
    EXPECT_EQ(saved_workflows_dir(root / "a" / "b"), root / "a" / "b" / ".quorvel" / "workflows");
    std::filesystem::create_directories(root / "a" / ".quorvel");
    // `.quorvel` alone marks the directory: `a` is chosen although it has no `workflows` inside.
    EXPECT_EQ(saved_workflows_dir(root / "a" / "b"), root / "a" / ".quorvel" / "workflows");
}

TEST(WorkflowCommand, ValidateListAndRun) {
    qorva_testkit::TempDir dir;
    const auto root = dir.path();
    const auto saved = root / ".quorvel" / "workflows";
    write(saved / "good.ron", good);
    // A workflow without phases parses but is refused, which gives the list, validate and run
    // cases below the same reason to report.
    write(saved / "bad.ron", "Workflow(meta: (name: \"bad\"), phases: [])");
    write(saved / "notes.txt", "ignored");
    std::vector<std::string> events;
    // Both streams write to one vector with a prefix, so a check covers which stream was used as
    // well as the order.
    WorkflowStreams streams{[&](std::string_view t) { events.push_back("out " + std::string(t)); },
                            [&](std::string_view t) { events.push_back("err " + std::string(t)); }};
    const WorkflowSpawnerFactory factory = [&]() -> std::expected<std::shared_ptr<wf::WorkflowSpawner>, qorva_base::Error> {
        return std::make_shared<EchoSpawner>(events);
    };

    // A broken workflow does not fail the listing: its line carries the reason instead of the
    // counts. The `.txt` file gets no line, and `bad` comes before `good`.
    ASSERT_TRUE(workflow_command(WorkflowList{}, root, factory, streams));
    // The escapes are the UTF-8 bytes of a dash. The space after them matters, since a hex digit
    // there would be read as part of the escape.
    EXPECT_EQ(events, (std::vector<std::string>{"out bad: workflow `bad` has no phases\n",
                                                "out good: 2 nodes, ~2 agents (floor \xE2\x80\x94 unresolved `over:` collection)\n"}));
    events.clear();

    // Validation takes a file path, whereas `WorkflowRun` below takes the bare name of a saved
    // workflow.
    ASSERT_TRUE(workflow_command(WorkflowValidate{saved / "good.ron"}, root, factory, streams));
    EXPECT_EQ(events, (std::vector<std::string>{"out OK " + (saved / "good.ron").string() +
                                                " `good`: 2 nodes, ~2 agents (floor \xE2\x80\x94 unresolved `over:` collection)\n"}));
    auto invalid = workflow_command(WorkflowValidate{saved / "bad.ron"}, root, factory, streams);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().display(), (saved / "bad.ron").string() + ": workflow `bad` has no phases");
    auto unreadable = workflow_command(WorkflowValidate{saved / "none.ron"}, root, factory, streams);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().display(),
              "failed to read '" + (saved / "none.ron").string() + "': No such file or directory (os error 2)");
    events.clear();

    ASSERT_TRUE(workflow_command(WorkflowRun{"good"}, root, factory, streams));
    // Stops the test here on a wrong count, because the next lines index the vector. The three
    // entries are the announcement, one request and the result; the pipeline adds no request.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], "err running Weftline 'good' (~2 agents, ~$0.04)\n");
    EXPECT_EQ(events[1], "request b");
    // The pipeline that ran no agents is reported with "is_error" true and an empty list in
    // "final_state", yet the run as a whole succeeds.
    EXPECT_EQ(events[2], "out {\n  \"final_state\": {\n    \"b\": \"done b\",\n    \"each\": []\n  },\n  \"stages\": [\n    {\n"
                         "      \"is_error\": false,\n      \"node\": \"b\",\n      \"text\": \"done b\",\n      \"turns\": 2\n"
                         "    },\n    {\n      \"is_error\": true,\n      \"node\": \"each\",\n      \"text\": \"Pipeline `each` "
                         "ran 0 agents: `changed_files` was not found in the workflow state \xE2\x80\x94 the step fans over a key "
                         "nothing produced.\",\n      \"turns\": 0\n    }\n  ],\n  \"workflow\": \"good\"\n}\n");

    auto missing = workflow_command(WorkflowRun{"nope"}, root, factory, streams);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "workflow 'nope' not found at " + (saved / "nope.ron").string() +
                                             ": No such file or directory (os error 2)");
    auto parse = workflow_command(WorkflowRun{"bad"}, root, factory, streams);
    EXPECT_EQ(parse.error().display(), (saved / "bad.ron").string() + ": workflow `bad` has no phases");
}

/// A run failing at one branch still prints what the other branches answered, and names the
/// stage that failed.
TEST(WorkflowCommand, AFailedRunPrintsTheStagesItHad) {
    qorva_testkit::TempDir dir;
    const auto root = dir.path();
    // The succeeding agent comes first, so its answer already exists when the second one fails.
    write(root / ".quorvel" / "workflows" / "two.ron",
          R"(Workflow(meta: (name: "two"), phases: [Phase(steps: [Agent((id: "good", prompt: "p")),
    Agent((id: "bad", prompt: "p"))])]))");
    class HalfFailing final : public SequentialSpawner {
    public:
        wf::SubAgentResult spawn_sub_agent(wf::SubAgentRequest request, const qorva_runtime::CancelToken&) override {
            const bool fails = request.name == "bad";
            return wf::SubAgentResult{request.name, fails ? "Sub-agent error: API error 500" : "answer of good", {}, 1,
                                      fails};
        }
    };
    std::string out;
    // Only standard output is collected; the announcement goes to the error stream and would break
    // the JSON parsing below.
    WorkflowStreams streams{[&](std::string_view t) { out += t; }, [](std::string_view) {}};
    const WorkflowSpawnerFactory factory = []() -> std::expected<std::shared_ptr<wf::WorkflowSpawner>, qorva_base::Error> {
        return std::make_shared<HalfFailing>();
    };
    auto failed = workflow_command(WorkflowRun{"two"}, root, factory, streams);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().display().find("workflow 'two' failed: stage `bad` failed"), std::string::npos)
        << failed.error().display();
    // The JSON is printed even though the command returned an error; `parse` throws if `out` is
    // not one complete document.
    const auto printed = nlohmann::json::parse(out);
    EXPECT_EQ(printed["workflow"], "two");
    EXPECT_EQ(printed["failed_stage"], "bad");
    // Starting from false makes a missing `good` stage fail the test just as a wrong text does.
    bool good_answer = false;
    for (const auto& stage : printed["stages"])
        if (stage["node"] == "good") good_answer = stage["text"] == "answer of good";
    EXPECT_TRUE(good_answer) << out;
    // A failed run carries "failed_stage" and leaves "final_state" out.
    EXPECT_FALSE(printed.contains("final_state")) << out;
}

TEST(WorkflowCommand, ThroughTheProgram) {
    qorva_testkit::TempDir dir;
    const auto saved = dir.path() / ".quorvel" / "workflows";
    write(saved / "good.ron", good);
    auto listed = testing::run_cli({"workflow", "list"}, {.cwd = dir.path()});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, "good: 2 nodes, ~2 agents (floor \xE2\x80\x94 unresolved `over:` collection)\n");
    auto alias = testing::run_cli({"weftlines", "list"}, {.cwd = dir.path()});
    EXPECT_EQ(alias.out, listed.out);
    auto missing = testing::run_cli({"workflow", "run", "nope"}, {.cwd = dir.path()});
    EXPECT_EQ(missing.code, 1);
    // The program puts its own prefix and a line feed around the error text that the in-process
    // test checks.
    EXPECT_EQ(missing.err, "quorvel-core workflow: workflow 'nope' not found at " + (saved / "nope.ron").string() +
                               ": No such file or directory (os error 2)\n");
    EXPECT_EQ(missing.out, "");
}

TEST(WorkflowCommand, RunGoesThroughRealChildrenOfTheConfiguredProvider) {
    qorva_testkit::TempHome home;
    const auto project = home.dir().make_dir("project");
    write(project / ".quorvel" / "workflows" / "two.ron",
          R"(Workflow(meta: (name: "two"), phases: [Phase(steps: [Agent((id: "a", prompt: "first job")),
              Agent((id: "b", prompt: "second job"))])]))");
    // The answer depends on the prompt and not on arrival order: "first job" gets "one done",
    // anything else "two done".
    qorva_testkit::LoopbackServer server([](const qorva_testkit::Request& request) {
        const std::string said = testing::user_texts(request);
        return testing::text_answer(said.find("first") != std::string::npos ? "one done" : "two done");
    });
    // Written after the server starts, because the configuration needs its URL.
    write(home.quorvel_home() / "config.toml", "[default]\nprovider = \"anthropic\"\n\n[providers.anthropic]\n"
                                               "api_key = \"test\"\nbase_url = \"" + server.url() + "\"\n");
    const auto run = testing::run_cli({"workflow", "run", "two"}, {.cwd = project});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("running Weftline 'two' (~2 agents, ~$"), std::string::npos) << run.err;
    // One request per agent: a plain text answer ends the child's work, which matches "turns"
    // being 1 below.
    ASSERT_EQ(server.request_count(), 2U);
    for (const auto& request : server.requests())
        EXPECT_EQ(testing::tool_names(request), (std::vector<std::string>{"Read", "Grep", "Glob"}));
    const auto printed = nlohmann::json::parse(run.out);
    std::vector<std::string> keys;
    for (const auto& [key, value] : printed.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"final_state", "stages", "workflow"}));
    EXPECT_EQ(printed["workflow"], "two");
    EXPECT_EQ(printed["final_state"], (nlohmann::json{{"a", "one done"}, {"b", "two done"}}));
    ASSERT_EQ(printed["stages"].size(), 2U);
    // Searched in the raw output, since parsing would accept any layout and this pins the
    // indentation.
    const std::string expected_stage = "{\n      \"is_error\": false,\n      \"node\": \"a\",\n      \"text\": \"one done\",\n      \"turns\": 1\n    }";
    EXPECT_NE(run.out.find(expected_stage), std::string::npos) << run.out;
}

// The agents of `workflow run` have the tools a session's children have: each Read runs and
// its answer reaches the stage. A call nobody could be asked about (the configuration allows
// no tool unasked) did not run: its stage is an error and the run fails.
TEST(WorkflowCommand, RunsAgentsWithTheirToolsAndFailsAStageWhoseCallWasRefused) {
    struct Case {
        const char* name;
        std::string tools_section;
        int code;
        std::size_t stages; ///< the run stops at its first failed stage
    };
    // The appended section is the only difference between the cases. With the defaults both agents
    // finish and the exit code is 0; with an empty allow list the first agent's call is refused,
    // so the code is 1 and only one stage is printed.
    for (const Case& c : {Case{"default approvals", "", 0, 2},
                          Case{"nothing allowed unasked", "\n[tools]\nallow_list = []\n", 1, 1}}) {
        SCOPED_TRACE(c.name);
        qorva_testkit::TempHome home;
        const auto project = home.dir().make_dir("project");
        write(project / "marker.txt", "marker-7c1f");
        write(project / ".quorvel" / "workflows" / "read.ron",
              R"(Workflow(meta: (name: "read"), phases: [Phase(steps: [Agent((id: "a", prompt: "read the marker")),
                  Agent((id: "b", prompt: "read the marker too"))])]))");
        // A child's first request holds no tool result and is answered with a Read call; its
        // second brings the result, which is echoed as the final text. The path is captured by
        // value, so the handler owns its copy.
        qorva_testkit::LoopbackServer server([marker = (project / "marker.txt").string()](const qorva_testkit::Request& request) {
            if (const auto read = testing::tool_result(request, "toolu_read"))
                return testing::text_answer((read->is_error ? "failed: " : "saw: ") + read->text);
            return testing::tool_answer("toolu_read", "Read", {{"file_path", marker}});
        });
        write(home.quorvel_home() / "config.toml", "[default]\nprovider = \"anthropic\"\n\n[providers.anthropic]\n"
                                                   "api_key = \"test\"\nbase_url = \"" +
                                                       server.url() + "\"\n" + c.tools_section);
        const auto run = testing::run_cli({"workflow", "run", "read"}, {.cwd = project});
        EXPECT_EQ(run.code, c.code) << run.err;
        // Two requests per started agent: 2 * 2 = 4 with the defaults, 2 * 1 = 2 when refused,
        // because the refusal is still sent back to the model.
        EXPECT_EQ(server.request_count(), 2 * c.stages) << run.out << run.err;
        const auto printed = nlohmann::json::parse(run.out);
        ASSERT_EQ(printed["stages"].size(), c.stages) << run.out;
        for (const auto& stage : printed["stages"]) {
            const std::string text = stage["text"].get<std::string>();
            if (c.code == 0) {
                EXPECT_EQ(stage["is_error"], false) << text;
                // The marker text stands only in the file, not in its path or the prompts, so
                // finding it shows that Read ran.
                EXPECT_NE(text.find("marker-7c1f"), std::string::npos) << text;
            } else {
                // The stage counts as an error although the model went on to give a normal text
                // answer after the refusal.
                EXPECT_EQ(stage["is_error"], true) << text;
                EXPECT_NE(text.find("Tool 'Read' did not run: it needed an answer and nobody could be asked."),
                          std::string::npos)
                    << text;
            }
        }
    }
}

} // namespace
} // namespace qorva_cli
