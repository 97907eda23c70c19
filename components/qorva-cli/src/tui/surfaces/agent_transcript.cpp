#include <qorva_cli/tui/surfaces/agent_transcript.hpp>

#include <qorva_cli/tui/render/markdown.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace qorva_cli::tui {

using qorva_term::KeyCode;
using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Span;
using qorva_term::Style;

void AgentTranscriptSurface::draw(qorva_term::Frame& frame, qorva_term::Rect area, App& app, const Theme& theme) {
    if (!app.focused_agent) return;
    const auto it = std::find_if(app.subagents.begin(), app.subagents.end(),
                                 [&](const SubAgentActivity& a) { return a.key == *app.focused_agent; });
    if (it == app.subagents.end() || area.height == 0) return;
    const SubAgentActivity& agent = *it;
    auto& buf = frame.buffer;
    const Colour status = agent.state == SubAgentState::Finished ? theme.success : agent.state == SubAgentState::Failed ? theme.error : theme.accent;
    const char* glyph = agent.state == SubAgentState::Finished ? "✓ "
                        : agent.state == SubAgentState::Failed ? "✗ "
                        : agent.state == SubAgentState::Stopped ? "■ "
                                                                : "● ";
    const char* word = agent.state == SubAgentState::Finished  ? "Done"
                       : agent.state == SubAgentState::Failed  ? "Failed"
                       : agent.state == SubAgentState::Stopped ? "Stopped with its turn"
                                                               : "Running — read-only feed";
    const Line header{{Span{"‹ Sub-Agents", Style{}.fg(theme.text_muted)}, Span{"   "},
                       Span{agent.name, Style{}.fg(theme.accent).add(Modifier::Bold)}, Span{"   "},
                       Span{glyph, Style{}.fg(status)}, Span{word, Style{}.fg(status)}, Span{"   "},
                       Span{fmt::format("{} turns · {} tok", agent.turns, agent.tokens), Style{}.fg(theme.text_muted)}}};
    qorva_term::draw_paragraph(buf, qorva_term::Rect{area.x, area.y, area.width, 1}, qorva_term::Paragraph{{header}, false, 0, {}});
    const qorva_term::Rect body{area.x, static_cast<std::uint16_t>(area.y + 1), area.width,
                                static_cast<std::uint16_t>(area.height - 1)};
    const std::uint64_t n = agent.lines.size();
    if (!cached_agent || *cached_agent != agent.key || cached_line_count != n) {
        ++renders;
        const std::size_t from = n > 5000 ? n - 5000 : 0;
        std::string text;
        for (std::size_t i = from; i < n; ++i) {
            if (i > from) text += '\n';
            text += agent.lines[i];
        }
        cached_lines = render_markdown(text, body.width, theme).lines;
        if (n > 5000) cached_lines.insert(cached_lines.begin(), Line{{Span{"… (older lines pruned)", Style{}.fg(theme.text_muted)}}});
        cached_agent = agent.key;
        cached_line_count = n;
    }
    std::vector<Line> wrapped;
    for (const auto& l : cached_lines)
        for (auto& w : qorva_term::wrap_line(l, body.width)) wrapped.push_back(std::move(w));
    total = static_cast<std::uint16_t>(std::min<std::size_t>(wrapped.size(), 65535));
    height = body.height;
    const std::uint16_t largest = total > height ? static_cast<std::uint16_t>(total - height) : 0;
    if (follow) scroll = largest;
    else scroll = std::min(scroll, largest);
    qorva_term::draw_paragraph(buf, body, qorva_term::Paragraph{std::move(wrapped), false, scroll, {}});
}

SurfaceOutcome AgentTranscriptSurface::handle_key(const qorva_term::Key& key, App&) {
    const std::uint16_t page = std::max<std::uint16_t>(height, 1);
    const std::uint16_t largest = total > height ? static_cast<std::uint16_t>(total - height) : 0;
    auto down = [&](std::uint16_t by) {
        const std::uint32_t raised = std::min<std::uint32_t>(65535, std::uint32_t{scroll} + by);
        if (raised >= largest) follow = true;
        scroll = static_cast<std::uint16_t>(std::min<std::uint32_t>(raised, largest));
    };
    auto up = [&](std::uint16_t by) {
        scroll = scroll > by ? static_cast<std::uint16_t>(scroll - by) : 0;
        if (scroll < largest) follow = false;
    };
    switch (key.code) {
        case KeyCode::Up: up(1); break;
        case KeyCode::Down: down(1); break;
        case KeyCode::PageUp: up(page); break;
        case KeyCode::PageDown: down(page); break;
        case KeyCode::Home:
            scroll = 0;
            follow = height >= total;
            break;
        case KeyCode::End:
            scroll = largest;
            follow = true;
            break;
        case KeyCode::Esc: return outcome::Back{};
        default: break;
    }
    return outcome::None{};
}

void PlaceholderSurface::draw(qorva_term::Frame& frame, qorva_term::Rect area, App&, const Theme& theme) {
    if (area.empty()) return;
    const std::string text = std::string(surface_title(m_kind)) + " is not available in this build";
    const Line lines[] = {Line{{Span{text, Style{}.fg(theme.text_muted)}}},
                          Line{{Span{"Esc or 1 returns to the workspace", Style{}.fg(theme.text_faint)}}}};
    const std::uint16_t top = static_cast<std::uint16_t>(area.y + area.height / 2 - std::min<std::uint16_t>(area.height / 2, 1));
    for (std::size_t i = 0; i < 2; ++i) {
        const auto y = static_cast<std::uint16_t>(top + i);
        if (y >= area.bottom()) break;
        const std::size_t w = lines[i].width();
        const auto x = static_cast<std::uint16_t>(area.x + (area.width > w ? (area.width - w) / 2 : 0));
        qorva_term::draw_clear(frame.buffer, qorva_term::Rect{area.x, y, area.width, 1});
        frame.buffer.set_string(x, y, lines[i].spans[0].text, lines[i].spans[0].style,
                                static_cast<std::uint16_t>(area.right() - x));
    }
}

SurfaceOutcome PlaceholderSurface::handle_key(const qorva_term::Key& key, App&) {
    if (key.code == KeyCode::Esc) return outcome::CloseOverlay{};
    if (key.code == KeyCode::Char && key.ch == U'1') return outcome::SwitchTo{SurfaceKind::Workspace};
    return outcome::None{};
}

} // namespace qorva_cli::tui
