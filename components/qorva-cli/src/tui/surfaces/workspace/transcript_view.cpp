/*
 * Draws the conversation pane and records how much of a waiting approval prompt is on screen.
 * draw_transcript works in two ways: normally it scrolls through cached wrapped rows that hold the
 * whole conversation, while a streaming turn that the user has not scrolled away from has only its
 * end wrapped afresh and placed under the cached rows. Both ways map cached rows to screen rows,
 * may pin the prompt's head over the top rows, and leave the result in ws.prompt_view. They also
 * store viewport_height and content_height, which the scrolling code in workspace.cpp clamps
 * against, so those limits are as of the last draw. scroll_offset counts rows up from the newest
 * one.
 */
#include <qorva_cli/tui/surfaces/workspace/transcript_view.hpp>

#include <qorva_cli/tui/render/banner.hpp>
#include <qorva_cli/tui/surfaces/workspace/thinking_line.hpp>
#include <qorva_cli/tui/surfaces/workspace/transcript_lines.hpp>
#include <qorva_cli/tui/surfaces/workspace/workspace.hpp>
#include <qorva_cli/tui/text/wrap.hpp>

#include <qorva_term/text/width.hpp>

#include <algorithm>
#include <array>
#include <functional>

namespace qorva_cli::tui {

using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Rect;
using qorva_term::Span;
using qorva_term::Style;

namespace {

constexpr std::string_view kOsc8 = "\x1b]8;;";

// Clamps before narrowing, so 70000 rows become 65535 and do not wrap round to 4464.
std::uint16_t cap16(std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, 65535)); }

bool awaiting(const App& app) {
    return std::any_of(app.tool_cards.begin(), app.tool_cards.end(),
                       [](const ToolCard& c) { return c.status == ToolCardStatus::AwaitingApproval; });
}

// content_length is the number of rows that can be scrolled, not the number in all, so the total
// is content_length + h. With h = 12 and content_length = 88 the track has 10 cells and the thumb
// 10 * 12 / 100 = 1; position 44 puts it at cell 44 * 9 / 88 = 4, and position 88 at cell 9, the
// last.
void draw_scroll_bar(qorva_term::Buffer& buf, Rect area, std::uint32_t content_length, std::uint32_t position,
                     const Style& style) {
    // Needs a width of at least 1, or the subtraction wraps; draw_transcript returns early on an
    // empty area.
    const auto x = static_cast<std::uint16_t>(area.x + area.width - 1);
    const std::uint16_t h = area.height;
    if (h == 0) return;
    if (h == 1) {
        buf.set_string(x, area.y, "█", style, 1);
        return;
    }
    buf.set_string(x, area.y, "▲", style, 1);
    buf.set_string(x, static_cast<std::uint16_t>(area.y + h - 1), "▼", style, 1);
    const std::uint32_t track = h - 2u;
    if (track == 0) return;
    const std::uint32_t total = content_length + h;
    // The product is taken in 64 bits before the division. The clamp keeps a thumb of at least one
    // cell for very long content and never more than the track, so track - thumb below cannot
    // wrap.
    const std::uint32_t thumb = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::uint64_t{track} * h / total), 1, track);
    const std::uint32_t start =
        content_length == 0 ? 0
                            : static_cast<std::uint32_t>(std::uint64_t{std::min(position, content_length)} * (track - thumb) /
                                                         content_length);
    for (std::uint32_t i = 0; i < track; ++i)
        buf.set_string(x, static_cast<std::uint16_t>(area.y + 1 + i), i >= start && i < start + thumb ? "█" : "║", style, 1);
}

} // namespace

// An FNV-1a style hash that draw_transcript compares to tell whether the cards changed since the
// rows were cached. It covers each card's id, status and output length; the output's text stays
// out, so the cost per frame does not grow with it.
std::uint64_t tool_cards_hash(const std::vector<ToolCard>& cards) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    auto feed = [&](unsigned char byte) {
        h ^= byte;
        h *= 0x100000001b3ULL;
    };
    for (const ToolCard& c : cards) {
        for (unsigned char b : c.call_id) feed(b);
        feed(static_cast<unsigned char>(c.status));
        const std::uint64_t len = c.output ? c.output->size() : 0;
        // Feeds the length lowest byte first by shifting, so the result does not depend on the
        // machine's byte order.
        for (int i = 0; i < 8; ++i) feed(static_cast<unsigned char>((len >> (8 * i)) & 0xFF));
    }
    return h;
}

