#include <qorva_term/widgets/widgets.hpp>

#include <gtest/gtest.h>

namespace qorva_term {
namespace {

std::vector<std::string> texts(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        std::string s;
        for (const auto& span : l.spans) s += span.text;
        out.push_back(s);
    }
    return out;
}

TEST(Widgets, WrapBreaksBetweenWordsAndInsideLongOnes) {
    EXPECT_EQ(texts(wrap_line(Line::plain("the quick brown fox"), 10)),
              (std::vector<std::string>{"the quick", "brown fox"}));
    EXPECT_EQ(texts(wrap_line(Line::plain("abcdefghij klm"), 4)),
              (std::vector<std::string>{"abcd", "efgh", "ij", "klm"}));
    EXPECT_EQ(texts(wrap_line(Line::plain("漢字漢字漢"), 5)),
              (std::vector<std::string>{"漢字", "漢字", "漢"}));
    EXPECT_EQ(texts(wrap_line(Line::plain(""), 5)), (std::vector<std::string>{""}));
}

TEST(Widgets, BlockWithTitleAndParagraphInside) {
    Buffer buf(Rect{0, 0, 12, 4});
    const Rect inner = draw_block(buf, buf.area(), Block{.title = "Chat"});
    EXPECT_EQ(inner, (Rect{1, 1, 10, 2}));
    const auto rows = draw_paragraph(buf, inner, Paragraph{.lines = {Line::plain("one two three")}});
    EXPECT_EQ(rows, 2u);
    EXPECT_EQ(buf.to_text(), "┌Chat──────┐\n"
                             "│one two   │\n"
                             "│three     │\n"
                             "└──────────┘");
}

TEST(Widgets, ParagraphScrollsAndScrollbarShowsThePosition) {
    Buffer buf(Rect{0, 0, 4, 2});
    Paragraph p{.lines = {Line::plain("a"), Line::plain("b"), Line::plain("c"), Line::plain("d")},
                .scroll = 2};
    draw_paragraph(buf, Rect{0, 0, 3, 2}, p);
    draw_scrollbar(buf, buf.area(), 4, 2, 2);
    EXPECT_EQ(buf.to_text(), "c  │\nd  █");
}

TEST(Widgets, TextInputEditsByCharacterAndScrolls) {
    TextInput in;
    in.insert("héllo wörld");
    in.apply(TextInput::Edit::WordLeft);
    EXPECT_EQ(in.cursor(), 6u);
    in.apply(TextInput::Edit::Backspace);
    EXPECT_EQ(in.value(), "héllowörld");
    in.apply(TextInput::Edit::Home);
    in.apply(TextInput::Edit::Delete);
    EXPECT_EQ(in.value(), "éllowörld");
    in.apply(TextInput::Edit::End);
    Buffer buf(Rect{0, 0, 5, 1});
    const auto col = in.draw(buf, buf.area());
    EXPECT_EQ(buf.to_text(), "örld ");
    EXPECT_EQ(col, 4);
    in.apply(TextInput::Edit::DeleteWordLeft);
    EXPECT_EQ(in.value(), "");
}

TEST(Widgets, TextInputEditsAfterLineBreaksAndBadBytes) {
    // A line feed or a stray byte is shown as one three-byte replacement but stands for one byte
    // of the value: the cursor stays a place in the value, and every key after it edits there.
    struct Case {
        std::string pasted;
    };
    const Case cases[] = {{"l1\nl2"}, {"l1\r\nl2\n"}, {"a\xff" "b"}, {"\n\n\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pasted);
        TextInput in;
        in.insert("AAA ");
        in.insert(c.pasted);
        EXPECT_EQ(in.cursor_offset(), 4 + c.pasted.size());
        in.insert("QZQ");
        EXPECT_EQ(in.value(), "AAA " + c.pasted + "QZQ");
        in.apply(TextInput::Edit::Backspace);
        in.apply(TextInput::Edit::Left);
        in.insert("x");
        EXPECT_EQ(in.value(), "AAA " + c.pasted + "QxZ");
        in.apply(TextInput::Edit::End);
        EXPECT_EQ(in.cursor_offset(), in.value().size());
        in.apply(TextInput::Edit::Home);
        in.apply(TextInput::Edit::Delete);
        EXPECT_EQ(in.value(), "AA " + c.pasted + "QxZ");
    }
}

} // namespace
} // namespace qorva_term
