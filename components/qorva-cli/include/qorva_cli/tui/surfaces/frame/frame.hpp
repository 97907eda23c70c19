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

namespace qorva_cli::tui {

class Surfaces;

/// Draws one whole frame into `area`; refreshes the system figures at most once a second.
void draw_app(Surfaces& surfaces, qorva_term::Frame& frame, qorva_term::Rect area, App& app, const Theme& theme);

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
