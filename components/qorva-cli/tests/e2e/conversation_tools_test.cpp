// The conversation and memory tools end to end, and the agent's own writes in a watched
// project: the real program in one-shot mode against a scripted Anthropic server on 127.0.0.1.

#include "cli_process.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace qorva_cli {
namespace {
namespace conversation_tools_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::text_answer;
using testing::tool_answer;
using testing::sqlite;
using testing::tool_result;
using testing::ToolResult;

// The paths are built from `work`, so `work` has to stay declared above them: members are
// initialised in declaration order. A test that runs the program twice on one fixture keeps the
// same home, folders and request log, which is how state from one run can be looked for in the
// next.
struct Fixture {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir work{"qorva-conversation-e2e"};
    qorva_testkit::LoopbackServer server;
    fs::path base = work.path() / "base";
    fs::path project = work.make_dir("project");

    // The two locations are kept apart on purpose: the audit database is read back under `base`,
    // while episodes and facts land below the working directory, in `project`. A test that needs
    // another variable copies these options and appends to `env`.
    testing::CliOptions options() const {
        return {.env = {{"QORVA_MEMORY_DIR", base.string()}}, .cwd = project};
    }
    // Returns once the program has ended, so the answers it will ask for must be queued on
    // `server` before the call. A test that has to act while the program runs spawns it itself
    // instead.
    testing::CliRun run(const std::string& prompt = "go") {
        return testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url",
                                 server.url(), "--no-color", "--auto-approve", prompt},
                                options());
    }
    /// One turn in which the model calls `tool` with `input`, then answers "done."; returns the
    /// call's result as the second request carried it.
    std::optional<ToolResult> call(const std::string& tool, const json& input) {
        // Answers are handed out in queue order: the first request, carrying the prompt, gets the
        // tool call, and the second, carrying the tool's result, gets the text that ends the turn.
        server.enqueue(tool_answer("toolu_1", tool, input));
        server.enqueue(text_answer("done."));
        const auto ran = run();
        EXPECT_EQ(ran.code, 0) << ran.err;
        // Without a second request the index below would be out of range. ADD_FAILURE with a
        // return stands in for ASSERT, which cannot be used in a function that returns a value;
        // callers then stop on the empty optional.
        if (server.request_count() < 2) {
            ADD_FAILURE() << "requests: " << server.request_count() << "\n" << ran.err;
            return std::nullopt;
        }
        // Index 1 holds on a fixture's first run only, because the request log grows over runs.
        // The id must be the one given to the queued tool call, since results are matched to calls
        // by it.
        return tool_result(server.requests()[1], "toolu_1");
    }
    // Where a run started in `project` keeps its memory; the tests open it with SQL once the
    // program has ended.
    fs::path project_db() const { return project / ".quorvel-core" / "memory" / "memory.db"; }
};

TEST(ConversationTools, TodoAnswersTheWholeListWithItsCounts) {
    Fixture f;
    // The second status goes in as "In_Progress" and must come back as "in_progress", counted
    // under that name. With one item completed and one in progress the total is 2, and the states
    // nobody is in are still listed with 0.
    const auto result = f.call(
        "todo", {{"todos",
                  {{{"id", "1"}, {"content", "read the code"}, {"status", "completed"}},
                   {{"id", "2"}, {"content", "write the test"}, {"status", "In_Progress"}}}}});
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->is_error);
    EXPECT_EQ(result->text,
              R"({"summary":{"cancelled":0,"completed":1,"in_progress":1,"pending":0,"total":2},)"
              R"("todos":[{"content":"read the code","id":"1","status":"completed"},)"
              R"({"content":"write the test","id":"2","status":"in_progress"}]})");
}

TEST(ConversationTools, SendMessageWithoutAChannelOfItsPlatformNamesTheChannel) {
    Fixture f;
    // The part before the colon names the platform, and it alone appears in the error. The failure
    // travels back to the model as a tool result: `call` still expects exit code 0 from the run.
    const auto result = f.call("send_message", {{"target", "slack:C012ABCDE"}, {"message", "hi"}});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_error);
    EXPECT_EQ(result->text, R"({"error":"config: unknown channel: slack"})");
}

