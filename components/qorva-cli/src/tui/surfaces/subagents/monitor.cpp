/*
 * Shows the sub-agents held in App as a column of bordered cards, and turns keys into a new
 * selection, an opened or closed card, or an outcome for the caller to apply. handle_key reads
 * only the number of agents and writes only selected, expanded and expanded_index; draw reads
 * those three on the next frame and builds the whole picture again from the agent list. Both clamp
 * selected for themselves, because the list can change between a key and a frame. Leaving for
 * another surface is never done here, only requested through the returned SurfaceOutcome.
 */
#include <qorva_cli/tui/surfaces/subagents/monitor.hpp>

#include <qorva_cli/tui/text/fill.hpp>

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

// RUNNING is the fallthrough, so a state other than the three tested is labelled as running.
const char* state_label(SubAgentState state) {
    return state == SubAgentState::Finished  ? "DONE"
           : state == SubAgentState::Failed  ? "FAILED"
           : state == SubAgentState::Stopped ? "STOPPED"
                                             : "RUNNING";
}

// Stopped and Running both get the accent colour, so on a card it is the label from state_label
// that tells them apart.
Colour state_colour(SubAgentState state, const Theme& theme) {
    return state == SubAgentState::Finished ? theme.success : state == SubAgentState::Failed ? theme.error : theme.accent;
}

} // namespace

// Counts below 1000 are printed whole, larger ones in thousands with one decimal: 999 gives "999
// tokens" and 12345 gives "12.3k tokens".
std::string token_text(std::uint64_t tokens) {
    if (tokens < 1000) return fmt::format("{} tokens", tokens);
    return fmt::format("{:.1f}k tokens", static_cast<double>(tokens) / 1000.0);
}

SurfaceOutcome SubAgentMonitor::handle_key(const qorva_term::Key& key, App& app) {
    const std::size_t n = app.subagents.size();
    // selected is not corrected when the list gets shorter, so s is the index to work with:
    // selected 5 with 3 agents gives 2. The empty list is handled apart because n - 1 on an
    // unsigned zero would wrap to a huge number.
    const std::size_t s = n == 0 ? 0 : std::min(selected, n - 1);
    auto up = [&] {
        // Adding n before taking 1 away keeps the unsigned sum from going below zero: with 3
        // agents, up from 0 gives (0 + 3 - 1) % 3 = 2, the last card.
        if (n > 0) selected = (s + n - 1) % n;
        return outcome::None{};
    };
    auto down = [&] {
        if (n > 0) selected = (s + 1) % n;
        return outcome::None{};
    };
    switch (key.code) {
        case KeyCode::Enter:
            if (n > 0) {
                // Enter on the open card closes it, while Enter on another card moves the
                // expansion there, so at most one card is open. The old expanded_index has to be
                // compared before the next line overwrites it.
                expanded = !(expanded && expanded_index == s);
                expanded_index = s;
            }
            return outcome::None{};
        case KeyCode::Up: return up();
        case KeyCode::Down: return down();
        case KeyCode::Tab: return outcome::SwitchTo{SurfaceKind::Plan};
        case KeyCode::BackTab: return outcome::SwitchTo{SurfaceKind::Workspace};
        case KeyCode::Esc:
            // The first Esc only folds the open card; CloseOverlay is returned once nothing is
            // expanded. When the monitor is the active surface and not an overlay,
            // Surfaces::handle_key turns that outcome into a switch to the workspace.
            if (expanded) {
                expanded = false;
                return outcome::None{};
            }
            return outcome::CloseOverlay{};
        case KeyCode::Char:
            switch (key.ch) {
                case U'k': return up();
                case U'j': return down();
                case U'p': return outcome::OpenOverlay{SurfaceKind::Palette};
                case U'q': return outcome::Quit{};
                default: return outcome::None{};
            }
        default: return outcome::None{};
    }
}

