#pragma once
// The agent navigator: every sub-agent of the conversation in one list, with a header that
// counts them by state, a name filter, state groups that fold away, and Enter to open one
// sub-agent's transcript. Up to ten agents are listed flat; above ten they are grouped by state
// (at most six rows a group, the rest counted in a "… n more" row); above fifty the list scrolls.
//
//     AgentNavigator nav;
//     nav.on_enter(app);                                   // selects the first listed agent
//     nav.handle_key(Key{KeyCode::Down}, app);
//     nav.handle_key(Key{KeyCode::Enter}, app);            // SwitchTo{Agent}, focused_agent set
//
// The rows are built afresh from `App::subagents` for every key and every frame, so agents that
// appear, finish or fail move between groups by themselves.

#include <qorva_cli/tui/surfaces/surface.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qorva_cli::tui {

namespace nav_row {
struct GroupHeader {
    SubAgentState state = SubAgentState::Running;
    bool collapsed = false;
    std::size_t count = 0;
    friend bool operator==(const GroupHeader&, const GroupHeader&) = default;
};
struct AgentRow {
    const SubAgentActivity* agent = nullptr;
    friend bool operator==(const AgentRow&, const AgentRow&) = default;
};
struct MoreRow {
    std::size_t hidden = 0;
    friend bool operator==(const MoreRow&, const MoreRow&) = default;
};
} // namespace nav_row
using NavRow = std::variant<nav_row::GroupHeader, nav_row::AgentRow, nav_row::MoreRow>;

class AgentNavigator final : public Surface {
public:
    [[nodiscard]] SurfaceKind kind() const override { return SurfaceKind::Agents; }
    void draw(qorva_term::Frame& frame, qorva_term::Rect area, App& app, const Theme& theme) override;
    [[nodiscard]] SurfaceOutcome handle_key(const qorva_term::Key& key, App& app) override;
    void handle_paste(std::string text, App& app) override;
    void on_enter(App& app) override;
    void restore_offset(std::uint16_t offset) override { scroll = offset; }
    [[nodiscard]] bool captures_tab(const App&) const override { return true; }
    /// While the filter is typed, "?" is part of it.
    [[nodiscard]] bool captures_help_key(const App&) const override { return filtering; }

    /// The rows of the list for `agents` under the filter and the fold flags.
    [[nodiscard]] std::vector<NavRow> build_rows(std::span<const SubAgentActivity> agents) const;
    /// Moves the selection by `step` (+1 or −1) through the agent rows, wrapping, and lets the
    /// scroll follow it one row a step.
    void move_selection(int step, const std::vector<NavRow>& rows);
    /// Whether the group of `state` is folded: its flag, or the default for `group_size` agents.
    [[nodiscard]] bool group_collapsed(SubAgentState state, std::size_t group_size) const;

    /// Space: folds or unfolds the selected agent's group (the default worked out over all the
    /// agents of that state, whatever the filter).
    void toggle_group(App& app);

    std::optional<std::string> selected;
    std::optional<std::string> filter;
    std::uint16_t scroll = 0;
    bool filtering = false;
    /// Per state group, in the order of `SubAgentState`: unset (default), false expanded, true
    /// collapsed.
    std::array<std::optional<bool>, 4> collapsed{};
};

/// The indices of the agent rows, in order.
[[nodiscard]] std::vector<std::size_t> selectable_rows(const std::vector<NavRow>& rows);

/// "Sub-Agents   <Spawn|Mesh|Fleet>   <n> agents · <r> running · <d> done · <f> failed", the
/// zero counts of a state left out.
[[nodiscard]] std::string nav_header_text(std::span<const SubAgentActivity> agents);

} // namespace qorva_cli::tui
