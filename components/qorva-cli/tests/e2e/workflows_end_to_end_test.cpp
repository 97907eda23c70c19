// Weftline workflows through the real program against a loopback server that speaks the
// Anthropic Messages format: the model's Workflow tool with an inline document whose stages are
// real child requests, a stage the server fails, and the live design over `--json-stream` in a
// git repository.

#include "json_stream/host_driver.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {

using nlohmann::json;
using qorva_testkit::Request;
using qorva_testkit::Response;
using testing::tool_names;

// A child is told apart from its parent only by its tool list. The vectors are compared in order,
// so offering children another tool, or the same three in a different order, would send their
// requests down the parent branch of every handler below.
bool is_child(const Request& request) {
    return tool_names(request) == std::vector<std::string>{"Read", "Grep", "Glob"};
}

// The system prompt may be missing, a plain string or a list of blocks. A missing one gives an
// empty string, and blocks are joined with nothing between them, so a prefix check works on both
// forms.
std::string system_text(const Request& request) {
    const json body = request.json_body();
    if (!body.contains("system")) return {};
    if (body["system"].is_string()) return body["system"].get<std::string>();
    std::string text;
    for (const auto& block : body["system"]) text += block.value("text", "");
    return text;
}

// The handlers below choose their answer by finding "stage two" in a request's user text, so these
// prompts and those searches must change together.
const std::string two_stages = R"(Workflow(meta: (name: "two"), phases: [Phase(steps: [
    Agent((id: "first", prompt: "stage one: list the files")),
    Agent((id: "second", prompt: "stage two: summarise them")),
])]))";

/// The parent calls Workflow with the two-stage document, then answers "done."; children answer
/// by their prompt.
struct WorkflowRunFixture {
    qorva_testkit::TempHome home;
    // Members are destroyed in reverse order, so the state the handler uses is declared before the
    // server and outlives it.
    std::mutex mutex;
    std::vector<Request> children;
    std::vector<Request> parents;
    qorva_testkit::LoopbackServer server{[this](const Request& request) {
        std::lock_guard lock(mutex);
        if (is_child(request)) {
            children.push_back(request);
            if (testing::user_texts(request).find("stage two") != std::string::npos)
                return testing::text_answer("summary written");
            return testing::text_answer("files: a.txt b.txt");
        }
        parents.push_back(request);
        // The request is recorded before the count is read, so the first parent request sees a
        // size of 1 and gets the Workflow call. The next one, which carries the tool's result,
        // sees 2 and gets the closing text; without the count the model would call Workflow again
        // on every turn.
        if (parents.size() == 1) return testing::tool_answer("toolu_w", "Workflow", json{{"workflow", two_stages}});
        return testing::text_answer("done.");
    }};

    testing::CliRun last;

    // Runs the program to its end, then takes the Workflow result from the second parent request,
    // where the program sends it back to the model. A missing result comes back as a default
    // ToolResult, which the caller's text checks then fail on.
    testing::ToolResult run() {
        last = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                 "--no-color", "--auto-approve", "run the two stages"},
                                {.cwd = home.root()});
        EXPECT_EQ(last.code, 0) << last.err;
        std::lock_guard lock(mutex);
        EXPECT_EQ(parents.size(), 2U) << last.err;
        // EXPECT_EQ records a failure but does not leave the function, so this guard keeps
        // parents[1] in range.
        if (parents.size() < 2) return {};
        return testing::tool_result(parents[1], "toolu_w").value_or(testing::ToolResult{});
    }
};

TEST(WorkflowsEndToEnd, AnInlineDocumentsStagesAreRealChildRequests) {
    WorkflowRunFixture f;
    const auto result = f.run();
    EXPECT_FALSE(result.is_error) << result.text;
    EXPECT_TRUE(result.text.starts_with("# Workflow complete\n\n## Stages\n")) << result.text;
    // The scripted server answers each child with plain text and no tool call, so a stage is over
    // after one turn.
    EXPECT_NE(result.text.find("- first [OK] (turns: 1)"), std::string::npos) << result.text;
    EXPECT_NE(result.text.find("- second [OK] (turns: 1)"), std::string::npos) << result.text;
    ASSERT_EQ(f.children.size(), 2U);
    std::vector<std::string> asked;
    for (const auto& child : f.children) asked.push_back(testing::user_texts(child));
    // Sorting frees the checks from the order in which the requests arrived: "stage one" sorts
    // before "stage two".
    std::sort(asked.begin(), asked.end());
    EXPECT_NE(asked[0].find("stage one: list the files"), std::string::npos) << asked[0];
    EXPECT_NE(asked[1].find("stage two: summarise them"), std::string::npos) << asked[1];
}

