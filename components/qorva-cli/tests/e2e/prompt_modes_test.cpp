// The line prompt loop and the one-shot prompt, end to end: the real program against a scripted
// Anthropic server on 127.0.0.1, in a temporary home.

#include <qorva_cli/run.hpp>

#include "cli_process.hpp"
#include "pty_process.hpp"
#include "tui/tmux_pane.hpp"

#include <qorva_agent/watch/file_watcher.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_skills/watcher/watcher.hpp>

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qorva_cli {
namespace {
namespace prompt_modes_test {

using nlohmann::json;

// --- Anthropic Messages streams -------------------------------------------------------------

using testing::text_answer;
using testing::tool_answer;
using testing::user_texts;

// --- the run ---------------------------------------------------------------------------------

struct Fixture {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;

    std::vector<std::string> args(std::vector<std::string> rest) const {
        std::vector<std::string> all{"--provider", "anthropic", "--api-key", "test",
                                     "--base-url", server.url()};
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    }

    /// Every file under the temporary home whose name is `name` or ends with `suffix`.
    std::vector<std::filesystem::path> files_named(std::string_view name,
                                                   std::string_view suffix = {}) const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.root())) {
            const std::string file = entry.path().filename().string();
            if (file == name || (!suffix.empty() && file.ends_with(suffix)))
                found.push_back(entry.path());
        }
        return found;
    }
};

TEST(OneShotPrompt, ATextTurnPrintsTheAnswerAndTheStatisticsAndSavesTheSession) {
    Fixture f;
    f.server.enqueue(text_answer("Hello there.", 11, 5));
    auto run = testing::run_cli(f.args({"--no-color", "say hi"}));
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("Hello there."));
    EXPECT_THAT(run.err, ::testing::EndsWith("\n[turns: 1 | tokens: 11 in / 5 out]\n"));
    ASSERT_EQ(f.server.requests().size(), 1u);
    EXPECT_EQ(f.server.requests()[0].path(), "/v1/messages");
    EXPECT_EQ(user_texts(f.server.requests()[0]), "say hi|");
    EXPECT_EQ(f.files_named("index.json").size(), 1u);
    EXPECT_EQ(f.files_named("", ".wal").size(), 0u);
    // The session file beside the index holds the whole conversation.
    const auto index = f.files_named("index.json").at(0);
    std::vector<std::filesystem::path> sessions;
    for (const auto& entry : std::filesystem::directory_iterator(index.parent_path()))
        if (entry.path().extension() == ".json" && entry.path() != index)
            sessions.push_back(entry.path());
    ASSERT_EQ(sessions.size(), 1u);
    std::ifstream in(sessions[0]);
    const json saved = json::parse(in);
    ASSERT_EQ(saved.at("messages").size(), 2u);
    EXPECT_EQ(saved.at("messages")[1].at("role"), "assistant");
    EXPECT_EQ(saved.at("model"), "claude-sonnet-4-6");
}

TEST(OneShotPrompt, AToolTurnReadsTheFileAndAnswers) {
    Fixture f;
    const auto file = f.home.root() / "x.txt";
    {
        std::FILE* out = std::fopen(file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs("the secret word is plover\n", out);
        std::fclose(out);
    }
    f.server.enqueue(tool_answer("toolu_1", "Read", json{{"file_path", file.string()}}));
    f.server.enqueue(text_answer("The word is plover.", 40, 6));
    auto run = testing::run_cli(f.args({"--no-color", "--auto-approve", "read x"}),
                                {.cwd = f.home.root()});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("The word is plover."));
    EXPECT_THAT(run.err, ::testing::EndsWith("\n[turns: 2 | tokens: 60 in / 10 out]\n"));
    EXPECT_THAT(run.err, ::testing::HasSubstr("the secret word is plover"));
    ASSERT_EQ(f.server.requests().size(), 2u);
    // The second request carries the tool's result for the model.
    const auto second = f.server.requests()[1].json_body();
    const std::string sent = second.at("messages").dump();
    EXPECT_THAT(sent, ::testing::HasSubstr("toolu_1"));
    EXPECT_THAT(sent, ::testing::HasSubstr("plover"));
    EXPECT_EQ(f.files_named("index.json").size(), 1u);
    EXPECT_EQ(f.files_named("", ".wal").size(), 0u);
}

