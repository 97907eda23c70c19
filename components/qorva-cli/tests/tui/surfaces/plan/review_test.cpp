// Plan review: loading the proposal, the choice keys, the file count, word folding, the
// layout widths and heights, and the screen with and without a plan.

#include "../screen_testing.hpp"

#include <qorva_cli/tui/surfaces/plan/review.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

using qorva_term::KeyCode;
using testing::chr;
using testing::code;

TEST(PlanReview, LoadsTheProposalAndKeepsItWhenGone) {
    App app(SurfaceKind::Plan);
    PlanReview review;
    review.on_enter(app);
    EXPECT_TRUE(review.steps.empty());
    app.pending_plan = PlanProposal{"Refactor", "  read the parser \r\n\n   \nrewrite the loop  \n"};
    review.choice = PlanChoice::DiscardPlan;
    review.on_enter(app);
    EXPECT_EQ(review.title, "Refactor");
    ASSERT_EQ(review.steps.size(), 2u);
    EXPECT_EQ(review.steps[0].text, "read the parser");
    EXPECT_EQ(review.steps[1].text, "rewrite the loop");
    EXPECT_EQ(review.steps[1].kind, "step");
    EXPECT_EQ(review.file_count(), 0u);
    EXPECT_EQ(review.choice, PlanChoice::ApprovePlan);
    EXPECT_EQ(review.notes, (std::vector<std::string>{"Plan mode is read-only — no files change until you approve."}));
    EXPECT_TRUE(app.pending_plan.has_value()); // the proposal stays in the app
    app.pending_plan.reset();
    review.on_enter(app);
    EXPECT_EQ(review.steps.size(), 2u);
}

TEST(PlanReview, ChoiceKeysTable) {
    struct Case {
        PlanChoice from;
        qorva_term::Key key;
        PlanChoice to;
        SurfaceOutcome outcome;
        bool plan_dropped;
    };
    const Case cases[] = {
        {PlanChoice::ApprovePlan, code(KeyCode::Up), PlanChoice::DiscardPlan, outcome::None{}, false},
        {PlanChoice::DiscardPlan, code(KeyCode::Down), PlanChoice::ApprovePlan, outcome::None{}, false},
        {PlanChoice::ApprovePlan, chr(U'j'), PlanChoice::KeepPlanning, outcome::None{}, false},
        {PlanChoice::KeepPlanning, chr(U'k'), PlanChoice::ApprovePlan, outcome::None{}, false},
        {PlanChoice::DiscardPlan, chr(U'a'), PlanChoice::DiscardPlan, outcome::RunCommand{"/exit-plan-mode"}, false},
        {PlanChoice::KeepPlanning, chr(U'A'), PlanChoice::KeepPlanning, outcome::RunCommand{"/exit-plan-mode"}, false},
        {PlanChoice::ApprovePlan, code(KeyCode::Enter), PlanChoice::ApprovePlan, outcome::RunCommand{"/exit-plan-mode"}, false},
        {PlanChoice::KeepPlanning, code(KeyCode::Enter), PlanChoice::KeepPlanning, outcome::None{}, false},
        {PlanChoice::KeepPlanning, chr(U'r'), PlanChoice::KeepPlanning, outcome::None{}, false},
        {PlanChoice::DiscardPlan, code(KeyCode::Enter), PlanChoice::DiscardPlan, outcome::SwitchTo{SurfaceKind::Workspace}, true},
        {PlanChoice::ApprovePlan, code(KeyCode::Esc), PlanChoice::ApprovePlan, outcome::SwitchTo{SurfaceKind::Workspace}, true},
    };
    for (const auto& c : cases) {
        App app(SurfaceKind::Plan);
        Instant now{};
        app.now = [&] { return now; };
        app.pending_plan = PlanProposal{"t", "b"};
        PlanReview review;
        review.on_enter(app);
        // On screen whole for the settle time: its keys take effect.
        (void)testing::screen_only(review, app, 100, 22);
        now += PromptSight::settle_time;
        review.choice = c.from;
        EXPECT_EQ(review.handle_key(c.key, app), c.outcome);
        EXPECT_EQ(review.choice, c.to);
        EXPECT_EQ(app.pending_plan.has_value(), !c.plan_dropped);
    }
}

