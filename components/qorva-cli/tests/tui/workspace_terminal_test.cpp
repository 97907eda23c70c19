// The full-screen UI in a real terminal (a tmux pane) against a scripted Anthropic server on
// 127.0.0.1: the model list, shell cards, leaving during a slow answer, approval prompts that
// appear while the user types, the activity rail, the first-run card on a small terminal and
// the workspace after the first-run wizard.

#include "tmux_pane.hpp"

#include <qorva_testkit/doc_examples.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_types/message.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qorva_cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::expect_terminal_restored;
using testing::missing_tmux;
using testing::Tmux;

using Configured = testing::AnthropicUser;

using testing::quit_with_two_ctrl_c;

TEST(WorkspaceTerminal, ModelListsWhatTheEndpointAnswersAndTheAliasesWithoutAnAnswer) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Configured f;
    f.server.enqueue(qorva_testkit::Response::json(
        200, R"({"data":[{"id":"claude-opus-4-1","display_name":"Claude Opus 4.1"},{"id":"claude-sonnet-4-6"}]})"));
    f.server.enqueue(qorva_testkit::Response::json(200, R"({"data":[]})"));
    Tmux t(f.home, {});
    ASSERT_TRUE(t.started());
    t.wait_for("◆ QUORVEL");
    t.literal(" /model");
    t.keys({"Enter"});
    auto screen = t.wait_for("○ Claude Opus 4.1  (claude-opus-4-1)");
    EXPECT_THAT(screen, HasSubstr("Models for anthropic"));
    EXPECT_THAT(screen, HasSubstr("● claude-sonnet-4-6"));
    ASSERT_FALSE(f.server.requests().empty());
    EXPECT_EQ(f.server.requests().front().path(), "/v1/models");
    EXPECT_EQ(f.server.requests().front().header("x-api-key"), std::optional<std::string>("test"));
    // An endpoint with no models: the provider's aliases.
    t.literal(" /model");
    t.keys({"Enter"});
    screen = t.wait_for("○ anthropic:haiku  (claude-haiku-4-5-20251001)");
    EXPECT_THAT(screen, HasSubstr("● anthropic:sonnet  (claude-sonnet-4-6)"));
    EXPECT_THAT(screen, HasSubstr("○ anthropic:opus  (claude-opus-4-8)"));
    EXPECT_THAT(screen, Not(HasSubstr("returned no models")));
    EXPECT_EQ(f.server.requests().size(), 2u);
    quit_with_two_ctrl_c(t);
}

