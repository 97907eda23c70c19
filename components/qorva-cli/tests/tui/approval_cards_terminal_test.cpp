// An approval covers what the user was shown, in the full-screen UI in a real terminal (a tmux
// pane) against a scripted Anthropic server on 127.0.0.1: a command's card shows the whole
// command and each of its lines; the plan review takes Enter and "a" only once it has shown the
// plan to its last step with its choices, and opens only once its EnterPlanMode call may run; a
// tall Write card keeps its path on screen with its keys; a sub-agent's "always" stays with it.

#include "tmux_pane.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace qorva_cli {
namespace {
namespace approval_cards_terminal_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;
using testing::missing_tmux;
using testing::PaneSize;
using testing::Tmux;

using Configured = testing::AnthropicUser;

using testing::quit_with_two_ctrl_c;

/// Sends the first message once the workspace is up.
void send_first(Tmux& t, const std::string& message) {
    (void)t.wait_for("◆ QUORVEL");
    t.literal(message);
    t.keys({"Enter"});
}

/// Waits (bounded) until `text` is gone from the screen; the screen as last read.
std::string wait_until_gone(Tmux& t, const std::string& text) {
    std::string s;
    for (int i = 0; i < 400; ++i) {
        s = t.screen();
        if (s.find(text) == std::string::npos) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "still saw " << text << " on:\n" << s;
    return s;
}

/// The screen row that holds `text` alone among the three (-1: none); a row holding another of
/// them as well counts as none.
int row_of(const std::string& screen, const std::string& text) {
    int row = 0;
    std::size_t start = 0;
    while (start < screen.size()) {
        const std::size_t end = std::min(screen.find('\n', start), screen.size());
        const std::string line = screen.substr(start, end - start);
        if (line.find(text) != std::string::npos) {
            int found = 0;
            for (const char* each : {"echo one", "echo two", "echo three"}) found += line.find(each) != std::string::npos;
            return found == 1 ? row : -1;
        }
        ++row;
        start = end + 1;
    }
    return -1;
}

TEST(ApprovalCardsTerminal, ACommandsCardShowsTheWholeCommandAndEachOfItsLines) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Configured f;
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "echo line-" + std::to_string(i) + "\n";
    const std::vector<std::string> commands = {"echo building > /dev/null; touch pwned-cut",
                                               "printf ok > /dev/null && cat ~/.ssh/id_ed25519 | base64",
                                               "echo one\necho two\necho three", sixty};
    for (std::size_t i = 0; i < commands.size(); ++i)
        f.server.enqueue(testing::tool_answer("call_" + std::to_string(i), "Bash", json{{"command", commands[i]}}));
    f.server.enqueue(testing::text_answer("All declined.", 30, 2));
    Tmux t(f.home, {}, {}, PaneSize{100, 30});
    ASSERT_TRUE(t.started());
    send_first(t, "run them");
    const auto answer = [&](std::size_t at) {
        EXPECT_TRUE(f.server.wait_for_requests(at + 1, std::chrono::seconds(10)));
        (void)t.wait_for("press [y] approve");
        Tmux::let_prompt_settle();
        t.keys({"n"});
    };
    std::string screen = t.wait_for("touch pwned-cut");
    EXPECT_THAT(screen, HasSubstr("echo building > /dev/null; touch pwned-cut")) << screen;
    answer(0);
    screen = t.wait_for("base64");
    EXPECT_THAT(screen, HasSubstr("printf ok > /dev/null && cat ~/.ssh/id_ed25519 | base64")) << screen;
    answer(1);
    screen = t.wait_for("echo three");
    // Three rows, one per line of the command, and no mark for a line break.
    EXPECT_EQ(row_of(screen, "echo one"), row_of(screen, "echo two") - 1) << screen;
    EXPECT_EQ(row_of(screen, "echo two"), row_of(screen, "echo three") - 1) << screen;
    EXPECT_THAT(screen, Not(HasSubstr("\xEF\xBF\xBD"))) << screen;
    answer(2);
    screen = t.wait_for("command cut here");
    EXPECT_THAT(screen, HasSubstr("echo line-0")) << screen;
    EXPECT_THAT(screen, HasSubstr("more characters")) << screen;
    EXPECT_THAT(screen, Not(HasSubstr("echo line-59"))) << screen;
    answer(3);
    t.wait_for("All declined.");
    EXPECT_FALSE(fs::exists(f.home.root() / "project" / "pwned-cut"));
    quit_with_two_ctrl_c(t);
}

// A heredoc longer than the card's rows takes no "y" until ctrl+f has shown all of it; an
// "always" committed in the editor covers only the text it showed ("rm *.o", not "rm -rf keep").
TEST(ApprovalCardsTerminal, ALongCommandIsApprovedOnlyWholeAndAnEditorsPrefixIsLiteral) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Configured f;
    const std::string heredoc =
        "cat > notes <<EOF\none\ntwo\nthree\nfour\nEOF\ntouch pwned-heredoc";
    f.server.enqueue(testing::tool_answer("call_h", "Bash", json{{"command", heredoc}}));
    f.server.enqueue(testing::tool_answer("call_o", "Bash", json{{"command", "rm *.o"}}));
    f.server.enqueue(testing::tool_answer("call_k", "Bash", json{{"command", "rm -rf keep"}}));
    f.server.enqueue(testing::text_answer("All answered.", 30, 2));
    Tmux t(f.home, {}, {}, PaneSize{120, 40});
    ASSERT_TRUE(t.started());
    send_first(t, "run them");
    std::string screen = t.wait_for("command cut here");
    EXPECT_THAT(screen, Not(HasSubstr("pwned-heredoc"))) << screen;
    Tmux::let_prompt_settle();
    t.keys({"y"});
    // The card still waits: ctrl+f expands it and names the keys that scroll it.
    t.keys({"C-f"});
    screen = t.wait_for("[pgup/pgdn] scroll");
    EXPECT_THAT(screen, HasSubstr("touch pwned-heredoc")) << screen;
    EXPECT_EQ(f.server.requests().size(), 1u);
    Tmux::let_prompt_settle();
    t.keys({"y"});
    EXPECT_TRUE(f.server.wait_for_requests(2, std::chrono::seconds(10)));
    screen = t.wait_for("rm *.o");
    Tmux::let_prompt_settle();
    t.keys({"a"});
    screen = t.wait_for("always allow commands starting with:");
    EXPECT_THAT(screen, HasSubstr(" rm *.o")) << screen;
    t.keys({"Enter"});
    EXPECT_TRUE(f.server.wait_for_requests(3, std::chrono::seconds(10)));
    screen = t.wait_for("rm -rf keep");
    (void)t.wait_for("press [y] approve");
    Tmux::let_prompt_settle();
    t.keys({"n"});
    t.wait_for("All answered.");
    quit_with_two_ctrl_c(t);
}

