#pragma once
// The framed panel most screens draw their content in: box borders in the theme's border
// colour over its background, one column of padding inside the side borders, and the title
// (with a blank added on each side) at the top left of the border in the faint colour.
//
//     const qorva_term::Rect inner = qorva_cli::tui::panel_block(buf, area, "Plugins", theme);
//     // draw the content into `inner`

#include <qorva_cli/tui/render/theme.hpp>

#include <qorva_term/buffer/buffer.hpp>

#include <string_view>

namespace qorva_cli::tui {

/// Paints the panel over `area` and returns the area inside it (padding excluded).
qorva_term::Rect panel_block(qorva_term::Buffer& buf, qorva_term::Rect area, std::string_view title,
                             const Theme& theme);

} // namespace qorva_cli::tui