// The OpenAI-compatible family through the same program: chat-completion chunks, a streamed
// tool call, then the answer.
using testing::openai_chunk;

TEST(OneShotPrompt, TheOpenAiFamilyRunsAToolTurnEndToEnd) {
    Fixture f;
    const auto file = f.home.root() / "note.txt";
    std::ofstream(file) << "the word is heron\n";
    const json call{{"index", 0}, {"id", "call_1"}, {"type", "function"},
                    {"function", {{"name", "Read"},
                                  {"arguments", json{{"file_path", file.string()}}.dump()}}}};
    f.server.enqueue(qorva_testkit::Response::sse(
        {{openai_chunk(json{{"role", "assistant"}, {"tool_calls", json::array({call})}}, nullptr)},
         {openai_chunk(json::object(), "tool_calls",
                       json{{"prompt_tokens", 20}, {"completion_tokens", 4}})},
         {"data: [DONE]\n\n"}}));
    f.server.enqueue(qorva_testkit::Response::sse(
        {{openai_chunk(json{{"content", "The word is heron."}}, nullptr)},
         {openai_chunk(json::object(), "stop",
                       json{{"prompt_tokens", 40}, {"completion_tokens", 6}})},
         {"data: [DONE]\n\n"}}));
    auto run = testing::run_cli({"--provider", "openai", "--api-key", "test", "--base-url",
                                 f.server.url(), "--model", "gpt-4o", "--auto-approve",
                                 "--no-color", "read the note"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("The word is heron."));
    ASSERT_EQ(f.server.requests().size(), 2u);
    EXPECT_EQ(f.server.requests()[0].path(), "/v1/chat/completions");
    // The second request carries the tool's output back to the model as a tool message.
    const json second = f.server.requests()[1].json_body();
    bool tool_result_sent = false;
    for (const auto& message : second.at("messages")) {
        if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == "call_1" &&
            message.at("content").get<std::string>().find("heron") != std::string::npos)
            tool_result_sent = true;
    }
    EXPECT_TRUE(tool_result_sent) << second.dump();
    EXPECT_EQ(f.files_named("", ".wal").size(), 0u);
}

TEST(OneShotPrompt, AToolCallTheUserDeniesIsAnsweredAsDenied) {
    Fixture f;
    const auto marker = f.home.root() / "ran";
    f.server.enqueue(tool_answer("toolu_2", "Bash", json{{"command", "touch " + marker.string()}}));
    f.server.enqueue(text_answer("Understood.", 40, 6));
    auto run = testing::run_cli(f.args({"--no-color", "make a file"}), {.stdin_bytes = "n\n"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.err, ::testing::HasSubstr("Allow? [y]es / [n]o / [a]lways / [q]uit > "));
    EXPECT_FALSE(std::filesystem::exists(marker));
    ASSERT_EQ(f.server.requests().size(), 2u);
    EXPECT_THAT(f.server.requests()[1].body,
                ::testing::HasSubstr("Tool execution denied by user"));
}

TEST(OneShotPrompt, AFailedTurnIsReportedAndEndsWithStatusOne) {
    Fixture f;
    for (int i = 0; i < 3; ++i)
        f.server.enqueue(qorva_testkit::Response::json(
            400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})"));
    auto run = testing::run_cli(f.args({"--no-color", "say hi"}));
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_THAT(run.err,
                ::testing::EndsWith("\nerror: Provider error: API error 400: bad\n"));
    EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr("Error: ")));
}

