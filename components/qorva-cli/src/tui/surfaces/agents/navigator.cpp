#include <qorva_cli/tui/surfaces/agents/navigator.hpp>

#include <qorva_cli/tui/text/fill.hpp>

#include <qorva_base/saturating.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_term/layout/layout.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace qorva_cli::tui {

using qorva_term::KeyCode;
using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Rect;
using qorva_term::Span;
using qorva_term::Style;

namespace {

constexpr std::size_t kFlatLimit = 10;
constexpr std::size_t kGroupRows = 6;
constexpr std::size_t kScrollLimit = 50;

const char* group_name(SubAgentState state) {
    return state == SubAgentState::Running    ? "Running"
           : state == SubAgentState::Finished ? "Done"
           : state == SubAgentState::Stopped  ? "Stopped"
                                              : "Failed";
}
const char* state_glyph(SubAgentState state) {
    return state == SubAgentState::Running    ? "●"
           : state == SubAgentState::Finished ? "✓"
           : state == SubAgentState::Stopped  ? "■"
                                              : "✗";
}

/// After a selection move the view follows the selected row, one row at a time.
void follow_row(std::uint16_t& scroll, std::size_t row) {
    const auto r = static_cast<std::uint16_t>(std::min<std::size_t>(row, 65535));
    if (r < qorva_base::saturating_add<std::uint16_t>(scroll, 3)) {
        if (scroll > 0) --scroll;
    } else if (r > qorva_base::saturating_add<std::uint16_t>(scroll, 20)) {
        scroll = qorva_base::saturating_add<std::uint16_t>(scroll, 1);
    }
}

const std::string* row_key(const NavRow& row) {
    if (const auto* a = std::get_if<nav_row::AgentRow>(&row)) return &a->agent->key;
    return nullptr;
}

/// The row index of the agent row whose key is `key`.
std::optional<std::size_t> row_of(const std::vector<NavRow>& rows, const std::optional<std::string>& key) {
    if (!key) return std::nullopt;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (const auto* k = row_key(rows[i]); k && *k == *key) return i;
    return std::nullopt;
}

std::string name_cell(std::string_view name) {
    if (qorva_base::code_point_count(name) >= 25)
        return std::string(qorva_base::truncate_to_code_points(name, 24)) + "…";
    return pad_chars(name, 24);
}

} // namespace

std::vector<std::size_t> selectable_rows(const std::vector<NavRow>& rows) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (std::holds_alternative<nav_row::AgentRow>(rows[i])) out.push_back(i);
    return out;
}

bool AgentNavigator::group_collapsed(SubAgentState state, std::size_t group_size) const {
    if (const auto& flag = collapsed[static_cast<std::size_t>(state)]) return *flag;
    return state == SubAgentState::Finished && group_size > kFlatLimit;
}

std::vector<NavRow> AgentNavigator::build_rows(std::span<const SubAgentActivity> agents) const {
    std::vector<const SubAgentActivity*> matching;
    const bool filtered = filter && !filter->empty();
    const std::string needle = filtered ? qorva_base::to_lowercase(*filter) : std::string();
    for (const auto& agent : agents)
        if (!filtered || qorva_base::to_lowercase(agent.name).find(needle) != std::string::npos) matching.push_back(&agent);

    std::vector<NavRow> rows;
    if (agents.size() <= kFlatLimit) {
        for (const auto* agent : matching) rows.emplace_back(nav_row::AgentRow{agent});
        return rows;
    }
    for (const SubAgentState state :
         {SubAgentState::Running, SubAgentState::Finished, SubAgentState::Failed, SubAgentState::Stopped}) {
        std::vector<const SubAgentActivity*> group;
        for (const auto* agent : matching)
            if (agent->state == state) group.push_back(agent);
        if (group.empty()) continue;
        const bool folded = group_collapsed(state, group.size());
        rows.emplace_back(nav_row::GroupHeader{state, folded, group.size()});
        if (folded) continue;
        for (std::size_t i = 0; i < group.size() && i < kGroupRows; ++i) rows.emplace_back(nav_row::AgentRow{group[i]});
        if (group.size() > kGroupRows) rows.emplace_back(nav_row::MoreRow{group.size() - kGroupRows});
    }
    return rows;
}

