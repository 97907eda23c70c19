// The workspace's drawing: transcript with the activity rail beside it on wide screens, the
// agents strip, the composer box with its hint row, and the @-reference popup.

#include <qorva_cli/tui/commands/run.hpp>
#include <qorva_cli/tui/surfaces/frame/frame.hpp>
#include <qorva_cli/tui/surfaces/workspace/transcript_lines.hpp>
#include <qorva_cli/tui/surfaces/workspace/workspace.hpp>
#include <qorva_cli/tui/text/condense.hpp>
#include <qorva_cli/tui/text/panel.hpp>
#include <qorva_cli/tui/text/shared.hpp>

#include <qorva_base/text.hpp>
#include <qorva_term/layout/layout.hpp>
#include <qorva_term/text/width.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace qorva_cli::tui {

using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Rect;
using qorva_term::Span;
using qorva_term::Style;

namespace {

bool any_status(const App& app, ToolCardStatus s) {
    return std::any_of(app.tool_cards.begin(), app.tool_cards.end(), [s](const ToolCard& c) { return c.status == s; });
}

// The strip stays while subagents run and for 30 seconds after one finishes. A finish time at or
// after now counts as recent, which also avoids relying on a negative difference.
bool strip_visible(const App& app) {
    if (!app.subagents.empty()) return true;
    const Instant now = app.now();
    return std::any_of(app.subagents_finished.begin(), app.subagents_finished.end(), [&](const auto& entry) {
        return entry.second >= now || now - entry.second < std::chrono::seconds(30);
    });
}

/// A rail row holds one line: the first line of the text that is not blank, trimmed, with any
/// other control character (a tab) as a blank.
std::string rail_row(std::string_view text) {
    std::string_view line;
    while (!text.empty()) {
        // Without a line break, find_first_of returns npos and the minimum takes the whole rest.
        // CR LF is met as two breaks, and the empty piece between them is skipped as blank.
        const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
        line = qorva_base::trim(text.substr(0, end));
        if (!line.empty()) break;
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    std::string out(line);
    // The cast to unsigned matters: bytes of a multi-byte UTF-8 character may be negative as char
    // and would otherwise be taken for control characters.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

// Lists waiting and running calls first and system messages after them, one clipped row each. When
// the panel is too short, the rows at the front of that list are the ones dropped.
void draw_rail(qorva_term::Buffer& buf, Rect area, const App& app, const Theme& theme) {
    qorva_term::draw_clear(buf, area);
    buf.set_style(area, Style{}.bg(theme.bg));
    const Rect inner = panel_block(buf, area, "Activity", theme);
    // Returning on an empty inner area also guarantees at least one row, which the pending line
    // below relies on when it lowers the room by one.
    if (inner.width == 0 || inner.height == 0) return;
    std::vector<std::string> rows;
    std::size_t waiting = 0;
    for (const auto& card : app.tool_cards) {
        const bool is_waiting = card.status == ToolCardStatus::AwaitingApproval;
        if (!is_waiting && card.status != ToolCardStatus::Running) continue;
        waiting += is_waiting ? 1 : 0;
        rows.push_back(fmt::format("{} {} · {}", is_waiting ? "awaiting" : "running", card.tool_name,
                                   rail_row(condense_status_text(card.summary))));
    }
    for (const auto& entry : app.transcript)
        if (entry.role == TranscriptRole::System) rows.push_back(rail_row(condense_status_text(join_text_blocks(entry))));
    // Keeps four columns free, so an inner width of 32 clips rows to 28 characters; widths of four
    // or less give zero instead of wrapping.
    const std::size_t limit = inner.width > 4 ? inner.width - 4u : 0;
    for (auto& r : rows) r = clip_chars(r, limit);
    std::uint16_t y = inner.y;
    std::size_t room = inner.height;
    const Style row_style = Style{}.bg(theme.surface);
    // The pending count takes the first row and is not part of the list, so it stays visible when
    // list rows are dropped.
    if (waiting > 0) {
        buf.set_string(inner.x, y, clip_chars(fmt::format("⊘ Pending({})  press y", waiting), limit),
                       row_style.fg(theme.warning).add(Modifier::Bold), inner.width);
        ++y;
        --room;
    }
    // Keeps the tail of the list: ten rows with room for seven start at index 3. With no room
    // left, first equals the size and nothing is drawn.
    const std::size_t first = rows.size() > room ? rows.size() - room : 0;
    for (std::size_t i = first; i < rows.size(); ++i, ++y)
        buf.set_string(inner.x, y, rows[i], row_style.fg(theme.text_muted), inner.width);
}

/// "1.5 KB" from 1536 bytes: kilobytes of 1024 bytes, one decimal unless whole; bytes below one.
std::string paste_size(std::size_t bytes) {
    if (bytes < 1024) return fmt::format("{} bytes", bytes);
    if (bytes % 1024 == 0) return fmt::format("{} KB", bytes / 1024);
    return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
}

// Shared by the hint row and, when the box has no hint row, by the composer's rule, so the notice
// reads the same in either place.
Line clip_notice_line(const WorkspaceSurface& ws, const Theme& theme) {
    return Line{{Span{fmt::format("⚠ Paste clipped to the 128 KB limit: kept {}, dropped {}", paste_size(ws.paste_kept_bytes),
                                  paste_size(ws.paste_dropped_bytes)),
                      Style{}.fg(theme.warning).add(Modifier::Bold)}}};
}

// The order of the checks is the priority: clipped paste, streaming, mode change, waiting call,
// scrolled-back view, and finally the general key help for the current mouse mode.
Line hint_line(const WorkspaceSurface& ws, const App& app, const Theme& theme) {
    // A clipped paste is said where the user is looking until the next key.
    if (ws.paste_clipped) return clip_notice_line(ws, theme);
    const Style faint = Style{}.fg(theme.text_faint);
    const ToolCard* waiting = nullptr;
    for (const auto& c : app.tool_cards)
        if (c.status == ToolCardStatus::AwaitingApproval) {
            waiting = &c;
            break;
        }
    // While a call waits, the streaming hint is passed over so that the hint for answering can be
    // reached.
    if (app.streaming && waiting == nullptr)
        return Line{{Span{app.queued_message ? "Esc interrupt    ⏎ replace queued message"
                                             : "Esc interrupt    ⏎ queue a message for the next turn",
                          faint}}};
    // The counter is lowered by draw_workspace, so this hint goes away after a number of draws
    // rather than after a set time. It comes before the approval hint and hides it for that long.
    if (ws.mode_flash != 0)
        return Line{{Span{" ⇧Tab → ", faint},
                     Span{fmt::format(" {} ", approval_mode_name(app.approval_mode)),
                          Style{}.fg(theme.text).bg(theme.border).add(Modifier::Bold)},
                     Span{"  mode active", faint}}};
    if (waiting != nullptr)
        return Line{{Span{waiting->tool_name == "AskUserQuestion" ? "⊘ ↑/↓ move · ⏎ select · esc cancel"
                                                                  : "⊘ press [y] approve · [a] always · [n] deny · [esc] cancel",
                          Style{}.fg(theme.warning).add(Modifier::Bold)}}};
    if (app.mouse_capture && ws.pinned)
        return Line{{Span{"PgUp/PgDn scroll · Home top · End jump to latest · click ↓ to jump", faint}}};
    if (app.mouse_capture) {
        // Tab is described as acting on reasoning once any entry holds a thinking block, and as
        // moving to the next tab otherwise.
        const bool thinking = std::any_of(app.transcript.begin(), app.transcript.end(), [](const TranscriptEntry& e) {
            return std::any_of(e.blocks.begin(), e.blocks.end(),
                               [](const TranscriptBlock& b) { return std::holds_alternative<ThinkingBlock>(b); });
        });
        return Line{{Span{fmt::format("{}  ⇧Tab mode  {}  PgUp/PgDn scroll  End ↓latest  F4 copy/select  ? keys",
                                      thinking ? "Tab reasoning" : "Tab next tab",
                                      app.show_rail ? "⌃B hide rail" : "⌃B show rail"),
                          faint}}};
    }
    return Line{{Span{"🖱 Select mode — drag to copy · F4 for wheel scroll · PgUp/PgDn scroll", faint}}};
}

// Draws the rule, then the input rows, then the hint row if the box is tall enough. Without a
// configured model the input rows show setup advice and no cursor is placed.
void draw_composer(WorkspaceSurface& ws, qorva_term::Frame& frame, Rect box, const App& app, const Theme& theme) {
    auto& buf = frame.buffer;
    const Style background = Style{}.bg(theme.bg);
    buf.set_style(box, background);
    if (box.height == 0 || box.width == 0) return;
    std::string rule;
    for (std::uint16_t i = 0; i < box.width; ++i) rule += "─";
    buf.set_string(box.x, box.y, rule, Style{}.fg(theme.border_strong).bg(theme.bg), box.width);
    if (box.height < 2) return;
    const auto inner_h = static_cast<std::uint16_t>(box.height - 1);
    // The rule takes one row and the hint one more when there is space. A height of 8 gives six
    // input rows with the hint on the last row; a height of 2 gives one input row and no hint.
    const auto input_h = static_cast<std::uint16_t>(std::max(1, inner_h - 1));
    const Rect input{box.x, static_cast<std::uint16_t>(box.y + 1), box.width, std::min(input_h, inner_h)};
    const bool has_hint = inner_h > input_h;
    const auto hint_row = static_cast<std::uint16_t>(input.y + input_h);
    // Rows beyond the input area are dropped here, so callers may pass more lines than fit without
    // writing over the hint row.
    auto put = [&](std::uint16_t row, const Line& line) {
        if (row < input.height) draw_styled_line(buf, input.x, static_cast<std::uint16_t>(input.y + row), input.width, line, background);
    };
    const Style faint = Style{}.fg(theme.text_faint);
    // This branch returns early, so neither the draft nor the usual hint, including a clipped
    // paste notice, is drawn while no model is set.
    if (app.status.model.empty()) {
        std::vector<Line> lines{Line{{Span{"No model configured.", Style{}.fg(theme.warning).add(Modifier::Bold)}}}};
        if (!app.status.provider.empty())
            lines.push_back(Line{{Span{app.status.provider + " has no default model.", Style{}.fg(theme.text_muted)}}});
        lines.emplace_back();
        lines.push_back(Line{{Span{"Type  /model  to pick one now, no restart needed.", Style{}.fg(theme.text_muted)}}});
        lines.push_back(Line{{Span{"Or run  quorvel-core setup  to change provider.", faint}}});
        for (std::size_t i = 0; i < lines.size(); ++i) put(static_cast<std::uint16_t>(i), lines[i]);
        if (has_hint) draw_styled_line(buf, box.x, hint_row, box.width,
                                     Line{{Span{"/model pick a model    / open palette    ⌃C quit", faint}}}, background);
        return;
    }
    const Style prompt = Style{}.fg(theme.text_muted);
    // A draft counted as several lines also takes this path when there is just one input row; the
    // field widget then draws it on that row.
    if (ws.composer_lines < 2 || input.height < 2) {
        buf.set_string(input.x, input.y, "› ", prompt.bg(theme.bg), input.width);
        if (input.width > 2) {
            const Rect field{static_cast<std::uint16_t>(input.x + 2), input.y, static_cast<std::uint16_t>(input.width - 2), 1};
            if (ws.composer().value().empty()) {
                // The placeholder is drawn only for an empty draft, with the cursor on its first
                // character, where typing will begin.
                buf.set_string(field.x, field.y, "type / for commands", faint.bg(theme.bg).add(Modifier::Dim), field.width);
                frame.set_cursor(field.x, field.y);
            } else {
                const std::uint16_t col = ws.composer().draw(buf, field, Style{}.fg(theme.text).bg(theme.bg));
                // When the text reaches the right edge the column lies outside the field, and no
                // cursor is placed.
                if (col < field.x + field.width) frame.set_cursor(col, field.y);
            }
        }
    } else {
        auto rows = split_text_lines(ws.composer().value());
        // Guarantees a row for the prompt mark even if splitting returns none.
        if (rows.empty()) rows.emplace_back();
        // Shows the last rows of a long draft: nine rows in an input area of six skip the first
        // three.
        const std::size_t skip = rows.size() > input.height ? rows.size() - input.height : 0;
        // The prompt mark belongs to the draft's first row, so it disappears when that row is
        // skipped; the other rows get two blanks to stay aligned.
        for (std::size_t i = skip; i < rows.size(); ++i)
            put(static_cast<std::uint16_t>(i - skip),
                Line{{Span{i == 0 && skip == 0 ? "› " : "  ", prompt}, Span{std::string(rows[i]), Style{}.fg(theme.text)}}});
        // The cursor shows where the next key edits: its row, and the columns before it there.
        const std::string_view value = ws.composer().value();
        // The offset is limited to the text's length, so a cursor beyond the end counts as being
        // at the end.
        const std::string_view before = value.substr(0, std::min(ws.composer().cursor_offset(), value.size()));
        const std::size_t row = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
        // Starts after the two-column mark and measures display width, not bytes, so wide
        // characters are placed correctly. For "ab\ncde" with the cursor at offset 5, the row is 1
        // and the column is 2 + 2 = 4.
        const std::size_t column = 2 + qorva_term::display_width(before.substr(line_start));
        // A cursor on a skipped row or past the right edge is not placed. Testing row against skip
        // first keeps the unsigned subtraction from wrapping.
        if (row >= skip && row - skip < input.height && column < input.width)
            frame.set_cursor(static_cast<std::uint16_t>(input.x + column), static_cast<std::uint16_t>(input.y + row - skip));
    }
    if (has_hint) draw_styled_line(buf, box.x, hint_row, box.width, hint_line(ws, app, theme), background);
    // Without a hint row the notice takes the composer's rule.
    else if (ws.paste_clipped) draw_styled_line(buf, box.x, box.y, box.width, clip_notice_line(ws, theme), background);
}

/// Draws the popup at the bottom of `region`; the area it took.
Rect draw_popup(const WorkspaceSurface& ws, qorva_term::Buffer& buf, Rect region, const Theme& theme) {
    // The caller must have checked that a completion is present; it is dereferenced without a
    // test.
    const auto& popup = *ws.completion;
    // Shows at most six items plus two border rows, limited by the region. Three items need five
    // rows, so in a region 20 rows high the popup starts 15 rows down.
    const auto r = static_cast<std::uint16_t>(std::min<std::size_t>(popup.items.size(), 6));
    const auto h = static_cast<std::uint16_t>(std::min<int>(r + 2, region.height));
    const auto w = std::min<std::uint16_t>(region.width, 56);
    const Rect area{region.x, static_cast<std::uint16_t>(region.y + region.height - h), w, h};
    const Style overlay = Style{}.bg(theme.surface_raised);
    qorva_term::draw_clear(buf, area);
    buf.set_style(area, overlay);
    const Rect inner = qorva_term::draw_block(
        buf, area,
        qorva_term::Block{.title = " @ reference ", .borders = true, .border_style = Style{}.fg(theme.border_strong).bg(theme.surface_raised),
                          .title_style = Style{}.fg(theme.text_faint).bg(theme.surface_raised)});
    // The key help is written over the bottom border, between the corners, so it costs no item
    // row.
    if (area.width > 2 && area.height > 1)
        buf.set_string(static_cast<std::uint16_t>(area.x + 1), static_cast<std::uint16_t>(area.y + area.height - 1),
                       " Tab accept · ↑/↓ move · Esc close ", Style{}.fg(theme.text_muted).bg(theme.surface_raised),
                       static_cast<std::uint16_t>(area.width - 2));
    for (std::uint16_t i = 0; i < r && i < inner.height; ++i) {
        const bool selected = i == popup.selected;
        const auto& item = popup.items[i];
        const Line line{{Span{selected ? "▸ " : "  ", Style{}.fg(theme.text_muted)},
                         Span{item.label, selected ? Style{}.fg(theme.text).bg(theme.surface_raised).add(Modifier::Bold)
                                                   : Style{}.fg(theme.text_muted).bg(theme.surface_raised)},
                         Span{"  " + item.description, Style{}.fg(theme.text_faint).bg(theme.surface_raised)}}};
        draw_styled_line(buf, inner.x, static_cast<std::uint16_t>(inner.y + i), inner.width, line, overlay);
    }
    return area;
}

/// The body's smallest height that shows the conversation: one transcript row, the composer's
/// rule and its input row.
constexpr std::uint16_t kSmallestWorkspaceHeight = 3;

} // namespace

// Settles the mode flash and the strip, divides the area, and draws transcript, rail, strip and
// composer before the popup that lies over them. Last it records whether the waiting prompt was
// really visible, which depends on where the popup ended up.
void draw_workspace(WorkspaceSurface& ws, qorva_term::Frame& frame, Rect area, App& app, const Theme& theme) {
    if (area.width == 0 || area.height == 0) return;
    auto& buf = frame.buffer;
    // A change of approval mode starts a countdown of 14 draws during which the hint row names the
    // new mode; each later draw without a change lowers it by one.
    if (app.approval_mode != ws.last_drawn_mode) {
        ws.last_drawn_mode = app.approval_mode;
        ws.mode_flash = 14;
    } else if (ws.mode_flash > 0) {
        --ws.mode_flash;
    }
    // Visibility is worked out once per frame tick, so repeated draws within a tick keep the same
    // layout even if the 30 seconds run out in between. A tick of zero is always recomputed.
    if (app.frame_tick == 0 || app.frame_tick != ws.strip_frame_tick) {
        ws.strip_shown = strip_visible(app);
        ws.strip_frame_tick = app.frame_tick;
    }
    if (area.height < kSmallestWorkspaceHeight) {
        // Nothing of the prompt is on screen at this size, so the old view is cleared and the
        // prompt is recorded as not shown.
        ws.prompt_view.reset();
        ws.note_prompt_drawn(app, std::nullopt);
        draw_enlarge_line(buf, area, theme);
        return;
    }
    // The transcript keeps at least its last line: on a short screen the agents strip goes
    // first, then the composer's hint row and its extra input rows.
    const auto composer_rows_n = std::clamp<std::uint16_t>(ws.composer_lines, 2, 6);
    const auto room = static_cast<std::uint16_t>(area.height - 1);
    // Adds the rule and the hint row to the two to six input rows, leaving one row for the
    // transcript. At height 3 the composer gets 2 rows and the strip none; at height 10 with three
    // input lines it gets 5, the strip 1 if shown, and the transcript the rest.
    const auto composer_h = std::min<std::uint16_t>(static_cast<std::uint16_t>(composer_rows_n + 2), room);
    const std::uint16_t strip_h = ws.strip_shown && room > composer_h ? 1 : 0;
    const auto parts = qorva_term::split(area, qorva_term::Direction::Vertical,
                                         {qorva_term::Constraint::min(1), qorva_term::Constraint::length(strip_h),
                                          qorva_term::Constraint::length(composer_h)});
    const Rect region = parts[0];
    // Leaves a blank column on each side; a region narrower than two columns gives zero width
    // instead of wrapping.
    Rect inset = region.width >= 2 ? Rect{static_cast<std::uint16_t>(region.x + 1), region.y,
                                          static_cast<std::uint16_t>(region.width - 2), region.height}
                                   : Rect{region.x, region.y, 0, region.height};
    // The rail needs 100 columns and something to list; these are the same kinds of rows that
    // draw_rail collects, so it never opens empty.
    const bool rail = region.width >= 100 && app.show_rail &&
                      (any_status(app, ToolCardStatus::AwaitingApproval) || any_status(app, ToolCardStatus::Running) ||
                       std::any_of(app.transcript.begin(), app.transcript.end(),
                                   [](const TranscriptEntry& e) { return e.role == TranscriptRole::System; }));
    buf.set_style(region, Style{}.bg(theme.bg));
    if (rail) {
        // At the minimum region width of 100 the inset is 98, so the rail takes its full 34
        // columns, one column is left as a gap and the text gets 63.
        const auto rail_w = static_cast<std::uint16_t>(std::clamp(static_cast<int>(inset.width) - 20, 0, 34));
        const auto text_w = static_cast<std::uint16_t>(inset.width - rail_w - 1);
        draw_transcript(ws, frame, Rect{inset.x, inset.y, text_w, inset.height}, app, theme);
        draw_rail(buf, Rect{static_cast<std::uint16_t>(inset.x + text_w + 1), inset.y, rail_w, inset.height}, app, theme);
    } else {
        draw_transcript(ws, frame, inset, app, theme);
    }
    draw_agents_strip(ws.strip_state, buf, parts[1], app, theme);
    draw_composer(ws, frame, parts[2], app, theme);
    std::optional<Rect> popup;
    // Drawn after the transcript because it covers the region's lower rows; a region under 3 rows
    // or 10 columns gets no popup.
    if (ws.completion && region.height >= 3 && region.width >= 10) popup = draw_popup(ws, buf, region, theme);
    // A popup over any of the prompt's rows hides it.
    std::optional<std::string> shown;
    // The prompt counts as shown only if all its rows were seen and its bottom row lies above the
    // popup. With the popup starting at row 12, a bottom row of 11 passes and 12 does not.
    if (ws.prompt_view && ws.prompt_view->shown && ws.prompt_view->all_rows_seen &&
        !(popup && ws.prompt_view->bottom >= popup->y))
        shown = ws.prompt_view->call_id;
    // Also called with no id, so a prompt that has become hidden does not keep its earlier mark.
    ws.note_prompt_drawn(app, shown);
    // A call waits for an answer that the transcript has no room to show: the workspace asks for
    // room instead of showing a composer whose keys would answer an unseen question.
    if (ws.prompt_view && !ws.prompt_view->fits) {
        // The composer may already have placed the cursor during this draw, so it is removed
        // before the message covers the area.
        frame.cursor.reset();
        draw_enlarge_line(buf, area, theme);
    }
}

} // namespace qorva_cli::tui