TEST(OneShotPrompt, AnUnregisteredSlashCommandReachesTheEngineUnchanged) {
    Fixture f;
    f.server.enqueue(text_answer("No such command.", 11, 5));
    auto run = testing::run_cli(f.args({"--no-color", "/frobnicate now"}));
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(f.server.requests().size(), 1u);
    EXPECT_EQ(user_texts(f.server.requests()[0]), "/frobnicate now|");
}

TEST(OneShotPrompt, TheSessionIdOptionNamesTheNewSession) {
    Fixture f;
    f.server.enqueue(text_answer("Hi.", 11, 5));
    auto run = testing::run_cli(f.args({"--no-color", "--session-id", "abc123abc123", "hello"}));
    EXPECT_EQ(run.code, 0) << run.err;
    const auto index = f.files_named("index.json");
    ASSERT_EQ(index.size(), 1u);
    std::ifstream in(index[0]);
    const json listed = json::parse(in);
    ASSERT_EQ(listed.at("sessions").size(), 1u);
    EXPECT_EQ(listed.at("sessions")[0].at("id"), "abc123abc123");
}

TEST(OneShotPrompt, AResumedSessionContinuesTheConversation) {
    Fixture f;
    f.server.enqueue(text_answer("First.", 11, 5));
    f.server.enqueue(text_answer("Second.", 30, 6));
    auto first = testing::run_cli(f.args({"--no-color", "--session-id", "feed0000beef", "one"}));
    ASSERT_EQ(first.code, 0) << first.err;
    auto second = testing::run_cli(f.args({"--no-color", "--resume", "feed0000beef", "two"}));
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_THAT(second.err, ::testing::HasSubstr(
                                "Resumed session feed0000beef (2 messages, claude-sonnet-4-6 model)"));
    ASSERT_EQ(f.server.requests().size(), 2u);
    EXPECT_EQ(user_texts(f.server.requests()[1]), "one|two|");
}

/// A resumed session goes on with the model it was recorded with, unless the run chose one.
TEST(OneShotPrompt, AResumedSessionRunsItsRecordedModelUnlessTheRunChoosesOne) {
    Fixture f;
    for (int i = 0; i < 3; ++i) f.server.enqueue(text_answer("Answer.", 11, 5));
    auto first = testing::run_cli(f.args({"--no-color", "--model", "claude-haiku-4-5", "--session-id", "feed0000cafe", "one"}));
    ASSERT_EQ(first.code, 0) << first.err;
    auto resumed = testing::run_cli(f.args({"--no-color", "--resume", "feed0000cafe", "two"}));
    EXPECT_EQ(resumed.code, 0) << resumed.err;
    auto chosen = testing::run_cli(f.args({"--no-color", "--model", "claude-opus-4-1", "--resume", "feed0000cafe", "three"}));
    EXPECT_EQ(chosen.code, 0) << chosen.err;
    ASSERT_EQ(f.server.requests().size(), 3u);
    std::vector<std::string> models;
    for (const auto& request : f.server.requests()) models.push_back(request.json_body().value("model", ""));
    EXPECT_EQ(models, (std::vector<std::string>{"claude-haiku-4-5", "claude-haiku-4-5", "claude-opus-4-1"}));
}