void SubAgentMonitor::draw(qorva_term::Frame& frame, Rect area, App& app, const Theme& theme) {
    if (area.empty()) return;
    auto& buf = frame.buffer;
    buf.set_style(area, Style{}.bg(theme.bg));
    // One row each goes to the header and the key hints, and the cards get what is left between
    // them, which may be nothing on a very low terminal.
    const auto parts = qorva_term::split(area, qorva_term::Direction::Vertical,
                                         {qorva_term::Constraint::length(1), qorva_term::Constraint::min(0),
                                          qorva_term::Constraint::length(1)});
    const auto& agents = app.subagents;
    const std::size_t running = count_agents_in_group(agents, SubAgentState::Running), done = count_agents_in_group(agents, SubAgentState::Finished),
                      failed = count_agents_in_group(agents, SubAgentState::Failed),
                      stopped = count_agents_in_group(agents, SubAgentState::Stopped);
    const Style bar = Style{}.bg(theme.surface);
    Line header{{Span{" SUB-AGENTS · LIVE  ", Style{}.fg(theme.text).add(Modifier::Bold)},
                 Span{fmt::format("{} spawned   ", agents.size()), Style{}.fg(theme.text_muted)},
                 Span{fmt::format("● {} running", running), Style{}.fg(theme.accent)}, Span{"   "},
                 Span{fmt::format("● {} done", done), Style{}.fg(theme.success)}}};
    // Failed and stopped counts take up header space only when there is something to report,
    // unlike running and done, which are shown even at zero.
    if (failed > 0) {
        header.spans.push_back(Span{"   "});
        header.spans.push_back(Span{fmt::format("● {} failed", failed), Style{}.fg(theme.error)});
    }
    if (stopped > 0) {
        header.spans.push_back(Span{"   "});
        header.spans.push_back(Span{fmt::format("● {} stopped", stopped), Style{}.fg(theme.text_muted)});
    }
    draw_lines(buf, parts[0], {std::move(header)}, bar);

    const Rect body = parts[1];
    if (agents.empty()) {
        draw_lines(buf, body,
                   {Line{}, Line{{Span{"  No sub-agents running. This tab is a read-only monitor.", Style{}.fg(theme.text_muted)}}},
                    Line{{Span{"  To run agents in parallel, ask the main agent to spawn sub-agents (e.g. \"spawn 3 agents "
                               "to...\"). They appear here live while they run.",
                               Style{}.fg(theme.text_faint)}}}},
                   Style{}.bg(theme.bg));
    } else {
        // Safe from wrapping below zero, since the empty list was taken by the branch above. The
        // clamp is local, so selected itself stays as the last key left it.
        const std::size_t s = std::min(selected, agents.size() - 1);
        std::uint16_t y = body.y;
        for (std::size_t i = 0; i < agents.size() && y < body.bottom(); ++i) {
            const bool open = expanded && expanded_index == i;
            // An open card asks for 10 rows and a closed one for 4, but the last card is cut to
            // the rows that remain: with 3 rows left it is 3 high. The loop condition keeps y
            // above the bottom, so the difference is at least 1.
            const auto height = std::min<std::uint16_t>(open ? 10 : 4, static_cast<std::uint16_t>(body.bottom() - y));
            const Rect card{body.x, y, body.width, height};
            // y moves on before the early continue below, so a card without room for content still
            // uses up its rows.
            y = static_cast<std::uint16_t>(y + height);
            const SubAgentActivity& agent = agents[i];
            const Colour colour = state_colour(agent.state, theme);
            buf.set_style(card, Style{}.bg(theme.surface));
            const Rect inner = qorva_term::draw_block(
                buf, card,
                qorva_term::Block{.title = {},
                                  .borders = true,
                                  .border_style = Style{}.fg(i == s ? colour : theme.border_strong).bg(theme.surface),
                                  .title_style = {}});
            if (inner.empty()) continue;
            std::vector<Line> lines;
            lines.push_back(Line{{Span{"● ", Style{}.fg(colour)}, Span{agent.name, Style{}.fg(theme.text).add(Modifier::Bold)},
                                  Span{"   "}, Span{state_label(agent.state), Style{}.fg(colour)}, Span{"   "},
                                  Span{fmt::format("turn {} · {}", agent.turns, token_text(agent.tokens)),
                                       Style{}.fg(theme.text_faint)}}});
            // The newest feed line doubles as the card's status line, so a closed card also shows
            // what the agent did last.
            lines.push_back(Line{{Span{fmt::format("  {}", agent.lines.empty() ? "waiting for first action…" : agent.lines.back()),
                                       Style{}.fg(theme.text_muted)}}});
            if (open) {
                lines.push_back(Line{{Span{"  LIVE FEED · ChannelSink", Style{}.fg(theme.text_faint).add(Modifier::Bold)}}});
                if (agent.lines.empty()) {
                    lines.push_back(Line{{Span{"  (no feed lines yet)", Style{}.fg(theme.text_faint)}}});
                } else {
                    // Three inner rows are already taken by the name, the newest line and the feed
                    // heading. An inner height of 8 leaves k = 5 feed lines; the height test stops
                    // the subtraction from wrapping, and the floor of 1 keeps at least one feed
                    // line in the list.
                    const std::size_t k = std::max<std::size_t>(inner.height > 3 ? inner.height - 3 : 0, 1);
                    // Shows the tail of the feed: with 12 lines and k = 5 the loop runs from index
                    // 7 to 11, and with 5 lines or fewer it starts at 0.
                    const std::size_t from = agent.lines.size() > k ? agent.lines.size() - k : 0;
                    for (std::size_t l = from; l < agent.lines.size(); ++l)
                        lines.push_back(Line{{Span{fmt::format("  {}", agent.lines[l]), Style{}.fg(theme.text_muted)}}});
                }
            }
            draw_lines(buf, inner, std::move(lines), Style{}.bg(theme.surface));
        }
    }

    const Style key = Style{}.fg(theme.accent), word = Style{}.fg(theme.text_faint);
    draw_lines(buf, parts[2],
               {Line{{Span{" ↑↓ ", key}, Span{"select   ", word}, Span{"⏎ ", key}, Span{"expand feed   ", word},
                      Span{"Esc ", key}, Span{"collapse", word}}}},
               bar);
}

} // namespace qorva_cli::tui