// Returns an end piece of the text long enough to fill the view, so that a long stream is not
// wrapped whole on each frame. There are two candidate starts: after the (height + 4)th newline
// from the end, and at the character that is width * (height + 4) from the end. For 80 by 20 that
// is 24 newlines or 1920 characters. The later start wins; a text that reaches neither limit is
// returned whole.
std::string_view stream_tail(std::string_view text, std::uint16_t width, std::uint16_t height) {
    const std::size_t feeds = std::size_t{height} + 4;
    std::size_t by_lines = 0;
    std::size_t seen = 0;
    for (std::size_t i = text.size(); i-- > 0;)
        if (text[i] == '\n' && ++seen == feeds) {
            by_lines = i + 1;
            break;
        }
    const std::size_t budget = std::size_t{width} * feeds;
    std::size_t by_chars = 0;
    std::size_t chars = 0;
    for (std::size_t i = text.size(); i-- > 0;) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so by_chars
        // lands on the first byte of a character and the cut cannot split one.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++chars == budget) {
            by_chars = i;
            break;
        }
    }
    // Moves the character cut back to the start of its line when a newline lies within the
    // `budget` bytes before it: with a budget of 1920 and a cut at 5000, bytes 3080 to 4999 are
    // searched. Without a newline there, the cut stays inside the line, which bounds the work on a
    // very long one.
    if (by_chars > 0) {
        const std::size_t from = by_chars > budget ? by_chars - budget : 0;
        const std::size_t nl = text.substr(from, by_chars - from).rfind('\n');
        if (nl != std::string_view::npos) by_chars = from + nl + 1;
    }
    return text.substr(std::max(by_lines, by_chars));
}

// Draws one already wrapped line, clipped to `width`. `col` is the next free column, moved on by
// what set_string returns. An OSC 8 span sets a link that holds for the spans after it until
// another such span replaces it; a span's own link goes first.
void draw_styled_line(qorva_term::Buffer& buf, std::uint16_t x, std::uint16_t y, std::uint16_t width, const Line& line,
                      const Style& base) {
    const std::uint32_t right = std::uint32_t{x} + width;
    std::uint16_t col = x;
    std::string_view link;
    const Style line_style = base.patch(line.style);
    // Fills the full width, so that a line's background also covers the cells after its text. A
    // line with the default style has nothing to fill.
    if (!(line.style == Style{})) buf.set_style(Rect{x, y, width, 1}, line.style);
    for (const auto& span : line.spans) {
        if (col >= right) break;
        std::string_view text = span.text;
        // An escape span sets the link and takes no column. The target runs up to the BEL byte, or
        // to the end of the span when there is none. `link` is a view into the span's text, so
        // `line` has to outlive the loop, which the caller's reference ensures.
        if (text.starts_with(kOsc8)) {
            text.remove_prefix(kOsc8.size());
            const std::size_t end = text.find('\x07');
            link = text.substr(0, end);
            continue;
        }
        const std::uint16_t start = col;
        col = buf.set_string(col, y, text, line_style.patch(span.style), static_cast<std::uint16_t>(right - col));
        const std::string_view target = span.link.empty() ? link : std::string_view(span.link);
        // A span that put nothing on screen has no cells to link.
        if (!target.empty() && col > start) (void)buf.set_link(start, y, static_cast<std::uint16_t>(col - start), target);
    }
}

// From 14 rows up, the last six are kept for the hints: at height 20 the banner gets rows 0 to 13,
// the five texts take rows 14 to 18 (the second is an empty spacer) and row 19 stays free. A lower
// area goes to the banner alone.
void draw_welcome(qorva_term::Buffer& buf, Rect area, const Theme& theme) {
    buf.set_style(area, Style{}.bg(theme.bg));
    if (area.height < 14) {
        render_banner(buf, area, theme.accent, theme.text_muted);
        return;
    }
    const Rect top{area.x, area.y, area.width, static_cast<std::uint16_t>(area.height - 6)};
    render_banner(buf, top, theme.accent, theme.text_muted);
    static constexpr std::array<std::string_view, 5> kTexts = {
        "A terminal AI agent that reads, writes, and runs code in your project.", "",
        "Try: explain this codebase", "Try: add a test for the function I name", "Try: /model to pick a model"};
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
        const std::string_view text = kTexts[i];
        if (text.empty()) continue;
        const std::size_t w = qorva_term::display_width(text);
        // Centres by display width: a text of 26 columns in an area of 100 starts 37 columns in.
        // One wider than the area starts at its left edge and is clipped, as the subtraction would
        // otherwise wrap.
        const auto x = static_cast<std::uint16_t>(area.x + (w < area.width ? (area.width - w) / 2 : 0));
        const Style style = Style{}.fg(i == 0 ? theme.text_muted : theme.text_faint).bg(theme.bg);
        buf.set_string(x, static_cast<std::uint16_t>(top.y + top.height + i), text, style,
                       static_cast<std::uint16_t>(area.x + area.width - x));
    }
}