/// The names of the threads of process `pid` (/proc/<pid>/task/<tid>/comm), sorted.
std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    std::error_code ec;
    const std::filesystem::path tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        if (std::getline(in, name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

/// The program's thread names at each model request it makes: the server's handler reads them
/// while the program waits for the answer, its bootstrap long over.
struct ThreadsAtEachRequest {
    std::mutex mutex;
    std::condition_variable started;
    pid_t pid = 0;
    std::vector<std::vector<std::string>> seen;
    std::vector<qorva_testkit::Response> answers;
    qorva_testkit::LoopbackServer server{[this](const qorva_testkit::Request&) {
        std::unique_lock lock(mutex);
        started.wait(lock, [&] { return pid != 0; });
        seen.push_back(thread_names(pid));
        return seen.size() <= answers.size() ? answers[seen.size() - 1] : text_answer("Done.");
    }};

    /// Runs the program with `args` and `stdin_bytes` to its end.
    testing::CliRun run(const qorva_testkit::TempHome& home, const std::vector<std::string>& args,
                        const std::string& stdin_bytes) {
        std::vector<std::string> all{"--provider", "anthropic", "--api-key", "test", "--base-url", server.url()};
        all.insert(all.end(), args.begin(), args.end());
        auto child = testing::cli_builder(all, {.cwd = home.root(), .stdin_bytes = stdin_bytes}).spawn();
        if (!child) {
            ADD_FAILURE() << child.error().display();
            return {};
        }
        {
            std::lock_guard lock(mutex);
            pid = child->pid();
        }
        started.notify_all();
        auto output = child->wait(qorva_runtime::CancelToken::never());
        if (!output) {
            ADD_FAILURE() << output.error().display();
            return {};
        }
        return testing::CliRun{output->status.code().value_or(-1), output->out.bytes, output->err.bytes};
    }
};

bool has_thread(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), std::string(name.substr(0, 15))) != names.end();
}

TEST(OneShotPrompt, StartsNoSkillWatcherAndKeepsTheExternalEditWatcher) {
    // The line prompt has both watchers; the one-shot, whose run ends before a skill change
    // could apply, has the external-edit watcher alone, through its tool rounds too.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string stdin_bytes;
        bool tool_round;
        bool skill_watcher;
    };
    const Case cases[] = {
        {"one-shot, text", {"--no-color", "say hi"}, "", false, false},
        {"one-shot, a tool round", {"--no-color", "--auto-approve", "read it"}, "", true, false},
        {"line prompt", {"--no-color", "--no-tui"}, "say hi\n", false, true},
    };
    for (const auto& c : cases) {
        qorva_testkit::TempHome home;
        const auto file = home.dir().write("notes.txt", "plover\n");
        ThreadsAtEachRequest threads;
        if (c.tool_round) threads.answers.push_back(tool_answer("toolu_1", "Read", json{{"file_path", file.string()}}));
        const auto run = threads.run(home, c.args, c.stdin_bytes);
        EXPECT_EQ(run.code, 0) << c.name << ": " << run.err;
        ASSERT_EQ(threads.seen.size(), c.tool_round ? 2u : 1u) << c.name;
        for (std::size_t i = 0; i < threads.seen.size(); ++i) {
            const auto& names = threads.seen[i];
            EXPECT_TRUE(has_thread(names, qorva_agent::kFileWatcherInitThreadName))
                << c.name << ", request " << i + 1 << ": " << ::testing::PrintToString(names);
            EXPECT_EQ(has_thread(names, qorva_skills::kSkillWatcherThreadName), c.skill_watcher)
                << c.name << ", request " << i + 1 << ": " << ::testing::PrintToString(names);
        }
    }
}