void AgentNavigator::move_selection(int step, const std::vector<NavRow>& rows) {
    const auto selectable = selectable_rows(rows);
    if (selectable.empty()) {
        selected.reset();
        return;
    }
    std::size_t position = 0;
    if (const auto row = row_of(rows, selected))
        position = static_cast<std::size_t>(std::find(selectable.begin(), selectable.end(), *row) - selectable.begin());
    const auto n = static_cast<long long>(selectable.size());
    const auto next = static_cast<std::size_t>(((static_cast<long long>(position) + step) % n + n) % n);
    selected = *row_key(rows[selectable[next]]);
    follow_row(scroll, selectable[next]);
}

void AgentNavigator::on_enter(App& app) {
    const auto rows = build_rows(app.subagents);
    if (row_of(rows, selected)) return;
    const auto selectable = selectable_rows(rows);
    if (selectable.empty()) selected.reset();
    else selected = *row_key(rows[selectable.front()]);
}

void AgentNavigator::toggle_group(App& app) {
    if (!selected) return;
    const auto it = std::find_if(app.subagents.begin(), app.subagents.end(),
                                 [&](const SubAgentActivity& a) { return a.key == *selected; });
    if (it == app.subagents.end()) return;
    const std::size_t count = count_agents_in_group(app.subagents, it->state);
    collapsed[static_cast<std::size_t>(it->state)] = !group_collapsed(it->state, count);
}

void AgentNavigator::handle_paste(std::string text, App&) {
    if (!filtering) return;
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    if (text.empty()) return;
    if (!filter) filter.emplace();
    *filter += text;
}

SurfaceOutcome AgentNavigator::handle_key(const qorva_term::Key& key, App& app) {
    if (filtering) {
        switch (key.code) {
            case KeyCode::Backspace:
                if (filter && !filter->empty())
                    filter->erase(qorva_base::floor_char_boundary(*filter, filter->size() - 1));
                break;
            case KeyCode::Enter: filtering = false; break;
            case KeyCode::Esc:
                filter.reset();
                filtering = false;
                break;
            case KeyCode::Char:
                if (!filter) filter.emplace();
                qorva_base::append_utf8(*filter, key.ch);
                break;
            default: break;
        }
        return outcome::None{};
    }
    const auto rows = build_rows(app.subagents);
    switch (key.code) {
        case KeyCode::Char:
            switch (key.ch) {
                case U'/':
                    filtering = true;
                    if (!filter) filter.emplace();
                    return outcome::None{};
                case U'k': move_selection(-1, rows); return outcome::None{};
                case U'j': move_selection(1, rows); return outcome::None{};
                case U' ': toggle_group(app); return outcome::None{};
                default: return outcome::None{};
            }
        case KeyCode::Up: move_selection(-1, rows); return outcome::None{};
        case KeyCode::Down: move_selection(1, rows); return outcome::None{};
        case KeyCode::Tab: {
            std::vector<std::size_t> headers;
            for (std::size_t i = 0; i < rows.size(); ++i)
                if (std::holds_alternative<nav_row::GroupHeader>(rows[i])) headers.push_back(i);
            if (headers.empty()) return outcome::None{};
            const std::size_t v = row_of(rows, selected).value_or(0);
            std::size_t current = headers.size() - 1;
            bool found = false;
            for (std::size_t h = 0; h < headers.size(); ++h)
                if (headers[h] <= v) {
                    current = h;
                    found = true;
                }
            // With no header at or before the selection the scan starts from the first one.
            const std::size_t target = found ? (current + 1) % headers.size() : 0;
            for (std::size_t i = headers[target] + 1; i < rows.size(); ++i) {
                if (std::holds_alternative<nav_row::MoreRow>(rows[i])) continue;
                if (std::holds_alternative<nav_row::GroupHeader>(rows[i])) break;
                selected = *row_key(rows[i]);
                follow_row(scroll, i);
                break;
            }
            return outcome::None{};
        }
        case KeyCode::Enter: {
            if (!selected) return outcome::None{};
            const bool known = std::any_of(app.subagents.begin(), app.subagents.end(),
                                           [&](const SubAgentActivity& a) { return a.key == *selected; });
            if (!known) return outcome::None{};
            app.surface_back_stack.emplace_back(scroll, SurfaceKind::Agents);
            app.focused_agent = *selected;
            return outcome::SwitchTo{SurfaceKind::Agent};
        }
        case KeyCode::Esc: return outcome::Back{};
        default: return outcome::None{};
    }
}

