#include <qorva_term/widgets/widgets.hpp>

#include <qorva_term/text/width.hpp>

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

TEST(Widgets, TextInputPutsTheCursorWhereItsTextEndedAsDrawn) {
    // Before the cursor: joined emoji, flags, a skin tone, wide and combining text; the cursor
    // column is where drawing the text before it stopped, and a wide cluster the scroll would
    // cut is hidden whole.
    const std::string texts[] = {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "\U0001F1EF\U0001F1F5\U0001F1EB\U0001F1F7",
                                 "\U0001F44D\U0001F3FD", "\u2764\uFE0F\u263A\uFE0F", "漢字", "e\u0301", "a\u200Bb"};
    for (const auto& text : texts) {
        for (const std::uint16_t width : {std::uint16_t{40}, std::uint16_t{5}}) {
            TextInput in;
            in.insert("go ");
            // Typed as a terminal delivers it: one code point at a time.
            for (std::size_t i = 0; i < text.size();) {
                std::size_t n = 1;
                while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
                in.insert(text.substr(i, n));
                i += n;
            }
            EXPECT_EQ(in.cursor_offset(), in.value().size()) << text;
            Buffer buf(Rect{0, 0, width, 1});
            const std::uint16_t col = in.draw(buf, buf.area());
            // Typing one more character puts it at that column.
            in.insert("Z");
            Buffer after(Rect{0, 0, width, 1});
            const std::uint16_t next = in.draw(after, after.area());
            ASSERT_LT(col, width) << text;
            EXPECT_EQ(after.at(static_cast<std::uint16_t>(next - 1), 0).symbol, "Z") << text << " at " << width;
            // Back over the Z, the cursor is where the Z was drawn.
            in.apply(TextInput::Edit::Left);
            EXPECT_EQ(in.draw(after, after.area()), next - 1) << text << " at " << width;
            if (width == 40) {
                EXPECT_EQ(col, 3 + display_width(text)) << text;
            }
        }
    }
}

TEST(Widgets, TextInputScrollIsFoundAfreshForANewWidth) {
    TextInput in;
    in.insert("alpha beta gamma delta epsilon");
    Buffer narrow(Rect{0, 0, 22, 1});
    (void)in.draw(narrow, narrow.area());
    EXPECT_EQ(narrow.to_text(), "a gamma delta epsilon ");
    Buffer wide(Rect{0, 0, 78, 1});
    EXPECT_EQ(in.draw(wide, wide.area()), 30);
    EXPECT_EQ(wide.to_text().substr(0, 30), "alpha beta gamma delta epsilon");
    // Narrow again, with the cursor moved to the start: the text shows from there.
    in.apply(TextInput::Edit::Home);
    EXPECT_EQ(in.draw(narrow, narrow.area()), 0);
    EXPECT_EQ(narrow.to_text().substr(0, 5), "alpha");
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
