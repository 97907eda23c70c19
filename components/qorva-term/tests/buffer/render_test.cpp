#include <qorva_term/buffer/render.hpp>
#include <qorva_term/buffer/screen_model.hpp>
#include <qorva_term/buffer/terminal.hpp>
#include <qorva_term/input/decoder.hpp>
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

/// A test's own start and end for the widths a terminal was measured to draw.
struct ForgetWidths {
    ForgetWidths() { forget_cluster_widths(); }
    ~ForgetWidths() { forget_cluster_widths(); }
    ForgetWidths(const ForgetWidths&) = delete;
    ForgetWidths& operator=(const ForgetWidths&) = delete;
};

/// A composer-like row and a status row below it drawn by a Terminal that measures widths, on a
/// modelled terminal that answers (or not) what it is asked, its answer read a byte at a time
/// as a slow line delivers it, as the UI's loop passes the answers back.
struct MeasuredSession {
    static constexpr std::string_view kStatus = "claude-sonnet-4-6 \u2502 Default";
    MemoryBackend backend{{40, 6}};
    Terminal terminal{backend, {40, 6}};
    ScreenModel screen;
    InputDecoder decoder;
    Terminal::Clock::time_point now{};
    int questions = 0;

    MeasuredSession(ScreenModel::Glyphs glyphs, std::function<int(std::string_view)> width)
        : screen(40, 6, glyphs, std::move(width)) {
        terminal.measure_widths(std::chrono::milliseconds(500), [this] { return now; });
    }
    /// One frame of "› " + `text` with the cursor after it and the status on the bottom row,
    /// and the terminal's answers taken when `answers` is set. Whatever was asked, the screen
    /// shows the frame as drawn once its bytes are through.
    void frame(const std::string& text, bool answers = true) {
        std::uint16_t end = 0;
        ASSERT_TRUE(terminal.draw([&](Frame& f) {
            end = f.buffer.set_string(0, 2, "› " + text, {});
            f.set_cursor(end, 2);
            (void)f.buffer.set_string(0, 5, kStatus, Style{}.bg(Color::indexed(4)));
        }));
        const std::string bytes = backend.take_written();
        constexpr std::string_view kAsk = "\x1b[6n";
        for (auto at = bytes.find(kAsk); at != std::string::npos; at = bytes.find(kAsk, at + 1))
            ++questions;
        screen.feed(bytes);
        EXPECT_EQ(screen.row(5), kStatus) << text;
        EXPECT_EQ(screen.cursor_y(), 2) << text;
        std::string replies = screen.take_replies();
        if (!answers) return;
        std::vector<InputEvent> events;
        for (const char b : replies) {
            decoder.feed(std::string_view(&b, 1), events);
            decoder.timeout(events, terminal.measuring());
        }
        for (const auto& event : events) {
            ASSERT_TRUE(std::holds_alternative<CursorReport>(event)) << describe(event);
            (void)terminal.take_cursor_report(std::get<CursorReport>(event));
        }
    }
};

// After a cluster the width table is unsure of, typed text and the cursor land right after the
// cluster as the terminal drew it, whatever the terminal's widths: it was asked, once.
TEST(Terminal, TextAfterAnUnsureClusterLandsWhereTheTerminalDrewIt) {
    using Glyphs = ScreenModel::Glyphs;
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const auto zero_width_in_a_column = [](std::string_view one) {
        return one == "\u200B" ? 1 : code_point_columns(one);
    };
    struct Case {
        const char* name;
        std::string cluster;
        Glyphs glyphs;
        std::function<int(std::string_view)> width;
        int drawn; ///< the columns this terminal draws the cluster in
    };
    const Case cases[] = {
        {"family as its parts", family, Glyphs::Clusters, joined_parts_columns, 6},
        {"family per code point", family, Glyphs::CodePoints, code_point_columns, 6},
        {"family as one glyph", family, Glyphs::Clusters, wide_cluster_columns, 2},
        {"skin tone as parts", "\U0001F44D\U0001F3FD", Glyphs::Clusters, joined_parts_columns, 4},
        {"zero width in a column", "\u200B", Glyphs::CodePoints, zero_width_in_a_column, 1},
        {"zero width as nothing", "\u200B", Glyphs::CodePoints, code_point_columns, 0},
    };
    for (const auto& c : cases) {
        const ForgetWidths forget;
        MeasuredSession s(c.glyphs, c.width);
        std::string typed = "show a";
        s.frame(typed);
        for (const std::string& key : {c.cluster, std::string("x"), std::string("y")}) {
            typed += key;
            s.frame(typed);
        }
        s.frame(typed); // nothing new: nothing asked
        const std::string shown = s.screen.row(2);
        EXPECT_EQ(shown, "› show a" + c.cluster + "xy") << c.name;
        EXPECT_EQ(s.screen.text_end(2), 8 + c.drawn + 2) << c.name << ": " << shown;
        EXPECT_EQ(s.screen.cursor_x(), s.screen.text_end(2)) << c.name << ": " << shown;
        EXPECT_EQ(s.screen.cursor_y(), 2) << c.name;
        EXPECT_EQ(s.questions, 1) << c.name;
        EXPECT_EQ(remembered_cluster_width(c.cluster), std::optional<std::uint8_t>{c.drawn})
            << c.name;
    }
}

// A terminal that does not answer in time keeps the width table for the session: nothing more
// is asked, and an answer that comes after all is not taken.
TEST(Terminal, ATerminalThatDoesNotAnswerKeepsTheWidthTable) {
    const ForgetWidths forget;
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    MeasuredSession s(ScreenModel::Glyphs::Clusters, joined_parts_columns);
    s.frame("show " + family, /*answers=*/false);
    EXPECT_EQ(s.questions, 1);
    EXPECT_TRUE(s.terminal.measuring());
    s.frame("show " + family + "x", false); // still within the wait: no second question
    s.now += std::chrono::milliseconds(501);
    s.frame("show " + family + "xy \u2764\uFE0F", false);
    EXPECT_FALSE(s.terminal.measuring());
    s.frame("show " + family + "xy \u2764\uFE0F\U0001F44D\U0001F3FD", false);
    EXPECT_EQ(s.questions, 1);
    EXPECT_FALSE(s.terminal.take_cursor_report(CursorReport{7, 5}));
    EXPECT_EQ(remembered_cluster_width(family), std::nullopt);
    // The cursor stands where the table counts: "› show " and the family's two columns.
    const auto& b = s.terminal.current();
    EXPECT_EQ(b.at(7, 2).symbol, family);
    EXPECT_EQ(b.at(9, 2).symbol, "x");
}

} // namespace
} // namespace qorva_term
