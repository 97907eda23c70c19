// Small routines over the application state.

#include <qorva_cli/tui/app.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

TEST(CountAgentsInGroup, CountsOneState) {
    std::vector<SubAgentActivity> agents;
    for (std::uint8_t state : {0, 1, 0, 1, 0, 2}) {
        SubAgentActivity a;
        a.state = state;
        agents.push_back(a);
    }
    EXPECT_EQ(count_agents_in_group(agents, 1), 2u);
    EXPECT_EQ(count_agents_in_group(agents, 0), 3u);
    EXPECT_EQ(count_agents_in_group(agents, 2), 1u);
    EXPECT_EQ(count_agents_in_group({}, 1), 0u);
}

} // namespace
} // namespace qorva_cli::tui