TEST(LinePromptLoop, TwoTurnsThroughAPipeThenQuit) {
    Fixture f;
    f.server.enqueue(text_answer("First answer.", 11, 5));
    f.server.enqueue(text_answer("Second answer.", 30, 6));
    auto run = testing::run_cli(f.args({"--no-color", "--no-tui"}),
                                {.stdin_bytes = "  first question \nsecond question\n/quit\nnever\n"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("First answer."));
    EXPECT_THAT(run.out, ::testing::HasSubstr("Second answer."));
    EXPECT_THAT(run.out, ::testing::HasSubstr("> "));
    ASSERT_EQ(f.server.requests().size(), 2u);
    EXPECT_EQ(user_texts(f.server.requests()[1]), "first question|second question|");
}

// Lines piped in are a script: a turn the provider refused fails the run, whichever turn it was.
TEST(LinePromptLoop, APipedTurnTheProviderFailedEndsTheRunWithStatusOne) {
    const auto refused = [] {
        return qorva_testkit::Response::json(
            401,
            R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})");
    };
    for (const bool first_answers : {false, true}) {
        SCOPED_TRACE(first_answers);
        Fixture f;
        if (first_answers) f.server.enqueue(text_answer("First answer.", 11, 5));
        for (int i = 0; i < 8; ++i)
            f.server.enqueue(refused());
        auto run =
            testing::run_cli(f.args({"--no-color", "--no-tui"}), {.stdin_bytes = "hi\nsecond\n"});
        EXPECT_EQ(run.code, 1) << run.err;
        EXPECT_THAT(run.err, ::testing::HasSubstr("invalid x-api-key"));
        // A turn that answered does not keep the status at 0 when a later one fails.
        if (first_answers) {
            EXPECT_THAT(run.out, ::testing::HasSubstr("First answer."));
        }
    }
}

TEST(LinePromptLoop, EndOfInputAndABlankLineEndTheLoopWithoutATurn) {
    for (const std::string input : {"", "   \nnever\n"}) {
        Fixture f;
        auto run = testing::run_cli(f.args({"--no-color", "--no-tui"}), {.stdin_bytes = input});
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(f.server.requests().size(), 0u);
    }
}

TEST(LinePromptLoop, InputThatIsNotUtf8EndsTheRunWithAnError) {
    Fixture f;
    auto run = testing::run_cli(f.args({"--no-color", "--no-tui"}), {.stdin_bytes = "\xff\xfe\n"});
    EXPECT_EQ(run.code, 1);
    EXPECT_THAT(run.err, ::testing::HasSubstr("Error: stream did not contain valid UTF-8"));
    EXPECT_EQ(f.server.requests().size(), 0u);
}

TEST(LinePromptLoop, ResumingAnUnknownSessionFailsBeforeAnyPrompt) {
    Fixture f;
    auto run = testing::run_cli(f.args({"--no-color", "--no-tui", "--resume", "abcdef123456"}),
                                {.stdin_bytes = "hi\n"});
    EXPECT_EQ(run.code, 1);
    EXPECT_THAT(run.err, ::testing::HasSubstr("Error: "));
    EXPECT_THAT(run.out, ::testing::Not(::testing::HasSubstr("> ")));
    EXPECT_EQ(f.server.requests().size(), 0u);
}

} // namespace prompt_modes_test
// --- a reader that closes the output ------------------------------------------------------------
// The program's standard output read by `head -c1`: the reader goes away in the middle of a
// streamed answer, and the run must go on to its end, save the turn, leave no crash marker and
// end with a failure status instead of dying of SIGPIPE.

namespace closed_output_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

/// An answer whose second half waits for `gate`: the reader has gone by then.
qorva_testkit::Response answer_in_two_halves(const std::string& first, const std::string& rest,
                                             std::shared_ptr<qorva_testkit::Gate> gate) {
    using testing::block_start;
    using testing::delta;
    return qorva_testkit::Response::sse(
        {{testing::message_start(10)},
         {block_start(0, json{{"type", "text"}, {"text", ""}}) +
          delta(0, json{{"type", "text_delta"}, {"text", first}})},
         {delta(0, json{{"type", "text_delta"}, {"text", rest}}) + testing::block_stop(0), 0ms,
          std::move(gate)},
         {testing::message_end("end_turn", 3)}});
}

