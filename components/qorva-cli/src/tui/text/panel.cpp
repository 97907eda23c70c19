/*
 * Draws the framed panel and works out where things go in it: the content area inside the border,
 * a centred rectangle and a coloured span. panel_block paints the background first, then the frame
 * over it, and returns the area left for content.
 */
#include <qorva_cli/tui/text/panel.hpp>

#include <qorva_term/widgets/widgets.hpp>

#include <algorithm>
#include <string>

namespace qorva_cli::tui {

qorva_term::Rect panel_block(qorva_term::Buffer& buf, qorva_term::Rect area, std::string_view title,
                             const Theme& theme) {
    using qorva_term::Style;
    buf.set_style(area, Style{}.bg(theme.bg));
    std::string padded;
    // The spaces keep the title off the border line; an empty title stays empty.
    if (!title.empty()) {
        padded.reserve(title.size() + 2);
        padded.append(" ").append(title).append(" ");
    }
    const qorva_term::Rect inner =
        qorva_term::draw_block(buf, area,
                               qorva_term::Block{.title = std::move(padded),
                                                 .borders = true,
                                                 .border_style = Style{}.fg(theme.border_strong).bg(theme.bg),
                                                 .title_style = Style{}.fg(theme.text_faint).bg(theme.bg)});
    // Too narrow for a blank column on each side, so the content area gets zero width but keeps
    // its height.
    if (inner.width < 2) return {inner.x, inner.y, 0, inner.height};
    return inner.inner(1, 0);
}

qorva_term::Rect centred_rect(qorva_term::Rect area, std::uint16_t width, std::uint16_t height) {
    // Clamping to the area keeps the subtractions below from going negative. An odd remainder goes
    // right or down: width 40 in 81 leaves 20 columns left and 21 right.
    const std::uint16_t w = std::min(area.width, width), h = std::min(area.height, height);
    return qorva_term::Rect{static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
                            static_cast<std::uint16_t>(area.y + (area.height - h) / 2), w, h};
}

qorva_term::Span coloured_span(std::string text, Colour colour, bool bold) {
    qorva_term::Style style = qorva_term::Style{}.fg(colour);
    if (bold) style = style.add(qorva_term::Modifier::Bold);
    return qorva_term::Span{std::move(text), style};
}

} // namespace qorva_cli::tui