/// The lines of `file` once it has `count` of them (bounded), or what it has by then.
std::vector<std::string> wait_for_lines(const std::filesystem::path& file, std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        std::vector<std::string> lines;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        if (lines.size() >= count || std::chrono::steady_clock::now() > give_up) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A Write a hook vetoed never ran: "Files changed" names only the kept file. Each of the two
// turns ends with the stop hook, whose line goes to the log, never onto the screen.
TEST(WorkspaceTerminal, AVetoedWriteIsNoChangedFileAndEveryTurnEndsWithTheStopHooks) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Configured f;
    const auto work = f.home.root() / "work";
    std::filesystem::create_directories(work);
    const auto ran = f.home.root() / "stop-hook-ran";
    std::ofstream(f.home.quorvel_home() / "config.toml", std::ios::app)
        << "\n[tools]\nauto_approve = true\n\n[[hooks.pre_tool_use]]\nname = \"lint\"\ntool_match = [\"Write\"]\n"
        << "file_match = [\"*.py\"]\ncommand = 'echo \"no python here\"; exit 1'\n\n"
        << "[[hooks.stop]]\nname = \"notify\"\ncommand = 'echo stopped >> \"" << ran.string()
        << "\"; echo agent stopped'\n";
    f.server.enqueue(testing::tool_answer("w1", "Write", nlohmann::json{{"file_path", (work / "vetoed.py").string()},
                                                                         {"content", "x = 1\n"}}));
    f.server.enqueue(testing::tool_answer("w2", "Write", nlohmann::json{{"file_path", (work / "kept.txt").string()},
                                                                         {"content", "kept\n"}}));
    f.server.enqueue(testing::text_answer("First done.", 30, 2));
    f.server.enqueue(testing::text_answer("Second done.", 30, 2));
    Tmux t(f.home, {}, {{"QUORVEL_LOG", "debug"}});
    ASSERT_TRUE(t.started());
    t.wait_for("◆ QUORVEL");
    t.literal("write both");
    t.keys({"Enter"});
    // The card comes with the turn's end.
    auto screen = t.wait_for("Files changed (");
    EXPECT_THAT(screen, HasSubstr("First done.")) << screen;
    EXPECT_THAT(screen, HasSubstr("Files changed (1):")) << screen;
    EXPECT_EQ(wait_for_lines(ran, 1), std::vector<std::string>{"stopped"});
    EXPECT_THAT(screen, Not(HasSubstr("Files changed (2)"))) << screen;
    EXPECT_FALSE(std::filesystem::exists(work / "vetoed.py"));
    EXPECT_TRUE(std::filesystem::exists(work / "kept.txt"));
    t.literal("and again");
    t.keys({"Enter"});
    screen = t.wait_for("Second done.");
    EXPECT_EQ(wait_for_lines(ran, 2), (std::vector<std::string>{"stopped", "stopped"}));
    EXPECT_THAT(t.screen(), Not(HasSubstr("[hook:notify]")));
    quit_with_two_ctrl_c(t);
    // The program has ended: leaving ran no third one.
    EXPECT_EQ(wait_for_lines(ran, 0).size(), 2u);
    const std::string log = qorva_testkit::read_text_file(f.home.quorvel_home() / "logs" / "quorvel-core.log");
    std::size_t lines = 0;
    for (auto at = log.find("[hook:notify] agent stopped"); at != std::string::npos;
         at = log.find("[hook:notify] agent stopped", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << log;
}

TEST(WorkspaceTerminal, AFailedShellCommandsCardShowsItsCommandAndExitCode) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Configured f;
    f.server.enqueue(testing::tool_answer("call_1", "Bash", nlohmann::json{{"command", "echo nope; exit 1"}}));
    f.server.enqueue(testing::text_answer("It failed.", 30, 2));
    Tmux t(f.home, {});
    ASSERT_TRUE(t.started());
    t.wait_for("◆ QUORVEL");
    t.literal("try it");
    t.keys({"Enter"});
    t.wait_for("press [y] approve");
    Tmux::let_prompt_settle();
    t.keys({"y"});
    auto screen = t.wait_for("It failed.");
    EXPECT_THAT(screen, HasSubstr("Ran `echo nope; exit 1` · exit 1 · 5 bytes")) << screen;
    EXPECT_THAT(screen, Not(HasSubstr("Ran `?`")));
    ASSERT_TRUE(f.server.wait_for_requests(2, std::chrono::seconds(10)));
    const auto result = testing::tool_result(f.server.requests().at(1), "call_1");
    ASSERT_TRUE(result);
    EXPECT_THAT(result->text, HasSubstr("Exit code: 1"));
    quit_with_two_ctrl_c(t);
}

TEST(WorkspaceTerminal, TwoCtrlCDuringAHeldAnswerLeaveWithoutWaitingForIt) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Configured f;
    // The answer starts and then holds: its end comes only when the test opens the gate.
    auto gate = qorva_testkit::make_gate();
    f.server.enqueue(testing::held_answer(gate));
    Tmux t(f.home, {});
    ASSERT_TRUE(t.started());
    t.wait_for("◆ QUORVEL");
    t.literal("go");
    t.keys({"Enter"});
    t.wait_for("Partial answer");
    t.keys({"C-c"});
    t.wait_for("Press Ctrl+C again to exit");
    t.keys({"C-c"});
    // The shell's prompt line comes back while the answer is still held open.
    const auto screen = t.wait_for("extproc");
    EXPECT_THAT(screen, HasSubstr("EXIT=0"));
    EXPECT_THAT(screen, Not(HasSubstr("◆ QUORVEL"))) << "still on the alternate screen";
    expect_terminal_restored(screen);
    gate->open();
}