std::string nav_header_text(std::span<const SubAgentActivity> agents) {
    const std::size_t n = agents.size();
    const char* scale = n <= kFlatLimit ? "Spawn" : n <= kScrollLimit ? "Mesh" : "Fleet";
    std::string counts = fmt::format("{} agents", n);
    const std::size_t r = count_agents_in_group(agents, SubAgentState::Running), d = count_agents_in_group(agents, SubAgentState::Finished),
                      f = count_agents_in_group(agents, SubAgentState::Failed),
                      s = count_agents_in_group(agents, SubAgentState::Stopped);
    if (r > 0) counts += fmt::format(" · {} running", r);
    if (s > 0) counts += fmt::format(" · {} stopped", s);
    if (d > 0) counts += fmt::format(" · {} done", d);
    if (f > 0) counts += fmt::format(" · {} failed", f);
    return fmt::format("Sub-Agents   {}   {}", scale, counts);
}

void AgentNavigator::draw(qorva_term::Frame& frame, Rect area, App& app, const Theme& theme) {
    if (area.height < 2 || area.width == 0) return;
    const Instant now = app.now();
    auto& buf = frame.buffer;
    const Style base = Style{}.bg(theme.bg);
    const auto parts = qorva_term::split(area, qorva_term::Direction::Vertical,
                                         {qorva_term::Constraint::length(1), qorva_term::Constraint::min(0),
                                          qorva_term::Constraint::length(1)});
    draw_lines(buf, parts[0],
               {Line{{Span{nav_header_text(app.subagents), Style{}.fg(theme.text).add(Modifier::Bold)}}}}, base);

    const auto rows = build_rows(app.subagents);
    const auto selectable = selectable_rows(rows);
    std::optional<std::size_t> drawn_selected = row_of(rows, selected);
    if (!drawn_selected && !selectable.empty()) drawn_selected = selectable.front();

    const Rect list = parts[1];
    std::size_t from = 0, to = std::min<std::size_t>(list.height, rows.size());
    if (app.subagents.size() > kScrollLimit) {
        from = std::min<std::size_t>(scroll, rows.size());
        to = std::min<std::size_t>(std::size_t{scroll} + list.height, rows.size());
    }
    std::vector<Line> lines;
    for (std::size_t i = from; i < to; ++i) {
        const NavRow& row = rows[i];
        if (const auto* h = std::get_if<nav_row::GroupHeader>(&row)) {
            lines.push_back(Line{{Span{fmt::format("{} {} ({})", h->collapsed ? "▶" : "▼", group_name(h->state), h->count),
                                       Style{}.fg(theme.text_faint).add(Modifier::Bold)}}});
        } else if (const auto* m = std::get_if<nav_row::MoreRow>(&row)) {
            lines.push_back(Line{{Span{fmt::format("  … {} more", m->hidden), Style{}.fg(theme.text_faint)}}});
        } else {
            const SubAgentActivity& agent = *std::get<nav_row::AgentRow>(row).agent;
            std::string text = fmt::format(" {}   {} turns · {} tok", name_cell(agent.name), agent.turns, agent.tokens);
            if (!agent.lines.empty() && !agent.lines.back().empty()) text += fmt::format(" · last {}", agent.lines.back());
            Style glyph, rest;
            if (drawn_selected && *drawn_selected == i) {
                glyph = Style{}.fg(theme.accent).add(Modifier::Bold);
                rest = Style{}.fg(theme.accent);
            } else {
                Colour colour = theme.text_muted;
                if (agent.state == SubAgentState::Running) {
                    colour = theme.text_secondary;
                } else if (agent.state == SubAgentState::Failed) {
                    colour = theme.error;
                } else if (const auto at = app.subagents_last_event.find(agent.key);
                           at != app.subagents_last_event.end() && now - at->second <= std::chrono::seconds(30)) {
                    colour = theme.accent_dim;
                }
                glyph = rest = Style{}.fg(colour);
            }
            lines.push_back(Line{{Span{state_glyph(agent.state), glyph}, Span{std::move(text), rest}}});
        }
    }
    draw_lines(buf, list, std::move(lines), base);

    std::string footer;
    if (filtering) footer = fmt::format("/filter: {}▏", filter.value_or(""));
    else if (app.subagents.size() <= kFlatLimit) footer = "↑↓ select   ⏎ open   ⎋ workspace";
    else footer = "↑↓ select   / filter   ⏎ open   ⎋ workspace";
    draw_lines(buf, parts[2], {Line{{Span{std::move(footer), Style{}.fg(theme.text_faint)}}}}, base);
}

} // namespace qorva_cli::tui
