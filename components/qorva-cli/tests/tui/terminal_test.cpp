// The full-screen UI as a user meets it: the real program in a real terminal (a tmux pane)
// against a scripted Anthropic server on 127.0.0.1. Keys are typed with send-keys and the screen
// is read with capture-pane; after every way out, the shell's `stty -a` must show the line
// discipline back (icanon, echo).

#include "tmux_pane.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace qorva_cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::expect_terminal_restored;
using testing::missing_tmux;
using testing::Tmux;

using Fixture = testing::AnthropicUser;

namespace terminal_test {
/// Whether `pid` is stopped (its state in /proc is "T").
bool process_stopped(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}
/// The pane started and the UI is on screen.
bool ui_shown(testing::Tmux& t) {
    if (!t.started()) return false;
    return t.wait_for("◆ QUORVEL").find("◆ QUORVEL") != std::string::npos;
}
/// Two Ctrl-C: the UI leaves, and the shell's line discipline is back.
void leave(testing::Tmux& t) {
    t.keys({"C-c", "C-c"});
    expect_terminal_restored(t.wait_for("extproc"));
}
} // namespace terminal_test
using terminal_test::process_stopped;

TEST(TerminalUi, TypedMessageShowsTheAnswerAndTwoCtrlCLeaveToTheShell) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Fixture f;
    f.server.enqueue(testing::text_answer("Hello from the model.", 10, 3));
    Tmux t(f.home, f.args());
    ASSERT_TRUE(t.started());
    t.wait_for("◆ QUORVEL");
    t.literal("say hi");
    t.keys({"Enter"});
    auto screen = t.wait_for("Hello from the model.");
    EXPECT_THAT(screen, HasSubstr("▌ say hi"));
    EXPECT_EQ(testing::user_texts(f.server.requests().at(0)), "say hi|");
    t.keys({"C-c"});
    t.wait_for("Press Ctrl+C again to exit");
    t.keys({"x", "C-c"}); // another key disarms: still running
    t.wait_for("Press Ctrl+C again to exit");
    t.keys({"C-c"});
    screen = t.wait_for("extproc");
    EXPECT_THAT(screen, HasSubstr("EXIT=0"));
    expect_terminal_restored(screen);
}

TEST(TerminalUi, ABashCallWaitsForYAndThenRuns) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Fixture f;
    f.server.enqueue(testing::tool_answer("call_1", "Bash", nlohmann::json{{"command", "echo tui-ran-it"}}));
    f.server.enqueue(testing::text_answer("All done.", 30, 2));
    Tmux t(f.home, f.args());
    ASSERT_TRUE(t.started());
    t.wait_for("◆ QUORVEL");
    t.literal("run it");
    t.keys({"Enter"});
    auto screen = t.wait_for("press [y] approve");
    EXPECT_THAT(screen, HasSubstr("echo tui-ran-it"));
    EXPECT_THAT(screen, HasSubstr("[enter/y] approve once"));
    EXPECT_EQ(f.server.requests().size(), 1u); // nothing ran yet
    Tmux::let_prompt_settle();
    t.keys({"y"});
    screen = t.wait_for("All done.");
    EXPECT_THAT(screen, HasSubstr(" · done"));
    ASSERT_TRUE(f.server.wait_for_requests(2, std::chrono::seconds(10)));
    auto result = testing::tool_result(f.server.requests().at(1), "call_1");
    ASSERT_TRUE(result);
    EXPECT_THAT(result->text, HasSubstr("tui-ran-it"));
    t.keys({"C-c", "C-c"});
    expect_terminal_restored(t.wait_for("extproc"));
}

TEST(TerminalUi, EscMidStreamCancelsTheTurn) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Fixture f;
    auto gate = qorva_testkit::make_gate();
    f.server.enqueue(testing::held_answer(gate));
    Tmux t(f.home, f.args());
    ASSERT_TRUE(t.started());
    t.wait_for("◆ QUORVEL");
    t.literal("go");
    t.keys({"Enter"});
    t.wait_for("Partial answer");
    t.keys({"Escape"});
    auto screen = t.wait_for("Turn cancelled.");
    gate->open();
    t.keys({"C-c", "C-c"});
    expect_terminal_restored(t.wait_for("extproc"));
}

