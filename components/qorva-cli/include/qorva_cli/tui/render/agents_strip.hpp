#pragma once
// The one-row sub-agents strip between the transcript and the composer: a topology label for
// the number of agents, their counts by state, the last one to finish, and the agent-list key
// hint on the right. The first failure flashes the row for 250 ms.
//
//     AgentsStripState state;                   // kept across frames
//     qorva_cli::tui::draw_agents_strip(state, buf, row, app, theme);

#include <qorva_cli/tui/app.hpp>
#include <qorva_cli/tui/render/theme.hpp>

#include <qorva_term/buffer/buffer.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qorva_cli::tui {

struct AgentsStripState {
    std::optional<Instant> flash_since;
    std::size_t last_failed = 0;
};

struct AgentStatusCounts {
    std::size_t running = 0;
    std::size_t done = 0;
    std::size_t failed = 0;
    std::size_t stale = 0;
    std::size_t stopped = 0;
    friend bool operator==(const AgentStatusCounts&, const AgentStatusCounts&) = default;
};

/// Done and failed as they are; a running agent started more than 600 s ago is stale.
[[nodiscard]] AgentStatusCounts count_agent_statuses(const std::vector<SubAgentActivity>& agents,
                                                     const std::map<std::string, Instant, std::less<>>& started,
                                                     Instant now);
/// The finished (done or failed) agent with the latest recorded start, with that start.
[[nodiscard]] std::optional<std::pair<const SubAgentActivity*, Instant>>
last_finished_agent(const std::vector<SubAgentActivity>& agents,
                    const std::map<std::string, Instant, std::less<>>& started);
/// Drops entries 30 whole seconds old or older; true when that emptied a non-empty map.
bool expire_recent_activity(std::map<std::string, Instant, std::less<>>& activity, Instant now);

void draw_agents_strip(AgentsStripState& state, qorva_term::Buffer& buf, qorva_term::Rect area, const App& app,
                       const Theme& theme);

} // namespace qorva_cli::tui