TEST(ConversationTools, ClarifyAnswersThatTheQuestionIsPending) {
    Fixture f;
    // The blanks around the question are there to be trimmed: " Tabs or spaces? " comes back as
    // "Tabs or spaces?". Nobody answers in a one-shot run, so the tool reports the question as
    // pending and the turn goes on to its end.
    const auto result = f.call("clarify", {{"question", " Tabs or spaces? "},
                                           {"choices", {"tabs", "spaces"}}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, R"({"choices_offered":["tabs","spaces"],"question":"Tabs or spaces?",)"
                            R"("status":"pending"})");
}

TEST(ConversationTools, AnEpisodeRecordedInOneRunIsFoundByTheNext) {
    Fixture f;
    const auto recorded = f.call("record_episode", {{"summary", "Moved the cache to SQLite"},
                                                    {"episode_type", "decision"}});
    ASSERT_TRUE(recorded);
    ASSERT_FALSE(recorded->is_error) << recorded->text;
    // The id is made by the program, so it is taken from the answer and then used to recognise the
    // same episode in the database row and in the later search.
    const auto id = json::parse(recorded->text).at("episode_id").get<std::string>();
    // A row comes back as one string with its columns joined by "|". Tier, source and source
    // product were not part of the input, so the row also pins what the program fills in by
    // itself.
    EXPECT_EQ(sqlite(f.project_db(),
                     "SELECT id, tier, episode_type, summary, source, source_product FROM episodes"),
              std::vector<std::string>{id + "|project|decision|Moved the cache to SQLite|agent|"
                                            "qorva-agent"});

    Fixture* same = &f;
    // The second run is a new process, so the episode can reach it only through what the first one
    // left on disk. Its prompt does not matter to the scripted server; the search is made because
    // the queued answer asks for it.
    same->server.enqueue(tool_answer("toolu_2", "session_search", {{"query", "cache"}}));
    same->server.enqueue(text_answer("found."));
    const auto ran = same->run("what did we decide?");
    ASSERT_EQ(ran.code, 0) << ran.err;
    // Two requests from the first run and two from this one. The result of the search is therefore
    // in the fourth request, index 3.
    ASSERT_EQ(f.server.request_count(), 4u);
    const auto found = tool_result(f.server.requests()[3], "toolu_2");
    ASSERT_TRUE(found);
    ASSERT_FALSE(found->is_error) << found->text;
    const auto answer = json::parse(found->text);
    // Has to be an ASSERT, because the lines after it index the first result.
    ASSERT_EQ(answer.at("count"), 1) << found->text;
    EXPECT_EQ(answer.at("results")[0].at("id"), id);
    EXPECT_EQ(answer.at("results")[0].at("preview"), "Moved the cache to SQLite");
    // The search was checked and allowed by the store's policy.
    EXPECT_THAT(sqlite(f.base / "memory" / "audit.db",
                       "SELECT token_kind, partition, op, decision FROM audit_log"),
                ::testing::Contains("main_agent|episodic|read|allow"));
}

TEST(ConversationTools, AssertFactWritesTheTripleToTheProjectDatabase) {
    Fixture f;
    // The confidence of 3 is deliberately too large: the row below must hold 1.0, so an excessive
    // value is brought down rather than stored or refused.
    const auto result = f.call("assert_fact", {{"subject", "project"},
                                               {"predicate", "deploys_to"},
                                               {"object", "staging"},
                                               {"confidence", 3}});
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->is_error) << result->text;
    EXPECT_EQ(json::parse(result->text).at("triple"), "project deploys_to staging");
    EXPECT_EQ(sqlite(f.project_db(), "SELECT subject, predicate, object, confidence FROM facts"),
              std::vector<std::string>{"project|deploys_to|staging|1.0"});
}

TEST(ConversationTools, RepoMapListsTheProject) {
    Fixture f;
    // The stream is a temporary, closed at the end of the statement, so the content is on disk
    // before the program starts. The text is 15 characters and a newline, which gives the
    // `lines=1` and `size=16` expected below.
    std::ofstream(f.project / "lib.rs") << "pub fn run() {}\n";
    const auto result = f.call("RepoMap", {{"query", "lib.rs"}});
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->is_error) << result->text;
    EXPECT_EQ(result->text, "lib.rs  [lang=rust  lines=1  size=16]");
}