TEST(PlanReview, FoldingCountsBytesAndLongWordsStandAlone) {
    EXPECT_EQ(fold_words("", 10), (std::vector<std::string>{""}));
    EXPECT_EQ(fold_words("   ", 10), (std::vector<std::string>{""}));
    EXPECT_EQ(fold_words("aa bb cc", 5), (std::vector<std::string>{"aa bb", "cc"}));
    EXPECT_EQ(fold_words("a extraordinarily b", 6), (std::vector<std::string>{"a", "extraordinarily", "b"}));
    // "é" is two bytes: "éé éé" is 9 bytes and does not fit in 8.
    EXPECT_EQ(fold_words("éé éé", 8), (std::vector<std::string>{"éé", "éé"}));
}

TEST(PlanReview, RepeatedPathsCountOnceAndListSorted) {
    PlanReview review;
    review.steps = {PlanStep{"one", "edit", {"src/b.cpp", "src/a.cpp"}}, PlanStep{"two", "test", {}},
                    PlanStep{"three", "edit", {"src/a.cpp", "README.md"}}};
    EXPECT_EQ(review.file_count(), 3u);
    EXPECT_EQ(review.scope_paths(), (std::vector<std::string>{"README.md", "src/a.cpp", "src/b.cpp"}));
}

TEST(PlanReview, SideColumnFromSeventyFourColumnsAndCardHeight) {
    App app(SurfaceKind::Plan);
    PlanReview review;
    review.steps = {PlanStep{"one", "edit", {"src/a.cpp"}}};
    EXPECT_EQ(testing::screen_only(review, app, 73, 12).find("Plan scope"), std::string::npos);
    const std::string wide = testing::screen_only(review, app, 74, 12);
    ASSERT_NE(wide.find("Plan scope"), std::string::npos) << wide;
    // The side column starts 34 columns from the right edge.
    qorva_term::Buffer buf(qorva_term::Rect{0, 0, 74, 12});
    qorva_term::Frame frame{buf, std::nullopt};
    review.draw(frame, buf.area(), app, testing::slot_theme());
    EXPECT_EQ(buf.at(40, 1).symbol, "┌");
    EXPECT_EQ(buf.at(39, 1).symbol, "┐");
    // Nine rows hold the banner, a plan panel of one row (which scrolls) and the card with its
    // three choices; fewer ask for room: the review shows nothing its keys could approve unseen.
    const std::string nine = testing::screen_only(review, app, 74, 9);
    EXPECT_NE(nine.find("[esc]"), std::string::npos) << nine;
    EXPECT_EQ(nine.find("Enlarge"), std::string::npos) << nine;
    (void)review.handle_key(testing::code(KeyCode::End), app);
    const std::string scrolled = testing::screen_only(review, app, 74, 9);
    EXPECT_NE(scrolled.find("edit · src/a.cpp"), std::string::npos) << scrolled;
    for (const std::uint16_t rows : {3, 7, 8}) {
        const std::string small = testing::screen_only(review, app, 74, rows);
        EXPECT_NE(small.find("Enlarge the window to continue"), std::string::npos) << small;
        EXPECT_EQ(small.find("Proceed?"), std::string::npos) << small;
    }
}

