// Small routines over the application state.

#include <qorva_cli/tui/app.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

TEST(CountAgentsInGroup, CountsOneState) {
    std::vector<SubAgentActivity> agents;
    using enum SubAgentState;
    for (SubAgentState state : {Running, Finished, Running, Finished, Running, Failed}) {
        SubAgentActivity a;
        a.state = state;
        agents.push_back(a);
    }
    EXPECT_EQ(count_agents_in_group(agents, SubAgentState::Finished), 2u);
    EXPECT_EQ(count_agents_in_group(agents, SubAgentState::Running), 3u);
    EXPECT_EQ(count_agents_in_group(agents, SubAgentState::Failed), 1u);
    EXPECT_EQ(count_agents_in_group({}, SubAgentState::Finished), 0u);
}

} // namespace
} // namespace qorva_cli::tui

namespace qorva_cli::tui {
namespace {

TEST(AppResetTurnState, ClearsTheTurnsBookkeeping) {
    App app(SurfaceKind::Workspace);
    const Instant t = app.now();
    app.subagents_last_event["a"] = t;
    app.subagents_finished["a"] = t;
    app.surface_back_stack.emplace_back(3, SurfaceKind::Workspace);
    app.focused_agent = "a";
    app.thinking_expanded[2] = true;
    app.thinking_cursor = 2;
    app.push_notice("kept");
    app.reset_turn_state();
    EXPECT_TRUE(app.subagents_last_event.empty());
    EXPECT_TRUE(app.subagents_finished.empty());
    EXPECT_TRUE(app.surface_back_stack.empty());
    EXPECT_EQ(app.focused_agent, std::nullopt);
    EXPECT_TRUE(app.thinking_expanded.empty());
    EXPECT_EQ(app.thinking_cursor, std::nullopt);
    EXPECT_EQ(app.transcript.size(), 1u); // the transcript is clear_transcript's
}

} // namespace
} // namespace qorva_cli::tui
