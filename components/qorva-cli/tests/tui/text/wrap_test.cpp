// Wrapping styled lines: break points, styles across breaks, escape spans and display widths.

#include <qorva_cli/tui/text/wrap.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

using qorva_term::Color;
using qorva_term::Line;
using qorva_term::Span;
using qorva_term::Style;

// Joins the spans of each line, so that the break point cases compare text without depending on
// how it is split into spans.
std::vector<std::string> texts(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        std::string text;
        for (const auto& span : line.spans) text += span.text;
        out.push_back(std::move(text));
    }
    return out;
}

TEST(WrapStyledLines, BreakPoints) {
    struct Case {
        std::string text;
        std::uint16_t width;
        std::vector<std::string> expected;
    };
    // A row breaks after a blank, which stays at its end and counts towards the width: "aaaa bbbb
    // " fills 10 exactly. A blank that no longer fits starts the next row, as in "abc d" at 3.
    // Only a word wider than the row is cut: "cdefgh" at 4 gives "cdef" and "gh". Combining marks
    // add no columns, and the joined emoji stays whole and takes two.
    const Case cases[] = {
        {"aaaa bbbb cccc", 10, {"aaaa bbbb ", "cccc"}},
        {"abcdefg", 3, {"abc", "def", "g"}},
        {"ab cdefgh", 4, {"ab ", "cdef", "gh"}},
        {"abc d", 3, {"abc", " d"}},
        {"exactly10!", 10, {"exactly10!"}},
        {"", 5, {""}},
        // Display columns: each of these takes two, so three fit in 6 and none is split.
        {"漢字漢字漢字漢", 6, {"漢字漢", "字漢字", "漢"}},
        {"ab 漢字", 4, {"ab ", "漢字"}},
        {"a漢字", 4, {"a漢", "字"}},
        {"abc 漢", 4, {"abc ", "漢"}},
        {"ab c漢", 4, {"ab ", "c漢"}},
        {"aé\u0301é\u0301é\u0301", 3, {"aé\u0301é\u0301", "é\u0301"}},
        {"👩‍👩‍👧ab", 3, {"👩‍👩‍👧a", "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(texts(wrap_styled_lines({Line::plain(c.text)}, c.width)), c.expected) << c.text << " @" << c.width;
}

TEST(WrapStyledLines, StylesSurviveABreakAndMergeByRun) {
    const Style red = Style{}.fg(Color::indexed(1));
    const Style blue = Style{}.fg(Color::indexed(4));
    Line line;
    // Nine letters at width 4 give rows of 4, 4 and 1. "abcd" takes letters from both red spans
    // and comes out as one span, while "efgh" crosses from red to blue and keeps two.
    line.spans = {Span{"abc", red}, Span{"def", red}, Span{"ghi", blue}};
    line.style = Style{}.bg(Color::indexed(7));
    const auto wrapped = wrap_styled_lines({line}, 4);
    ASSERT_EQ(wrapped.size(), 3u);
    EXPECT_EQ(wrapped[0].spans, (std::vector<Span>{{"abcd", red}}));
    EXPECT_EQ(wrapped[1].spans, (std::vector<Span>{{"ef", red}, {"gh", blue}}));
    EXPECT_EQ(wrapped[2].spans, (std::vector<Span>{{"i", blue}}));
    for (const auto& part : wrapped) EXPECT_EQ(part.style, line.style);
    // A line that fits is passed on as it was, spans unmerged.
    EXPECT_EQ(wrap_styled_lines({line}, 9).at(0), line);
}

TEST(WrapStyledLines, EscapeSpansTakeNoColumns) {
    Line line;
    // The visible text, "link ok", is exactly 7 columns, so counting even one character of the
    // hyperlink escapes would force a second row.
    line.spans = {Span{"\x1b]8;;https://example.com/a/long/path/to/page\x1b\\", {}}, Span{"link", {}},
                  Span{"\x1b]8;;\x1b\\", {}}, Span{" ok", {}}};
    const auto wrapped = wrap_styled_lines({line}, 7);
    ASSERT_EQ(wrapped.size(), 1u);
    EXPECT_EQ(wrapped[0], line);
}

} // namespace
} // namespace qorva_cli::tui
