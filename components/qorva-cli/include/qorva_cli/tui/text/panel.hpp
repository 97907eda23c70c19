#pragma once
// The framed panel most screens draw their content in: box borders in the theme's border
// colour over its background, one column of padding inside the side borders, and the title
// (with a blank added on each side) at the top left of the border in the faint colour.
//
//     const qorva_term::Rect inner = qorva_cli::tui::panel_block(buf, area, "Plugins", theme);
//     // draw the content into `inner`

#include <qorva_cli/tui/render/theme.hpp>

#include <qorva_term/buffer/buffer.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <cstdint>
#include <string>

#include <string_view>

namespace qorva_cli::tui {

/// Paints the panel over `area` and returns the area inside it (padding excluded).
qorva_term::Rect panel_block(qorva_term::Buffer& buf, qorva_term::Rect area, std::string_view title,
                             const Theme& theme);

/// The rectangle of at most `width` × `height` centred in `area` (offsets rounded down): the
/// place of a card or a popup.
[[nodiscard]] qorva_term::Rect centred_rect(qorva_term::Rect area, std::uint16_t width, std::uint16_t height);

/// A span of `text` in `colour`, bold when asked: the one style the screens' texts take.
[[nodiscard]] qorva_term::Span coloured_span(std::string text, Colour colour, bool bold = false);

} // namespace qorva_cli::tui