TEST(OwnWrites, WriteAndEditDuringATurnAreNotReportedBack) {
    Fixture f;
    const auto file = (f.project / "notes.txt").string();
    // Three tool calls in one turn, then the closing text. Their results arrive in requests 1, 2
    // and 3, so a notice caused by the first write has three requests in which it could show up.
    f.server.enqueue(tool_answer("toolu_w", "Write", {{"file_path", file}, {"content", "one\n"}}));
    f.server.enqueue(tool_answer("toolu_r", "Read", {{"file_path", file}}));
    f.server.enqueue(tool_answer("toolu_e", "Edit", {{"file_path", file},
                                                      {"old_string", "one"},
                                                      {"new_string", "two"}}));
    f.server.enqueue(text_answer("done."));
    const auto ran = f.run();
    ASSERT_EQ(ran.code, 0) << ran.err;
    ASSERT_EQ(f.server.request_count(), 4u);
    // Starts at 1 because request 0 was sent before any tool had run. The whole body is searched,
    // so a notice is found wherever in the request it was placed.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_THAT(f.server.requests()[i].json_body().dump(),
                    ::testing::Not(::testing::HasSubstr("User edited")))
            << "request " << i;
    }
    const auto edited = tool_result(f.server.requests()[3], "toolu_e");
    ASSERT_TRUE(edited);
    EXPECT_FALSE(edited->is_error) << edited->text;
    // Confirms that the edit really changed the file: "one\n" with "one" replaced by "two" leaves
    // "two\n".
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "two\n");
}

