/*
 * Turns styled text and simple widgets into cells of a Buffer, and keeps the state of a one-line
 * text input. Paragraphs are wrapped into rows first and then drawn from a scroll offset. The
 * input's cursor counts grapheme clusters while its text is cut by bytes, so edits convert one to
 * the other before they touch the string. Drawing the input also updates its scroll, which carries
 * over to the next draw.
 */
#include <qorva_term/widgets/widgets.hpp>

#include <qorva_term/text/width.hpp>

#include <algorithm>
#include <utility>

namespace qorva_term {

// Spans are measured one by one, so a cluster split between two spans counts as two.
std::size_t Line::width() const {
    std::size_t w = 0;
    for (const auto& s : spans) w += display_width(s.text);
    return w;
}

// Breaks a line between words, and inside a word only when the word is wider than a row. At width
// 4, "ab cd" becomes "ab" and "cd", and "abcdef" becomes "abcd" and "ef". The result has at least
// one row, also for empty text or width 0, so a blank line keeps its height.
std::vector<Line> wrap_line(const Line& line, std::uint16_t width) {
    std::vector<Line> out;
    out.push_back(Line{{}, line.style});
    if (width == 0) return out;
    // Pieces: graphemes with their span's style, grouped into words and the spaces after them.
    struct Piece {
        std::string text;
        std::uint8_t width;
        Style style;
        bool space;
        // Points into the caller's spans, which outlive the pieces, instead of copying the link
        // for each grapheme.
        const std::string* link;
    };
    std::vector<Piece> pieces;
    for (const auto& span : line.spans)
        for (auto& g : graphemes(span.text)) {
            const bool space = g.text == " ";
            pieces.push_back(Piece{std::move(g.text), g.width, span.style, space, &span.link});
        }
    std::size_t col = 0;
    auto push = [&](const Piece& p) {
        auto& spans = out.back().spans;
        // Neighbours with equal style and link merge, so a row does not end up with one span per
        // grapheme.
        if (!spans.empty() && spans.back().style == p.style && spans.back().link == *p.link)
            spans.back().text += p.text;
        else
            spans.push_back(Span{p.text, p.style, *p.link});
        col += p.width;
    };
    std::size_t i = 0;
    while (i < pieces.size()) {
        if (pieces[i].space) {
            // A space past the right edge is dropped and starts no row, so it can't indent the row
            // after the break.
            if (col + pieces[i].width <= width) push(pieces[i]);
            ++i;
            continue;
        }
        std::size_t j = i, word = 0;
        while (j < pieces.size() && !pieces[j].space) word += pieces[j++].width;
        if (col + word > width && col > 0) {
            // Trailing spaces of the finished row are dropped.
            auto& spans = out.back().spans;
            while (!spans.empty()) {
                auto& t = spans.back().text;
                while (!t.empty() && t.back() == ' ') t.pop_back();
                if (!t.empty()) break;
                spans.pop_back();
            }
            out.push_back(Line{{}, line.style});
            col = 0;
        }
        for (; i < j; ++i) {
            // Breaks overlong words; a word that fits in a row was already given the room above.
            if (col + pieces[i].width > width) {
                out.push_back(Line{{}, line.style});
                col = 0;
            }
            push(pieces[i]);
        }
    }
    return out;
}

// Returns the number of rows after wrapping, including those scrolled away or below the area, not
// the number drawn.
std::uint32_t draw_paragraph(Buffer& buf, Rect area, const Paragraph& paragraph) {
    std::vector<Line> rows;
    for (const auto& line : paragraph.lines) {
        if (!paragraph.wrap) {
            rows.push_back(line);
            continue;
        }
        for (auto& row : wrap_line(line, area.width)) rows.push_back(std::move(row));
    }
    buf.set_style(area, paragraph.style);
    for (std::uint32_t r = 0; r < area.height; ++r) {
        // Added in 64 bits so that a large scroll can't wrap round to the first rows; one past the
        // last row shows no text.
        const std::uint64_t index = std::uint64_t{paragraph.scroll} + r;
        if (index >= rows.size()) break;
        const Line& line = rows[index];
        const auto y = static_cast<std::uint16_t>(area.y + r);
        buf.set_style(Rect{area.x, y, area.width, 1}, line.style);
        std::uint16_t x = area.x;
        for (const auto& span : line.spans) {
            if (x >= area.right()) break;
            const std::uint16_t start = x;
            x = buf.set_string(x, y, span.text, paragraph.style.patch(line.style).patch(span.style),
                               static_cast<std::uint16_t>(area.right() - x));
            if (!span.link.empty() && x > start)
                (void)buf.set_link(start, y, static_cast<std::uint16_t>(x - start), span.link);
        }
    }
    return static_cast<std::uint32_t>(rows.size());
}

// Returns the area left for content: the inside of the frame, or the whole area when no borders
// are wanted. If borders are wanted but the area is under 2 by 2, the result is an empty rectangle
// at the same corner.
Rect draw_block(Buffer& buf, Rect area, const Block& block) {
    if (!block.borders || area.width < 2 || area.height < 2) {
        if (!block.title.empty() && !area.empty())
            buf.set_string(area.x, area.y, block.title, block.title_style, area.width);
        return block.borders ? Rect{area.x, area.y, 0, 0} : area;
    }
    const auto right = static_cast<std::uint16_t>(area.right() - 1);
    const auto bottom = static_cast<std::uint16_t>(area.bottom() - 1);
    for (std::uint16_t x = area.x + 1; x < right; ++x) {
        buf.set_string(x, area.y, "─", block.border_style);
        buf.set_string(x, bottom, "─", block.border_style);
    }
    for (std::uint16_t y = area.y + 1; y < bottom; ++y) {
        buf.set_string(area.x, y, "│", block.border_style);
        buf.set_string(right, y, "│", block.border_style);
    }
    buf.set_string(area.x, area.y, "┌", block.border_style);
    buf.set_string(right, area.y, "┐", block.border_style);
    buf.set_string(area.x, bottom, "└", block.border_style);
    buf.set_string(right, bottom, "┘", block.border_style);
    // Written after the top border so that it replaces part of it, and limited to two columns less
    // than the area so that both corners stay: 8 columns in an area 10 wide.
    if (!block.title.empty())
        buf.set_string(static_cast<std::uint16_t>(area.x + 1), area.y, block.title,
                       block.title_style, static_cast<std::uint16_t>(area.width - 2));
    return area.inner(1, 1);
}

void draw_clear(Buffer& buf, Rect area) {
    // Clipping first keeps the cell indexes below inside the buffer, even for an area that reaches
    // past its edge.
    const Rect r = area.intersection(buf.area());
    for (std::uint16_t y = r.y; y < r.bottom(); ++y)
        for (std::uint16_t x = r.x; x < r.right(); ++x) buf.at(x, y) = Cell{};
}

// Uses the last column of the area, and draws nothing when the content fits, which also keeps both
// divisors above zero. With a track of 10, content 100 and viewport 20, the thumb is 2 rows;
// position 40 of at most 80 puts its top at row 4, and position 80 at row 8, flush with the end.
void draw_scrollbar(Buffer& buf, Rect area, std::uint32_t content, std::uint32_t viewport,
                    std::uint32_t position, Style style) {
    if (area.empty() || content <= viewport || viewport == 0) return;
    const auto x = static_cast<std::uint16_t>(area.right() - 1);
    const std::uint32_t track = area.height;
    const std::uint32_t thumb = std::max<std::uint32_t>(1, track * viewport / content);
    const std::uint32_t max_pos = content - viewport;
    const std::uint32_t top = (track - thumb) * std::min(position, max_pos) / max_pos;
    for (std::uint32_t r = 0; r < track; ++r)
        buf.set_string(x, static_cast<std::uint16_t>(area.y + r),
                       r >= top && r < top + thumb ? "█" : "│", style);
}

std::size_t TextInput::char_count() const { return grapheme_lengths(m_value).size(); }

// The argument counts clusters. At or past the end the result is the full byte length, so asking
// for the cluster after the cursor works on the last one too.
std::size_t TextInput::byte_offset(std::size_t chars) const {
    std::size_t bytes = 0, n = 0;
    for (const std::size_t length : grapheme_lengths(m_value)) {
        if (n++ == chars) break;
        bytes += length;
    }
    return bytes;
}

void TextInput::set_value(std::string value) {
    m_value = std::move(value);
    m_cursor = char_count();
}

void TextInput::insert(std::string_view text) {
    const std::size_t at = byte_offset(m_cursor);
    m_value.insert(at, text);
    // The cursor goes after the cluster that the inserted text ends in: typed one code point at
    // a time, a presentation selector, a joiner or a skin tone joins the cluster before it
    // rather than adding one.
    const std::size_t end = at + text.size();
    std::size_t bytes = 0, clusters = 0;
    // Counts the clusters that start before the end of the insertion. Putting "x" into "ab" at
    // cursor 1 gives end 2, two clusters start before it, and the cursor becomes 2.
    for (const std::size_t length : grapheme_lengths(m_value)) {
        if (bytes >= end) break;
        bytes += length;
        ++clusters;
    }
    m_cursor = clusters;
}

// m_killed is kept, so text killed earlier can still be yanked into the emptied input.
std::string TextInput::take() {
    m_cursor = 0;
    m_scroll = 0;
    return std::exchange(m_value, {});
}

// The word, line and range deletions store the removed text in m_killed, replacing what was there;
// Backspace and Delete leave it alone.
void TextInput::apply(Edit edit) {
    const std::size_t count = char_count();
    switch (edit) {
        case Edit::Left: if (m_cursor > 0) --m_cursor; return;
        case Edit::Right: if (m_cursor < count) ++m_cursor; return;
        case Edit::Home: m_cursor = 0; return;
        case Edit::End: m_cursor = count; return;
        case Edit::Backspace:
            if (m_cursor == 0) return;
            // Having stepped left, the Delete case removes the cluster just passed. The count
            // still holds because the text has not changed yet.
            --m_cursor;
            [[fallthrough]];
        case Edit::Delete: {
            if (m_cursor >= count) return;
            const std::size_t from = byte_offset(m_cursor);
            m_value.erase(from, byte_offset(m_cursor + 1) - from);
            return;
        }
        case Edit::WordLeft:
        case Edit::DeleteWordLeft: {
            // These clusters match those of grapheme_lengths one for one, so an index found here
            // can go to byte_offset. From the end of "foo bar  " the two loops move 9, 7, 4.
            const auto gs = graphemes(m_value);
            std::size_t c = m_cursor;
            while (c > 0 && gs[c - 1].text == " ") --c;
            while (c > 0 && gs[c - 1].text != " ") --c;
            if (edit == Edit::DeleteWordLeft) {
                const std::size_t from = byte_offset(c);
                m_killed = m_value.substr(from, byte_offset(m_cursor) - from);
                m_value.erase(from, m_killed.size());
            }
            m_cursor = c;
            return;
        }
        case Edit::WordRight:
        case Edit::DeleteWordRight: {
            const auto gs = graphemes(m_value);
            std::size_t c = m_cursor;
            while (c < gs.size() && gs[c].text == " ") ++c;
            while (c < gs.size() && gs[c].text != " ") ++c;
            if (edit == Edit::DeleteWordRight) {
                // The cursor stays put, since the removed text lies to its right and the rest
                // closes up.
                const std::size_t from = byte_offset(m_cursor);
                m_killed = m_value.substr(from, byte_offset(c) - from);
                m_value.erase(from, m_killed.size());
            } else {
                m_cursor = c;
            }
            return;
        }
        case Edit::ClearToStart: {
            m_killed = m_value.substr(0, byte_offset(m_cursor));
            m_value.erase(0, m_killed.size());
            m_cursor = 0;
            return;
        }
        case Edit::DeleteLine:
            m_killed = std::exchange(m_value, {});
            m_cursor = 0;
            return;
        case Edit::DeleteToEnd: {
            const std::size_t from = byte_offset(m_cursor);
            m_killed = m_value.substr(from);
            m_value.erase(from);
            return;
        }
        case Edit::Yank: {
            const std::string text = m_killed;
            insert(text);
            return;
        }
    }
}

// Returns the column for the cursor. The scroll is counted in columns, not clusters, and moves
// only as far as needed to keep the cursor in view.
std::uint16_t TextInput::draw(Buffer& buf, Rect area, Style style) {
    if (area.empty()) return area.x;
    const auto gs = graphemes(m_value);
    std::size_t cursor_col = 0;
    for (std::size_t i = 0; i < m_cursor && i < gs.size(); ++i) cursor_col += gs[i].width;
    const std::size_t width = area.width;
    // A new width starts the scroll afresh: a text that now fits is shown from its start.
    if (width != m_scroll_width) {
        m_scroll = 0;
        m_scroll_width = width;
    }
    if (cursor_col < m_scroll) m_scroll = cursor_col;
    // With width 10 and the cursor at column 12 the scroll becomes 3, which leaves the cursor in
    // the last visible column, 9.
    if (cursor_col >= m_scroll + width) m_scroll = cursor_col - width + 1;
    // The scroll hides whole clusters: a wide one it would cut is hidden too.
    std::size_t col = 0;
    for (const auto& g : gs) {
        if (col >= m_scroll) break;
        if (col + g.width > m_scroll) m_scroll = col + g.width;
        col += g.width;
    }
    // The cursor goes where the text before it ended when drawn, by the same writes.
    std::uint16_t x = area.x;
    std::uint16_t cursor_x = area.x;
    col = 0;
    for (std::size_t i = 0; i < gs.size(); ++i) {
        const auto& g = gs[i];
        if (i == m_cursor) cursor_x = x;
        if (col >= m_scroll) {
            // A cluster that would cross the right edge ends the drawing instead of being cut.
            if (x + g.width > area.right()) break;
            x = buf.set_string(x, area.y, g.text, style);
        }
        col += g.width;
    }
    // The loop does not meet a cursor behind the last cluster, so it takes the end of the drawn
    // text.
    if (m_cursor >= gs.size()) cursor_x = x;
    return cursor_x;
}

} // namespace qorva_term