TEST(TerminalUi, EverySignalThatEndsTheUiLeavesTheTerminalUsable) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    for (const int signal_number : {SIGTERM, SIGSEGV, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGPROF}) {
        SCOPED_TRACE(signal_number);
        Fixture f;
        Tmux t(f.home, f.args());
        ASSERT_TRUE(t.started());
        t.wait_for("◆ QUORVEL");
        const int pid = t.program_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, signal_number), 0);
        const auto screen = t.wait_for("extproc");
        EXPECT_THAT(screen, HasSubstr("EXIT=" + std::to_string(128 + signal_number))) << screen;
        EXPECT_THAT(screen, Not(HasSubstr("◆ QUORVEL"))) << "still on the alternate screen";
        EXPECT_TRUE(t.on_main_screen_without_mouse());
        expect_terminal_restored(screen);
    }
}

TEST(TerminalUi, AStopFromOutsideGivesTheTerminalBackAndFgTakesItAgain) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Fixture f;
    f.server.enqueue(testing::text_answer("Back again.", 10, 3));
    Tmux t(f.home, f.args(), {}, {}, testing::PaneShell::JobControl);
    ASSERT_TRUE(terminal_test::ui_shown(t));
    const int pid = t.program_pid();
    ASSERT_GT(pid, 0);
    // Stopped, and the shell's prompt on the main screen with no mouse reports; then `fg`.
    auto stopped_then_fg = [&] {
        const auto screen = t.wait_for("Stopped");
        EXPECT_THAT(screen, Not(HasSubstr("◆ QUORVEL"))) << screen;
        EXPECT_TRUE(t.reaches_main_screen_without_mouse());
        EXPECT_TRUE(process_stopped(pid));
        t.literal("fg");
        t.keys({"Enter"});
    };
    ASSERT_EQ(::kill(pid, SIGTSTP), 0);
    stopped_then_fg();
    // The whole frame again, in raw mode: typing works.
    t.wait_for("◆ QUORVEL");
    t.literal("are you there");
    t.keys({"Enter"});
    t.wait_for("Back again.");
    EXPECT_EQ(testing::user_texts(f.server.requests().at(0)), "are you there|");
    // Ctrl-Z does the same from the keyboard.
    t.keys({"C-z"});
    stopped_then_fg();
    t.wait_for("Back again.");
    t.literal("still here");
    t.wait_for("still here");
    t.keys({"C-c", "C-c"});
    bool left = false;
    for (int i = 0; i < 400 && !left; ++i) {
        left = t.on_main_screen_without_mouse();
        if (!left) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(left);
    t.literal("stty -a | tr '\\n' ' '; echo");
    t.keys({"Enter"});
    expect_terminal_restored(t.wait_for("extproc"));
}

TEST(TerminalUi, KeysWhoseBytesComeSpacedApartActWholeMidStream) {
    // What a slow or choppy line delivers: a key's bytes tens of milliseconds apart.
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    for (const auto gap : {std::chrono::milliseconds(33), std::chrono::milliseconds(80)}) {
        SCOPED_TRACE(gap.count());
        Fixture f;
        auto gate = qorva_testkit::make_gate();
        f.server.enqueue(testing::held_answer(gate));
        f.server.enqueue(testing::text_answer("Got it.", 10, 3));
        Tmux t(f.home, f.args());
        ASSERT_TRUE(terminal_test::ui_shown(t));
        t.literal("go");
        t.keys({"Enter"});
        t.wait_for("Partial answer");
        t.literal("ab cd");
        t.wait_for("ab cd");
        t.spaced_bytes("\x1b[1;5D", gap); // Ctrl-Left: the cursor goes before "cd"
        t.literal("X");
        t.wait_for("ab Xcd");
        t.spaced_bytes("\x1b[5~", gap); // PageUp: the view leaves the latest line
        t.wait_for("jump to latest");
        gate->open();
        // Sent once the answer is over (or at once, were it over already).
        t.keys({"Enter"});
        const auto screen = t.wait_for("Got it.");
        EXPECT_THAT(screen, Not(HasSubstr("Turn cancelled."))) << screen;
        ASSERT_TRUE(f.server.wait_for_requests(2, std::chrono::seconds(10)));
        EXPECT_EQ(testing::user_texts(f.server.requests().at(1)), "go|ab Xcd|");
        terminal_test::leave(t);
    }
}