/// Whether the process `pid` comes to hold an inotify watch on `dir` within 30 s (its fdinfo
/// lists each watch with the watched inode in hexadecimal).
bool watches_directory(pid_t pid, const fs::path& dir) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return false;
    // The trailing blank ends the number, so a longer inode with the same beginning does not
    // match: inode 26 gives "ino:1a ", which is not found in "ino:1a2b ".
    const std::string wanted = fmt::format("ino:{:x} ", static_cast<unsigned long>(info.st_ino));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        // The error_code forms are used because the process can end or close descriptors during
        // the scan. An error ends this pass instead of throwing, and the outer loop tries again
        // until the deadline.
        for (fs::directory_iterator it(fmt::format("/proc/{}/fdinfo", pid), ec), end; !ec && it != end;
             it.increment(ec)) {
            std::ifstream info(it->path());
            for (std::string line; std::getline(info, line);)
                if (line.starts_with("inotify wd:") && line.find(wanted) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(OwnWrites, TurnsAtTheHomeFolderReportOnlyTheUsersOwnEdits) {
    // The working directory is the home folder, which then holds the data home, the memory
    // files and the per-user folder: every turn writes there.
    qorva_testkit::TempHome home(qorva_testkit::QuorvelHome::Unset);
    qorva_testkit::LoopbackServer server;
    const fs::path user = home.home();
    const fs::path notes = user / "notes.txt";
    std::ofstream(notes) << "hello\n";
    // A handler rather than a queue, because the number of turns is not known beforehand: the last
    // loop sends as many as the watcher needs.
    server.set_handler([](const qorva_testkit::Request&) { return text_answer("noted"); });
    auto spawned = testing::spawn_fed({"--provider", "anthropic", "--api-key", "test",
                                       "--base-url", server.url(), "--no-color", "--no-tui"},
                                      {.env = {{"XDG_DATA_HOME", (user / ".local/share").string()}},
                                       .cwd = user});
    ASSERT_TRUE(spawned.has_value());
    auto& child = *spawned;
    auto* in = child.stdin_writer();
    ASSERT_NE(in, nullptr);
    const auto never = qorva_runtime::CancelToken::never();
    std::size_t turns = 0;
    // One line of input makes one turn and, as the answer calls no tool, one request. A failing
    // ASSERT in here leaves just the lambda, not the test, which is why the request count is
    // checked again before requests are indexed.
    auto turn = [&](const std::string& text) {
        ASSERT_TRUE(in->write(text + "\n", never).has_value());
        ++turns;
        ASSERT_TRUE(server.wait_for_requests(turns, std::chrono::seconds(30)));
    };
    // Counts the notices in one request's body. A request carries the conversation so far, so a
    // notice given in an earlier turn is counted again in the later ones.
    auto notices_in = [&](std::size_t request) {
        const std::string body = server.requests()[request].json_body().dump();
        std::size_t count = 0;
        for (auto at = body.find("User edited"); at != std::string::npos;
             at = body.find("User edited", at + 1))
            ++count;
        return count;
    };
    turn("one");
    // The watcher has its first watches once the home folder itself is watched.
    ASSERT_TRUE(watches_directory(child.pid(), user));
    // From here on the home folder is watched, so the program's own writes during these turns
    // could come back as notices if they were taken for the user's.
    for (const char* text : {"two", "three"}) turn(text);
    ASSERT_EQ(server.request_count(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(notices_in(i), 0u) << "request " << i;

    // An edit from outside reaches the model once, in the turn after the watcher has seen it.
    std::ofstream(notes, std::ios::app) << "edited outside\n";
    // The watcher sees the edit at a time the test cannot know, so turns are sent until one
    // carries the notice, up to 60 in all. The comparison with `turns` comes first: it stops the
    // loop after a failed turn, before `notices_in` would index a request that never came.
    while (turns < 60 && server.request_count() == turns && notices_in(turns - 1) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        turn("next");
    }
    ASSERT_EQ(server.request_count(), turns);
    const std::string last = server.requests()[turns - 1].json_body().dump();
    // The loop stopped at the first request with a notice, so exactly one means that the edit was
    // reported once and that none of the program's own files was reported beside it.
    EXPECT_EQ(notices_in(turns - 1), 1u);
    EXPECT_THAT(last, ::testing::HasSubstr("User edited `" + notes.string() +
                                           "` while I was thinking"));
    // The program reads turns until its input ends, so the input must be closed before the wait,
    // which has no time limit.
    in->close();
    auto ended = child.wait(never);
    ASSERT_TRUE(ended.has_value());
}

TEST(OwnWrites, AScriptStepsWriteIsNotReportedBack) {
    Fixture f;
    const auto file = (f.project / "from-script.txt").string();
    // The file is written by a step inside the script, not by a tool call of its own, so the write
    // has to be recognised as the agent's one level further down.
    f.server.enqueue(tool_answer(
        "toolu_s", "Script",
        {{"steps", {{{"id", "w"}, {"tool", "Write"}, {"input", {{"file_path", file}, {"content", "x\n"}}}}}}}));
    f.server.enqueue(text_answer("done."));
    // `Fixture::run` takes its options as they are, so the command line is repeated here to add
    // the variable for the script tool.
    auto options = f.options();
    options.env.emplace_back("QUORVEL_SCRIPT_TOOL", "1");
    const auto ran = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url",
                                       f.server.url(), "--no-color", "--auto-approve", "go"},
                                      options);
    ASSERT_EQ(ran.code, 0) << ran.err;
    ASSERT_EQ(f.server.request_count(), 2u);
    const auto result = tool_result(f.server.requests()[1], "toolu_s");
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->is_error) << result->text;
    // Shows that the step did write. Without this, a missing notice would prove nothing.
    EXPECT_TRUE(fs::exists(file));
    EXPECT_THAT(f.server.requests()[1].json_body().dump(),
                ::testing::Not(::testing::HasSubstr("User edited")));
}

TEST(OwnWrites, AFileChangedFromOutsideDuringTheTurnIsReported) {
    Fixture f;
    auto gate = qorva_testkit::make_gate();
    // The tool itself is of no interest. It makes the turn need a second request, the one that can
    // carry the notice; the gate keeps the turn open meanwhile.
    auto held = tool_answer("toolu_t", "todo", json::object());
    held.with_gate(gate);
    f.server.enqueue(std::move(held));
    f.server.enqueue(text_answer("done."));
    auto builder = testing::cli_builder({"--provider", "anthropic", "--api-key", "test",
                                         "--base-url", f.server.url(), "--no-color",
                                         "--auto-approve", "go"},
                                        f.options());
    // Spawned instead of run to the end, because the edit has to be made while the program waits
    // for its answer.
    auto child = builder.spawn();
    ASSERT_TRUE(child) << child.error().display();
    // The answer is held until the user's edit is made, which waits for the watch on the
    // project (the watcher starts beside the run, at idle priority).
    ASSERT_TRUE(f.server.wait_for_requests(1, std::chrono::seconds(30)));
    ASSERT_TRUE(watches_directory(child->pid(), f.project));
    const auto outside = f.project / "plan.md";
    // The file is written and closed within this statement, before the gate opens, so the change
    // falls inside the turn and ahead of the second request.
    std::ofstream(outside) << "edited by the user\n";
    gate->open();
    auto output = child->wait(qorva_runtime::CancelToken::never());
    ASSERT_TRUE(output);
    ASSERT_EQ(output->status.code(), 0) << output->err.bytes;
    ASSERT_EQ(f.server.request_count(), 2u);
    EXPECT_THAT(f.server.requests()[1].json_body().dump(),
                ::testing::HasSubstr(fmt::format("User edited `{}` while I was thinking",
                                                 outside.string())));
}

} // namespace conversation_tools_test
} // namespace
} // namespace qorva_cli