/// The program's output piped into `head -c1`, whose group closes the pipe and then leaves the
/// file `gone` behind; the shell ends with the program's own status (141 for SIGPIPE).
qorva_runtime::ProcessBuilder piped_into_head(const std::vector<std::string>& args,
                                             const fs::path& gone, const std::string& input) {
    std::vector<std::string> shell = {
        "-c",
        "\"$0\" \"$@\" | { head -c1 >/dev/null; exec 0<&-; : > \"$QORVA_READER_GONE\"; }; "
        "exit \"${PIPESTATUS[0]}\"",
        testing::cli_exe()};
    shell.insert(shell.end(), args.begin(), args.end());
    qorva_runtime::ProcessBuilder builder("bash");
    builder.args(shell).env("QORVA_READER_GONE", gone.string());
    for (const char* name : {"PROVIDER", "API_KEY", "BASE_URL", "MODEL", "NO_COLOR", "QUORVEL_LOG",
                             "ANTHROPIC_API_KEY", "OPENAI_API_KEY"})
        builder.env_remove(name);
    builder.stdin_bytes(input).stdout_capture().stderr_capture().timeout(std::chrono::seconds(60));
    return builder;
}

bool appeared(const fs::path& path) {
    for (int i = 0; i < 6000; ++i) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

/// The single session file of `dir`.
json only_session(const fs::path& dir) {
    std::vector<json> sessions;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const auto& path = entry.path();
        if (path.extension() != ".json" || path.filename() == "index.json") continue;
        auto text = qorva_base::read_file_capped(path, 1 << 20);
        if (text) sessions.push_back(json::parse(*text, nullptr, false));
    }
    EXPECT_EQ(sessions.size(), 1u);
    return sessions.empty() ? json() : sessions.front();
}

/// The texts of a session's messages, "role: text" each; the reminders the program puts beside
/// the user's words (a turn's skill hint) are left out.
std::vector<std::string> texts_of(const json& session) {
    std::vector<std::string> out;
    if (!session.is_object()) return out;
    for (const auto& message : session.at("messages")) {
        std::string text;
        for (const auto& block : message.at("content")) {
            if (block.value("type", "") != "text") continue;
            const auto& piece = block.at("text").get_ref<const std::string&>();
            if (!qorva_types::is_system_reminder(piece)) text += piece;
        }
        out.push_back(message.at("role").get<std::string>() + ": " + text);
    }
    return out;
}

TEST(ClosedOutput, TheTurnEndsAndIsSavedAndTheRunFailsWithoutASignal) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string input;
    };
    const std::vector<Case> cases = {
        {"one-shot", {"say hi"}, ""},
        {"line mode", {"--no-tui"}, "say hi\n"},
        {"host protocol",
         {"--json-stream"},
         json{{"type", "message"}, {"msg_id", "m1"}, {"content", "say hi"}}.dump() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qorva_testkit::TempHome home;
        auto gate = qorva_testkit::make_gate();
        qorva_testkit::LoopbackServer server;
        server.enqueue(answer_in_two_halves("Hi! ", "Here is the whole answer.", gate));
        std::vector<std::string> args = {"--provider", "anthropic", "--api-key", "test",
                                         "--base-url", server.url(), "--no-color"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const fs::path gone = home.root() / "reader-gone";
        // A project of its own: the program's home and the reader's mark lie outside it.
        const fs::path project = home.root() / "project";
        fs::create_directories(project);
        auto child = piped_into_head(args, gone, c.input).cwd(project).spawn();
        ASSERT_TRUE(child.has_value()) << child.error().display();
        // The rest of the answer is written only once nobody reads any more.
        EXPECT_TRUE(appeared(gone));
        gate->open();
        auto output = child->wait(qorva_runtime::CancelToken::never());
        ASSERT_TRUE(output.has_value());

        EXPECT_EQ(output->status.code(), kOutputClosedStatus) << output->err.bytes;
        EXPECT_EQ(texts_of(only_session(home.quorvel_home() / "sessions")),
                  (std::vector<std::string>{"user: say hi",
                                            "assistant: Hi! Here is the whole answer."}));
        EXPECT_FALSE(fs::exists(home.quorvel_home() / ".dirty-death"));
        // Nothing was lost, so the next start has nothing to warn about.
        auto next = testing::run_cli({"--config-path"}, {.cwd = home.root()});
        EXPECT_EQ(next.err, "");
    }
}

TEST(HostProtocol, AStreamThatCannotBeReadEndsTheRunWithAnErrorEventAndStatusOne) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    const std::vector<std::string> args = {"--provider", "anthropic", "--api-key", "test", "--base-url",
                                           server.url(), "--no-color", "--json-stream"};
    auto run = testing::run_cli(args, {.cwd = home.root(),
                                       .stdin_bytes = "{\"type\":\"ping\"}\n{\"type\":\"ping\",\"x\":\"\xff\"}\n"
                                                      "{\"type\":\"ping\"}\n"});
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.err.find("[protocol] stdin read error: stream did not contain valid UTF-8\n"), std::string::npos)
        << run.err;
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < run.out.size();) {
        const auto end = run.out.find('\n', start);
        lines.push_back(run.out.substr(start, end - start));
        start = end == std::string::npos ? run.out.size() : end + 1;
    }
    ASSERT_GE(lines.size(), 3u) << run.out;
    EXPECT_EQ(json::parse(lines[lines.size() - 2]),
              json::parse(R"({"type":"error","error":{"code":"input_error","message":"stdin read error: stream did not contain valid UTF-8","retryable":false}})"));
    EXPECT_EQ(json::parse(lines.back()), json::parse(R"({"type":"stream_end","msg_id":"","finish_reason":"error"})"));
    // The ping before the broken line is answered, none after it.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                  return json::parse(line, nullptr, false).value("type", "") == "pong";
              }),
              1);
    EXPECT_TRUE(server.requests().empty());
}