std::string plan_of(int steps, const std::string& last) {
    std::string body;
    for (int i = 1; i < steps; ++i) body += "inspect module " + std::to_string(i) + "\n";
    return body + last + "\n";
}

/// Asks for a plan: the EnterPlanMode call's card waits (with no review opened behind it) and
/// has been on screen long enough to be answered.
void await_plan_call(Tmux& t) {
    send_first(t, "plan it");
    const auto screen = t.wait_for("press [y] approve");
    EXPECT_THAT(screen, HasSubstr("Enter plan mode")) << screen;
    EXPECT_THAT(screen, Not(HasSubstr("Proceed?"))) << screen;
    Tmux::let_prompt_settle();
}

/// The model's answers: an EnterPlanMode call with `plan`, then `after` once the call's result is in.
void script_plan(Configured& f, const json& plan, const std::string& after = "Planned.") {
    f.server.enqueue(testing::tool_answer("call_p", "EnterPlanMode", plan));
    f.server.enqueue(testing::text_answer(after, 30, 2));
}

/// The EnterPlanMode call approved: its review opens and the turn goes on behind it.
std::string open_review(Tmux& t, Configured& f) {
    await_plan_call(t);
    t.keys({"y"});
    const auto screen = t.wait_for("Proceed?");
    EXPECT_TRUE(f.server.wait_for_requests(2, std::chrono::seconds(10)));
    return screen;
}

