/*
 * Draws a centred banner: the large logo where the area has room for it, otherwise a plain
 * one-word title, followed by a blank line and a tagline. The lines are built first, then placed
 * one by one into the buffer, so both forms share the same centring and clipping.
 */
#include <qorva_cli/tui/render/banner.hpp>

#include <qorva_term/text/width.hpp>
#include <qorva_term/widgets/widgets.hpp>

namespace qorva_cli::tui {

using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Span;
using qorva_term::Style;

const std::array<std::string_view, 6>& banner_logo() {
    static const std::array<std::string_view, 6> kLogo = {
        "  ___    _   _    ___    ____   __     __  _____   _                 ",
        " / _ \\  | | | |  / _ \\  |  _ \\  \\ \\   / / | ____| | |                ",
        "| | | | | | | | | | | | | |_) |  \\ \\ / /  |  _|   | |                ",
        "| |_| | | |_| | | |_| | |  _ <    \\ V /   | |___  | |___             ",
        " \\__\\_\\  \\___/   \\___/  |_| \\_\\    \\_/    |_____| |_____|            ",
        "                                                                     ",
    };
    return kLogo;
}

// The logo needs 69 columns and 8 rows: its six rows, the blank line and the tagline. A smaller
// area gets the three-line form.
void render_banner(qorva_term::Buffer& buf, qorva_term::Rect area, Colour logo, Colour tagline) {
    if (area.width == 0 || area.height == 0) return;
    const bool full = area.width >= 69 && area.height >= 8;
    std::vector<Line> lines;
    const Style logo_style = Style{}.fg(logo).add(Modifier::Bold);
    if (full)
        for (auto row : banner_logo()) lines.push_back(Line{{Span{std::string(row), logo_style}}});
    else
        lines.push_back(Line{{Span{"QUORVEL", logo_style}}});
    lines.emplace_back();
    lines.push_back(Line{{Span{"the autonomous AI agent", Style{}.fg(tagline)}}});
    // Eight lines in 24 rows start at row 8. With more lines than rows this is 0, and the loop
    // stops at the bottom edge, dropping the last lines.
    const std::size_t above = area.height > lines.size() ? (area.height - lines.size()) / 2 : 0;
    // Centred without wrapping: each line starts at half the room left, cut at the edge.
    for (std::size_t r = 0; r < lines.size(); ++r) {
        const std::size_t row = above + r;
        if (row >= area.height) break;
        const std::size_t w = lines[r].width();
        const std::size_t pad = area.width > w ? (area.width - w) / 2 : 0;
        // Each set_string call returns where the next span starts.
        auto x = static_cast<std::uint16_t>(area.x + pad);
        for (const auto& span : lines[r].spans)
            x = buf.set_string(x, static_cast<std::uint16_t>(area.y + row), span.text, span.style,
                               static_cast<std::uint16_t>(area.right() > x ? area.right() - x : 0));
    }
}

} // namespace qorva_cli::tui