TEST(TerminalUi, MetaWordKeysEditTheComposer) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Fixture f;
    f.server.enqueue(testing::text_answer("Edited.", 10, 3));
    Tmux t(f.home, f.args());
    ASSERT_TRUE(terminal_test::ui_shown(t));
    t.literal("one two three");
    t.wait_for("one two three");
    t.keys({"M-b"}); // before "three"
    t.keys({"M-d"}); // takes "two " before the cursor
    t.wait_for("one three");
    t.keys({"M-f"}); // past "three"
    t.literal("!");
    t.wait_for("one three!");
    t.keys({"Enter"});
    t.wait_for("Edited.");
    EXPECT_EQ(testing::user_texts(f.server.requests().at(0)), "one three!|");
    // Alt+A keeps opening the agent list.
    t.keys({"M-a"});
    t.wait_for("Spawn");
    terminal_test::leave(t);
}

TEST(TerminalUi, ResumeShowsTheStoredTurns) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Fixture f;
    f.server.enqueue(testing::text_answer("Noted: the code word is heron.", 10, 3));
    const std::string id = "0b9e4c1e-5d0a-4f57-9a39-6a0f2c6b1d11";
    std::filesystem::create_directories(f.home.root() / "project");
    auto first = testing::run_cli(f.args({"--session-id", id, "--no-color", "remember heron"}),
                                  testing::CliOptions{.env = {}, .cwd = f.home.root() / "project", .stdin_bytes = std::nullopt});
    ASSERT_EQ(first.code, 0) << first.err;
    Tmux t(f.home, f.args({"--resume", id}));
    ASSERT_TRUE(t.started());
    auto screen = t.wait_for("Noted: the code word is heron.");
    EXPECT_THAT(screen, HasSubstr("▌ remember heron"));
    t.keys({"C-c", "C-c"});
    expect_terminal_restored(t.wait_for("extproc"));
}


TEST(TerminalUi, HelpListsTheCommandsAndQuestionMarkShowsTheKeys) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Fixture f;
    Tmux t(f.home, f.args());
    ASSERT_TRUE(t.started());
    t.wait_for("◆ QUORVEL");
    // "/" on an empty composer opens the palette; after a space it is text, and the line runs.
    t.literal(" /help");
    t.keys({"Enter"});
    auto screen = t.wait_for("DIAGNOSTICS");
    // By category, the runnable skills of the built-in plugins among the tools.
    EXPECT_THAT(screen, HasSubstr("WORKFLOW")) << screen;
    EXPECT_THAT(screen, HasSubstr("  /theme — switch light / dark / auto theme"));
    EXPECT_THAT(screen, HasSubstr("/help — list all slash commands"));
    // The workspace takes "?" as text; on another surface it opens the key help.
    t.keys({"Tab"});
    t.wait_for("SUB-AGENTS · LIVE");
    t.literal("?");
    screen = t.wait_for("Sub-Agents keys");
    EXPECT_THAT(screen, HasSubstr("expand a sub-agent's feed"));
    EXPECT_THAT(screen, HasSubstr("Esc or ? to close"));
    t.keys({"Escape"});
    t.keys({"Escape"});
    t.wait_for("type / for commands");
    t.literal(" /theme light");
    t.keys({"Enter"});
    t.wait_for("Theme switched to light.");
    t.keys({"C-c", "C-c"});
    expect_terminal_restored(t.wait_for("extproc"));
}

TEST(TerminalUi, AnswersRenderAsMarkdownWithBoxedTables) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Fixture f;
    f.server.enqueue(testing::text_answer("## Results\n\n| Name | Value |\n|---|---|\n| alpha | 1 |\n", 10, 3));
    Tmux t(f.home, f.args());
    ASSERT_TRUE(t.started());
    t.wait_for("◆ QUORVEL");
    t.literal("table please");
    t.keys({"Enter"});
    auto screen = t.wait_for("├");
    EXPECT_THAT(screen, HasSubstr("│ Name  │ Value │"));
    EXPECT_THAT(screen, HasSubstr("├───────┼───────┤"));
    EXPECT_THAT(screen, HasSubstr("│ alpha │ 1     │"));
    t.keys({"C-c", "C-c"});
    expect_terminal_restored(t.wait_for("extproc"));
}