namespace {

/// Below this viewport height every row goes to the conversation: no "jump to latest" button
/// over the latest line (unless the view is scrolled away from it), no blank after the last
/// entry.
constexpr std::uint16_t kLowViewportRows = 6;

// A line without spans counts as blank; one that holds spaces does not.
bool is_blank(const Line& line) {
    return std::all_of(line.spans.begin(), line.spans.end(), [](const qorva_term::Span& s) { return s.text.empty(); });
}

/// The prompt's rows after wrapping, from where its lines lie before (`first_rows` holds the
/// first row of each line; `rows` is the number of rows in all).
std::optional<PromptRows> wrapped_prompt_rows(const std::optional<PromptPlacement>& placement,
                                              const std::vector<std::size_t>& first_rows, std::size_t rows) {
    // Only the hint is checked against the number of lines, so this relies on the head and subject
    // lines not coming after it.
    if (!placement || placement->hint >= first_rows.size()) return std::nullopt;
    const auto last_row = [&](std::size_t line) {
        const std::size_t end = line + 1 < first_rows.size() ? first_rows[line + 1] : rows;
        return end > first_rows[line] ? end - 1 : first_rows[line];
    };
    return PromptRows{placement->call_id,          first_rows[placement->head],
                      last_row(placement->head),   first_rows[placement->subject],
                      first_rows[placement->hint], last_row(placement->hint),
                      placement->every_row,        placement->whole};
}

/// Where a cached row is on screen, when it is.
using ScreenRow = std::function<std::optional<std::uint16_t>(std::size_t)>;

/// A prompt taller than the view whose head has scrolled above it keeps the head in view: its
/// rows are drawn over the view's top rows, above the body that scrolls under them, so that the
/// title and the file's path can be on screen together with the hint. Returns where the rows
/// are on screen after the pin.
ScreenRow pin_prompt_head(qorva_term::Buffer& buf, Rect area, const std::vector<Line>& cached, const PromptRows& rows,
                          ScreenRow screen_row, const Style& background) {
    const std::size_t head_rows = rows.head_last - rows.head + 1;
    // No pin when the prompt fits the view, when the head alone would fill it and leave no room
    // for the hint, or when the head's first row is already on screen.
    if (rows.hint_last - rows.head + 1 <= area.height || head_rows >= area.height || screen_row(rows.head))
        return screen_row;
    // Pinned only while the prompt's body runs under the view's top, its hint below the pin.
    std::optional<std::uint16_t> top;
    // Finds the first visible row after the head. It has to sit on the view's top row: lower down,
    // something other than the prompt's body is at the top, and the pin would cover that.
    for (std::size_t row = rows.head_last + 1; row <= rows.hint_last && !top; ++row) top = screen_row(row);
    if (!top || *top != area.y) return screen_row;
    const auto pin_end = static_cast<std::uint16_t>(area.y + head_rows);
    // The pin would hide the start of the hint, which must stay readable with the head, so the
    // rows are left as they are.
    if (const auto hint = screen_row(rows.hint_first); hint && *hint < pin_end) return screen_row;
    for (std::size_t i = 0; i < head_rows; ++i) {
        const auto y = static_cast<std::uint16_t>(area.y + i);
        // A body row was already drawn here; without clearing, its end would show to the right of
        // a shorter head row.
        qorva_term::draw_clear(buf, Rect{area.x, y, area.width, 1});
        buf.set_style(Rect{area.x, y, area.width, 1}, background);
        draw_styled_line(buf, area.x, y, area.width, cached[rows.head + i], background);
    }
    // The new mapping reports head rows at their pinned place and the rows they cover as off
    // screen, so that PromptRowsSeen::note does not count a covered row as seen. It captures by
    // value because it outlives this call.
    return [screen_row = std::move(screen_row), rows, area, pin_end](std::size_t row) -> std::optional<std::uint16_t> {
        if (row >= rows.head && row <= rows.head_last) return static_cast<std::uint16_t>(area.y + (row - rows.head));
        const auto y = screen_row(row);
        if (y && *y < pin_end) return std::nullopt; // under the pinned head
        return y;
    };
}

/// What the frame showed of the prompt, given the screen row of each cached row (none when off
/// screen) and the view's height. Every prompt needs its head (what it is about: for a file, its
/// name and path) on screen with its hint; one that fits needs the line its answer is about too.
PromptView prompt_view_of(const PromptRows& rows, std::uint16_t height, const ScreenRow& screen_row) {
    PromptView view{rows.call_id, false, true, 0, 0, true};
    const std::size_t span = rows.hint_last - rows.head + 1;
    view.fits = span <= height || height >= kSmallestPromptView;
    // The first and last rows of both head and hint are checked, so a head or hint cut off at an
    // edge does not count as on screen.
    std::vector<std::size_t> needed{rows.head, rows.head_last, rows.hint_first, rows.hint_last};
    if (span <= height) needed.push_back(rows.subject);
    else if (!view.fits) return view;
    // Starts at the opposite extremes, so the first visible row replaces both. A needed row that
    // is off screen returns before `shown` is set to true.
    std::uint16_t top = 0xFFFF, bottom = 0;
    for (const std::size_t row : needed) {
        const std::optional<std::uint16_t> y = screen_row(row);
        if (!y) return view;
        top = std::min(top, *y);
        bottom = std::max(bottom, *y);
    }
    view.shown = true;
    view.top = top;
    view.bottom = bottom;
    return view;
}

} // namespace

