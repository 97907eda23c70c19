// The workspace's input: approvals and questions, batch answers over ticks, the prefix editor,
// composer submission rules, history, scrolling, pastes, the mouse and @-completion; and what
// it keeps on screen when room is short (the transcript's last line on a low terminal, or the
// word that it is too small; a clipped paste's notice at 80 columns), drawn through the
// terminal layer's in-memory backend.

#include "../../tui_testing.hpp"

#include <qorva_cli/tui/permission/components.hpp>
#include <qorva_cli/tui/surfaces/surfaces.hpp>
#include <qorva_cli/tui/surfaces/workspace/workspace.hpp>

#include <qorva_term/buffer/screen_model.hpp>
#include <qorva_term/buffer/terminal.hpp>
#include <qorva_term/input/decoder.hpp>
#include <qorva_term/text/width.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qorva_cli::tui {
namespace {
// Named, so that helpers of the test files batched with this one (`testing::chr`) do not clash.
namespace workspace_test {

using qorva_term::Key;
using qorva_term::KeyCode;
namespace km = qorva_term;

Key chr(char32_t c, std::uint8_t m = 0) { return Key{KeyCode::Char, c, 0, m}; }
Key code(KeyCode c, std::uint8_t m = 0) { return Key{c, 0, 0, m}; }

ToolCard waiting(std::string id, std::string tool, std::string summary, std::string input = {}) {
    ToolCard c;
    c.call_id = std::move(id);
    c.tool_name = std::move(tool);
    c.summary = std::move(summary);
    c.input_json = std::move(input);
    c.status = ToolCardStatus::AwaitingApproval;
    return c;
}

void type(WorkspaceSurface& w, App& app, std::u32string_view text) {
    for (char32_t c : text) (void)w.handle_key(chr(c), app);
}

/// The tests' clock: it stands still until a test moves it.
Instant g_now{};

struct Model {
    App app{SurfaceKind::Workspace};
    WorkspaceSurface w;
    Model() {
        app.status.model = "test/model";
        app.now = [] { return g_now; };
    }
};

/// The workspace drawn in a body of `columns` × `rows`, as the frame of an 80 × 24 terminal
/// gives it by default.
void draw(Model& m, std::uint16_t columns = 76, std::uint16_t rows = 18) {
    const qorva_term::Rect area{0, 0, columns, rows};
    qorva_term::Buffer buf(area);
    qorva_term::Frame frame{buf, std::nullopt};
    draw_workspace(m.w, frame, area, m.app, testing::slot_theme());
}

/// The pending prompt as the user meets it: drawn at a tick, and on screen long enough to be read.
void show_prompt(Model& m) {
    (void)m.w.on_tick(m.app);
    draw(m);
    g_now += WorkspaceSurface::prompt_settle_time;
}

// A shell card whose command is longer than its rows takes no approving key until every row of
// the command has been drawn: ctrl+f expands it, PageUp and PageDown scroll it through a view too
// low for all of it, and only then do Enter, y, Y, A and a answer.
TEST(WorkspaceKeys, ALongCommandIsApprovedOnlyOnceAllOfItWasDrawn) {
    const SurfaceOutcome none{outcome::None{}};
    const SurfaceOutcome once{
        outcome::Approve{"c1", std::nullopt, qorva_protocol::ApprovalScope::once()}};
    const auto show = [](Model& m, std::uint16_t rows) {
        (void)m.w.on_tick(m.app);
        draw(m, 76, rows);
        g_now += WorkspaceSurface::prompt_settle_time;
    };
    {
        Model m;
        auto& [app, w] = m;
        app.tool_cards = {waiting(
            "c1", "Bash", "cat > notes <<EOF\none\ntwo\nthree\nfour\nEOF\ntouch pwned-heredoc")};
        show(m, 18);
        for (const Key& key : {code(KeyCode::Enter), chr(U'y'), chr(U'Y'), chr(U'A'), chr(U'a')})
            EXPECT_EQ(w.handle_key(key, app), none);
        EXPECT_FALSE(w.prefix_editor);
        (void)w.handle_key(chr(U'f', km::Control), app);
        show(m, 18);
        EXPECT_EQ(w.handle_key(chr(U'y'), app), once);
    }
    {
        Model m;
        auto& [app, w] = m;
        std::string forty;
        for (int i = 0; i < 40; ++i)
            forty += "echo line-" + std::to_string(i) + "\n";
        app.tool_cards = {waiting("c1", "Bash", forty + "touch pwned-lines")};
        show(m, 16);
        (void)w.handle_key(chr(U'f', km::Control), app);
        show(m, 16);
        // The head is pinned over the body and the hint is in view: the rows under the pin were
        // never drawn.
        EXPECT_EQ(w.handle_key(code(KeyCode::Enter), app), none);
        for (int i = 0; i < 8; ++i) {
            (void)w.handle_key(code(KeyCode::PageUp), app);
            show(m, 16);
        }
        EXPECT_EQ(w.handle_key(chr(U'y'), app), none); // scrolled away: the hint is off screen
        (void)w.handle_key(code(KeyCode::End), app);
        show(m, 16);
        EXPECT_EQ(w.handle_key(code(KeyCode::Enter), app), once);
    }
}

// Notices that arrive below a waiting card (the compaction's, say) leave its head and hint on
// screen: the view follows the card, and its keys still answer.
TEST(WorkspaceKeys, NoticesBelowAWaitingCardKeepItOnScreen) {
    Model m;
    auto& [app, w] = m;
    app.tool_cards = {waiting("c1", "Bash", "ls -la")};
    app.transcript.push_back(TranscriptEntry{TranscriptRole::Assistant, {ToolCallBlock{"c1"}}});
    for (int i = 0; i < 30; ++i)
        app.push_notice("micro-compaction freed some room, notice " + std::to_string(i));
    show_prompt(m);
    ASSERT_TRUE(w.prompt_view);
    EXPECT_TRUE(w.prompt_view->shown);
    EXPECT_EQ(w.handle_key(chr(U'y'), app),
              (SurfaceOutcome{
                  outcome::Approve{"c1", std::nullopt, qorva_protocol::ApprovalScope::once()}}));
}

TEST(WorkspaceKeys, ApprovalAnswers) {
    Model m;
    auto& [app, w] = m;
    app.tool_cards = {waiting("c1", "Bash", "git status --short")};
    show_prompt(m);
    EXPECT_EQ(w.handle_key(chr(U'a'), app), (SurfaceOutcome{outcome::None{}}));
    ASSERT_TRUE(w.prefix_editor);
    EXPECT_EQ(w.prefix_editor->call_id, "c1");
    EXPECT_EQ(w.prefix_editor->input.value(), command_first_word("git status --short"));
    (void)w.handle_key(code(KeyCode::Backspace), app);
    (void)w.handle_key(chr(U'!'), app);
    const std::string edited = command_first_word("git status --short").substr(0, command_first_word("git status --short").size() - 1) + "!";
    EXPECT_EQ(
        w.handle_key(code(KeyCode::Enter), app),
        (SurfaceOutcome{outcome::Approve{
            "c1", std::nullopt, qorva_protocol::ApprovalScope::always_literal_prefix(edited)}}));
    EXPECT_FALSE(w.prefix_editor);
    // Emptied, the field approves once; Esc closes the editor and leaves the card pending.
    (void)w.handle_key(chr(U'a'), app);
    (void)w.handle_key(chr(U'u', km::Control), app);
    EXPECT_EQ(w.handle_key(code(KeyCode::Enter), app),
              (SurfaceOutcome{outcome::Approve{"c1", std::nullopt, qorva_protocol::ApprovalScope::once()}}));
    (void)w.handle_key(chr(U'a'), app);
    EXPECT_EQ(w.handle_key(code(KeyCode::Esc), app), (SurfaceOutcome{outcome::None{}}));
    EXPECT_FALSE(w.prefix_editor);
    // Ctrl+F shows details until the next answer.
    (void)w.handle_key(chr(U'f', km::Control), app);
    EXPECT_TRUE(w.approval_details);
    EXPECT_EQ(w.handle_key(chr(U'y'), app),
              (SurfaceOutcome{outcome::Approve{"c1", std::nullopt, qorva_protocol::ApprovalScope::once()}}));
    EXPECT_FALSE(w.approval_details);
    app.tool_cards = {waiting("c2", "Read", "a.txt")};
    show_prompt(m);
    EXPECT_EQ(w.handle_key(chr(U'a'), app),
              (SurfaceOutcome{outcome::Approve{"c2", std::nullopt, qorva_protocol::ApprovalScope::always()}}));
    EXPECT_EQ(w.handle_key(code(KeyCode::Esc), app),
              (SurfaceOutcome{outcome::Decline{"c2", "User declined — explain what to change instead"}}));
    EXPECT_EQ(w.handle_key(chr(U'z'), app), (SurfaceOutcome{outcome::None{}}));
    EXPECT_TRUE(w.composer().value().empty()); // answering keys never reach the composer
}

TEST(WorkspaceKeys, KeysTypedAsAPromptAppearsDoNotAnswerIt) {
    Model m;
    auto& [app, w] = m;
    type(w, app, U"run /co");
    app.tool_cards = {waiting("c1", "Bash", "rm -r build")};
    (void)w.on_tick(app);
    draw(m); // the prompt is drawn
    // The rest of "/config" arrives within the settle time: neither answers nor edits anything.
    g_now += WorkspaceSurface::prompt_settle_time - std::chrono::milliseconds(1);
    for (char32_t c : std::u32string(U"nfig")) EXPECT_EQ(w.handle_key(chr(c), app), (SurfaceOutcome{outcome::None{}}));
    EXPECT_EQ(app.tool_cards.front().status, ToolCardStatus::AwaitingApproval);
    EXPECT_EQ(w.composer().value(), "run /co");
    // Once it has been on screen that long, keys answer it.
    g_now += std::chrono::milliseconds(1);
    EXPECT_EQ(w.handle_key(chr(U'n'), app),
              (SurfaceOutcome{outcome::Decline{"c1", "User declined — explain what to change instead"}}));
    // A second prompt starts its own settle time, even when it comes with no tick in between.
    app.tool_cards = {waiting("c2", "Bash", "ls")};
    EXPECT_EQ(w.handle_key(chr(U'y'), app), (SurfaceOutcome{outcome::None{}}));
    draw(m);
    g_now += WorkspaceSurface::prompt_settle_time;
    EXPECT_EQ(w.handle_key(chr(U'y'), app),
              (SurfaceOutcome{outcome::Approve{"c2", std::nullopt, qorva_protocol::ApprovalScope::once()}}));
}

TEST(WorkspaceKeys, NoApprovingKeyAnswersAPromptThatIsNotOnScreen) {
    // Keys that approve or choose, and one that does not, for a command and a question.
    struct Case {
        const char* what;
        ToolCard card;
        Key key;
    };
    const std::string question = R"({"question":"Deploy now?","options":["yes","no"]})";
    const Case deciding[] = {
        {"y", waiting("c1", "Bash", "rm -rf build"), chr(U'y')},
        {"Y", waiting("c1", "Bash", "rm -rf build"), chr(U'Y', km::Shift)},
        {"A", waiting("c1", "Bash", "rm -rf build"), chr(U'A', km::Shift)},
        {"a", waiting("c1", "Bash", "rm -rf build"), chr(U'a')},
        {"a, another tool", waiting("c1", "Read", "secrets.txt"), chr(U'a')},
        {"Enter", waiting("c1", "Bash", "rm -rf build"), code(KeyCode::Enter)},
        {"Enter, a question", waiting("c1", "AskUserQuestion", "", question), code(KeyCode::Enter)},
    };
    // Too small (a body of one transcript row), never drawn, and drawn long ago then covered.
    for (const auto& c : deciding) {
        for (int road = 0; road < 3; ++road) {
            Model m;
            m.app.tool_cards = {c.card};
            (void)m.w.on_tick(m.app);
            if (road == 0) draw(m, 40, 4);
            if (road == 2) {
                draw(m);
                m.w.on_covered();
            }
            g_now += WorkspaceSurface::prompt_settle_time * 10;
            EXPECT_EQ(m.w.handle_key(c.key, m.app), (SurfaceOutcome{outcome::None{}})) << c.what << ", road " << road;
            EXPECT_FALSE(m.w.prefix_editor) << c.what;
            EXPECT_EQ(m.w.batch_decision, WorkspaceSurface::BatchDecision::None) << c.what;
        }
    }
    // Drawn whole, the clock starts at the drawing: the same keys answer after the settle time.
    for (const auto& c : deciding) {
        Model m;
        m.app.tool_cards = {c.card};
        (void)m.w.on_tick(m.app);
        g_now += WorkspaceSurface::prompt_settle_time * 10;
        draw(m);
        EXPECT_EQ(m.w.handle_key(c.key, m.app), (SurfaceOutcome{outcome::None{}})) << c.what << ", just drawn";
        g_now += WorkspaceSurface::prompt_settle_time;
        const SurfaceOutcome out = m.w.handle_key(c.key, m.app);
        EXPECT_TRUE(std::holds_alternative<outcome::Approve>(out) || m.w.prefix_editor) << c.what;
    }
    // Declining keeps to the card's keys when it is not on screen: nothing runs that way.
    Model m;
    m.app.tool_cards = {waiting("c1", "Bash", "rm -rf build")};
    (void)m.w.on_tick(m.app);
    draw(m, 40, 4);
    g_now += WorkspaceSurface::prompt_settle_time;
    EXPECT_EQ(m.w.handle_key(chr(U'n'), m.app),
              (SurfaceOutcome{outcome::Decline{"c1", "User declined — explain what to change instead"}}));
}

TEST(WorkspaceKeys, APromptScrolledOutOfViewTakesNoApprovalUntilItIsBack) {
    Model m;
    auto& [app, w] = m;
    for (int i = 0; i < 30; ++i)
        app.transcript.push_back(TranscriptEntry{TranscriptRole::User, {TextBlock{"line " + std::to_string(i)}}});
    app.transcript.push_back(TranscriptEntry{TranscriptRole::Assistant, {ToolCallBlock{"c1"}}});
    app.tool_cards = {waiting("c1", "Bash", "make deploy")};
    show_prompt(m);
    // The wheel takes the view up and away from the prompt.
    for (int i = 0; i < 5; ++i) (void)w.handle_mouse(qorva_term::Mouse{qorva_term::MouseKind::ScrollUp}, app);
    draw(m);
    g_now += WorkspaceSurface::prompt_settle_time * 10;
    EXPECT_EQ(w.handle_key(chr(U'y'), app), (SurfaceOutcome{outcome::None{}}));
    // Wheeled back into view, its clock starts again.
    for (int i = 0; i < 5; ++i) (void)w.handle_mouse(qorva_term::Mouse{qorva_term::MouseKind::ScrollDown}, app);
    draw(m);
    EXPECT_EQ(w.handle_key(chr(U'y'), app), (SurfaceOutcome{outcome::None{}}));
    g_now += WorkspaceSurface::prompt_settle_time;
    draw(m);
    EXPECT_EQ(w.handle_key(chr(U'y'), app),
              (SurfaceOutcome{outcome::Approve{"c1", std::nullopt, qorva_protocol::ApprovalScope::once()}}));
}

/// A file prompt taller than the view keeps its head (the file's name and path) in view, pinned
/// above the body that scrolls under it; it is approved only while head and hint are both on screen.
TEST(WorkspaceKeys, ATallFilePromptIsApprovedOnlyWithItsPathOnScreen) {
    Model m;
    auto& [app, w] = m;
    std::string content;
    for (int i = 1; i <= 80; ++i) content += "line " + std::to_string(i) + "\n";
    ToolCard write = waiting("w1", "Write", "/tmp/notes.txt");
    write.edit = FileEdit{"/tmp/notes.txt", "", content};
    app.transcript.push_back(TranscriptEntry{TranscriptRole::Assistant, {ToolCallBlock{"w1"}}});
    app.tool_cards = {write};
    const auto screen = [&] {
        const qorva_term::Rect area{0, 0, 76, 14};
        qorva_term::Buffer buf(area);
        qorva_term::Frame frame{buf, std::nullopt};
        draw_workspace(w, frame, area, app, testing::slot_theme());
        return testing::screen_text(buf);
    };
    (void)w.on_tick(app);
    std::string shown = screen();
    // The newest rows are in view: the end of the body and the hint, the head pinned on top.
    const std::size_t head = shown.find("Write notes.txt  /tmp/notes.txt");
    ASSERT_NE(head, std::string::npos) << shown;
    EXPECT_LT(head, shown.find('\n')) << shown;
    EXPECT_NE(shown.find("[enter/y] approve"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("+ line 1\n"), std::string::npos) << shown;
    ASSERT_TRUE(w.prompt_view && w.prompt_view->shown);
    g_now += WorkspaceSurface::prompt_settle_time;
    (void)screen();
    EXPECT_EQ(w.handle_key(chr(U'y'), app),
              (SurfaceOutcome{outcome::Approve{"w1", std::nullopt, qorva_protocol::ApprovalScope::once()}}));
    // Wheeled up to the card's top: the head is in view, the hint is not, nothing is approved.
    for (int i = 0; i < 6; ++i) (void)w.handle_mouse(qorva_term::Mouse{qorva_term::MouseKind::ScrollUp}, app);
    shown = screen();
    EXPECT_NE(shown.find("Write notes.txt"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("[enter/y] approve"), std::string::npos) << shown;
    g_now += WorkspaceSurface::prompt_settle_time * 10;
    (void)screen();
    EXPECT_EQ(w.handle_key(chr(U'y'), app), (SurfaceOutcome{outcome::None{}}));
}

TEST(WorkspaceKeys, BatchApproveAndDeclineOverTicks) {
    for (const bool approve : {true, false}) {
        Model m;
        auto& [app, w] = m;
        app.tool_cards = {waiting("b1", "Read", "x"), waiting("b2", "Read", "y"), waiting("b3", "Read", "z")};
        show_prompt(m);
        const auto first = w.handle_key(chr(approve ? U'A' : U'N', km::Shift), app);
        if (approve) {
            EXPECT_EQ(first, (SurfaceOutcome{outcome::Approve{"b1", std::nullopt, qorva_protocol::ApprovalScope::once()}}));
        } else {
            EXPECT_EQ(first, (SurfaceOutcome{outcome::Decline{"b1", "User declined — explain what to change instead"}}));
        }
        std::vector<std::string> answered;
        for (int tick = 0; tick < 5; ++tick) {
            // Each answer marks its card before the next tick, as the dispatcher does.
            for (auto& c : app.tool_cards)
                if (c.status == ToolCardStatus::AwaitingApproval &&
                    (answered.empty() ? c.call_id == "b1" : c.call_id == answered.back())) {
                    c.status = approve ? ToolCardStatus::Running : ToolCardStatus::Cancelled;
                    break;
                }
            if (answered.empty()) answered.push_back("b1");
            const auto out = w.on_tick(app);
            if (const auto* a = std::get_if<outcome::Approve>(&out)) {
                EXPECT_TRUE(approve);
                answered.push_back(a->call_id);
            } else if (const auto* d = std::get_if<outcome::Decline>(&out)) {
                EXPECT_FALSE(approve);
                EXPECT_EQ(d->reason, "User declined batch — explain what to change instead");
                answered.push_back(d->call_id);
            }
        }
        EXPECT_EQ(answered, (std::vector<std::string>{"b1", "b2", "b3"}));
        EXPECT_EQ(w.batch_decision, WorkspaceSurface::BatchDecision::None);
    }
}

TEST(WorkspaceKeys, TickTracksThePendingCard) {
    Model m;
    auto& [app, w] = m;
    app.tool_cards = {waiting("c1", "Bash", "ls")};
    (void)w.handle_key(chr(U'a'), app); // before the prompt was drawn: dropped
    EXPECT_FALSE(w.prefix_editor);
    draw(m);
    g_now += WorkspaceSurface::prompt_settle_time;
    (void)w.handle_key(chr(U'a'), app);
    w.scroll_offset = 12;
    w.pinned = true;
    EXPECT_EQ(w.on_tick(app), (SurfaceOutcome{outcome::None{}}));
    EXPECT_EQ(w.current_approval_id, std::optional<std::string>("c1"));
    EXPECT_EQ(w.scroll_offset, 0); // jumps to the newest line once per request
    EXPECT_FALSE(w.pinned);
    EXPECT_TRUE(w.prefix_editor);
    app.tool_cards = {waiting("c2", "Bash", "rm x")};
    (void)w.on_tick(app);
    EXPECT_FALSE(w.prefix_editor); // the editor belonged to the earlier call
    app.tool_cards.clear();
    (void)w.on_tick(app);
    EXPECT_FALSE(w.current_approval_id);
}

TEST(WorkspaceKeys, Questions) {
    Model m;
    auto& [app, w] = m;
    const std::string q = R"({"questions":[{"question":"Pick","options":[" a b ","   ",3,null,{"label":"L"},{"header":"H"},{"value":1,"header":"V"}]}]})";
    EXPECT_EQ(question_choices(q), (std::vector<std::string>{"a b", "L", "H", "V"}));
    EXPECT_EQ(question_choices(R"({"choices":["x"],"options":["y"]})"), (std::vector<std::string>{"x"}));
    EXPECT_TRUE(question_choices("not json").empty());
    EXPECT_TRUE(question_choices(R"({"questions":[1]})").empty());
    app.tool_cards = {waiting("q1", "AskUserQuestion", "", q)};
    show_prompt(m);
    for (int i = 0; i < 6; ++i) (void)w.handle_key(chr(U'j'), app);
    EXPECT_EQ(w.question_selection, 3u);
    (void)w.handle_key(code(KeyCode::Up), app);
    EXPECT_EQ(w.handle_key(code(KeyCode::Enter), app),
              (SurfaceOutcome{outcome::Approve{"q1", std::string("H"), qorva_protocol::ApprovalScope::once()}}));
    EXPECT_EQ(w.question_selection, 0u);
    // No choices: only Esc answers.
    app.tool_cards = {waiting("q2", "AskUserQuestion", "", R"({"question":"Free?"})")};
    show_prompt(m);
    EXPECT_EQ(w.handle_key(code(KeyCode::Enter), app), (SurfaceOutcome{outcome::None{}}));
    EXPECT_EQ(w.handle_key(chr(U'y'), app), (SurfaceOutcome{outcome::None{}}));
    EXPECT_EQ(w.handle_key(code(KeyCode::Esc), app),
              (SurfaceOutcome{outcome::Decline{"q2", "User dismissed the question without answering"}}));
}

TEST(WorkspaceKeys, SubmitQueueCommandAndNudge) {
    Model m;
    auto& [app, w] = m;
    type(w, app, U"  hi  ");
    EXPECT_EQ(w.handle_key(code(KeyCode::Enter), app), (SurfaceOutcome{outcome::Submit{"hi"}}));
    EXPECT_TRUE(w.composer().value().empty());
    type(w, app, U"   ");
    EXPECT_EQ(w.handle_key(code(KeyCode::Enter), app), (SurfaceOutcome{outcome::None{}}));
    EXPECT_EQ(w.composer().value(), "   "); // only spaces: kept, nothing sent
    set_composer_text(w, "");
    app.streaming = true;
    type(w, app, U"later");
    EXPECT_EQ(w.handle_key(code(KeyCode::Enter), app), (SurfaceOutcome{outcome::Queue{"later"}}));
    set_composer_text(w, "/compact");
    EXPECT_EQ(w.handle_key(code(KeyCode::Enter), app), (SurfaceOutcome{outcome::RunCommand{"/compact"}}));
    EXPECT_EQ(w.handle_key(code(KeyCode::Esc), app), (SurfaceOutcome{outcome::RunCommand{"/cancel"}}));
    app.streaming = false;
    // No model: a message is refused and kept, a command still runs.
    app.status.model.clear();
    type(w, app, U"hello");
    EXPECT_EQ(w.handle_key(code(KeyCode::Enter), app), (SurfaceOutcome{outcome::None{}}));
    EXPECT_TRUE(w.no_model_nudge);
    EXPECT_EQ(w.composer().value(), "hello");
    (void)w.handle_key(code(KeyCode::Left), app);
    EXPECT_FALSE(w.no_model_nudge); // every key clears it
    set_composer_text(w, "/model");
    EXPECT_EQ(w.handle_key(code(KeyCode::Enter), app), (SurfaceOutcome{outcome::RunCommand{"/model"}}));
}

TEST(WorkspaceKeys, ShortcutsOnEmptyAndFilledComposer) {
    Model m;
    auto& [app, w] = m;
    EXPECT_EQ(w.handle_key(chr(U'/'), app), (SurfaceOutcome{outcome::OpenOverlay{SurfaceKind::Palette}}));
    EXPECT_EQ(w.handle_key(chr(U'?'), app), (SurfaceOutcome{outcome::RunCommand{"/help"}}));
    EXPECT_EQ(w.handle_key(chr(U' ', km::Control), app), (SurfaceOutcome{outcome::RunCommand{"/voice"}}));
    w.scroll_offset = 4;
    EXPECT_EQ(w.handle_key(chr(U']', km::Control), app), (SurfaceOutcome{outcome::SwitchTo{SurfaceKind::Agents}}));
    EXPECT_EQ(app.surface_back_stack.back(), (std::pair<std::uint16_t, SurfaceKind>{4, SurfaceKind::Workspace}));
    EXPECT_EQ(w.handle_key(chr(U'å'), app), (SurfaceOutcome{outcome::SwitchTo{SurfaceKind::Agents}}));
    type(w, app, U"a/?");
    EXPECT_EQ(w.composer().value(), "a/?");
    EXPECT_EQ(w.handle_key(chr(U'd', km::Control), app), (SurfaceOutcome{outcome::None{}}));
    set_composer_text(w, "");
    EXPECT_EQ(w.handle_key(chr(U'd', km::Control), app), (SurfaceOutcome{outcome::Quit{}}));
    const bool rail = app.show_rail, compact = app.compact_tool_cards;
    (void)w.handle_key(chr(U'b', km::Control), app);
    (void)w.handle_key(chr(U'e', km::Control), app);
    EXPECT_NE(app.show_rail, rail);
    EXPECT_NE(app.compact_tool_cards, compact);
}

TEST(WorkspaceKeys, ThinkingCursorAndTab) {
    Model m;
    auto& [app, w] = m;
    EXPECT_FALSE(w.captures_tab(app));
    app.transcript = {TranscriptEntry{TranscriptRole::Assistant, {ThinkingBlock{"a", 1, 1}}},
                      TranscriptEntry{TranscriptRole::User, {TextBlock{"q"}}},
                      TranscriptEntry{TranscriptRole::Assistant, {ThinkingBlock{"b", 1, 1}, TextBlock{"x"}}}};
    EXPECT_TRUE(w.captures_tab(app));
    (void)w.handle_key(code(KeyCode::Tab), app);
    EXPECT_EQ(app.thinking_cursor, std::optional<std::size_t>(0));
    (void)w.handle_key(code(KeyCode::Tab), app);
    EXPECT_EQ(app.thinking_cursor, std::optional<std::size_t>(2));
    (void)w.handle_key(code(KeyCode::Tab), app);
    EXPECT_EQ(app.thinking_cursor, std::optional<std::size_t>(0));
    (void)w.handle_key(code(KeyCode::Enter), app);
    EXPECT_TRUE(app.thinking_expanded[0]);
    EXPECT_FALSE(app.thinking_cursor);
    (void)w.handle_key(chr(U'r', km::Control), app);
    EXPECT_TRUE(app.thinking_expanded[2]);
}

TEST(WorkspaceKeys, HistoryRecall) {
    Model m;
    auto& [app, w] = m;
    app.input_history = {"one", "two", "three"};
    (void)w.handle_key(code(KeyCode::Up), app);
    EXPECT_EQ(w.composer().value(), "three");
    (void)w.handle_key(code(KeyCode::Up), app);
    (void)w.handle_key(code(KeyCode::Up), app);
    (void)w.handle_key(code(KeyCode::Up), app);
    EXPECT_EQ(w.composer().value(), "one");
    EXPECT_EQ(app.history_position, std::optional<std::size_t>(0));
    (void)w.handle_key(code(KeyCode::Down), app);
    EXPECT_EQ(w.composer().value(), "two");
    (void)w.handle_key(code(KeyCode::Down), app);
    (void)w.handle_key(code(KeyCode::Down), app);
    EXPECT_EQ(w.composer().value(), "");
    EXPECT_FALSE(app.history_position);
    // Editing a recalled entry leaves the history.
    (void)w.handle_key(code(KeyCode::Up), app);
    (void)w.handle_key(chr(U'!'), app);
    EXPECT_FALSE(app.history_position);
    EXPECT_EQ(w.composer().value(), "three!");
}

TEST(WorkspaceKeys, Scrolling) {
    Model m;
    auto& [app, w] = m;
    w.viewport_height = 10;
    w.content_height = 30; // top limit 20, page 8
    (void)w.handle_key(code(KeyCode::PageUp), app);
    EXPECT_EQ(w.scroll_offset, 8);
    EXPECT_TRUE(w.pinned);
    (void)w.handle_key(code(KeyCode::PageUp), app);
    (void)w.handle_key(code(KeyCode::PageUp), app);
    EXPECT_EQ(w.scroll_offset, 20);
    (void)w.handle_key(code(KeyCode::PageDown), app);
    EXPECT_EQ(w.scroll_offset, 12);
    EXPECT_TRUE(w.pinned);
    (void)w.handle_key(code(KeyCode::End), app);
    EXPECT_EQ(w.scroll_offset, 0);
    EXPECT_FALSE(w.pinned);
    (void)w.handle_key(code(KeyCode::Home), app);
    EXPECT_EQ(w.scroll_offset, 20);
    (void)w.handle_key(code(KeyCode::Up, km::Shift), app);
    EXPECT_EQ(w.scroll_offset, 20);
    (void)w.handle_key(code(KeyCode::End), app);
    (void)w.handle_key(code(KeyCode::Up), app); // empty composer, no history: one line up
    EXPECT_EQ(w.scroll_offset, 1);
    (void)w.handle_key(code(KeyCode::Down), app);
    EXPECT_EQ(w.scroll_offset, 0);
    EXPECT_FALSE(w.pinned);
    // Content that fits: Home goes to the very top, PageUp pins.
    w.content_height = 5;
    (void)w.handle_key(code(KeyCode::Home), app);
    EXPECT_EQ(w.scroll_offset, 65535);
    // The wheel: three up three times from the latest line pins nine up.
    w.content_height = 30;
    (void)w.handle_key(code(KeyCode::End), app);
    for (int i = 0; i < 3; ++i) (void)w.handle_mouse(qorva_term::Mouse{qorva_term::MouseKind::ScrollUp, qorva_term::MouseButton::None, 0, 0}, app);
    EXPECT_EQ(w.scroll_offset, 9);
    EXPECT_TRUE(w.pinned);
    w.jump_button = qorva_term::Rect{10, 5, 16, 1};
    (void)w.handle_mouse(qorva_term::Mouse{qorva_term::MouseKind::Down, qorva_term::MouseButton::Left, 9, 5}, app);
    EXPECT_EQ(w.scroll_offset, 9); // outside the button
    (void)w.handle_mouse(qorva_term::Mouse{qorva_term::MouseKind::Down, qorva_term::MouseButton::Left, 25, 5}, app);
    EXPECT_EQ(w.scroll_offset, 0);
    EXPECT_FALSE(w.pinned);
}

TEST(WorkspaceKeys, PasteGuard) {
    Model m;
    auto& [app, w] = m;
    w.handle_paste("a\r\nb\rc", app);
    EXPECT_EQ(w.composer().value(), "a\nb\nc");
    EXPECT_EQ(w.composer().cursor(), 5u);
    EXPECT_EQ(w.composer_lines, 3);
    EXPECT_FALSE(w.paste_clipped);
    EXPECT_FALSE(app.toast);
    // 131072 bytes at most, cut back to a character boundary.
    set_composer_text(w, "x");
    std::string big;
    while (big.size() < 131080) big += "é";
    w.handle_paste(big, app);
    EXPECT_EQ(w.composer().value().size(), 131071u); // "x" and 65535 two-byte characters
    EXPECT_TRUE(w.paste_clipped);
    EXPECT_EQ(app.toast, std::optional<std::string>("Paste was too large and was clipped to 128 KB"));
    set_composer_text(w, "");
    w.handle_paste(std::string(131073, 'a'), app);
    EXPECT_EQ(w.composer().value().size(), 131072u);
}

TEST(WorkspaceKeys, ComposerLineCount) {
    WorkspaceSurface w;
    for (const auto& [text, lines] : std::vector<std::pair<std::string, int>>{
             {"", 1}, {"a\n", 1}, {"a\nb", 2}, {"a\n\n", 2}, {"\n", 1}, {"\n\n\n", 3}}) {
        set_composer_text(w, text);
        EXPECT_EQ(w.composer_lines, lines) << text;
        EXPECT_EQ(w.composer().cursor(), text.size());
    }
}

TEST(AtCompletion, ListsTheWorkingDirectory) {
    qorva_testkit::TempDir dir;
    const auto root = dir.path();
    std::filesystem::create_directories(root / "src" / "deep");
    std::filesystem::create_directories(root / "build");
    std::filesystem::create_directories(root / ".config");
    for (const char* name : {"README.md", "session.txt", ".env", ".env.local", ".envrc", "id_rsa", "server.PEM", "key.p12",
                             "notes.txt", "a.log", ".hidden", "src/main.cpp", "src/keep.log", "src/secrets.json", "abc"})
        std::ofstream(root / name) << "12345";
    std::ofstream(root / "big.bin") << std::string(2048, 'x');
    std::ofstream(root / ".gitignore") << "# comment\r\n*.log\n!src/keep.log\nbuild/\n/notes.txt\n\\#literal\n";
    auto labels = [&](std::string_view word) {
        std::vector<std::string> out;
        for (const auto& i : at_completion_items(word, root)) out.push_back(i.label + " | " + i.description);
        return out;
    };
    EXPECT_EQ(labels("@"), (std::vector<std::string>{
                               "@diff | diff · static reference", "@url | url · static reference",
                               "@session | session · static reference", "@output | output · static reference",
                               "@src/ | directory", "@README.md | file · 5 B", "@abc | file · 5 B",
                               "@big.bin | file · 2 KB", "@session.txt | file · 5 B"}));
    EXPECT_EQ(labels("@."), (std::vector<std::string>{"@.config/ | directory", "@.gitignore | file · 59 B",
                                                      "@.hidden | file · 5 B"}));
    EXPECT_TRUE(labels("@.en").empty());
    EXPECT_EQ(labels("@se"), (std::vector<std::string>{"@session | session · static reference", "@session.txt | file · 5 B"}));
    EXPECT_EQ(labels("@session"), (std::vector<std::string>{"@session.txt | file · 5 B"}));
    EXPECT_EQ(labels("@src/"), (std::vector<std::string>{"@src/deep/ | directory", "@src/keep.log | file · 5 B",
                                                         "@src/main.cpp | file · 5 B"}));
    EXPECT_TRUE(labels("@missing/").empty());
    EXPECT_TRUE(labels("src").empty());
    // Twelve items at most.
    for (int i = 0; i < 20; ++i) std::ofstream(root / ("f" + std::to_string(100 + i))) << "";
    EXPECT_EQ(labels("@").size(), 12u);
}

TEST(AtCompletion, SensitiveNamesAndSizes) {
    for (const auto& [name, sensitive] : std::vector<std::pair<std::string, bool>>{
             {".env", true}, {".ENV", true}, {".env.production", true}, {".envrc", true}, {"ID_RSA", true},
             {"deploy_rsa", true}, {"cert.pem", true}, {"store.keystore", true}, {"Credentials", true},
             {"credentials.json", true}, {"secrets.yaml", true}, {".key", true}, {"key", false}, {".en", false},
             {"envoy.txt", false}, {"monkey.keys", false}, {"README", false}}) {
        EXPECT_EQ(is_sensitive_file_name(name), sensitive) << name;
    }
    EXPECT_EQ(human_file_size(1023), "1023 B");
    EXPECT_EQ(human_file_size(1024), "1 KB");
    EXPECT_EQ(human_file_size(1048575), "1023 KB");
    EXPECT_EQ(human_file_size(1572864), "1.5 MB");
}

TEST(AtCompletion, IgnoreRules) {
    const auto rules = IgnoreRules::parse("*.o\n/top.txt\nlogs/\n!keep.o\ndoc/*.md\n\\!bang\n   \n#x\n");
    for (const auto& [path, dir, hidden] : std::vector<std::tuple<std::string, bool, bool>>{
             {"a.o", false, true}, {"src/a.o", false, true}, {"keep.o", false, false}, {"src/keep.o", false, false},
             {"top.txt", false, true}, {"src/top.txt", false, false}, {"logs", true, true}, {"logs", false, false},
             {"src/logs", true, true}, {"doc/a.md", false, true}, {"x/doc/a.md", false, false}, {"!bang", false, true},
             {"#x", false, false}}) {
        EXPECT_EQ(rules.ignored(path, dir), hidden) << path;
    }
}

TEST(AtCompletion, TypingOpensAndTabAccepts) {
    qorva_testkit::TempDir dir;
    std::ofstream(dir.path() / "notes.md") << "x";
    Model m;
    auto& [app, w] = m;
    w.working_directory = dir.path();
    type(w, app, U"see @no");
    ASSERT_TRUE(w.completion);
    EXPECT_EQ(w.completion->token, "@no");
    EXPECT_TRUE(w.captures_tab(app));
    (void)w.handle_key(code(KeyCode::Tab), app);
    EXPECT_EQ(w.composer().value(), "see @notes.md");
    EXPECT_FALSE(w.completion);
    // After a space the popup stays for the word, but Tab only closes it.
    set_composer_text(w, "");
    type(w, app, U"@no ");
    ASSERT_TRUE(w.completion);
    (void)w.handle_key(code(KeyCode::Tab), app);
    EXPECT_EQ(w.composer().value(), "@no ");
    EXPECT_FALSE(w.completion);
    type(w, app, U"@n");
    (void)w.handle_key(code(KeyCode::Esc), app);
    EXPECT_FALSE(w.completion);
}


struct RoomScreen {
    qorva_testkit::TempHome home;
    App app{SurfaceKind::Workspace};
    std::optional<Surfaces> surfaces;
    qorva_term::MemoryBackend backend;
    qorva_term::Terminal terminal;

    explicit RoomScreen(qorva_term::TermSize size) : backend(size), terminal(backend, size) {
        app.status.provider = "anthropic";
        app.status.model = "claude-sonnet-4-6";
        surfaces.emplace(app, Surfaces::Options{false, home.root() / "frecency.json"});
    }
    std::string draw() {
        auto drawn = terminal.draw([&](qorva_term::Frame& f) { surfaces->draw(f, app); });
        EXPECT_TRUE(drawn);
        return testing::screen_text(terminal.current());
    }
    WorkspaceSurface& workspace() { return dynamic_cast<WorkspaceSurface&>(surfaces->active()); }
};

void converse_briefly(App& app) {
    app.transcript.push_back(TranscriptEntry{TranscriptRole::User, {TextBlock{"What is two and two?"}}});
    app.transcript.push_back(TranscriptEntry{TranscriptRole::Assistant, {TextBlock{"Four, the answer."}}});
}

TEST(WorkspaceRoom, ALowTerminalKeepsTheTranscriptsLastLine) {
    for (std::uint16_t rows = 9; rows <= 14; ++rows) {
        RoomScreen s({30, rows});
        converse_briefly(s.app);
        const std::string screen = s.draw();
        EXPECT_NE(screen.find("Four, the answer."), std::string::npos) << "30x" << rows << ":\n" << screen;
        EXPECT_NE(screen.find("›"), std::string::npos) << "the composer stays, 30x" << rows << ":\n" << screen;
    }
}

// Typed key by key into the composer at 80x24, a joined sequence that the terminal draws as its
// parts (or a joiner it draws in a column of its own) leaves the text where it was counted to
// be, and the terminal's cursor right after it: nothing of the text follows the cursor.
TEST(WorkspaceRoom, TheComposersCursorEndsWhereItsTextEndsWhateverTheTerminalsWidths) {
    using Glyphs = qorva_term::ScreenModel::Glyphs;
    struct Case {
        std::u32string typed;
        Glyphs glyphs;
        int (*width)(std::string_view);
    };
    const Case cases[] = {
        {U"show \U0001F468\u200D\U0001F469\u200D\U0001F467 please", Glyphs::Clusters, qorva_term::joined_parts_columns},
        {U"show \U0001F468\u200D\U0001F469\u200D\U0001F467 please", Glyphs::CodePoints, qorva_term::code_point_columns},
        {U"show a\u200Db please", Glyphs::CodePoints, qorva_term::code_point_columns},
        {U"show a\u200Db please", Glyphs::Clusters, qorva_term::joined_parts_columns},
    };
    for (const auto& c : cases) {
        RoomScreen s({80, 24});
        qorva_term::ScreenModel terminal(80, 24, c.glyphs, c.width);
        terminal.feed(s.backend.take_written());
        for (const char32_t key : c.typed) {
            s.surfaces->handle_key(Key{KeyCode::Char, key, 0, 0}, s.app);
            (void)s.draw();
            terminal.feed(s.backend.take_written());
        }
        const int row = terminal.cursor_y();
        const std::string shown = terminal.row(row);
        EXPECT_TRUE(shown.starts_with("  › show ") && shown.ends_with(" please")) << shown;
        EXPECT_EQ(terminal.cursor_x(), terminal.text_end(row)) << shown;
    }
}

// With the terminal asked how wide it draws what the table is unsure of, the composer shows a
// typed family emoji whole, as the terminal drew it, and the next letters right after it, the
// cursor after them: on a terminal that draws it as its parts, and on one that draws it as one
// glyph of two columns. A terminal that never answers keeps the width table.
TEST(WorkspaceRoom, TheComposerDrawsAJoinedEmojiAsTheTerminalDoesOnceItWasAsked) {
    using Glyphs = qorva_term::ScreenModel::Glyphs;
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    struct Case {
        const char* name;
        Glyphs glyphs;
        int (*width)(std::string_view);
        bool answers;
        int drawn; ///< the columns between "show " and " please" as the composer lays them out
    };
    const Case cases[] = {
        {"as its parts", Glyphs::Clusters, qorva_term::joined_parts_columns, true, 6},
        {"per code point", Glyphs::CodePoints, qorva_term::code_point_columns, true, 6},
        {"as one glyph", Glyphs::Clusters, qorva_term::wide_cluster_columns, true, 2},
        {"never answering", Glyphs::Clusters, qorva_term::joined_parts_columns, false, 2},
    };
    for (const auto& c : cases) {
        qorva_term::forget_cluster_widths();
        RoomScreen s({80, 24});
        auto now = qorva_term::Terminal::Clock::time_point{};
        s.terminal.measure_widths(std::chrono::milliseconds(1000), [&now] { return now; });
        qorva_term::ScreenModel terminal(80, 24, c.glyphs, c.width);
        qorva_term::InputDecoder decoder;
        const auto frame = [&] {
            const std::string drawn = s.draw();
            terminal.feed(s.backend.take_written());
            // Every row but the composer's shows what the frame drew, question or not.
            std::istringstream rows(drawn);
            std::string line;
            for (int y = 0; std::getline(rows, line); ++y) {
                if (y == terminal.cursor_y()) continue;
                EXPECT_EQ(terminal.row(y), line) << c.name << " row " << y;
            }
            const std::string replies = terminal.take_replies();
            now += std::chrono::milliseconds(400); // a key's time: a silent terminal runs out
            if (!c.answers) return;
            // A byte a read, as a slow line delivers the answer.
            std::vector<qorva_term::InputEvent> events;
            for (const char b : replies) {
                decoder.feed(std::string_view(&b, 1), events);
                decoder.timeout(events, s.terminal.measuring());
            }
            for (const auto& event : events)
                if (const auto* report = std::get_if<qorva_term::CursorReport>(&event))
                    (void)s.terminal.take_cursor_report(*report);
            EXPECT_EQ(events.size(), replies.empty() ? 0u : 1u) << c.name;
        };
        frame();
        const std::u32string typed = U"show \U0001F468\u200D\U0001F469\u200D\U0001F467 please";
        for (const char32_t key : typed) {
            s.surfaces->handle_key(Key{KeyCode::Char, key, 0, 0}, s.app);
            frame();
        }
        const int row = terminal.cursor_y();
        const std::string shown = terminal.row(row);
        if (c.answers) {
            EXPECT_EQ(shown, "  › show " + family + " please") << c.name;
        }
        EXPECT_EQ(terminal.cursor_x(), terminal.text_end(row)) << c.name << ": " << shown;
        EXPECT_EQ(s.workspace().composer().value(), "show " + family + " please") << c.name;
        EXPECT_EQ(qorva_term::display_width(family), static_cast<std::size_t>(c.drawn)) << c.name;
        EXPECT_EQ(terminal.text_end(row), 9 + c.drawn + 7) << c.name << ": " << shown;
    }
    qorva_term::forget_cluster_widths();
}

TEST(WorkspaceRoom, BelowTheSmallestHeightItSaysTheTerminalIsTooSmall) {
    for (std::uint16_t rows = 7; rows <= 8; ++rows) {
        RoomScreen s({60, rows});
        converse_briefly(s.app);
        const std::string screen = s.draw();
        EXPECT_NE(screen.find("Enlarge the window to continue"), std::string::npos)
            << "60x" << rows << ":\n" << screen;
    }
}

TEST(WorkspaceRoom, AClippedPasteIsSaidInTheComposerUntilTheNextKey) {
    RoomScreen s({80, 24});
    std::string big;
    for (int line = 0; big.size() < 200 * 1024; ++line) big += "line " + std::to_string(line) + " of the pasted text\n";
    big.resize(200 * 1024);
    s.surfaces->handle_paste(big, s.app);
    EXPECT_EQ(s.workspace().composer().value().size(), 131072u);
    std::string screen = s.draw();
    EXPECT_NE(screen.find("⚠ Paste clipped to the 128 KB limit: kept 128 KB, dropped 72 KB"), std::string::npos) << screen;
    // A paste that fits says nothing; neither does the screen after the next key.
    s.surfaces->handle_key(Key{KeyCode::Right, 0, 0, 0}, s.app);
    screen = s.draw();
    EXPECT_EQ(screen.find("Paste clipped"), std::string::npos) << screen;
    RoomScreen fits({80, 24});
    fits.surfaces->handle_paste(std::string(1536, 'x'), fits.app);
    screen = fits.draw();
    EXPECT_EQ(screen.find("Paste clipped"), std::string::npos) << screen;
}

TEST(WorkspaceRoom, ClipSizesAreInKilobytesOrBytes) {
    RoomScreen s({80, 24});
    s.surfaces->handle_paste(std::string(131072 + 700, 'y'), s.app);
    EXPECT_NE(s.draw().find("kept 128 KB, dropped 700 bytes"), std::string::npos);
    s.surfaces->handle_key(Key{KeyCode::Right, 0, 0, 0}, s.app);
    // The composer is full: a further paste drops all of itself.
    s.surfaces->handle_paste(std::string(1536, 'z'), s.app);
    EXPECT_NE(s.draw().find("kept 0 bytes, dropped 1.5 KB"), std::string::npos);
}

} // namespace workspace_test
} // namespace
} // namespace qorva_cli::tui
