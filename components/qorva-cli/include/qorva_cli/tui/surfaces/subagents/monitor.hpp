#pragma once
// The sub-agents monitor: a read-only live view of the sub-agents the main agent spawned, a
// header bar with counts by state, one bordered card per sub-agent (name, state, turns, tokens,
// latest line) and, for one chosen card, the tail of its live feed. It never starts, stops or
// steers an agent; with none it explains how to get some.
//
//     SubAgentMonitor monitor;
//     monitor.handle_key(Key{KeyCode::Enter}, app);   // shows the selected card's feed

#include <qorva_cli/tui/surfaces/surface.hpp>

#include <cstddef>
#include <string>

namespace qorva_cli::tui {

class SubAgentMonitor final : public Surface {
public:
    [[nodiscard]] SurfaceKind kind() const override { return SurfaceKind::SubAgents; }
    void draw(qorva_term::Frame& frame, qorva_term::Rect area, App& app, const Theme& theme) override;
    [[nodiscard]] SurfaceOutcome handle_key(const qorva_term::Key& key, App& app) override;

    bool expanded = false;
    /// The card whose feed shows, while `expanded`.
    std::size_t expanded_index = 0;
    /// The selected card; used clamped to the last one.
    std::size_t selected = 0;
};

/// "<n> tokens" below 1000, else "<n/1000 with one decimal>k tokens".
[[nodiscard]] std::string token_text(std::uint64_t tokens);

} // namespace qorva_cli::tui
