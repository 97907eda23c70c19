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
        app.pending_plan = PlanProposal{"t", "b"};
        PlanReview review;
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
    // Three rows: banner, one body row, a card of one row (its top border).
    qorva_term::Buffer small(qorva_term::Rect{0, 0, 74, 3});
    qorva_term::Frame small_frame{small, std::nullopt};
    review.draw(small_frame, small.area(), app, testing::slot_theme());
    EXPECT_EQ(small.at(0, 2).symbol, "─");
    EXPECT_EQ(small.at(73, 2).symbol, "─");
    EXPECT_EQ(testing::screen_text(small).find("Proceed?"), std::string::npos);
    const std::string seven = testing::screen_only(review, app, 74, 7);
    EXPECT_NE(seven.find("[esc]"), std::string::npos) << seven;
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
