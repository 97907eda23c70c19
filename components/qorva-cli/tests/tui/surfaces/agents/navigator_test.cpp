// The agent navigator: rows flat and grouped, the filter, folding, moving, opening, the header
// and footer texts, and the list drawn at 1, 11 and 51 agents.

#include "../screen_testing.hpp"

#include <qorva_cli/tui/surfaces/agents/navigator.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace qorva_cli::tui {
namespace {
namespace navigator_test {

using namespace std::chrono_literals;
using qorva_term::KeyCode;
using testing::chr;
using testing::code;

SubAgentActivity agent(std::string key, std::string name, SubAgentState state, std::vector<std::string> lines = {}) {
    return SubAgentActivity{std::move(key), std::move(name), std::move(lines), 3, 1200, state};
}

/// `n` agents: states cycle running, finished, failed unless `state` is given.
std::vector<SubAgentActivity> fleet(std::size_t n, std::optional<SubAgentState> state = std::nullopt) {
    std::vector<SubAgentActivity> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(agent(fmt::format("k{}", i), fmt::format("agent-{:02}", i),
                            state ? *state : static_cast<SubAgentState>(i % 3)));
    return out;
}

struct Fixture {
    App app{SurfaceKind::Agents};
    Instant now = std::chrono::steady_clock::now();
    AgentNavigator nav;
    Fixture() { app.now = [this] { return now; }; }
    SurfaceOutcome key(qorva_term::Key k) { return nav.handle_key(k, app); }
    std::vector<std::string> row_texts() {
        std::vector<std::string> out;
        for (const auto& row : nav.build_rows(app.subagents)) {
            if (const auto* h = std::get_if<nav_row::GroupHeader>(&row))
                out.push_back(fmt::format("H{}{}:{}", static_cast<int>(h->state), h->collapsed ? "c" : "", h->count));
            else if (const auto* m = std::get_if<nav_row::MoreRow>(&row)) out.push_back(fmt::format("+{}", m->hidden));
            else out.push_back(std::get<nav_row::AgentRow>(row).agent->key);
        }
        return out;
    }
};

TEST(AgentNavigator, HeaderTextScalesAndPluralCounts) {
    EXPECT_EQ(nav_header_text({}), "Sub-Agents   Spawn   0 agents");
    const auto one = fleet(1);
    EXPECT_EQ(nav_header_text(one), "Sub-Agents   Spawn   1 agents · 1 running");
    const auto ten = fleet(10);
    EXPECT_EQ(nav_header_text(ten), "Sub-Agents   Spawn   10 agents · 4 running · 3 done · 3 failed");
    const auto eleven = fleet(11, SubAgentState::Finished);
    EXPECT_EQ(nav_header_text(eleven), "Sub-Agents   Mesh   11 agents · 11 done");
    const auto fifty = fleet(50, SubAgentState::Failed);
    EXPECT_EQ(nav_header_text(fifty), "Sub-Agents   Mesh   50 agents · 50 failed");
    const auto many = fleet(51);
    EXPECT_EQ(nav_header_text(many), "Sub-Agents   Fleet   51 agents · 17 running · 17 done · 17 failed");
}

TEST(AgentNavigator, FlatUpToTenGroupedAboveWithMoreRowsAndDefaultFolds) {
    Fixture f;
    f.app.subagents = fleet(10);
    EXPECT_EQ(f.row_texts().size(), 10u);
    EXPECT_EQ(f.row_texts().front(), "k0");

    // 11 agents, all finished: the Done group starts folded.
    f.app.subagents = fleet(11, SubAgentState::Finished);
    EXPECT_EQ(f.row_texts(), (std::vector<std::string>{"H1c:11"}));
    // 10 finished and one running: grouped (11 records), Done expanded with 6 rows and "… 4 more".
    f.app.subagents = fleet(10, SubAgentState::Finished);
    f.app.subagents.push_back(agent("r", "runner", SubAgentState::Running));
    EXPECT_EQ(f.row_texts(),
              (std::vector<std::string>{"H0:1", "r", "H1:10", "k0", "k1", "k2", "k3", "k4", "k5", "+4"}));
}

TEST(AgentNavigator, FilterMatchesLowerCasedNamesAndEmptyGroupsVanish) {
    Fixture f;
    f.app.subagents = fleet(12);
    f.app.subagents[4].name = "ÉCRIVAIN";
    EXPECT_EQ(f.key(chr(U'/')), SurfaceOutcome{outcome::None{}});
    EXPECT_TRUE(f.nav.filtering);
    for (char32_t c : std::u32string(U"écri")) (void)f.key(chr(c));
    EXPECT_EQ(f.row_texts(), (std::vector<std::string>{"H1:1", "k4"}));
    (void)f.key(code(KeyCode::Backspace));
    EXPECT_EQ(*f.nav.filter, "écr");
    (void)f.key(code(KeyCode::Enter));
    EXPECT_FALSE(f.nav.filtering);
    EXPECT_EQ(*f.nav.filter, "écr");
    // Nothing matches: no rows at all, the header still counts everyone.
    (void)f.key(chr(U'/'));
    (void)f.key(chr(U'z'));
    EXPECT_TRUE(f.row_texts().empty());
    const std::string screen = testing::screen_only(f.nav, f.app, 60, 5);
    EXPECT_NE(screen.find("12 agents"), std::string::npos) << screen;
    EXPECT_NE(screen.find("/filter: écrz▏"), std::string::npos) << screen;
    // Esc while filtering removes the filter.
    (void)f.key(code(KeyCode::Esc));
    EXPECT_FALSE(f.nav.filter.has_value());
    EXPECT_FALSE(f.nav.filtering);
    // A pasted two-line text joins its lines; without filtering a paste is dropped.
    f.nav.handle_paste("x\r\ny", f.app);
    EXPECT_FALSE(f.nav.filter.has_value());
    (void)f.key(chr(U'/'));
    f.nav.handle_paste("ag\r\nent", f.app);
    EXPECT_EQ(*f.nav.filter, "agent");
}

TEST(AgentNavigator, MovingWrapsAndHiddenSelectionCountsAsFirst) {
    Fixture f;
    f.app.subagents = fleet(3);
    (void)f.key(code(KeyCode::Up));  // no selection: position 0, up gives the last
    EXPECT_EQ(f.nav.selected, "k2");
    (void)f.key(code(KeyCode::Down));
    EXPECT_EQ(f.nav.selected, "k0");
    (void)f.key(chr(U'j'));
    EXPECT_EQ(f.nav.selected, "k1");
    (void)f.key(chr(U'k'));
    EXPECT_EQ(f.nav.selected, "k0");

    // A selection hidden by a fold: drawn on the first listed agent, Enter still opens it.
    f.app.subagents = fleet(11, SubAgentState::Finished);
    f.app.subagents.push_back(agent("r", "runner", SubAgentState::Running));
    f.nav.collapsed[1] = false;
    f.nav.selected = "k7"; // beyond the Done group's first six
    const std::string screen = testing::screen_only(f.nav, f.app, 80, 12);
    EXPECT_NE(screen.find("● runner"), std::string::npos) << screen;
    EXPECT_EQ(f.nav.selected, "k7");
    EXPECT_EQ(f.key(code(KeyCode::Enter)), SurfaceOutcome{outcome::SwitchTo{SurfaceKind::Agent}});
    EXPECT_EQ(f.app.focused_agent, "k7");
    ASSERT_EQ(f.app.surface_back_stack.size(), 1u);
    EXPECT_EQ(f.app.surface_back_stack.back().second, SurfaceKind::Agents);
    f.nav.selected = "k7";
    (void)f.key(code(KeyCode::Down)); // hidden selection is position 0: Down gives the second listed
    EXPECT_EQ(f.nav.selected, "k0");

    // With nobody, nothing is selected and Enter, Tab, Space do nothing.
    Fixture empty;
    (void)empty.key(code(KeyCode::Down));
    EXPECT_FALSE(empty.nav.selected.has_value());
    EXPECT_EQ(empty.key(code(KeyCode::Enter)), SurfaceOutcome{outcome::None{}});
    EXPECT_EQ(empty.key(code(KeyCode::Tab)), SurfaceOutcome{outcome::None{}});
    EXPECT_EQ(empty.key(chr(U' ')), SurfaceOutcome{outcome::None{}});
    EXPECT_EQ(empty.key(code(KeyCode::Esc)), SurfaceOutcome{outcome::Back{}});
}

TEST(AgentNavigator, TabJumpsToTheNextGroupAndSpaceFlipsAFoldForGood) {
    Fixture f;
    f.app.subagents = fleet(12); // 4 running, 4 done, 4 failed
    f.nav.on_enter(f.app);
    EXPECT_EQ(f.nav.selected, "k0");
    (void)f.key(code(KeyCode::Tab));
    EXPECT_EQ(f.nav.selected, "k1"); // first of Done
    (void)f.key(code(KeyCode::Tab));
    EXPECT_EQ(f.nav.selected, "k2"); // first of Failed
    (void)f.key(code(KeyCode::Tab));
    EXPECT_EQ(f.nav.selected, "k0"); // wraps to Running

    // Fold Done with its member selected; Tab from Running then cannot enter it.
    f.nav.selected = "k4";
    (void)f.key(chr(U' '));
    EXPECT_EQ(f.nav.collapsed[1], std::optional<bool>(true));
    f.nav.selected = "k0";
    (void)f.key(code(KeyCode::Tab));
    EXPECT_EQ(f.nav.selected, "k0");

    // A Done group of 11 starts folded; Space unfolds it, and it stays unfolded at 12.
    Fixture g;
    g.app.subagents = fleet(11, SubAgentState::Finished);
    g.nav.selected = "k0";
    (void)g.key(chr(U' '));
    EXPECT_EQ(g.nav.collapsed[1], std::optional<bool>(false));
    g.app.subagents.push_back(agent("k11", "late", SubAgentState::Finished));
    EXPECT_EQ(g.row_texts().front(), "H1:12");
}

TEST(AgentNavigator, ScrollFollowsAndIsUsedOnlyAboveFifty) {
    Fixture f;
    f.app.subagents = fleet(60, SubAgentState::Running);
    f.nav.collapsed[0] = false;
    // One group: header, 6 rows, more-row. Moving down five times never passes row 20.
    for (int i = 0; i < 5; ++i) (void)f.key(code(KeyCode::Down));
    EXPECT_EQ(f.nav.scroll, 0);
    f.nav.restore_offset(2);
    EXPECT_EQ(f.nav.scroll, 2);
    (void)f.key(code(KeyCode::Up)); // row 5 (k4) is not above scroll + 3: no change
    EXPECT_EQ(f.nav.scroll, 2);
    (void)f.key(code(KeyCode::Up)); // row 4 (k3) is: one row up
    EXPECT_EQ(f.nav.scroll, 1);
    const std::string screen = testing::screen_only(f.nav, f.app, 70, 6);
    // The list starts at row 1 (scroll 1): the group header is out of view.
    EXPECT_EQ(screen.find("▼ Running"), std::string::npos) << screen;
    EXPECT_NE(screen.find("agent-00"), std::string::npos) << screen;
}

TEST(AgentNavigator, NamesAreFilledOrCutAtTwentyFourAndRecentlyFinishedStandOut) {
    Fixture f;
    f.app.subagents = {agent("a", std::string(24, 'n'), SubAgentState::Finished),
                       agent("b", std::string(25, 'm'), SubAgentState::Finished, {"done", "wrote 3 files"}),
                       agent("c", "old", SubAgentState::Finished)};
    f.app.subagents_last_event["a"] = f.now - 30s;
    f.app.subagents_last_event["c"] = f.now - 30s - 1ms;
    f.nav.selected = "b";
    qorva_term::Buffer buf(qorva_term::Rect{0, 0, 90, 5});
    qorva_term::Frame frame{buf, std::nullopt};
    const Theme theme = testing::slot_theme();
    f.nav.draw(frame, buf.area(), f.app, theme);
    const std::string text = testing::screen_text(buf);
    EXPECT_NE(text.find("✓ " + std::string(24, 'n') + "   3 turns · 1200 tok"), std::string::npos) << text;
    EXPECT_NE(text.find("✓ " + std::string(24, 'm') + "…   3 turns · 1200 tok · last wrote 3 files"), std::string::npos) << text;
    EXPECT_EQ(buf.at(0, 1).fg, theme.accent_dim);   // finished 30 s ago: still recent
    EXPECT_EQ(buf.at(0, 2).fg, theme.accent);       // selected
    EXPECT_TRUE(has(buf.at(0, 2).modifiers, qorva_term::Modifier::Bold));
    EXPECT_EQ(buf.at(0, 3).fg, theme.text_muted);   // a moment older
}

TEST(AgentNavigator, GoldensAtOneElevenAndFiftyOneAgents) {
    for (const std::size_t n : {1u, 11u, 51u}) {
        Fixture f;
        f.app.subagents = fleet(n);
        for (auto& a : f.app.subagents) a.lines = {"reading src/" + a.name + ".cpp"};
        f.app.subagents_last_event["k1"] = f.now - 5s;
        f.nav.on_enter(f.app);
        if (n == 51) {
            f.nav.collapsed[1] = false;
            f.nav.scroll = 2;
        }
        testing::expect_golden(fmt::format("agent_navigator_{}", n), testing::draw_screen(f.nav, f.app, 96, 14));
    }
}

TEST(AgentNavigator, FooterAndTinyAreas) {
    Fixture f;
    f.app.subagents = fleet(10);
    EXPECT_NE(testing::screen_only(f.nav, f.app, 60, 4).find("↑↓ select   ⏎ open   ⎋ workspace"), std::string::npos);
    f.app.subagents = fleet(11);
    EXPECT_NE(testing::screen_only(f.nav, f.app, 60, 4).find("↑↓ select   / filter   ⏎ open   ⎋ workspace"),
              std::string::npos);
    EXPECT_EQ(testing::screen_only(f.nav, f.app, 60, 1), std::string(1, '\n'));
}

} // namespace navigator_test
} // namespace
} // namespace qorva_cli::tui