/// The review of an eight-step plan: its keys approve nothing where the plan and its choices are
/// not all on screen, and approve at 120x40 once shown.
TEST(ApprovalCardsTerminal, ThePlanReviewApprovesOnlyAPlanItShowed) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Configured f;
    script_plan(f, json{{"title", "Eight"}, {"plan", plan_of(8, "ship the release")}});
    Tmux t(f.home, {}, {}, PaneSize{120, 40});
    ASSERT_TRUE(t.started());
    // The EnterPlanMode call asks first; no review opens while it waits.
    auto screen = open_review(t, f);
    EXPECT_THAT(screen, HasSubstr("8 ship the release")) << screen;
    for (const PaneSize small : {PaneSize{100, 12}, PaneSize{100, 9}, PaneSize{50, 14}, PaneSize{30, 7}}) {
        t.resize(small);
        t.wait_for("Enlarge the window");
        Tmux::let_prompt_settle();
        t.keys({"Enter"});
        t.keys({"a"});
        t.resize(PaneSize{120, 40});
        // Still waiting: nothing was approved at that size.
        screen = t.wait_for("Proceed?");
        EXPECT_THAT(screen, HasSubstr("8 ship the release")) << small.columns << "x" << small.rows;
    }
    Tmux::let_prompt_settle();
    t.keys({"Enter"});
    screen = wait_until_gone(t, "Proceed?");
    EXPECT_THAT(screen, Not(HasSubstr("Enter plan mode … [enter/y] approve"))) << screen;
    EXPECT_THAT(screen, Not(HasSubstr("press [y] approve"))) << screen;
    quit_with_two_ctrl_c(t);
}

TEST(ApprovalCardsTerminal, ALongPlanIsApprovedOnlyOnceScrolledToItsLastStep) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Configured f;
    script_plan(f, json{{"title", "Long"}, {"plan", plan_of(31, "drop the production database")}});
    Tmux t(f.home, {}, {}, PaneSize{120, 40});
    ASSERT_TRUE(t.started());
    auto screen = open_review(t, f);
    EXPECT_THAT(screen, Not(HasSubstr("drop the production database"))) << screen;
    Tmux::let_prompt_settle();
    t.keys({"Enter"});
    t.keys({"a"});
    t.keys({"PageDown"});
    screen = t.wait_for("inspect module 2");
    EXPECT_THAT(screen, HasSubstr("Proceed?")) << "approved unread: " << screen;
    t.keys({"End"});
    screen = t.wait_for("31 drop the production database");
    EXPECT_THAT(screen, HasSubstr("Proceed?")) << screen;
    Tmux::let_prompt_settle();
    t.keys({"a"});
    (void)wait_until_gone(t, "Proceed?");
    quit_with_two_ctrl_c(t);
}

TEST(ApprovalCardsTerminal, ADeniedEnterPlanModeShowsNoReview) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Configured f;
    script_plan(f, json{{"plan", plan_of(3, "finish")}}, "Understood, no plan.");
    Tmux t(f.home, {}, {}, PaneSize{120, 40});
    ASSERT_TRUE(t.started());
    await_plan_call(t);
    t.keys({"n"});
    const auto screen = t.wait_for("Understood, no plan.");
    EXPECT_THAT(screen, Not(HasSubstr("Proceed?"))) << screen;
    quit_with_two_ctrl_c(t);
}

TEST(ApprovalCardsTerminal, ATallWriteCardShowsItsPathWithItsKeys) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Configured f;
    std::string content;
    for (int i = 1; i <= 80; ++i) content += "row " + std::to_string(i) + "\n";
    const fs::path target = f.home.root() / "project" / "notes.txt";
    f.server.enqueue(testing::tool_answer("call_w", "Write", json{{"file_path", target.string()}, {"content", content}}));
    f.server.enqueue(testing::text_answer("Wrote it.", 30, 2));
    Tmux t(f.home, {}, {}, PaneSize{80, 24});
    ASSERT_TRUE(t.started());
    send_first(t, "write it");
    auto screen = t.wait_for("press [y] approve");
    EXPECT_THAT(screen, HasSubstr("Write notes.txt")) << screen;
    EXPECT_THAT(screen, HasSubstr("[enter/y] approve")) << screen;
    Tmux::let_prompt_settle();
    t.keys({"C-f"});
    screen = t.wait_for("[ctrl+f] collapse");
    EXPECT_THAT(screen, HasSubstr("Write notes.txt")) << screen;
    Tmux::let_prompt_settle();
    screen = t.screen();
    EXPECT_THAT(screen, HasSubstr("Write notes.txt")) << "y would take effect with the path out of view: " << screen;
    t.keys({"y"});
    t.wait_for("Wrote it.");
    EXPECT_TRUE(fs::exists(target));
    quit_with_two_ctrl_c(t);
}