// Adds up over several frames which rows of a prompt have been on screen, and returns true once
// none is left. If frames show rows 0 to 11, then 10 to 21, then 18 to 29 of a 30-row prompt, the
// third call returns true. A prompt that does not ask for every row passes at once, without
// touching the marks.
bool PromptRowsSeen::note(
    const PromptRows& rows,
    const std::function<std::optional<std::uint16_t>(std::size_t)>& on_screen) {
    if (!rows.every_row) return true;
    const std::size_t count = rows.hint_last - rows.head + 1;
    // The marks are indexed by row, so they start over for another call, a changed `whole`, or a
    // rewrap that gives another number of rows.
    if (call_id != rows.call_id || whole != rows.whole || seen.size() != count) {
        call_id = rows.call_id;
        whole = rows.whole;
        seen.assign(count, false);
    }
    for (std::size_t i = 0; i < count; ++i)
        if (!seen[i] && on_screen(rows.head + i)) seen[i] = true;
    // While `whole` is false the answer stays false, however many rows were seen.
    return whole && std::all_of(seen.begin(), seen.end(), [](bool drawn) { return drawn; });
}

void draw_transcript(WorkspaceSurface& ws, qorva_term::Frame& frame, Rect area, App& app, const Theme& theme) {
    auto& buf = frame.buffer;
    const Style background = Style{}.bg(theme.bg);
    buf.set_style(area, background);
    // Cleared before the early returns, so that a frame which draws no prompt does not keep the
    // view of an earlier one.
    ws.prompt_view.reset();
    if (area.width == 0 || area.height == 0) return;
    if (app.transcript.empty() && app.stream_text.empty() && app.stream_thinking.empty() && app.tool_cards.empty()) {
        draw_welcome(buf, area, theme);
        return;
    }
    const bool pending = awaiting(app);
    // An unpinned view follows the newest row. With a card waiting the offset is left alone here,
    // since the code below sets it from the prompt's rows.
    if (!pending && !ws.pinned) ws.scroll_offset = 0;
    const bool live = app.streaming || !app.stream_text.empty();
    // A pinned view takes the slower way even while streaming, because scrolling needs the
    // stream's rows in the same list as the rest.
    const bool fast = live && !ws.pinned;

    TranscriptCache& cache = ws.transcript_cache;
    // Putting the tick in the key rebuilds a pinned streaming view as the tick moves on. In the
    // other cases it is 0, so that time passing does not discard the cache.
    const std::uint64_t generation = live && !fast ? app.frame_tick : 0;
    const std::uint64_t hash = tool_cards_hash(app.tool_cards);
    // On the fast path the lengths count as 0: the stream is not part of the cached rows then, and
    // its growth must not cause the whole transcript to be wrapped again.
    const std::size_t stream_len = fast ? 0 : app.stream_text.size();
    const std::size_t thinking_len = fast ? 0 : app.stream_thinking.size();
    ApprovalPromptState prompt;
    if (ws.prefix_editor) prompt.prefix = ws.prefix_editor->input.value();
    prompt.question_selection = ws.question_selection;
    prompt.details = ws.approval_details;
    // Compares what the cached rows were built from. A new input to transcript_lines or
    // live_turn_lines has to be added both here and to the assignments below; in only one place,
    // it would leave stale rows or rebuild them each frame.
    if (!cache.lines || cache.prompt_prefix != prompt.prefix || cache.prompt_selection != prompt.question_selection ||
        cache.prompt_details != prompt.details || cache.width != area.width || cache.generation != generation || cache.cards_hash != hash ||
        cache.transcript_revision != app.transcript.revision() ||
        cache.stream_len != stream_len || cache.thinking_len != thinking_len || cache.card_count != app.tool_cards.size() ||
        !(cache.background == theme.bg)) {
        std::optional<PromptPlacement> placement;
        auto lines = transcript_lines(app, theme, area.width, prompt, &placement);
        // On the fast path the live turn is appended from its tail further down; adding it here
        // too would show it twice.
        if (!fast) live_turn_lines(app, theme, app.stream_text, lines);
        std::vector<std::size_t> first_rows;
        cache.lines = wrap_styled_lines(std::move(lines), area.width, &first_rows);
        cache.prompt_rows = wrapped_prompt_rows(placement, first_rows, cache.lines->size());
        cache.width = area.width;
        cache.generation = generation;
        cache.cards_hash = hash;
        cache.transcript_revision = app.transcript.revision();
        cache.stream_len = stream_len;
        cache.thinking_len = thinking_len;
        cache.card_count = app.tool_cards.size();
        cache.background = theme.bg;
        cache.prompt_prefix = prompt.prefix;
        cache.prompt_selection = prompt.question_selection;
        cache.prompt_details = prompt.details;
        cache.line_count = cap16(cache.lines->size());
        ++cache.renders;
    }
    const std::vector<Line>& cached = *cache.lines;
    const std::uint16_t h = area.height;
    if (!fast) {
        std::uint16_t count = cache.line_count;
        if (h < kLowViewportRows)
            while (count > 0 && is_blank(cached[count - 1u])) --count;
        // The offset counts from the bottom, so rows added there would shift a pinned view.
        // Growing it by the same number keeps the same text on screen: from 100 rows at offset 10
        // to 105 rows gives offset 15, and in a 20-row view the first row stays 70.
        if (ws.scroll_offset != 0 && ws.pinned && ws.content_height < count)
            ws.scroll_offset = cap16(std::size_t{ws.scroll_offset} + (count - ws.content_height));
        // A waiting prompt stays where its keys say: lines that arrive below it while it waits
        // (a notice of the compaction, say) would push its head off screen, so the view follows
        // the prompt, as little as it takes and never past its hint, until the user scrolls.
        if (pending && !ws.pinned && cache.prompt_rows && cache.prompt_rows->hint_last < count) {
            // With 60 rows in a 20-row view, view_top is 40. A head on row 35 and a hint ending on
            // row 50 give min(5, 9) = 5, which puts the head on the top row. With the hint ending
            // on row 57 the result is min(5, 2) = 2, and the hint stops on the bottom row.
            const std::size_t view_top = count > h ? count - h : 0;
            const std::size_t below = count - 1 - cache.prompt_rows->hint_last;
            ws.scroll_offset = cache.prompt_rows->head < view_top
                                   ? cap16(std::min(view_top - cache.prompt_rows->head, below))
                                   : 0;
        }
        const std::size_t top = count > h ? count - h : 0;
        // An offset beyond the first row, such as the 65535 that Home can set, shows the top and
        // does not wrap.
        const std::size_t first = top - std::min<std::size_t>(top, ws.scroll_offset);
        for (std::size_t r = 0; r < h && first + r < count; ++r)
            draw_styled_line(buf, area.x, static_cast<std::uint16_t>(area.y + r), area.width, cached[first + r], background);
        ws.viewport_height = h;
        ws.content_height = count;
        if (cache.prompt_rows) {
            // Captures locals by reference, so this mapping and the one pin_prompt_head wraps
            // round it must not be kept after this block.
            ScreenRow on_screen = [&](std::size_t row) -> std::optional<std::uint16_t> {
                if (row < first || row >= count || row - first >= h) return std::nullopt;
                return static_cast<std::uint16_t>(area.y + (row - first));
            };
            on_screen = pin_prompt_head(buf, area, cached, *cache.prompt_rows, std::move(on_screen), background);
            ws.prompt_view = prompt_view_of(*cache.prompt_rows, h, on_screen);
            ws.prompt_view->all_rows_seen = ws.prompt_rows_seen.note(*cache.prompt_rows, on_screen);
        }
    } else {
        std::vector<Line> tail;
        live_turn_lines(app, theme, stream_tail(app.stream_text, area.width, h), tail);
        tail = wrap_styled_lines(std::move(tail), area.width);
        // Two rows more than the view are gathered. The stream's tail takes its share first and
        // cached rows fill the rest: at h = 20 a tail of 5 rows gets 17 cached rows above it, and
        // the top 2 of the 22 are then left out.
        const std::size_t want = std::size_t{h} + 2;
        const std::size_t used = std::min(want, tail.size());
        // Holds pointers into `cached` and `tail`, so neither may change until the rows are drawn.
        std::vector<const Line*> shown;
        shown.reserve(want);
        const std::size_t fill = std::min(want - used, cached.size());
        for (std::size_t i = cached.size() - fill; i < cached.size(); ++i) shown.push_back(&cached[i]);
        for (std::size_t i = tail.size() - used; i < tail.size(); ++i) shown.push_back(&tail[i]);
        const std::size_t first = shown.size() > h ? shown.size() - h : 0;
        for (std::size_t r = 0; first + r < shown.size(); ++r)
            draw_styled_line(buf, area.x, static_cast<std::uint16_t>(area.y + r), area.width, *shown[first + r], background);
        ws.viewport_height = h;
        ws.content_height = cap16(tail.size() + cached.size());
        if (cache.prompt_rows) {
            // The cached rows shown are the last `fill`, of which the first `first` are above the view.
            const std::size_t offset = cached.size() - fill;
            ScreenRow on_screen = [&](std::size_t row) -> std::optional<std::uint16_t> {
                // With 100 cached rows, 17 of them used and 2 above the view, offset is 83 and row
                // 85 is the first on screen.
                if (row < offset || row - offset < first || row - offset - first >= h) return std::nullopt;
                return static_cast<std::uint16_t>(area.y + (row - offset - first));
            };
            on_screen = pin_prompt_head(buf, area, cached, *cache.prompt_rows, std::move(on_screen), background);
            ws.prompt_view = prompt_view_of(*cache.prompt_rows, h, on_screen);
            ws.prompt_view->all_rows_seen = ws.prompt_rows_seen.note(*cache.prompt_rows, on_screen);
        }
    }
    // In select mode the terminal copies what is on screen: the bar would come along with the
    // text, so only the wheel's mode shows it.
    const bool bar = ws.content_height > h && app.mouse_capture;
    if (bar) {
        // The bar counts from the top and scroll_offset from the bottom, hence the subtraction:
        // 100 rows in a 20-row view at offset 10 give length 80 and position 70.
        const std::uint32_t length = ws.content_height - h;
        draw_scroll_bar(buf, area, length, length > ws.scroll_offset ? length - ws.scroll_offset : 0,
                        Style{}.fg(theme.text_faint).bg(theme.bg));
    }
    // On a low viewport the button would cover the latest line itself: it shows there only
    // while the view is scrolled away from the latest line.
    if (area.width < 20 || (!ws.pinned && h < kLowViewportRows)) {
        // handle_mouse tests clicks against this rectangle, so it has to go when the button is not
        // drawn.
        ws.jump_button.reset();
        return;
    }
    // The label is 16 columns wide and leaves one free column to its right, plus one for the bar:
    // at width 80 with a bar it takes columns 62 to 77. The width check above keeps the
    // subtraction from wrapping.
    const auto x = static_cast<std::uint16_t>(area.x + area.width - (bar ? 18 : 17));
    const auto y = static_cast<std::uint16_t>(area.y + h - 1);
    const Style style = ws.pinned ? Style{}.fg(theme.accent).bg(theme.bg).add(Modifier::Bold)
                                  : Style{}.fg(theme.text_faint).bg(theme.bg).add(Modifier::Dim);
    buf.set_string(x, y, "↓ jump to latest", style, 16);
    ws.jump_button = Rect{x, y, 16, 1};
}

} // namespace qorva_cli::tui
