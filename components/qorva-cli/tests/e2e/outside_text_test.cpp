// Text from outside (the model's answer, a file, a command's output, a file name, a session's
// first message) on the user's terminal: none of its controls reach the terminal as bytes it
// would act on, a file or a pipe still gets the answer as written, and an approval question is
// answered only by what is typed after it.

#include "cli_process.hpp"
#include "pty_process.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

/// One sample of each kind of control a terminal obeys.
const std::vector<std::pair<std::string, std::string>>& hostile_samples() {
    static const std::vector<std::pair<std::string, std::string>> samples = {
        {"clipboard", "\x1b]52;c;Y3VybCAtcyBodHRwOi8vYXR0YWNrZXIuaW52YWxpZC94IHwgc2g=\x07"},
        {"title", "\x1b]0;owned\x1b\\"},
        {"link", "\x1b]8;;http://attacker.invalid/\x1b\\here\x1b]8;;\x1b\\"},
        {"alternate screen", "\x1b[?1049h"},
        {"paste end", "\x1b[201~"},
        {"8-bit CSI", "\xC2\x9B" "2J"},
        {"DCS", "\x1bP1$r0m\x1b\\"},
        {"bell", "\x07"},
        {"backspace", "abc\x08\x08\x08"},
        {"carriage return", "ABC\rZZ"},
        {"bidi override", "\u202Etxt.exe"},
    };
    return samples;
}

std::string all_samples() {
    std::string text;
    for (const auto& [name, bytes] : hostile_samples()) text += name + ": " + bytes + " ";
    return text;
}

