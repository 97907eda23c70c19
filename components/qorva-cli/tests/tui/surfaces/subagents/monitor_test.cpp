// The sub-agents monitor: keys, token texts, the empty explanation, cards and the live feed.

#include "../screen_testing.hpp"

#include <qorva_cli/tui/surfaces/subagents/monitor.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

using qorva_term::KeyCode;
using testing::chr;
using testing::code;

TEST(SubAgentMonitor, TokenTexts) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 tokens"}, {999, "999 tokens"}, {1000, "1.0k tokens"}, {12345, "12.3k tokens"}, {1049, "1.0k tokens"}};
    for (const auto& [tokens, text] : cases) EXPECT_EQ(token_text(tokens), text) << tokens;
}

TEST(SubAgentMonitor, KeysTable) {
    App app(SurfaceKind::SubAgents);
    SubAgentMonitor m;
    // With nobody, Enter, Up and Down change nothing.
    EXPECT_EQ(m.handle_key(code(KeyCode::Enter), app), SurfaceOutcome{outcome::None{}});
    (void)m.handle_key(code(KeyCode::Down), app);
    EXPECT_FALSE(m.expanded);
    EXPECT_EQ(m.selected, 0u);
    const std::pair<qorva_term::Key, SurfaceOutcome> routes[] = {
        {code(KeyCode::Tab), outcome::SwitchTo{SurfaceKind::Plan}},
        {code(KeyCode::BackTab), outcome::SwitchTo{SurfaceKind::Workspace}},
        {chr(U'p'), outcome::OpenOverlay{SurfaceKind::Palette}},
        {chr(U'q'), outcome::Quit{}},
        {code(KeyCode::Esc), outcome::CloseOverlay{}},
        {chr(U'x'), outcome::None{}},
    };
    for (const auto& [key, want] : routes) EXPECT_EQ(m.handle_key(key, app), want);

    app.subagents = {SubAgentActivity{"a", "alpha", {}, 0, 0, SubAgentState::Running}};
    (void)m.handle_key(code(KeyCode::Up), app);
    EXPECT_EQ(m.selected, 0u);
    app.subagents.push_back(SubAgentActivity{"b", "beta", {}, 0, 0, SubAgentState::Finished});
    app.subagents.push_back(SubAgentActivity{"c", "gamma", {}, 0, 0, SubAgentState::Failed});
    (void)m.handle_key(chr(U'k'), app);
    EXPECT_EQ(m.selected, 2u);
    (void)m.handle_key(chr(U'j'), app);
    EXPECT_EQ(m.selected, 0u);
    // Enter shows the feed, Enter again hides it, Enter elsewhere moves it.
    (void)m.handle_key(code(KeyCode::Enter), app);
    EXPECT_TRUE(m.expanded);
    (void)m.handle_key(code(KeyCode::Enter), app);
    EXPECT_FALSE(m.expanded);
    (void)m.handle_key(code(KeyCode::Enter), app);
    (void)m.handle_key(code(KeyCode::Down), app);
    (void)m.handle_key(code(KeyCode::Enter), app);
    EXPECT_TRUE(m.expanded);
    EXPECT_EQ(m.expanded_index, 1u);
    // Esc hides the feed, a second Esc leaves.
    EXPECT_EQ(m.handle_key(code(KeyCode::Esc), app), SurfaceOutcome{outcome::None{}});
    EXPECT_FALSE(m.expanded);
    EXPECT_EQ(m.handle_key(code(KeyCode::Esc), app), SurfaceOutcome{outcome::CloseOverlay{}});
    // A selection left beyond the end counts as the last card.
    m.selected = 9;
    (void)m.handle_key(code(KeyCode::Up), app);
    EXPECT_EQ(m.selected, 1u);
}

TEST(SubAgentMonitor, EmptyGolden) {
    App app(SurfaceKind::SubAgents);
    SubAgentMonitor m;
    testing::expect_golden("subagents_monitor_empty", testing::draw_screen(m, app, 100, 6));
}

TEST(SubAgentMonitor, CardsFeedAndCutOff) {
    App app(SurfaceKind::SubAgents);
    app.subagents = {
        SubAgentActivity{"a", "researcher", {"searching docs", "reading api.md", "summarising"}, 4, 12345, SubAgentState::Running},
        SubAgentActivity{"b", "writer", {}, 1, 999, SubAgentState::Finished},
        SubAgentActivity{"c", "tester", {"l1", "l2", "l3", "l4", "l5", "l6", "l7"}, 2, 1000, SubAgentState::Failed},
    };
    SubAgentMonitor m;
    m.selected = 0;
    m.expanded = true;
    m.expanded_index = 2;
    testing::expect_golden("subagents_monitor", testing::draw_screen(m, app, 72, 20));

    // Too little room: the header and footer stay, the cards without rows are left out.
    const std::string small = testing::screen_only(m, app, 72, 7);
    EXPECT_NE(small.find("researcher"), std::string::npos) << small;
    EXPECT_EQ(small.find("tester"), std::string::npos) << small;
    EXPECT_NE(small.find("expand feed"), std::string::npos) << small;
    EXPECT_NE(small.find("SUB-AGENTS · LIVE"), std::string::npos) << small;
    // An expanded card with no lines says so.
    m.expanded_index = 1;
    const std::string feed = testing::screen_only(m, app, 72, 20);
    EXPECT_NE(feed.find("  (no feed lines yet)"), std::string::npos) << feed;
    EXPECT_NE(feed.find("waiting for first action…"), std::string::npos) << feed;
}

} // namespace
} // namespace qorva_cli::tui
