#pragma once
// The start banner: the product name in block letters (6 rows of 69 columns) with the tagline
// under it, centred in the area; the plain name where the area is smaller than 69 × 8.
//
//     qorva_cli::tui::render_banner(buf, area, theme.accent, theme.text_muted);

#include <qorva_cli/tui/render/theme.hpp>

#include <qorva_term/buffer/buffer.hpp>

#include <array>
#include <string_view>

namespace qorva_cli::tui {

/// The six rows of the logo, each exactly 69 characters.
[[nodiscard]] const std::array<std::string_view, 6>& banner_logo();

void render_banner(qorva_term::Buffer& buf, qorva_term::Rect area, Colour logo, Colour tagline);

} // namespace qorva_cli::tui