TEST(WorkflowsEndToEnd, AStageTheServerFailsEndsTheWorkflowWithItsPartialResult) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server([](const Request& request) {
        // The failing stage is also a child, so this test has to come before the general child
        // answer.
        if (is_child(request) && testing::user_texts(request).find("stage two") != std::string::npos)
            return Response::json(500, R"({"type":"error","error":{"type":"api_error","message":"boom"}})");
        if (is_child(request)) return testing::text_answer("files: a.txt b.txt");
        // No request count is kept here: any parent request that reached the server would be given
        // the Workflow call again.
        return testing::tool_answer("toolu_w", "Workflow", json{{"workflow", two_stages}});
    });
    const auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                       "--no-color", "--auto-approve", "run the two stages"},
                                      {.cwd = home.root()});
    // The tool's result as the run shows it. (The children share the session's provider chain,
    // whose breaker the failing stage has opened by then, so the parent's next request does not
    // get through: the run itself ends with that error.)
    const auto shown = run.err.find("X Workflow failed: stage `second` failed: Sub-agent error: ");
    // The result is looked for in standard error because there is no second parent request to read
    // it from. The assertion must stop the test here, since substr throws when given npos.
    ASSERT_NE(shown, std::string::npos) << run.err;
    const std::string rest = run.err.substr(shown);
    EXPECT_NE(rest.find("\n\n# Workflow stopped before its end\n\n## Stages\n- first [OK] (turns: 1)\n"
                        "  files: a.txt b.txt\n- second [ERROR] (turns: 0)\n  Sub-agent error: "),
              std::string::npos)
        << rest;
}

// ---- live design over the host protocol ---------------------------------------------------

const std::string designed = R"(Workflow(meta: (name: "w", description: "review the changes"), phases: [Phase(steps: [
    Pipeline(id: "each", over: Some("changed_files"), stages: [(id: "look", prompt: "review the file")]),
])]))";

/// A git repository with a modified, a renamed and an untracked file, workflows designed live,
/// and a server that writes the design, answers every stage and answers the parent plainly.
struct LiveDesign {
    qorva_testkit::TempHome home;
    // Built from home, so home has to be declared first.
    std::filesystem::path repo = home.dir().make_dir("repo");
    std::mutex mutex;
    std::vector<std::string> stage_prompts;
    // Counts requests that are neither the design request nor a stage, that is, the turns the
    // parent model answers itself.
    int plain_answers = 0;
    qorva_testkit::LoopbackServer server{[this](const Request& request) {
        std::lock_guard lock(mutex);
        // The design request is recognised by how its system prompt begins. The document is
        // returned inside a code fence, so the program has to take it out before parsing.
        if (system_text(request).starts_with("You are a workflow compiler."))
            return testing::text_answer("```ron\n" + designed + "\n```");
        if (is_child(request)) {
            stage_prompts.push_back(testing::user_texts(request));
            return testing::text_answer("looked");
        }
        ++plain_answers;
        return testing::text_answer("answered directly");
    }};

    LiveDesign() {
        // ASSERT macros return from a void function and so cannot stand in a constructor; the
        // lambda gives them one. A failed command leaves only the lambda, and the later commands
        // still run.
        auto git = [this](std::vector<std::string> args) {
            args.insert(args.begin(), {"git", "-C", repo.string()});
            const auto done = qorva_testkit::run_capture(args);
            ASSERT_TRUE(done && done->exit_code == 0) << (done ? done->stderr_text : done.error());
        };
        git({"init", "-q"});
        git({"config", "user.email", "t@example.invalid"});
        git({"config", "user.name", "t"});
        home.dir().write("repo/kept.txt", "one\n");
        home.dir().write("repo/old.txt", "old\n");
        git({"add", "."});
        git({"commit", "-q", "-m", "start"});
        // These changes must follow the commit. Against it, kept.txt is modified but unstaged,
        // old.txt is a staged rename with the same content, and fresh.txt is untracked.
        home.dir().write("repo/kept.txt", "two\n");
        git({"mv", "old.txt", "new.txt"});
        home.dir().write("repo/fresh.txt", "new\n");
        // An ofstream does not create missing folders; without this the write would fail silently
        // and live mode would not be set.
        std::filesystem::create_directories(home.quorvel_home());
        std::ofstream(home.quorvel_home() / "config.toml") << "[observability]\nworkflow_live_mode = true\n";
    }