TEST(TerminalUi, AnEditApprovalShowsTheDiffAndRewindRestoresTheFile) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Fixture f;
    const auto project = f.home.root() / "project";
    std::filesystem::create_directories(project);
    const auto file = project / "notes.txt";
    std::ofstream(file) << "keep\nold line\n";
    // The file tools edit only what was read first.
    f.server.enqueue(testing::tool_answer("call_r", "Read", nlohmann::json{{"file_path", file.string()}}));
    f.server.enqueue(testing::tool_answer(
        "call_e", "Edit", nlohmann::json{{"file_path", file.string()}, {"old_string", "old line"}, {"new_string", "new line"}}));
    f.server.enqueue(testing::text_answer("Edited.", 30, 2));
    Tmux t(f.home, f.args());
    ASSERT_TRUE(t.started());
    t.wait_for("◆ QUORVEL");
    t.literal("edit it");
    t.keys({"Enter"});
    auto screen = t.wait_for("Make this edit to notes.txt");
    EXPECT_THAT(screen, HasSubstr("- old line"));
    EXPECT_THAT(screen, HasSubstr("+ new line"));
    Tmux::let_prompt_settle();
    t.keys({"y"});
    t.wait_for("Files changed (1):"); // shown with the turn's end
    auto read = [&] {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    EXPECT_EQ(read(), "keep\nnew line\n");
    // The turn's checkpoint is taken before the turn shows as ended: it is there at once, holds
    // the edited file, and a change made after it is rolled back.
    t.literal(" /rewind");
    t.keys({"Enter"});
    screen = t.wait_for("Checkpoints (newest first)");
    EXPECT_THAT(screen, HasSubstr("  2  turn end · 1 file(s)  (1 file(s), "));
    // The file as it was before the turn first changed it: the first turn can be undone too.
    EXPECT_THAT(screen, HasSubstr("  1  turn start · 1 file(s)  (1 file(s), "));
    std::ofstream(file) << "scribbled\n";
    t.literal(" /rewind 2");
    t.keys({"Enter"});
    screen = t.wait_for("Restored the workspace to checkpoint `2`.");
    EXPECT_EQ(read(), "keep\nnew line\n") << screen;
    t.literal(" /rewind 1");
    t.keys({"Enter"});
    screen = t.wait_for("Restored the workspace to checkpoint `1`.");
    EXPECT_EQ(read(), "keep\nold line\n") << screen;
    t.keys({"C-c", "C-c"});
    expect_terminal_restored(t.wait_for("extproc"));
}

TEST(TerminalUi, APrefixAnswerLetsTheNextMatchingCommandRunUnasked) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Fixture f;
    f.server.enqueue(testing::tool_answer("call_1", "Bash", nlohmann::json{{"command", "git --version"}}));
    f.server.enqueue(testing::text_answer("First done.", 30, 2));
    f.server.enqueue(testing::tool_answer("call_2", "Bash", nlohmann::json{{"command", "git status"}}));
    f.server.enqueue(testing::text_answer("Second done.", 30, 2));
    Tmux t(f.home, f.args());
    ASSERT_TRUE(t.started());
    t.wait_for("◆ QUORVEL");
    t.literal("first");
    t.keys({"Enter"});
    auto screen = t.wait_for("[a] always for git ");
    Tmux::let_prompt_settle();
    t.keys({"a"});
    screen = t.wait_for("always allow commands starting with:");
    EXPECT_THAT(screen, HasSubstr(" git█"));
    t.keys({"Enter"});
    t.wait_for("First done.");
    t.literal("second");
    t.keys({"Enter"});
    screen = t.wait_for("Second done.");
    EXPECT_THAT(screen, Not(HasSubstr("press [y] approve")));
    ASSERT_TRUE(f.server.wait_for_requests(4, std::chrono::seconds(10)));
    EXPECT_TRUE(testing::tool_result(f.server.requests().at(3), "call_2"));
    t.keys({"C-c", "C-c"});
    expect_terminal_restored(t.wait_for("extproc"));
}