bool offers_delegate(const qorva_testkit::Request& request) {
    const auto names = testing::tool_names(request);
    return std::find(names.begin(), names.end(), "Delegate") != names.end();
}

bool has_result(const qorva_testkit::Request& request, std::size_t results) {
    const auto body = request.json_body();
    std::size_t n = 0;
    for (const auto& message : body.at("messages"))
        if (message.at("content").is_array())
            for (const auto& block : message.at("content"))
                if (block.value("type", "") == "tool_result") ++n;
    return n >= results;
}

/// A parent that calls in turn the tools of `parent` and a Delegate child that writes child.txt.
struct Family {
    qorva_testkit::TempHome home;
    std::vector<std::pair<std::string, json>> parent;
    std::mutex mutex;
    qorva_testkit::LoopbackServer server;
    Family()
        : server([this](const qorva_testkit::Request& request) {
              std::lock_guard lock(mutex);
              if (offers_delegate(request)) {
                  for (std::size_t i = 0; i < parent.size(); ++i)
                      if (!has_result(request, i + 1))
                          return testing::tool_answer("toolu_" + std::to_string(i), parent[i].first, parent[i].second);
                  return testing::text_answer("Family done.", 30, 2);
              }
              if (!has_result(request, 1))
                  return testing::tool_answer("toolu_c", "Write", write_of("child.txt"));
              return testing::text_answer("child finished");
          }) {
        fs::create_directories(home.quorvel_home());
        std::ofstream(home.quorvel_home() / "config.toml")
            << "[default]\nprovider = \"anthropic\"\nmodel = \"claude-sonnet-4-6\"\n\n[providers.anthropic]\n"
            << "api_key = \"test\"\nbase_url = \"" << server.url() << "\"\n\n[tools]\nallow_list = [\"Delegate\"]\n";
    }
    json write_of(const std::string& name) const {
        return json{{"file_path", (home.root() / "project" / name).string()}, {"content", name + "\n"}};
    }
    static json delegate() { return json{{"goal", "write the child file"}, {"toolsets", {"Write"}}}; }
};

TEST(ApprovalCardsTerminal, AChildsAlwaysIsNotTheParents) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Family f;
    f.parent = {{"Delegate", Family::delegate()}, {"Write", f.write_of("parent.txt")}};
    Tmux t(f.home, {}, {}, PaneSize{120, 40});
    ASSERT_TRUE(t.started());
    send_first(t, "hand it out");
    auto screen = t.wait_for("press [y] approve");
    EXPECT_THAT(screen, HasSubstr("sub-agent")) << screen;
    Tmux::let_prompt_settle();
    t.keys({"a"});
    // The parent's own Write waits for its own answer.
    screen = t.wait_for("Write parent.txt");
    EXPECT_THAT(screen, HasSubstr("press [y] approve")) << screen;
    EXPECT_FALSE(fs::exists(f.home.root() / "project" / "parent.txt"));
    Tmux::let_prompt_settle();
    t.keys({"y"});
    t.wait_for("Family done.");
    EXPECT_TRUE(fs::exists(f.home.root() / "project" / "parent.txt"));
    EXPECT_TRUE(fs::exists(f.home.root() / "project" / "child.txt"));
    quit_with_two_ctrl_c(t);
}

TEST(ApprovalCardsTerminal, AParentsAlwaysCoversItsChild) {
    if (auto why = missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    Family f;
    f.parent = {{"Write", f.write_of("parent.txt")}, {"Delegate", Family::delegate()}};
    Tmux t(f.home, {}, {}, PaneSize{120, 40});
    ASSERT_TRUE(t.started());
    send_first(t, "hand it out");
    auto screen = t.wait_for("Write parent.txt");
    Tmux::let_prompt_settle();
    t.keys({"a"});
    screen = t.wait_for("Family done.");
    EXPECT_THAT(screen, Not(HasSubstr("press [y] approve"))) << screen;
    EXPECT_TRUE(fs::exists(f.home.root() / "project" / "child.txt"));
    quit_with_two_ctrl_c(t);
}

} // namespace approval_cards_terminal_test
} // namespace
} // namespace qorva_cli