    // Starts the program inside the repository, waits for "ready" before sending the message, and
    // hands over the driver with the turn under way. There is no --auto-approve, so the design
    // waits for the caller's decision.
    std::unique_ptr<testing::HostDriver> host() {
        auto driver = std::make_unique<testing::HostDriver>(
            std::vector<std::string>{"--provider", "anthropic", "--api-key", "test", "--base-url", server.url()},
            testing::CliOptions{.cwd = repo});
        driver->expect("ready");
        driver->send({{"type", "message"}, {"msg_id", "m1"}, {"content", "review every file in parallel for each file"}});
        return driver;
    }
};

TEST(WorkflowsEndToEnd, ALiveDesignApprovedRunsOverTheChangedFiles) {
    LiveDesign f;
    auto host = f.host();
    const auto before = host->until("tool_request");
    const bool informed = std::any_of(before.begin(), before.end(), [](const json& event) {
        return event.value("type", "") == "info" &&
               event.dump().find("Designing a workflow for this") != std::string::npos;
    });
    EXPECT_TRUE(informed) << host->seen_text();
    // The collected events end with the awaited one, so the last is the tool request itself.
    const json request = before.back();
    EXPECT_EQ(request.at("tool").at("name"), "Workflow");
    EXPECT_EQ(request.at("tool").at("args").at("name"), "w");
    // The number of steps announced before approval is kept to compare with the stages that really
    // ran.
    const auto steps = request.at("tool").at("args").at("steps").get<std::size_t>();
    const auto required = host->expect("approval_required");
    host->send({{"type", "tool_approve"}, {"call_id", required.at("call_id")}});
    const auto rest = host->until("stream_end");
    const std::string events = host->seen_text();
    EXPECT_NE(events.find("Weftline `w` completed"), std::string::npos) << events;
    EXPECT_NE(events.find("Workflow `w` completed."), std::string::npos) << events;
    auto done = host->finish();
    EXPECT_EQ(done.code, 0) << done.err;
    // Taken only after the program has finished, because the handler needs the same mutex to
    // answer.
    std::lock_guard lock(f.mutex);
    // One stage per changed path (the program's own untracked state folder among them), the
    // rename under its new name.
    EXPECT_EQ(f.stage_prompts.size(), steps) << events;
    for (const char* path : {"fresh.txt", "kept.txt", "new.txt"}) {
        // The header before the path and the bar after it pin the whole name, so for kept.txt the
        // prompt must contain "--- input ---", a new line and "kept.txt|". A longer path that
        // merely contains the name does not count.
        const std::string asked = std::string("review the file\n\n--- input ---\n") + path + "|";
        EXPECT_EQ(std::count_if(f.stage_prompts.begin(), f.stage_prompts.end(),
                                [&](const std::string& prompt) { return prompt.find(asked) != std::string::npos; }),
                  1)
            << path << "\n" << events;
    }
    // The old name may not appear anywhere in a prompt, not even after the bar.
    EXPECT_EQ(std::count_if(f.stage_prompts.begin(), f.stage_prompts.end(),
                            [](const std::string& prompt) { return prompt.find("old.txt") != std::string::npos; }),
              0);
    // Once approved, the workflow completes the turn without asking the parent model for an
    // answer.
    EXPECT_EQ(f.plain_answers, 0);
}

TEST(WorkflowsEndToEnd, ADeclinedLiveDesignIsCancelledAndTheTurnAnswersDirectly) {
    LiveDesign f;
    auto host = f.host();
    (void)host->until("tool_request");
    const auto required = host->expect("approval_required");
    host->send({{"type", "tool_deny"}, {"call_id", required.at("call_id")}});
    const auto rest = host->until("stream_end");
    std::size_t cancelled = 0;
    for (const auto& event : rest) cancelled += event.value("type", "") == "tool_cancelled" ? 1 : 0;
    EXPECT_EQ(cancelled, 1U) << host->seen_text();
    EXPECT_NE(host->seen_text().find("answered directly"), std::string::npos) << host->seen_text();
    auto done = host->finish();
    EXPECT_EQ(done.code, 0) << done.err;
    std::lock_guard lock(f.mutex);
    // Declining starts no stage, and the message costs exactly one ordinary model request.
    EXPECT_TRUE(f.stage_prompts.empty());
    EXPECT_EQ(f.plain_answers, 1);
}

} // namespace
} // namespace qorva_cli