/// Enter and "a" approve only a plan that a frame showed whole, its last step and the choices on
/// screen, for the settle time; a longer plan scrolls with PageUp / PageDown and Home / End.
TEST(PlanReview, ApprovesOnlyAPlanShownToItsLastStep) {
    App app(SurfaceKind::Plan);
    Instant now{};
    app.now = [&] { return now; };
    std::string body;
    for (int i = 1; i <= 31; ++i) body += "step number " + std::to_string(i) + "\n";
    app.pending_plan = PlanProposal{"Long", body};
    PlanReview review;
    review.on_enter(app);
    const auto approve = qorva_term::Key{KeyCode::Char, U'a', 0, 0};
    const auto enter = testing::code(KeyCode::Enter);
    const SurfaceOutcome approved = outcome::RunCommand{"/exit-plan-mode"};

    // Never drawn, or only drawn too small: nothing is approved.
    EXPECT_EQ(review.handle_key(enter, app), SurfaceOutcome{outcome::None{}});
    (void)testing::screen_only(review, app, 100, 6);
    now += PromptSight::settle_time * 10;
    EXPECT_EQ(review.handle_key(approve, app), SurfaceOutcome{outcome::None{}});

    // Drawn, but its last step below the panel: nothing.
    std::string screen = testing::screen_only(review, app, 120, 34);
    EXPECT_NE(screen.find("1 step number 1"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("step number 31"), std::string::npos) << screen;
    now += PromptSight::settle_time * 10;
    EXPECT_EQ(review.handle_key(approve, app), SurfaceOutcome{outcome::None{}});
    EXPECT_EQ(review.handle_key(enter, app), SurfaceOutcome{outcome::None{}});

    // PageDown pages on; End reaches the last step, which then takes the settle time.
    (void)review.handle_key(testing::code(KeyCode::PageDown), app);
    screen = testing::screen_only(review, app, 120, 34);
    EXPECT_EQ(screen.find("1 step number 1 "), std::string::npos) << screen;
    (void)review.handle_key(testing::code(KeyCode::End), app);
    screen = testing::screen_only(review, app, 120, 34);
    EXPECT_NE(screen.find("31 step number 31"), std::string::npos) << screen;
    EXPECT_EQ(review.handle_key(approve, app), SurfaceOutcome{outcome::None{}});
    now += PromptSight::settle_time - std::chrono::milliseconds(1);
    EXPECT_EQ(review.handle_key(approve, app), SurfaceOutcome{outcome::None{}});
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(review.handle_key(approve, app), approved);
    EXPECT_EQ(review.handle_key(enter, app), approved);

    // Home goes back to the first step: the end is out of view again, and so is the approval.
    (void)review.handle_key(testing::code(KeyCode::Home), app);
    screen = testing::screen_only(review, app, 120, 34);
    EXPECT_NE(screen.find("1 step number 1"), std::string::npos) << screen;
    now += PromptSight::settle_time * 10;
    EXPECT_EQ(review.handle_key(approve, app), SurfaceOutcome{outcome::None{}});

    // A frame of another size that cannot show the choices breaks the sight; so does a frame
    // the review was not drawn in (another surface, or the frame's own "Enlarge" state).
    (void)review.handle_key(testing::code(KeyCode::End), app);
    (void)testing::screen_only(review, app, 120, 34);
    now += PromptSight::settle_time;
    ++app.frame_tick;
    EXPECT_EQ(review.handle_key(approve, app), SurfaceOutcome{outcome::None{}});
    (void)testing::screen_only(review, app, 120, 34);
    now += PromptSight::settle_time;
    EXPECT_EQ(review.handle_key(approve, app), approved);
    // A frame that drew no surface at all (the frame's own "Enlarge" state) was a break too: the
    // next showing takes the settle time again.
    app.frame_tick += 2;
    (void)testing::screen_only(review, app, 120, 34);
    EXPECT_EQ(review.handle_key(approve, app), SurfaceOutcome{outcome::None{}});
    now += PromptSight::settle_time;
    EXPECT_EQ(review.handle_key(approve, app), approved);
    // Esc discards at once: nothing runs.
    EXPECT_EQ(review.handle_key(testing::code(KeyCode::Esc), app), SurfaceOutcome{outcome::SwitchTo{SurfaceKind::Workspace}});
}

TEST(PlanReview, Goldens) {
    App app(SurfaceKind::Plan);
    PlanReview review;
    testing::expect_golden("plan_review_empty", testing::draw_screen(review, app, 80, 12));
    app.pending_plan = PlanProposal{"Tidy the parser", "Read parser.cpp\nSplit the tokeniser out\n\nRun the tests"};
    review.on_enter(app);
    review.steps[1].items = {"src/parser.cpp", "src/tokeniser.cpp"};
    review.steps[1].kind = "edit";
    review.choice = PlanChoice::KeepPlanning;
    testing::expect_golden("plan_review", testing::draw_screen(review, app, 100, 22));
}

} // namespace
} // namespace qorva_cli::tui
