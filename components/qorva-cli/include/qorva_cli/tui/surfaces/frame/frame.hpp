#pragma once
// The application frame around every surface: a blank row, the brand and the surface tabs, a
// rule, the body (the active surface, then the overlay, inset by two columns), a rule, the
// status row (model, approval mode, context gauge, cost, elapsed time, toast) and a blank row.
// Surfaces draw only their body; the header and the status row are drawn here alone.
//
//     terminal.draw([&](qorva_term::Frame& f) { draw_app(surfaces, f, f.area(), app, theme); });

#include <qorva_cli/tui/app.hpp>
#include <qorva_cli/tui/render/theme.hpp>

#include <qorva_term/buffer/terminal.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_cli::tui {

class Surfaces;

/// Draws one whole frame into `area`; refreshes the system figures at most once a second.
/// Every cell leaves it with the theme's colours: a cell drawn without a background gets
/// `Theme::bg`, one without a foreground `Theme::text` (`settle_cell_colours`), so no text is
/// left in the terminal's own colour over a painted background, whatever the terminal's.
void draw_app(Surfaces& surfaces, qorva_term::Frame& frame, qorva_term::Rect area, App& app, const Theme& theme);

/// Gives every cell of `area` without a background or a foreground the theme's (`bg`, `text`);
/// with `NO_COLOR` the theme's colours are the terminal's and nothing changes.
void settle_cell_colours(qorva_term::Buffer& buf, qorva_term::Rect area, const Theme& theme);

/// The fewest body rows in which the frame draws its header, surface and status row; below
/// them the whole frame is the one line asking for a larger window.
constexpr std::uint16_t kSmallestBodyHeight = 3;
constexpr std::string_view kEnlargeText = "Enlarge the window to continue";

/// Clears `area` and writes `kEnlargeText` (cut to the width) on its middle row.
void draw_enlarge_line(qorva_term::Buffer& buf, qorva_term::Rect area, const Theme& theme);

/// The body rectangle the surfaces draw into, for a frame of `area`.
[[nodiscard]] qorva_term::Rect frame_body(qorva_term::Rect area);

/// The header line (brand and tabs) for a row `width` columns wide.
[[nodiscard]] qorva_term::Line frame_header_line(const App& app, std::uint16_t width, const Theme& theme);

/// The status row for a row `width` columns wide; `statusline` is the status-line command's
/// latest output, if any.
[[nodiscard]] qorva_term::Line frame_status_line(const App& app, std::uint16_t width, const Theme& theme,
                                                 const std::optional<std::string>& statusline);

/// "59s", "1m01s", "1h02m".
[[nodiscard]] std::string frame_elapsed(std::uint64_t seconds);

} // namespace qorva_cli::tui