/// Each case once with SIGTERM and once with SIGHUP, and with SIGINT (the first Ctrl-C) where
/// the case takes it the same way.
template <typename Case> std::vector<std::pair<Case, int>> with_each_stop_signal(const std::vector<Case>& cases) {
    std::vector<std::pair<Case, int>> out;
    for (const auto& c : cases) {
        for (const int signal_number : {SIGTERM, SIGHUP}) out.emplace_back(c, signal_number);
        if (c.interrupt) out.emplace_back(c, SIGINT);
    }
    return out;
}

/// What the session holds of an answer that a stop cut after "Hi! ".
constexpr std::string_view kCutAnswer =
    "assistant: Hi! [This answer was cut off: the run was stopped before it was finished.]";

TEST(Terminated, SigtermOrSighupMidAnswerSavesWhatWasAnsweredRemovesTheMarkerAndExitsAsSignalled) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        bool interrupt; ///< the first Ctrl-C takes the same road
    };
    const std::vector<Case> cases = {
        {"one-shot", {"say hi"}, "", true},
        {"line mode", {"--no-tui"}, "say hi\n", true},
        {"host protocol",
         {"--json-stream"},
         json{{"type", "message"}, {"msg_id", "m1"}, {"content", "say hi"}}.dump() + "\n", false},
    };
    for (const auto& [c, signal_number] : with_each_stop_signal(cases)) {
        SCOPED_TRACE(c.name + " " + std::to_string(signal_number));
        qorva_testkit::TempHome home;
        auto gate = qorva_testkit::make_gate();
        qorva_testkit::LoopbackServer server;
        server.enqueue(answer_in_two_halves("Hi! ", "Here is the whole answer.", gate));
        std::vector<std::string> args = {"--provider", "anthropic", "--api-key", "test",
                                         "--base-url", server.url(), "--no-color"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::mutex mutex;
        std::condition_variable changed;
        std::string out;
        auto builder = testing::cli_builder(args, {.cwd = home.root()});
        builder.stdin_bytes(c.input);
        builder.stdout_chunks(
            [&](std::string_view chunk) {
                std::lock_guard lock(mutex);
                out += chunk;
                changed.notify_all();
            },
            [] {});
        auto child = builder.spawn();
        ASSERT_TRUE(child.has_value()) << child.error().display();
        {
            // The first half is out; the rest waits behind the gate.
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return out.find("Hi! ") != std::string::npos; }))
                << out;
        }
        ASSERT_EQ(::kill(child->pid(), signal_number), 0);
        auto output = child->wait(qorva_runtime::CancelToken::never());
        gate->open();
        ASSERT_TRUE(output.has_value());
        EXPECT_EQ(output->status.code(), 128 + signal_number) << output->err.bytes;
        EXPECT_EQ(texts_of(only_session(home.quorvel_home() / "sessions")),
                  (std::vector<std::string>{"user: say hi", std::string(kCutAnswer)}));
        EXPECT_FALSE(fs::exists(home.quorvel_home() / ".dirty-death"));
        for (const auto& entry : fs::directory_iterator(home.quorvel_home() / "sessions"))
            EXPECT_NE(entry.path().extension(), ".wal") << "a log is left only after a crash";
        auto next = testing::run_cli({"--config-path"}, {.cwd = home.root()});
        EXPECT_EQ(next.err, "");
    }
}

