/*
 * Selects and paints the key help box. key_help_entries takes one surface's bindings from the
 * action table, its own first and then the global ones it does not override. draw_key_help centres
 * a bordered panel sized to the entries it is given and does not consult the table itself.
 */
#include <qorva_cli/tui/keys/help_overlay.hpp>

#include <qorva_cli/tui/render/thinking.hpp>
#include <qorva_cli/tui/text/panel.hpp>

#include <qorva_term/widgets/widgets.hpp>

#include <algorithm>

namespace qorva_cli::tui {

using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Span;
using qorva_term::Style;

std::vector<KeyBindingLabel> key_help_entries(SurfaceKind surface) {
    const auto table = register_key_actions();
    const auto s = static_cast<std::uint8_t>(surface);
    // Keys the surface binds itself, kept to hide global rows on the same key.
    std::vector<qorva_term::Key> own;
    std::vector<KeyBindingLabel> out;
    for (const auto& row : table)
        if (row.surface == s) {
            own.push_back(row.key);
            out.push_back(key_binding_label(row.key, row.description));
        }
    // Character and function number count only for the key kinds that use them. Modifiers must
    // match exactly, so a plain c does not hide Ctrl+C.
    auto same = [](const qorva_term::Key& a, const qorva_term::Key& b) {
        return a.code == b.code && a.modifiers == b.modifiers && (a.code != qorva_term::KeyCode::Char || a.ch == b.ch) &&
               (a.code != qorva_term::KeyCode::F || a.function == b.function);
    };
    for (const auto& row : table) {
        if (row.surface != kNoSurface) continue;
        // The workspace binds Shift+Tab to the approval mode, for example, so its help omits the
        // global "previous surface" row.
        if (std::any_of(own.begin(), own.end(), [&](const auto& k) { return same(k, row.key); })) continue;
        out.push_back(key_binding_label(row.key, row.description));
    }
    return out;
}

void KeyHelpOverlay::draw(qorva_term::Frame& frame, qorva_term::Rect area, App&, const Theme& theme) {
    draw_key_help(*this, frame.buffer, area, theme);
}

void draw_key_help(const KeyHelpOverlay& help, qorva_term::Buffer& buf, qorva_term::Rect area, const Theme& theme) {
    if (area.height < 3 || area.width < 12) return;
    std::size_t k = 3;
    for (const auto& e : help.entries) k = std::max(k, char_count(e.label));
    const auto w = std::min<std::uint16_t>(60, area.width);
    const std::size_t n4 = std::min<std::size_t>(help.entries.size() + 4, 65535);
    // Room for the entries, two border rows, a blank line and the closing hint: 10 entries ask for
    // 14 rows, cut to the height available.
    const auto h = static_cast<std::uint16_t>(std::min<std::size_t>(n4, area.height));
    const qorva_term::Rect box = centred_rect(area, w, h);
    qorva_term::draw_clear(buf, box);
    const Style raised = Style{}.bg(theme.surface_raised);
    buf.set_style(box, raised);
    const qorva_term::Rect inner = qorva_term::draw_block(
        buf, box,
        qorva_term::Block{.title = " " + std::string(surface_title(help.surface)) + " keys ",
                          .borders = true,
                          .border_style = Style{}.fg(theme.border_strong).bg(theme.surface_raised),
                          .title_style = Style{}.fg(theme.text).bg(theme.surface_raised)});
    // Below 2 columns the width computed next, which gives up one column of margin on each side,
    // would wrap round to a huge unsigned value.
    if (inner.width < 2) return;
    const qorva_term::Rect text{static_cast<std::uint16_t>(inner.x + 1), inner.y,
                                static_cast<std::uint16_t>(inner.width - 2), inner.height};
    std::vector<Line> lines;
    for (const auto& e : help.entries) {
        std::string key = e.label;
        // k is at least as long as the longest label, so the subtraction cannot wrap. With k = 8,
        // Esc gets 5 spaces and then the fixed gap of 2.
        key.append(k - char_count(e.label), ' ');
        key += "  ";
        lines.push_back(Line{{Span{std::move(key), Style{}.fg(theme.text).bg(theme.surface_raised).add(Modifier::Bold)},
                              Span{e.description, Style{}.fg(theme.text_faint).bg(theme.surface_raised)}}});
    }
    lines.emplace_back();
    lines.push_back(Line{{Span{"Esc or ? to close", Style{}.fg(theme.text_muted).bg(theme.surface_raised)}}});
    qorva_term::draw_paragraph(buf, text, qorva_term::Paragraph{std::move(lines), false, 0, {}});
}

} // namespace qorva_cli::tui
