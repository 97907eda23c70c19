/*
 * Lays out and paints the screen that surrounds each surface: a header of six tabs, two horizontal
 * rules, a body for the active surface and its overlay, and a status line. draw_app is the entry
 * for a frame; it runs draw_frame, which takes the body rectangle from frame_body and fills the
 * rows around it, then settle_cell_colours as the last pass. The line builders read App and return
 * styled lines without touching the buffer. Drawing also refreshes the system snapshot held in
 * Surfaces when its time has come.
 */
#include <qorva_cli/tui/surfaces/frame/frame.hpp>

#include <qorva_cli/tui/commands/run.hpp>
#include <qorva_cli/tui/render/thinking.hpp>
#include <qorva_cli/tui/statusline.hpp>
#include <qorva_cli/tui/surfaces/surfaces.hpp>
#include <qorva_cli/tui/surfaces/workspace/transcript_view.hpp>
#include <qorva_cli/tui/text/shared.hpp>

#include <qorva_base/text.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>

namespace qorva_cli::tui {

using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Rect;
using qorva_term::Span;
using qorva_term::Style;

namespace {

// Tab order in the header. The header clips titles to a sixth of the free width, so a change in
// the number of entries must also change that divisor.
constexpr std::array<SurfaceKind, 6> kRing = {SurfaceKind::Workspace, SurfaceKind::SubAgents, SurfaceKind::Plan,
                                              SurfaceKind::Config,    SurfaceKind::Plugins,   SurfaceKind::Diagnostics};

// Maps a surface to the tab that is lit for it. A kind with no tab of its own falls back to
// Workspace, so the header has one lit tab whatever is active.
SurfaceKind highlighted_tab(SurfaceKind k) {
    switch (k) {
        case SurfaceKind::SubAgents:
        case SurfaceKind::Plan:
        case SurfaceKind::Config:
        case SurfaceKind::Plugins:
        case SurfaceKind::Diagnostics: return k;
        default: return SurfaceKind::Workspace;
    }
}

// Drops everything up to the first slash, so "a/b/c" shows as "b/c", then limits the name to half
// the width less 2. A width of 80 allows 38 characters; widths below 6 allow none.
std::string model_label(std::string_view model, std::uint16_t width) {
    if (model.empty()) return "no model";
    std::string shown(model);
    if (const auto slash = model.find('/'); slash != std::string_view::npos) shown = model.substr(slash + 1);
    const std::size_t limit = width / 2 >= 2 ? width / 2 - 2 : 0;
    if (char_count(shown) > limit) {
        std::string cut = limit == 0 ? std::string() : clip_chars(shown, limit);
        // clip_chars already ends in "…" when it cut; the limit of 0 leaves only the sign.
        if (limit == 0) cut = "…";
        return cut;
    }
    return shown;
}

// Index is the number of eighths filled, from blank to a full block. The clamp keeps an
// out-of-range count from reading past the nine glyphs.
std::string_view gauge_glyph(std::int64_t eighths) {
    static constexpr std::array<std::string_view, 9> kGlyphs = {" ", "▏", "▎", "▍", "▌", "▋", "▊", "▉", "█"};
    return kGlyphs[static_cast<std::size_t>(std::clamp<std::int64_t>(eighths, 0, 8))];
}

// Amounts between 0 and 0.1 get four decimals, since 0.0042 would otherwise read as 0.00. Zero
// itself still prints as 0.00.
std::string cost_text(double cost) {
    if (cost > 0 && cost < 0.1) return fmt::format("{:.4f}", cost);
    return fmt::format("{:.2f}", cost);
}

} // namespace

// Shows at most two units: 59 gives "59s", 125 gives "2m05s", and 3725 gives "1h02m" with the
// seconds dropped.
std::string frame_elapsed(std::uint64_t s) {
    if (s < 60) return fmt::format("{}s", s);
    if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
    return fmt::format("{}h{:02}m", s / 3600, (s % 3600) / 60);
}

// Takes three rows off the top and three off the bottom, and two columns off each side. An area of
// 80 by 24 at the origin gives a body of 76 by 18 at (2, 3). Areas too small for the margins get a
// zero width or height instead of wrapping the unsigned subtraction.
Rect frame_body(Rect area) {
    const std::uint16_t rest = area.height > 6 ? static_cast<std::uint16_t>(area.height - 6) : 0;
    const std::uint16_t y = static_cast<std::uint16_t>(area.y + std::min<std::uint16_t>(3, area.height));
    if (area.width < 4) return Rect{area.x, y, 0, rest};
    return Rect{static_cast<std::uint16_t>(area.x + 2), y, static_cast<std::uint16_t>(area.width - 4), rest};
}

Line frame_header_line(const App& app, std::uint16_t width, const Theme& theme) {
    Line line;
    line.style = Style{}.fg(theme.text_muted);
    line.spans.push_back(Span{"  ◆ QUORVEL   ", Style{}.fg(theme.text).add(Modifier::Bold)});
    const int free = std::max(0, static_cast<int>(width) - 31);
    const SurfaceKind lit = highlighted_tab(app.surface);
    for (std::size_t i = 0; i < kRing.size(); ++i) {
        if (i > 0) line.spans.push_back(Span{"   ", Style{}.fg(theme.text_muted)});
        std::string label(surface_title(kRing[i]));
        // At width 80, free is 49 and each title is cut to 8 characters. The test for 12
        // guarantees that a clipped title keeps at least 2.
        if (free >= 12) label = clip_chars(label, static_cast<std::size_t>(free / 6));
        const Style style = kRing[i] == lit ? Style{}.fg(theme.accent).add(Modifier::Bold).add(Modifier::Underlined)
                                            : Style{}.fg(theme.text_muted);
        line.spans.push_back(Span{std::move(label), style});
    }
    return line;
}

Line frame_status_line(const App& app, std::uint16_t width, const Theme& theme,
                       const std::optional<std::string>& statusline) {
    Line line;
    line.style = Style{}.fg(theme.text_muted);
    auto push = [&](std::string text, Style style) { line.spans.push_back(Span{std::move(text), style}); };
    const Style muted = Style{}.fg(theme.text_muted);
    const Style border = Style{}.fg(theme.border_strong);
    // The exit prompt outranks everything else on the line, including a custom status line, and
    // both of these replace the whole content, toast included.
    if (app.quit_armed) {
        push(" Press Ctrl+C again to exit ", Style{}.fg(theme.warning).add(Modifier::Bold));
        return line;
    }
    if (statusline) {
        push(" " + *statusline + " ", Style{}.fg(theme.text));
        return line;
    }
    push(" " + model_label(app.status.model, width) + " ", Style{}.fg(theme.text).add(Modifier::Bold));
    push("│", border);
    push(fmt::format(" {} ", approval_mode_name(app.approval_mode)), muted);
    if (app.status.mode_pinned) push(" · FORCE ", Style{}.fg(theme.warning).add(Modifier::Bold));
    push("│", border);
    push(" ctx ", muted);
    // An unknown window of 0 tokens counts as empty, which avoids a division by zero.
    double ratio = app.context_window == 0 ? 0.0
                                           : static_cast<double>(app.context_tokens) / static_cast<double>(app.context_window);
    Colour gauge = theme.success;
    // Thresholds are tested from the highest down. Only this branch can see a ratio above 1, so
    // the cap sits here and an overfull context reads as 100%.
    if (ratio >= 0.95) {
        gauge = theme.error;
        ratio = std::min(ratio, 1.0);
    } else if (ratio >= 0.8) {
        gauge = theme.accent;
    } else if (ratio >= 0.5) {
        gauge = theme.warning;
    }
    // The gauge has 20 cells of 8 eighths, 160 steps in all. A ratio of 0.33 rounds to 53: six
    // full cells use 48, the seventh shows 5 eighths, and the rest stay blank.
    const auto filled = static_cast<std::int64_t>(std::llround(ratio * 160.0));
    for (std::int64_t i = 0; i < 20; ++i) {
        if (filled > 8 * i) push(std::string(gauge_glyph(std::min<std::int64_t>(8, filled - 8 * i))), Style{}.fg(gauge));
        else push(" ", Style{}.fg(theme.border));
    }
    push(fmt::format(" {:>3}% ", std::llround(ratio * 100.0)), muted);
    const Instant now = app.now();
    // The width passed by draw_frame is that of the body, so cost and time appear from a screen
    // width of 68.
    if (width >= 64) {
        push("│", border);
        push(" $" + cost_text(app.session_cost ? app.session_cost->total_cost_usd : 0.0) + " ", muted);
        push("│", border);
        // A start time later than now gives 0, because a negative count would turn into a huge
        // number in the unsigned cast below.
        const auto secs = now > app.stream_started_at
                              ? std::chrono::duration_cast<std::chrono::seconds>(now - app.stream_started_at).count()
                              : 0;
        push(" " + frame_elapsed(static_cast<std::uint64_t>(secs)) + " ", muted);
    }
    // A toast shows for two seconds. One stamped later than now counts as fresh, so the
    // subtraction is made only when it cannot be negative.
    if (app.toast && app.toast_at &&
        (*app.toast_at > now || now - *app.toast_at < std::chrono::seconds(2))) {
        push("│", border);
        push(" ⚡ " + *app.toast + " ", Style{}.fg(theme.accent).add(Modifier::Bold));
    }
    return line;
}

// Replaces the whole area with one message on its middle row, clipped to the width; with 5 rows
// that is the third.
void draw_enlarge_line(qorva_term::Buffer& buf, Rect area, const Theme& theme) {
    qorva_term::draw_clear(buf, area);
    buf.set_style(area, Style{}.fg(theme.text).bg(theme.bg));
    if (area.width == 0 || area.height == 0) return;
    buf.set_string(area.x, static_cast<std::uint16_t>(area.y + area.height / 2), clip_chars(kEnlargeText, area.width),
                   Style{}.fg(theme.warning).bg(theme.bg).add(Modifier::Bold), area.width);
}

// Gives theme colours to cells whose foreground or background is still Reset. It has to run after
// all drawing, or cells written later could keep Reset. The intersection keeps the loops inside
// the buffer when the area reaches beyond it.
void settle_cell_colours(qorva_term::Buffer& buf, Rect area, const Theme& theme) {
    const Rect r = area.intersection(buf.area());
    for (std::uint16_t y = r.y; y < r.bottom(); ++y)
        for (std::uint16_t x = r.x; x < r.right(); ++x) {
            qorva_term::Cell& cell = buf.at(x, y);
            if (cell.bg.kind == Colour::Kind::Reset) cell.bg = theme.bg;
            if (cell.fg.kind == Colour::Kind::Reset) cell.fg = theme.text;
        }
}

namespace {

void draw_frame(Surfaces& surfaces, qorva_term::Frame& frame, Rect area, App& app, const Theme& theme) {
    auto& buf = frame.buffer;
    const Style background = Style{}.bg(theme.bg);
    buf.set_style(area, background);
    if (area.width == 0 || area.height == 0) return;
    if (frame_body(area).height < kSmallestBodyHeight) {
        // No surface can show anything in so few rows, and none is drawn: what waits for an
        // answer is not answered from a screen that does not show it.
        draw_enlarge_line(buf, area, theme);
        return;
    }
    // Gives the screen row for a frame row, or nothing when the area is too short. With 24 rows,
    // 4, 5 and 6 map to 21, 22 and 23. The height test keeps the bottom rows from landing on the
    // top three.
    auto row = [&](std::uint16_t i) -> std::optional<std::uint16_t> {
        // Rows 0 to 2 from the top, rows 4 to 6 from the bottom; the body takes what is left.
        if (i < 3) return i < area.height ? std::optional<std::uint16_t>(area.y + i) : std::nullopt;
        const std::uint16_t from_bottom = static_cast<std::uint16_t>(7 - i);
        if (area.height < 3 + from_bottom) return std::nullopt;
        return static_cast<std::uint16_t>(area.y + area.height - from_bottom);
    };
    const Rect body = frame_body(area);
    if (const auto y = row(1))
        draw_styled_line(buf, area.x, *y, area.width, frame_header_line(app, area.width, theme), background);
    std::string rule;
    // The rule character takes three bytes in UTF-8.
    rule.reserve(std::size_t{area.width} * 3);
    for (std::uint16_t i = 0; i < area.width; ++i) rule += "─";
    for (std::uint16_t r : {std::uint16_t{2}, std::uint16_t{4}})
        if (const auto y = row(r)) buf.set_string(area.x, *y, rule, Style{}.fg(theme.border_strong).bg(theme.bg), area.width);
    surfaces.active().draw(frame, body, app, theme);
    // The overlay shares the body with the active surface and is drawn second, so that it lies on
    // top. The active surface is told afterwards that it was covered.
    if (Surface* overlay = surfaces.overlay()) {
        overlay->draw(frame, body, app, theme);
        surfaces.active().on_covered();
    }
    // Taken after the surfaces are drawn, so a new reading reaches them on the next frame at the
    // earliest. The next one is timed from the moment stored in the snapshot.
    if (app.now() >= surfaces.next_system_reading) {
        surfaces.system = read_system_snapshot(surfaces.cpu_counters);
        surfaces.next_system_reading = surfaces.system.at + kSystemReadingInterval;
    }
    if (const auto y = row(5); y && body.width > 0)
        draw_styled_line(buf, body.x, *y, body.width,
                 frame_status_line(app, body.width, theme, current_statusline_text()), background);
}

} // namespace

void draw_app(Surfaces& surfaces, qorva_term::Frame& frame, Rect area, App& app, const Theme& theme) {
    draw_frame(surfaces, frame, area, app, theme);
    settle_cell_colours(frame.buffer, area, theme);
}

} // namespace qorva_cli::tui