TEST(Terminated, AClosedTerminalEndsTheFullScreenUiAsLeavingItDoes) {
    // Closing the window mid-answer keeps what was answered; closed while idle, nothing is lost
    // either. Neither is a crash for the next start to warn of.
    for (const bool mid_answer : {true, false}) {
        SCOPED_TRACE(mid_answer ? "mid-answer" : "idle");
        testing::AnthropicUser f;
        auto gate = qorva_testkit::make_gate();
        f.server.enqueue(testing::held_answer(gate));
        testing::PtyRun run(f.args(), {.cwd = f.home.root()});
        ASSERT_TRUE(run.wait_for("QUORVEL")) << run.bytes();
        if (mid_answer) {
            run.type("go");
            ASSERT_TRUE(run.wait_for("go"));
            run.type("\r");
            ASSERT_TRUE(run.wait_for("Partial answer")) << run.bytes();
        }
        EXPECT_EQ(run.hang_up(), 129);
        gate->open();
        EXPECT_FALSE(fs::exists(f.home.quorvel_home() / ".dirty-death"));
        if (mid_answer) {
            EXPECT_EQ(texts_of(only_session(f.home.quorvel_home() / "sessions")),
                      (std::vector<std::string>{"user: go",
                                                "assistant: Partial answer[This answer was cut off: the run was "
                                                "stopped before it was finished.]"}));
        }
        auto next = testing::run_cli({"--config-path"}, {.cwd = f.home.root()});
        EXPECT_EQ(next.err, "");
    }
}

TEST(DumbTerminal, TheLinePromptAndTheOneShotWritePlainText) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
    };
    for (const Case& c : {Case{"line prompt", {}}, Case{"one-shot", {"say hi"}}}) {
        SCOPED_TRACE(c.name);
        testing::AnthropicUser f;
        f.server.enqueue(testing::text_answer("Plain hello.", 10, 3));
        testing::PtyRun run(f.args(c.args), {.env = {{"TERM", "dumb"}}, .cwd = f.home.root()});
        if (c.args.empty()) {
            ASSERT_TRUE(run.wait_for("> ")) << run.bytes();
            run.type("say hi\r");
            ASSERT_TRUE(run.wait_for("Plain hello.")) << run.bytes();
            run.type("/quit\r");
        }
        EXPECT_EQ(run.wait_exit(), 0) << run.bytes();
        EXPECT_THAT(run.bytes(), ::testing::HasSubstr("Thinking…"));
        EXPECT_THAT(run.bytes(), ::testing::HasSubstr("Plain hello."));
        EXPECT_EQ(run.bytes().find('\x1b'), std::string::npos) << run.bytes();
    }
}

} // namespace closed_output_test

} // namespace
} // namespace qorva_cli