TEST(WorkspaceTerminal, KeysTypedAsAnApprovalPromptAppearsDoNotAnswerIt) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Configured f;
    auto gate = qorva_testkit::make_gate();
    f.server.enqueue(testing::tool_answer("call_1", "Bash", nlohmann::json{{"command", "echo asked-first"}}).with_gate(gate));
    f.server.enqueue(testing::text_answer("Ran it.", 30, 2));
    Tmux t(f.home, {});
    ASSERT_TRUE(t.started());
    t.wait_for("◆ QUORVEL");
    t.literal("run it");
    t.keys({"Enter"});
    ASSERT_TRUE(f.server.wait_for_requests(1, std::chrono::seconds(10)));
    // The call's prompt appears only after the gate opens; "n" keys typed right then, each of
    // which would deny it, arrive before it or while it has just appeared.
    gate->open();
    for (int i = 0; i < 5; ++i) {
        t.literal("n");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto screen = t.wait_for("press [y] approve");
    Tmux::let_prompt_settle();
    screen = t.screen();
    EXPECT_THAT(screen, HasSubstr("press [y] approve")) << "a key typed as the prompt appeared answered it";
    EXPECT_EQ(f.server.requests().size(), 1u);
    t.keys({"y"});
    t.wait_for("Ran it.");
    ASSERT_TRUE(f.server.wait_for_requests(2, std::chrono::seconds(10)));
    const auto result = testing::tool_result(f.server.requests().at(1), "call_1");
    ASSERT_TRUE(result);
    EXPECT_THAT(result->text, HasSubstr("asked-first"));
    quit_with_two_ctrl_c(t);
}

TEST(WorkspaceTerminal, AWindowTooSmallForAnApprovalPromptAnswersNothingAndAsksForRoom) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    for (const testing::PaneSize small : {testing::PaneSize{20, 6}, testing::PaneSize{40, 10}}) {
        Configured f;
        f.server.enqueue(testing::tool_answer("call_1", "Bash", nlohmann::json{{"command", "echo ran-it"}}));
        f.server.enqueue(testing::text_answer("Done running.", 30, 2));
        Tmux t(f.home, {}, {}, testing::PaneSize{80, 24});
        ASSERT_TRUE(t.started());
        t.wait_for("◆ QUORVEL");
        t.resize(small);
        t.literal("run it");
        t.keys({"Enter"});
        ASSERT_TRUE(f.server.wait_for_requests(1, std::chrono::seconds(10)));
        auto screen = t.wait_for("Enlarge the window");
        // Typed at the unseen prompt: the "y" of "hey" would approve the command.
        t.literal("hey there");
        t.keys({"Enter"});
        t.resize(testing::PaneSize{80, 24});
        screen = t.wait_for("press [y] approve");
        EXPECT_THAT(screen, HasSubstr("echo ran-it")) << screen;
        EXPECT_EQ(f.server.requests().size(), 1u) << "the command ran unseen at " << small.columns << "x" << small.rows;
        Tmux::let_prompt_settle();
        t.keys({"y"});
        t.wait_for("Done running.");
        ASSERT_TRUE(f.server.wait_for_requests(2, std::chrono::seconds(10)));
        const auto result = testing::tool_result(f.server.requests().at(1), "call_1");
        ASSERT_TRUE(result);
        EXPECT_THAT(result->text, HasSubstr("ran-it"));
        quit_with_two_ctrl_c(t);
    }
}

TEST(WorkspaceTerminal, TheActivityRailShowsOneLinePerNotice) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Configured f;
    Tmux t(f.home, {}, {}, testing::PaneSize{140, 30}); // wide enough for the rail
    ASSERT_TRUE(t.started());
    t.wait_for("◆ QUORVEL");
    t.literal(" /help");
    t.keys({"Enter"});
    // The rail's title can be drawn a frame before its line: the wait is for the line.
    const auto screen = t.wait_for("/help — list all slash commands");
    EXPECT_THAT(screen, HasSubstr("Activity"));
    EXPECT_THAT(screen, Not(HasSubstr("\uFFFD"))) << screen;
    quit_with_two_ctrl_c(t);
}

/// The text of the last user message of an Anthropic request body (the user's words, not the
/// reminders the program puts beside them).
std::string last_user_text(const nlohmann::json& body) {
    const auto& messages = body.at("messages");
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if ((*it).value("role", "") != "user") continue;
        const auto& content = (*it).at("content");
        if (content.is_string()) return content.get<std::string>();
        std::string text;
        for (const auto& block : content)
            if (block.value("type", "") == "text" && !qorva_types::is_system_reminder(block.value("text", "")))
                text += block.value("text", "");
        return text;
    }
    return {};
}

