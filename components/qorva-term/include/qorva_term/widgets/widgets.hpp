#pragma once
// Widgets: functions that paint state into a buffer. None keeps state between frames apart from
// what the caller hands it.
//
//     std::vector<Line> lines = {Line{{Span{"you", bold}, Span{" hello"}}}};
//     Rect inner = draw_block(buf, area, Block{.title = "Chat"});
//     draw_paragraph(buf, inner, Paragraph{.lines = lines, .wrap = true, .scroll = 0});
//
// Styled text: a span is a text with a style; a line is a list of spans with a style of its own
// laid under them. A span may carry a hyperlink target, which the drawn cells keep.

#include <qorva_term/buffer/buffer.hpp>
#include <qorva_term/layout/rect.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qorva_term {

struct Span {
    std::string text;
    Style style{};
    /// A hyperlink target for the span's cells (OSC 8 when drawn); printable ASCII only, else
    /// the cells stay plain text.
    std::string link{};
    friend bool operator==(const Span&, const Span&) = default;
};

struct Line {
    std::vector<Span> spans;
    Style style{};
    [[nodiscard]] static Line plain(std::string text, Style style = {}) {
        return Line{{Span{std::move(text), {}}}, style};
    }
    [[nodiscard]] std::size_t width() const;
    friend bool operator==(const Line&, const Line&) = default;
};

/// Wraps `line` at `width` columns: breaks after white space where a word fits no more, and
/// inside a word only when the word alone is wider than the line. Always at least one line.
[[nodiscard]] std::vector<Line> wrap_line(const Line& line, std::uint16_t width);

struct Paragraph {
    std::vector<Line> lines;
    bool wrap = true;
    std::uint32_t scroll = 0; ///< rows (after wrapping) skipped at the top
    Style style{};
};
/// Paints the paragraph; returns the number of rows its lines take after wrapping.
std::uint32_t draw_paragraph(Buffer& buf, Rect area, const Paragraph& paragraph);

struct Block {
    std::string title;
    bool borders = true;
    Style border_style{};
    Style title_style{};
};
/// Paints a box with "┌─┐│└┘" and the title in the top edge; returns the inside.
Rect draw_block(Buffer& buf, Rect area, const Block& block);

/// Blanks every cell of `area`.
void draw_clear(Buffer& buf, Rect area);

/// A vertical scroll bar in the last column of `area` for `content` rows of which `viewport`
/// show, starting at `position`. Nothing when everything fits.
void draw_scrollbar(Buffer& buf, Rect area, std::uint32_t content, std::uint32_t viewport,
                    std::uint32_t position, Style style = {});

/// A one-line text value with a cursor (counted in characters). Words are runs of non-spaces;
/// the word and line deletions keep what they removed for Yank.
class TextInput {
public:
    enum class Edit : std::uint8_t {
        Left, Right, Home, End, Backspace, Delete, WordLeft, DeleteWordLeft, ClearToStart,
        WordRight, DeleteWordRight, DeleteLine, DeleteToEnd, Yank,
    };

    [[nodiscard]] const std::string& value() const { return m_value; }
    [[nodiscard]] std::size_t cursor() const { return m_cursor; }
    /// The cursor as a byte offset into `value()`.
    [[nodiscard]] std::size_t cursor_offset() const { return byte_offset(m_cursor); }
    void set_value(std::string value);
    void insert(std::string_view text);
    void apply(Edit edit);
    /// Takes the value out, leaving the input empty.
    std::string take();

    /// Paints the value in row `area.y` with a horizontal scroll that keeps the cursor in view
    /// (found afresh when the width changed, so a text that fits shows from its start); returns
    /// the cursor's screen column: where the text before the cursor ended as drawn.
    std::uint16_t draw(Buffer& buf, Rect area, Style style = {});

private:
    std::size_t byte_offset(std::size_t chars) const;
    std::size_t char_count() const;
    std::string m_value;
    std::string m_killed; ///< the text the last delete-word / delete-line removed, for Yank
    std::size_t m_cursor = 0;
    std::size_t m_scroll = 0; ///< columns hidden on the left
    std::size_t m_scroll_width = 0; ///< the width `m_scroll` was found for
};

} // namespace qorva_term
