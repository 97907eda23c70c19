#include <qorva_term/buffer/render.hpp>
#include <qorva_term/buffer/screen_model.hpp>
#include <qorva_term/buffer/terminal.hpp>
#include <qorva_term/text/width.hpp>

#include <gtest/gtest.h>

namespace qorva_term {
namespace {

TEST(Render, OneCellChangeWritesOneMoveAndOneCell) {
    Buffer a(Rect{0, 0, 10, 3});
    a.set_string(0, 0, "hello", {});
    Buffer b = a;
    b.set_string(4, 1, "x", {});
    EXPECT_EQ(render_diff(a, b), "\x1b[2;5Hx");
    EXPECT_EQ(render_diff(b, b), "");
}

TEST(Render, StyledChangeSetsAndResetsTheStyle) {
    Buffer a(Rect{0, 0, 6, 1});
    Buffer b = a;
    b.set_string(1, 0, "ab", Style{}.fg(Color::indexed(1)).add(Modifier::Bold));
    b.set_string(3, 0, "c", Style{}.fg(Color::rgb(1, 2, 3)).bg(Color::indexed(200)));
    EXPECT_EQ(render_diff(a, b), "\x1b[1;2H\x1b[0;1;31mab\x1b[0;38;2;1;2;3;48;5;200mc\x1b[0m");
}

TEST(Render, FullRedrawClearsThenWritesEveryCell) {
    Buffer b(Rect{0, 0, 4, 2});
    b.set_string(0, 0, "ab", {});
    b.set_string(0, 1, "漢", Style{}.fg(Color::indexed(9)));
    EXPECT_EQ(render_full(b), "\x1b[0m\x1b[2J\x1b[1;1Hab\x1b[2;1H\x1b[0;91m漢\x1b[0m");
}

TEST(Render, WideClusterAndWhatItCovers) {
    Buffer a(Rect{0, 0, 4, 1});
    a.set_string(0, 0, "abcd", {});
    Buffer b(Rect{0, 0, 4, 1});
    b.set_string(0, 0, "漢cd", {});
    EXPECT_EQ(render_diff(a, b), "\x1b[1;1H漢");
    // Back to narrow cells: both columns are written again.
    EXPECT_EQ(render_diff(b, a), "\x1b[1;1Hab");
}

TEST(Render, HyperlinksOpenAndCloseAroundTheirCells) {
    Buffer a(Rect{0, 0, 8, 1});
    Buffer b = a;
    b.set_string(0, 0, "go here", {});
    ASSERT_TRUE(b.set_link(3, 0, 4, "https://example.org/x"));
    EXPECT_EQ(render_diff(a, b),
              "\x1b[1;1Hgo\x1b[C\x1b]8;;https://example.org/x\x1b\\here\x1b]8;;\x1b\\");
    // Targets with controls or spaces never reach the terminal.
    EXPECT_FALSE(b.set_link(0, 0, 2, "https://e.org/\x1b]0;pwn\x07"));
    EXPECT_FALSE(b.set_link(0, 0, 2, "a b"));
    EXPECT_FALSE(b.set_link(0, 0, 2, "https://e.org/\xc3\xa9"));
}

TEST(Render, ControlsInTextNeverReachTheTerminal) {
    Buffer a(Rect{0, 0, 12, 1});
    Buffer b = a;
    b.set_string(0, 0, "a\x1b]0;t\x07\xc2\x9b" "b", {});
    const std::string bytes = render_diff(a, b);
    EXPECT_EQ(bytes, "\x1b[1;1Ha\xEF\xBF\xBD]0;t\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

TEST(Terminal, IdleFrameWritesNothingAndResizeRedraws) {
    MemoryBackend backend({20, 4});
    Terminal term(backend, {20, 4});
    auto paint = [](Frame& f) { f.buffer.set_string(0, 0, "status", {}); };
    ASSERT_TRUE(term.draw(paint));
    EXPECT_EQ(backend.take_written(), "\x1b[0m\x1b[2J\x1b[1;1Hstatus\x1b[?25l");
    ASSERT_TRUE(term.draw(paint));
    EXPECT_EQ(backend.take_written(), "");
    ASSERT_TRUE(term.draw([](Frame& f) { f.buffer.set_string(0, 0, "statu!", {}); }));
    EXPECT_EQ(backend.take_written(), "\b!"); // the cursor was left just past the change
    backend.set_size({10, 2});
    ASSERT_TRUE(term.draw(paint));
    EXPECT_EQ(backend.take_written(), "\x1b[0m\x1b[2J\x1b[1;1Hstatus\x1b[?25l");
    EXPECT_EQ(term.current().to_text(), "status    \n          ");
}

TEST(Terminal, KeepsTheStyleAndCursorItLeftBetweenFrames) {
    MemoryBackend backend({8, 1});
    Terminal term(backend, {8, 1});
    const Style red = Style{}.fg(Color::indexed(1));
    ASSERT_TRUE(term.draw([&](Frame& f) { f.buffer.set_string(0, 0, "abcdefgh", red); }));
    EXPECT_EQ(backend.take_written(), "\x1b[0m\x1b[2J\x1b[1;1H\x1b[0;31mabcdefgh\x1b[?25l");
    // Same colour, one cell: a move, and no style (it is still on from the last frame).
    ASSERT_TRUE(term.draw([&](Frame& f) { f.buffer.set_string(0, 0, "abcdefgX", red); }));
    EXPECT_EQ(backend.take_written(), "\x1b[1;8HX");
    ASSERT_TRUE(term.draw([&](Frame& f) {
        f.buffer.set_string(0, 0, "abcdefgX", red);
        f.buffer.set_string(0, 0, "Z", {});
    }));
    EXPECT_EQ(backend.take_written(), "\x1b[1;1HZ");
}

TEST(Terminal, CursorShownAtItsPlace) {
    MemoryBackend backend({5, 1});
    Terminal term(backend, {5, 1});
    ASSERT_TRUE(term.draw([](Frame& f) { f.set_cursor(2, 0); }));
    EXPECT_EQ(backend.take_written(), "\x1b[0m\x1b[2J\x1b[1;3H\x1b[?25h");
    ASSERT_TRUE(term.draw([](Frame& f) { f.set_cursor(2, 0); }));
    EXPECT_EQ(backend.take_written(), "");
}


TEST(Render, AFrameLeavesTheScreenAsARepaintWhateverTheTerminalsWidths) {
    using Glyphs = ScreenModel::Glyphs;
    const std::vector<std::string> texts = {
        "\u2764\uFE0F\u263A\uFE0F",                                    // emoji presentation
        "\U0001F468\u200D\U0001F469\u200D\U0001F467",                 // a joined family
        "\U0001F1EF\U0001F1F5\U0001F1EB\U0001F1F7",                    // two flags
        "\U0001F44D\U0001F3FD",                                        // a skin tone
        "漢字", "\u1100\u1161\u11A8", "שלום", "مرحبا", "e\u0301a\u0308", "a\u200Bb",
    };
    struct Table {
        const char* name;
        Glyphs glyphs;
        int (*width)(std::string_view);
    };
    const Table tables[] = {{"per code point", Glyphs::CodePoints, code_point_columns},
                            {"wide clusters", Glyphs::Clusters, wide_cluster_columns},
                            {"joined parts", Glyphs::Clusters, joined_parts_columns}};
    for (const auto& table : tables) {
        for (const auto& text : texts) {
            // One frame shows the text inside a row; the next moves it, shortens the row and
            // writes on both sides of it.
            Buffer a(Rect{0, 0, 24, 3});
            a.set_string(0, 0, "begin " + text + " endtok  g)", {});
            a.set_string(2, 1, "› show " + text + " please", {});
            a.set_string(0, 2, "  ● Bash(" + text + ") · done", {});
            Buffer b(Rect{0, 0, 24, 3});
            b.set_string(0, 0, "begin " + text, {});
            b.set_string(0, 1, "› " + text + " x", {});
            b.set_string(0, 2, "  ◐ Bash(" + text + ") · running…", {});
            ScreenModel diffed(24, 3, table.glyphs, table.width);
            diffed.feed(render_full(a));
            diffed.feed(render_diff(a, b));
            ScreenModel repainted(24, 3, table.glyphs, table.width);
            repainted.feed(render_full(b));
            EXPECT_EQ(diffed.screen(), repainted.screen()) << table.name << ": " << text;
            // Text after the cluster lands where it was counted to be.
            EXPECT_NE(repainted.screen().find(" x"), std::string::npos) << table.name << ": " << text;
        }
    }
}

TEST(Render, AClusterOfUncertainWidthIsBlankedAndFollowedByAnExplicitMove) {
    Buffer a(Rect{0, 0, 8, 1});
    Buffer b(Rect{0, 0, 8, 1});
    b.set_string(0, 0, "\u2764\uFE0Fok", {});
    // The heart's two cells blanked, the heart, then the cursor put after its two columns.
    EXPECT_EQ(render_diff(a, b), "\x1b[1;1H  \x1b[1;1H\u2764\uFE0F\x1b[1;3Hok    ");
    // A row without one is still written cell by cell.
    Buffer c = b;
    c.set_string(0, 0, "abcdefgh", {});
    Buffer d = c;
    d.set_string(3, 0, "X", {});
    EXPECT_EQ(render_diff(c, d), "\x1b[1;4HX");
}

} // namespace
} // namespace qorva_term