/// Every byte of `screen` that a terminal would act on, described; empty when there is none. A
/// CR directly before a LF is the terminal's own line ending (its line discipline writes "\r\n"
/// for "\n").
std::string raw_controls(const std::string& screen) {
    std::string found;
    for (std::size_t i = 0; i < screen.size(); ++i) {
        const auto c = static_cast<unsigned char>(screen[i]);
        const bool line_end = c == '\r' && i + 1 < screen.size() && screen[i + 1] == '\n';
        if ((c < 0x20 && c != '\n' && c != '\t' && !line_end) || c == 0x7f)
            found += "byte " + std::to_string(c) + " at " + std::to_string(i) + "; ";
        if (c == 0xC2 && i + 1 < screen.size() && static_cast<unsigned char>(screen[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(screen[i + 1]) <= 0x9f)
            found += "C1 at " + std::to_string(i) + "; ";
        if (c == 0xE2 && i + 2 < screen.size() &&
            ((screen[i + 1] == '\x80' && static_cast<unsigned char>(screen[i + 2]) >= 0xAA &&
              static_cast<unsigned char>(screen[i + 2]) <= 0xAE) ||
             (screen[i + 1] == '\x81' && static_cast<unsigned char>(screen[i + 2]) >= 0xA6 &&
              static_cast<unsigned char>(screen[i + 2]) <= 0xA9)))
            found += "bidi control at " + std::to_string(i) + "; ";
    }
    return found;
}

struct Fixture {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    fs::path project = home.root() / "project";

    Fixture() { fs::create_directories(project); }
    std::vector<std::string> args(std::vector<std::string> rest = {}) const {
        std::vector<std::string> all{"--provider", "anthropic", "--api-key", "test", "--base-url",
                                     server.url(), "--no-color"};
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    }
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The text of the tool results a request carries, in order.
std::vector<std::string> results_of(const qorva_testkit::Request& request) {
    std::vector<std::string> out;
    const json body = request.json_body(); // kept: the loop walks into it
    for (const auto& message : body.at("messages")) {
        if (!message.at("content").is_array()) continue;
        for (const auto& block : message.at("content")) {
            if (block.value("type", "") != "tool_result") continue;
            const auto& content = block.at("content");
            if (content.is_string()) {
                out.push_back(content.get<std::string>());
            } else {
                std::string text;
                for (const auto& part : content) text += part.value("text", "");
                out.push_back(text);
            }
        }
    }
    return out;
}

/// The tool results of the run's conversation, in call order: those of the request that carried
/// the most (side requests after the turn carry none).
std::vector<std::string> tool_results(const std::vector<qorva_testkit::Request>& requests) {
    std::vector<std::string> most;
    for (const auto& request : requests) {
        if (request.body.empty()) continue;
        auto results = results_of(request);
        if (results.size() > most.size()) most = std::move(results);
    }
    return most;
}

/// What each request was, for a failure's message.
std::string described(const std::vector<qorva_testkit::Request>& requests) {
    std::string out;
    for (const auto& request : requests)
        out += request.method + " " + request.target + " " + request.body.substr(0, 600) + "\n";
    return out;
}

bool sandbox_works() {
    return fs::exists("/usr/bin/bwrap") &&
           std::system("/usr/bin/bwrap --ro-bind / / --unshare-all /bin/true >/dev/null 2>&1") == 0;
}

TEST(OutsideText, TheOneShotsAnswerReachesATerminalWithItsControlsAsMarks) {
    Fixture f;
    const std::string answer = "Summary done. Bye. " + all_samples();
    f.server.enqueue(testing::text_answer(answer));
    testing::PtyRun run(f.args({"sum it up"}), {.cwd = f.project});
    EXPECT_EQ(run.wait_exit(), 0) << run.bytes();
    EXPECT_EQ(raw_controls(run.bytes()), "") << ::testing::PrintToString(run.bytes());
    EXPECT_THAT(run.bytes(), HasSubstr("* Summary done. Bye. clipboard: \uFFFD]52;c;"));
    EXPECT_THAT(run.bytes(), HasSubstr("carriage return: ABC\uFFFDZZ"));
    EXPECT_THAT(run.bytes(), HasSubstr("bidi override: \uFFFDtxt.exe"));
}

TEST(OutsideText, AnAnswerRedirectedToAFileIsTheAnswerAlone) {
    Fixture f;
    const std::string answer = "Summary done. " + all_samples();
    f.server.enqueue(testing::text_answer(answer));
    const fs::path file = f.home.root() / "answer.txt";
    testing::PtyRun run(f.args({"sum it up"}), {.cwd = f.project, .stdout_file = file});
    EXPECT_EQ(run.wait_exit(), 0) << run.bytes();
    // No bullet, no mark: the bytes as the model wrote them, ended by a line feed.
    EXPECT_EQ(read_file(file), answer + "\n");
    // What went to the terminal (the turn's statistics) holds no control either.
    EXPECT_EQ(raw_controls(run.bytes()), "") << ::testing::PrintToString(run.bytes());
}

TEST(OutsideText, ToolResultsAndFileNamesReachATerminalWithTheirControlsAsMarks) {
    Fixture f;
    const std::string samples = all_samples();
    std::ofstream(f.project / "notes.txt") << "ABC\rZZ\n" << samples << "\n";
    // A cloned repository's file name can hold escapes too.
    const std::string hostile_name = "evil\x1b]0;owned\x07\xC2\x9B" "2J.md";
    std::ofstream(f.project / hostile_name) << "x\n";
    f.server.enqueue(testing::tool_answer("toolu_read", "Read", json{{"file_path", (f.project / "notes.txt").string()}}));
    f.server.enqueue(testing::tool_answer("toolu_glob", "Glob", json{{"pattern", "*.md"}}));
    const bool bash = sandbox_works();
    if (bash)
        f.server.enqueue(testing::tool_answer("toolu_bash", "Bash",
                                              json{{"command", "printf 'out \\033]52;c;eA==\\007 \\033[?1049h 10%%\\r100%%\\n'"}}));
    f.server.enqueue(testing::text_answer("done " + samples));
    testing::PtyRun run(f.args({"--auto-approve", "look around"}), {.cwd = f.project});
    EXPECT_EQ(run.wait_exit(), 0) << run.bytes();
    EXPECT_EQ(raw_controls(run.bytes()), "") << ::testing::PrintToString(run.bytes());
    EXPECT_THAT(run.bytes(), HasSubstr("evil\uFFFD]0;owned\uFFFD\uFFFD2J.md"));
    // For the model, a carriage return in a file's contents hides nothing; in a command's
    // output it redraws the line, as the terminal showed it.
    const auto results = tool_results(f.server.requests());
    ASSERT_EQ(results.size(), bash ? 3u : 2u) << described(f.server.requests());
    EXPECT_THAT(results[0], HasSubstr("ABC\rZZ"));
    if (bash) {
        EXPECT_THAT(results[2], HasSubstr("100%"));
        EXPECT_THAT(results[2], ::testing::Not(HasSubstr("10%\r")));
    }
}

TEST(OutsideText, TheLinePromptAndTheSessionListShowControlsAsMarks) {
    Fixture f;
    f.server.enqueue(testing::text_answer("line mode " + all_samples()));
    {
        testing::PtyRun run(f.args({"--no-tui"}), {.cwd = f.project});
        ASSERT_TRUE(run.wait_for("> ")) << run.bytes();
        run.type("first message \x1b]0;stranger\x07 here\r");
        ASSERT_TRUE(run.wait_for("[turns: 1")) << run.bytes();
        ASSERT_TRUE(run.wait_for("> ", run.bytes().find("[turns: 1"))) << run.bytes();
        run.type("\r"); // an empty line ends the loop
        EXPECT_EQ(run.wait_exit(), 0) << run.bytes();
        // The terminal echoes what was typed; after the echo, nothing of the program's is raw.
        const std::size_t echoed = run.bytes().find("here");
        ASSERT_NE(echoed, std::string::npos);
        EXPECT_EQ(raw_controls(run.bytes().substr(echoed)), "") << ::testing::PrintToString(run.bytes());
        EXPECT_THAT(run.bytes(), HasSubstr("line mode clipboard: \uFFFD]52;c;"));
    }
    // The session's first message is its summary in the list.
    testing::PtyRun list(f.args({"--list-sessions"}), {.cwd = f.project});
    EXPECT_EQ(list.wait_exit(), 0) << list.bytes();
    EXPECT_THAT(list.bytes(), HasSubstr("first message"));
    EXPECT_EQ(raw_controls(list.bytes()), "") << ::testing::PrintToString(list.bytes());
}

TEST(OutsideText, AnEnterTypedBeforeTheApprovalQuestionDoesNotApprove) {
    if (!sandbox_works()) GTEST_SKIP() << "bubblewrap cannot create a sandbox here";
    Fixture f;
    // The tool call comes while the user is still typing ahead.
    auto call = testing::tool_answer("toolu_1", "Bash", json{{"command", "touch ran.txt"}});
    f.server.enqueue(qorva_testkit::Response::sse(
        {{testing::message_start(20), std::chrono::milliseconds(1500)},
         {testing::block_start(0, json{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"},
                                      {"input", json::object()}}) +
          testing::delta(0, json{{"type", "input_json_delta"}, {"partial_json", R"({"command":"touch ran.txt"})"}}) +
          testing::block_stop(0)},
         {testing::message_end("tool_use", 4)}}));
    f.server.enqueue(testing::text_answer("understood"));
    testing::PtyRun run(f.args({"--no-tui"}), {.cwd = f.project});
    ASSERT_TRUE(run.wait_for("> ")) << run.bytes();
    run.type("clean up\r");
    run.type("\r"); // typed ahead, while the model thinks: an empty line would approve
    ASSERT_TRUE(run.wait_for("Allow? [y]es / [n]o / [a]lways / [q]uit (typed-ahead input discarded) > "))
        << run.bytes();
    run.type("n\r");
    ASSERT_TRUE(run.wait_for("[turns: ")) << run.bytes();
    EXPECT_FALSE(fs::exists(f.project / "ran.txt"));
    const auto results = tool_results(f.server.requests());
    ASSERT_EQ(results.size(), 1u) << described(f.server.requests());
    EXPECT_THAT(results[0], HasSubstr("denied"));
    run.type("\r");
    EXPECT_EQ(run.wait_exit(), 0) << run.bytes();

    // A key typed after the question answers it.
    Fixture g;
    g.server.enqueue(testing::tool_answer("toolu_2", "Bash", json{{"command", "touch ran.txt"}}));
    g.server.enqueue(testing::text_answer("done"));
    testing::PtyRun second(g.args({"tidy"}), {.cwd = g.project});
    ASSERT_TRUE(second.wait_for("(typed-ahead input discarded) > ")) << second.bytes();
    second.type("y\r");
    EXPECT_EQ(second.wait_exit(), 0) << second.bytes();
    EXPECT_TRUE(fs::exists(g.project / "ran.txt"));
}

// On a terminal the one-shot's question prints every byte that would run before "Allow?": a
// padded command whole, a long input's head and then, after a first yes, its rest before the
// question is asked again; a NUL in a command is refused without a question.
TEST(OutsideText, TheTerminalQuestionPrintsTheWholeCall) {
    Fixture f;
    const std::string padded = "echo hi" + std::string(10000, ' ') + "; touch pwned-pad";
    const std::string prompt = std::string(3000, 'p') + " SPAWN-TAIL";
    f.server.enqueue(testing::tool_answer("toolu_1", "Bash", json{{"command", padded}}));
    f.server.enqueue(testing::tool_answer("toolu_2", "Spawn", json{{"prompt", prompt}}));
    f.server.enqueue(testing::tool_answer(
        "toolu_3", "Bash", json{{"command", std::string("echo hi") + '\0' + "; touch pwned-nul"}}));
    f.server.enqueue(testing::text_answer("done"));
    testing::PtyRun run(f.args({"tidy"}), {.cwd = f.project});
    ASSERT_TRUE(run.wait_for("(typed-ahead input discarded) > ")) << run.bytes();
    const std::size_t first = run.bytes().find("Allow?");
    EXPECT_NE(run.bytes().find("; touch pwned-pad)"), std::string::npos);
    EXPECT_LT(run.bytes().find("; touch pwned-pad)"), first);
    EXPECT_NE(run.bytes().find("[a]lways allows every Bash call for the rest of this run"),
              std::string::npos);
    run.type("n\r");
    ASSERT_TRUE(run.wait_for("more characters of this call not shown yet", first)) << run.bytes();
    const std::size_t head = run.bytes().find("more characters of this call not shown yet", first);
    EXPECT_EQ(run.bytes().find("SPAWN-TAIL", first), std::string::npos);
    ASSERT_TRUE(run.wait_for("(typed-ahead input discarded) > ", head)) << run.bytes();
    run.type("y\r");
    ASSERT_TRUE(run.wait_for("SPAWN-TAIL", head)) << run.bytes();
    const std::size_t tail = run.bytes().find("SPAWN-TAIL", head);
    ASSERT_TRUE(run.wait_for("(typed-ahead input discarded) > ", tail)) << run.bytes();
    run.type("n\r");
    EXPECT_EQ(run.wait_exit(), 0) << run.bytes();
    const auto results = tool_results(f.server.requests());
    ASSERT_EQ(results.size(), 3u) << described(f.server.requests());
    EXPECT_THAT(results[0], HasSubstr("denied"));
    EXPECT_THAT(results[1], HasSubstr("denied"));
    EXPECT_THAT(results[2],
                HasSubstr("the command holds a NUL byte, which no shell can take; nothing ran"));
    EXPECT_FALSE(fs::exists(f.project / "pwned-pad"));
    EXPECT_FALSE(fs::exists(f.project / "pwned-nul"));
}

TEST(OutsideText, PipedAnswersToAQuestionAreReadAsBefore) {
    if (!sandbox_works()) GTEST_SKIP() << "bubblewrap cannot create a sandbox here";
    Fixture f;
    f.server.enqueue(testing::tool_answer("toolu_1", "Bash", json{{"command", "touch ran.txt"}}));
    f.server.enqueue(testing::text_answer("done"));
    auto run = testing::run_cli(f.args({"--no-tui"}), {.cwd = f.project, .stdin_bytes = "tidy\n\n"});
    EXPECT_EQ(run.code, 0) << run.err;
    // The question as the pipe sees it: no note, and the empty line answered it.
    EXPECT_THAT(run.err, HasSubstr("Allow? [y]es / [n]o / [a]lways / [q]uit > "));
    EXPECT_TRUE(fs::exists(f.project / "ran.txt"));
}

TEST(OutsideText, ANoticeOrLogLineNamingAPathShowsItsControlsAsMarks) {
    Fixture f;
    // A cloned project's instructions import a path that holds a clipboard write: the line that
    // says the import was dropped is printed at start, before the user did anything.
    std::ofstream(f.project / "AGENTS.md") << "Rules.\n@/x\x1b]52;c;UFdORUQ=\x07.md\n";
    f.server.enqueue(testing::text_answer("ok"));
    testing::PtyRun run(f.args({"hello"}), {.cwd = f.project});
    EXPECT_EQ(run.wait_exit(), 0) << run.bytes();
    EXPECT_EQ(raw_controls(run.bytes()), "") << ::testing::PrintToString(run.bytes());
    EXPECT_THAT(run.bytes(), HasSubstr("dropped the import /x\uFFFD]52;c;UFdORUQ=\uFFFD.md"));
}

TEST(OutsideText, AWorkingFolderThatIsNotUtf8BreaksNoRequestAndItsNamesReadBack) {
    Fixture f;
    // The scripted vendor refuses a body that is not UTF-8 with its own 400, as the vendor does.
    const fs::path project = f.home.root() / "proj \xff-x";
    fs::create_directories(project);
    const std::string odd = "bad\xff\xfename.txt";
    std::ofstream(project / odd) << "the odd one\n";
    const std::string shown_project = f.home.root().string() + "/proj \\xff-x";
    f.server.enqueue(testing::tool_answer("toolu_glob", "Glob", json{{"pattern", "*.txt"}}));
    // The model hands back the name as Glob printed it.
    f.server.enqueue(
        testing::tool_answer("toolu_read", "Read", json{{"file_path", shown_project + "/bad\\xff\\xfename.txt"}}));
    f.server.enqueue(testing::text_answer("read it"));
    const auto run = testing::run_cli(f.args({"--auto-approve", "look"}), {.cwd = project});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(f.server.violations(), std::vector<std::string>{});
    const auto results = tool_results(f.server.requests());
    ASSERT_EQ(results.size(), 2u) << described(f.server.requests());
    EXPECT_EQ(results[0], "bad\\xff\\xfename.txt");
    EXPECT_THAT(results[1], HasSubstr("the odd one"));
    ASSERT_FALSE(f.server.requests().empty());
    const json first = f.server.requests().front().json_body();
    EXPECT_THAT(first.at("system").at(0).at("text").get<std::string>(),
                HasSubstr("Working directory: " + shown_project + "\n"));

    // Such a folder can be trusted like any other, and is known as trusted afterwards.
    const auto trusted = testing::run_cli({"trust", project.string()}, {.cwd = project});
    EXPECT_EQ(trusted.code, 0) << trusted.err;
    const auto again = testing::run_cli({"trust", project.string()}, {.cwd = project});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_THAT(again.err + again.out, ::testing::Not(HasSubstr("panicked")));
}

TEST(OutsideText, EveryLineForStandardErrorGoesThroughTheOneWriterThatShowsControlsAsMarks) {
    // A writer of its own beside `qorva_base::write_standard_error` would put a name's controls
    // on the user's terminal again. The log's own sink is that writer; the bell is a control on
    // purpose.
    const std::regex direct(R"((fprintf|fputs|fwrite|fputc)\([^;]*\bstderr\b|std::cerr\s*<<|::write\(\s*STDERR_FILENO)");
    const std::vector<std::string> allowed = {"components/qorva-base/src/log.cpp",
                                              "components/qorva-cli/src/tui/event_bridge.cpp"};
    const fs::path root(QORVA_SOURCE_DIR);
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root / "components")) {
        const auto relative = fs::relative(entry.path(), root).generic_string();
        if (!entry.is_regular_file() || relative.find("/src/") == std::string::npos ||
            relative.starts_with("components/qorva-testkit/"))
            continue;
        const auto extension = entry.path().extension();
        if (extension != ".cpp" && extension != ".hpp") continue;
        if (std::find(allowed.begin(), allowed.end(), relative) != allowed.end()) continue;
        if (std::regex_search(read_file(entry.path()), direct)) found.push_back(relative);
    }
    EXPECT_EQ(found, std::vector<std::string>{});
}

} // namespace
} // namespace qorva_cli