TEST(TerminalUi, TheFrameShowsTheModelAndTabCyclesTheSurfaces) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Fixture f;
    Tmux t(f.home, f.args());
    ASSERT_TRUE(t.started());
    auto screen = t.wait_for("◆ QUORVEL");
    EXPECT_THAT(screen, HasSubstr("Workspace   Sub-Agents   Plan   Config   Plugins   Diagnostics"));
    EXPECT_THAT(screen, HasSubstr(" claude-sonnet-4-6 │ Default │ ctx "));
    EXPECT_THAT(screen, HasSubstr("A terminal AI agent that reads, writes, and runs code in your project."));
    // Tab walks the ring and comes back to the workspace with its text kept.
    t.literal("draft");
    t.wait_for("› draft");
    t.keys({"Tab"});
    bool left = false;
    for (int i = 0; i < 200 && !left; ++i) {
        left = t.screen().find("› draft") == std::string::npos;
        if (!left) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(left) << "Tab did not leave the workspace";
    // One Tab at a time, each once the last one's surface is on the screen: keys sent faster
    // than a slow build draws could be read against a screen that is still changing.
    for (int i = 0; i < 5; ++i) {
        const std::string before = t.screen();
        t.keys({"Tab"});
        for (int wait = 0; wait < 200 && t.screen() == before; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    screen = t.wait_for("› draft");
    // The workspace settled: the same screen twice in a row.
    for (int wait = 0; wait < 100; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string again = t.screen();
        if (again == screen) break;
        screen = again;
    }
    // Shift+Tab on the workspace changes the approval mode, which the status row shows.
    t.keys({"BTab"});
    screen = t.wait_for("│ Auto-edit │");
    EXPECT_THAT(screen, HasSubstr("mode active"));
    t.keys({"C-c", "C-c"});
    expect_terminal_restored(t.wait_for("extproc"));
}

TEST(TerminalUi, SlashThenCompRunsCompactFromThePalette) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Fixture f;
    Tmux t(f.home, f.args());
    ASSERT_TRUE(t.started());
    t.wait_for("◆ QUORVEL");
    t.literal("/");
    t.wait_for("/  command");
    t.literal("comp");
    t.wait_for("› /compact");
    t.keys({"Enter"});
    t.wait_for("Nothing to compact yet");
    t.keys({"C-c", "C-c"});
    expect_terminal_restored(t.wait_for("extproc"));
}

TEST(TerminalUi, ThePaletteRunsACommandAndTheScreensOpenFromTheRing) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Fixture f;
    Tmux t(f.home, f.args());
    ASSERT_TRUE(t.started());
    t.wait_for("◆ QUORVEL");
    // The sub-agents monitor is the ring's second screen; "p" there opens the palette, where
    // "comp" ranks /compact first and Enter runs it.
    t.keys({"Tab"});
    t.wait_for("No sub-agents running. This tab is a read-only monitor.");
    t.literal("p");
    t.wait_for("/  command");
    t.literal("comp");
    t.wait_for("› /compact");
    t.keys({"Enter"});
    // The answer is a notice of the transcript: back in the workspace it shows.
    t.keys({"Escape"});
    t.wait_for("Nothing to compact yet — the conversation is still short.");
    // By digit, the plugins and the diagnostics.
    t.keys({"Tab"});
    t.wait_for("No sub-agents running. This tab is a read-only monitor.");
    t.keys({"5"});
    auto screen = t.wait_for("INSTALLED");
    EXPECT_THAT(screen, HasSubstr("no plugins installed yet")) << screen;
    t.keys({"6"});
    screen = t.wait_for("PROVIDERS");
    EXPECT_THAT(screen, HasSubstr("binary version")) << screen;
    t.keys({"2"});
    t.wait_for("No cost recorded yet");
    t.keys({"Escape"});
    t.wait_for("type / for commands");
    t.keys({"C-c", "C-c"});
    expect_terminal_restored(t.wait_for("extproc"));
}

TEST(TerminalUi, TheDoctorPageAnswersKeysWhileACheckHangs) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Fixture f;
    // The one provider probe with a key asks the loopback server, which holds its answer back.
    auto gate = qorva_testkit::make_gate();
    f.server.enqueue(qorva_testkit::Response::json(200, R"({"data":[]})").with_gate(gate));
    Tmux t(f.home, f.args(), {{"GROQ_API_KEY", "probe-key"}, {"GROQ_API_BASE", f.server.url()}});
    ASSERT_TRUE(t.started());
    t.wait_for("◆ QUORVEL");
    t.keys({"Tab"});
    t.wait_for("SUB-AGENTS · LIVE");
    t.keys({"6"});
    // The page is drawn while the check is still out, and keys are answered meanwhile.
    t.wait_for("Running system checks…");
    t.keys({"2"});
    t.wait_for("No cost recorded yet");
    t.keys({"1"});
    t.wait_for("Running system checks…");
    gate->open();
    t.wait_for("PROVIDERS");
    const auto requests = f.server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().path(), "/openai/v1/models");
    t.keys({"C-c", "C-c"});
    expect_terminal_restored(t.wait_for("extproc"));
}

} // namespace
} // namespace qorva_cli
