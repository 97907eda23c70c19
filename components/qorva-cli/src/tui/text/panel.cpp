#include <qorva_cli/tui/text/panel.hpp>

#include <qorva_term/widgets/widgets.hpp>

#include <string>

namespace qorva_cli::tui {

qorva_term::Rect panel_block(qorva_term::Buffer& buf, qorva_term::Rect area, std::string_view title,
                             const Theme& theme) {
    using qorva_term::Style;
    buf.set_style(area, Style{}.bg(theme.bg));
    std::string padded;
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
    if (inner.width < 2) return {inner.x, inner.y, 0, inner.height};
    return inner.inner(1, 0);
}

} // namespace qorva_cli::tui