TEST(WorkspaceTerminal, TextTypedAfterAPasteOfLinesIsEditedAndSentAsShown) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Configured f;
    f.server.enqueue(testing::text_answer("Got all of it.", 10, 3));
    Tmux t(f.home, {});
    ASSERT_TRUE(t.started());
    t.wait_for("◆ QUORVEL");
    t.literal("AAA ");
    t.paste("l1\nl2");
    t.wait_for("l2");
    t.literal("QZQ");
    t.wait_for("l2QZQ");
    // Keys are handled in order: once the "x" typed after Backspace shows, Backspace was handled.
    t.keys({"BSpace"});
    t.literal("x");
    auto screen = t.wait_for("l2QZx");
    EXPECT_THAT(screen, HasSubstr("AAA l1"));
    EXPECT_THAT(screen, Not(HasSubstr("l2QZQ")));
    EXPECT_THAT(screen, Not(HasSubstr("Something went wrong")));
    t.keys({"Enter"});
    t.wait_for("Got all of it.");
    ASSERT_EQ(f.server.requests().size(), 1u);
    EXPECT_EQ(last_user_text(f.server.requests()[0].json_body()), "AAA l1\nl2QZx");
    quit_with_two_ctrl_c(t);
}

TEST(WorkspaceTerminal, TheCommandLinesProviderAndKeyOpenTheWorkspaceWithoutAConfigFile) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    server.enqueue(testing::text_answer("Hello without a file.", 10, 3));
    Tmux t(home, {"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(), "--model", "claude-sonnet-4-6"});
    ASSERT_TRUE(t.started());
    auto screen = t.wait_for("◆ QUORVEL");
    EXPECT_THAT(screen, Not(HasSubstr("Connect a provider")));
    t.literal("hi");
    t.keys({"Enter"});
    t.wait_for("Hello without a file.");
    EXPECT_FALSE(std::filesystem::exists(home.quorvel_home() / "config.toml"));
    quit_with_two_ctrl_c(t);
}

TEST(WorkspaceTerminal, TheFirstRunCardKeepsEveryChoiceOnASmallTerminal) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    qorva_testkit::TempHome home;
    Tmux t(home, {}, {}, testing::PaneSize{80, 24});
    ASSERT_TRUE(t.started());
    auto screen = t.wait_for("Connect a provider");
    screen = t.wait_for("Skip for now (set up a provider later from /config)");
    EXPECT_THAT(screen, HasSubstr("Enter an API key — any major provider"));
    EXPECT_THAT(screen, HasSubstr("Use Ollama — a local model, no API key needed"));
    EXPECT_THAT(screen, HasSubstr("paste your provider API key here"));
    EXPECT_THAT(screen, HasSubstr("QUORVEL"));
    t.keys({"s"});
    t.wait_for("Skip for now.");
    t.keys({"Enter"});
    // Nothing was configured: the workspace does not pretend the built-in defaults were.
    screen = t.wait_for("No model configured.");
    EXPECT_THAT(screen, Not(HasSubstr("anthropic has no default model."))) << screen;
    quit_with_two_ctrl_c(t);
}

TEST(WorkspaceTerminal, AfterTheWizardTheWorkspaceShowsWhatIsSaved) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* saved;
        const char* shown;
        const char* not_shown;
    };
    const Case cases[] = {
        // What the wizard's local-model choice saves when the server listed no model: the local
        // server with its default model.
        {"[default]\nprovider = \"ollama\"\n\n[providers.ollama]\napi_key = \"ollama\"\n", "ollama:llama3",
         "No model configured."},
        // A saved provider without a default model.
        {"[default]\nprovider = \"groq\"\n\n[providers.groq]\napi_key = \"gsk-test\"\n", "groq has no default model.",
         "anthropic has no default model."},
    };
    for (const auto& c : cases) {
        qorva_testkit::TempHome home;
        std::filesystem::create_directories(home.quorvel_home());
        std::ofstream(home.quorvel_home() / "config.toml") << c.saved;
        Tmux t(home, {"setup"});
        ASSERT_TRUE(t.started());
        t.wait_for("Connect a provider");
        t.keys({"s"});
        t.wait_for("Skip for now.");
        t.keys({"Enter"});
        const auto screen = t.wait_for(c.shown);
        EXPECT_THAT(screen, Not(HasSubstr(c.not_shown))) << c.saved;
        quit_with_two_ctrl_c(t);
    }
}

// The full-screen UI asks for a model before it sends anything, so a saved provider without a
// default model opens in that state rather than being refused at the start.
TEST(WorkspaceTerminal, AStartWithoutAModelOpensAndAsksForOne) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    qorva_testkit::TempHome home;
    std::filesystem::create_directories(home.quorvel_home());
    std::ofstream(home.quorvel_home() / "config.toml")
        << "[default]\nprovider = \"groq\"\n\n[providers.groq]\napi_key = \"gsk-test\"\n";
    Tmux t(home, {});
    ASSERT_TRUE(t.started());
    t.wait_for("groq has no default model.");
    quit_with_two_ctrl_c(t);
}

namespace workspace_terminal_test {

/// How this tmux draws `text` printed from the first column of a pane of its own, whatever any
/// width table says: the row as it shows it and the column where its cursor then stands.
struct Drawn {
    std::string row;
    int column = -1;
};

Drawn tmux_drawn(const qorva_testkit::TempHome& home, const std::string& text) {
    const std::string socket = (home.root() / "tmux-oracle.sock").string();
    const auto started = qorva_testkit::run_capture(
        {"tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24", "sh",
         "-c", "printf '%s' \"$1\"; sleep 60", "sh", text});
    Drawn drawn;
    if (started && started->exit_code == 0)
        for (int i = 0; i < 200 && drawn.column <= 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            if (auto out = qorva_testkit::run_capture(
                    {"tmux", "-S", socket, "display", "-p", "#{cursor_x}"}))
                if (out->exit_code == 0) drawn.column = std::atoi(out->stdout_text.c_str());
        }
    if (auto out = qorva_testkit::run_capture({"tmux", "-S", socket, "capture-pane", "-p"}))
        drawn.row = out->stdout_text.substr(0, out->stdout_text.find('\n'));
    (void)qorva_testkit::run_capture({"tmux", "-S", socket, "kill-server"});
    return drawn;
}

} // namespace workspace_terminal_test

// After a family emoji, a skin-toned thumb and a zero-width joiner typed into the composer, each
// next letter lands right after them as tmux drew them, and the cursor after the last one: the
// UI asked tmux how wide it draws each of them.
TEST(WorkspaceTerminal, LettersTypedAfterJoinedEmojiLandWhereTmuxDrewThem) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    const std::string emoji =
        "show \U0001F468\u200D\U0001F469\u200D\U0001F467x \U0001F44D\U0001F3FDy";
    const std::string typed = emoji + " a\u200Db z";
    Configured f;
    const auto drawn = workspace_terminal_test::tmux_drawn(f.home, typed);
    ASSERT_GT(drawn.column, 0);
    Tmux t(f.home, {}, {}, testing::PaneSize{80, 24});
    ASSERT_TRUE(t.started());
    t.wait_for("◆ QUORVEL");
    // Byte by byte: tmux's send-keys would drop the zero-width joiner.
    t.spaced_bytes(typed, std::chrono::milliseconds(1));
    // Each emoji whole: no letter was drawn over a part of one. (How tmux keeps a joiner after a
    // letter differs between a printed stream and a drawn row, so the row's end is not compared.)
    const auto screen = t.wait_for("  › " + emoji + " a");
    // "  › " comes first; the answers may come a frame after the text.
    std::string cursor;
    for (int i = 0; i < 200 && cursor != std::to_string(4 + drawn.column); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        cursor = t.pane_format("#{cursor_x}");
    }
    EXPECT_EQ(cursor, std::to_string(4 + drawn.column))
        << screen << "\nas tmux prints it: " << drawn.row;
    EXPECT_THAT(t.screen(), HasSubstr("  › " + emoji + " a"));
    quit_with_two_ctrl_c(t);
}

} // namespace
} // namespace qorva_cli
