#include <qorva_term/buffer/render.hpp>
#include <qorva_term/buffer/terminal.hpp>
#include <qorva_term/text/width.hpp>

#include <gtest/gtest.h>

#include <utf8proc.h>

#include <functional>

namespace qorva_term {
namespace {
// Named, so that helpers of the test files batched with this one do not clash.
namespace render_test {

/// A terminal that draws what it is sent by a width table of its own: cursor moves (CUP, CUF,
/// backspace) and screen clears are obeyed, styles and hyperlinks ignored, autowrap off. Each
/// column holds the text drawn there; "" is the right part of a wide glyph.
class Emulator {
public:
    /// `clusters`: glyphs are whole grapheme clusters (as `graphemes` cuts them) drawn `width`
    /// wide; otherwise every code point is a glyph of its own width (a zero-width one joins the
    /// glyph before it), as terminals with a per-character width table draw.
    Emulator(int columns, int rows, bool clusters, std::function<int(std::string_view)> width)
        : m_columns(columns), m_rows(rows), m_clusters(clusters), m_width(std::move(width)) {
        clear();
    }

    void feed(std::string_view bytes) {
        std::size_t i = 0;
        while (i < bytes.size()) {
            const char c = bytes[i];
            if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                std::size_t k = i + 2;
                while (k < bytes.size() && !(bytes[k] >= 0x40 && bytes[k] <= 0x7e)) ++k;
                control(bytes.substr(i + 2, k - i - 2), bytes[k]);
                i = k + 1;
            } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == ']') {
                const std::size_t end = bytes.find("\x1b\\", i);
                i = end + 2;
            } else if (c == '\b') {
                if (m_x > 0) --m_x;
                ++i;
            } else {
                std::size_t k = i;
                while (k < bytes.size() && bytes[k] != '\x1b' && bytes[k] != '\b') ++k;
                text(bytes.substr(i, k - i));
                i = k;
            }
        }
    }

    [[nodiscard]] std::string screen() const {
        std::string out;
        for (int y = 0; y < m_rows; ++y) {
            for (int x = 0; x < m_columns; ++x) out += m_cells[y][x];
            out += '\n';
        }
        return out;
    }

private:
    void clear() { m_cells.assign(m_rows, std::vector<std::string>(m_columns, " ")); }

    void control(std::string_view params, char final) {
        if (final == 'H') {
            const auto semi = params.find(';');
            m_y = std::stoi(std::string(params.substr(0, semi))) - 1;
            m_x = std::stoi(std::string(params.substr(semi + 1))) - 1;
        } else if (final == 'C') {
            m_x = std::min(m_columns - 1, m_x + (params.empty() ? 1 : std::stoi(std::string(params))));
        } else if (final == 'J') {
            clear();
        }
    }

    void text(std::string_view run) {
        if (m_clusters) {
            for (const auto& g : graphemes(run)) glyph(g.text, m_width(g.text));
            return;
        }
        const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(run.data());
        utf8proc_ssize_t at = 0;
        while (at < static_cast<utf8proc_ssize_t>(run.size())) {
            utf8proc_int32_t cp = 0;
            const auto n = utf8proc_iterate(p + at, static_cast<utf8proc_ssize_t>(run.size()) - at, &cp);
            const std::string_view one = run.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n));
            glyph(one, m_width(one));
            at += n;
        }
    }

    /// Breaks any wide glyph that covers column x: its other columns become blanks.
    void break_at(int x) {
        int owner = x;
        while (owner > 0 && m_cells[m_y][owner].empty()) --owner;
        if (owner == x && !m_cells[m_y][x].empty() && (x + 1 >= m_columns || !m_cells[m_y][x + 1].empty())) return;
        m_cells[m_y][owner] = " ";
        for (int k = owner + 1; k < m_columns && m_cells[m_y][k].empty(); ++k) m_cells[m_y][k] = " ";
    }

    void glyph(std::string_view text, int width) {
        if (width == 0) {
            if (m_last_x >= 0) m_cells[m_y][m_last_x] += std::string(text);
            return;
        }
        int x = std::min(m_x, m_columns - width);
        for (int k = x; k < x + width; ++k) break_at(k);
        m_cells[m_y][x] = std::string(text);
        for (int k = 1; k < width; ++k) m_cells[m_y][x + k].clear();
        m_last_x = x;
        // Autowrap off: at the right margin the cursor stays on the last column.
        m_x = std::min(x + width, m_columns - 1);
    }

    int m_columns, m_rows;
    bool m_clusters;
    std::function<int(std::string_view)> m_width;
    std::vector<std::vector<std::string>> m_cells;
    int m_x = 0, m_y = 0, m_last_x = -1;
};

/// Per code point, as glibc's wcwidth and tmux count: presentation selectors and joiners take
/// nothing, a heart or a smiley one column, a regional indicator one.
int code_point_width(std::string_view one) {
    utf8proc_int32_t cp = 0;
    (void)utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(one.data()), static_cast<utf8proc_ssize_t>(one.size()), &cp);
    return utf8proc_charwidth(cp);
}

/// Whole clusters, every emoji-like one two columns wide.
int cluster_width(std::string_view cluster) {
    return width_uncertain(cluster) ? 2 : static_cast<int>(display_width(cluster));
}

/// Whole clusters, every joined sequence drawn as its parts: a family of three is six columns.
int parts_width(std::string_view cluster) {
    int total = 0;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(cluster.data());
    utf8proc_ssize_t at = 0;
    while (at < static_cast<utf8proc_ssize_t>(cluster.size())) {
        utf8proc_int32_t cp = 0;
        at += utf8proc_iterate(p + at, static_cast<utf8proc_ssize_t>(cluster.size()) - at, &cp);
        total += utf8proc_charwidth(cp);
    }
    return std::max(total, 1);
}

} // namespace render_test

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
    using render_test::Emulator;
    const std::vector<std::string> texts = {
        "\u2764\uFE0F\u263A\uFE0F",                                    // emoji presentation
        "\U0001F468\u200D\U0001F469\u200D\U0001F467",                 // a joined family
        "\U0001F1EF\U0001F1F5\U0001F1EB\U0001F1F7",                    // two flags
        "\U0001F44D\U0001F3FD",                                        // a skin tone
        "漢字", "\u1100\u1161\u11A8", "שלום", "مرحبا", "e\u0301a\u0308", "a\u200Bb",
    };
    struct Table {
        const char* name;
        bool clusters;
        int (*width)(std::string_view);
    };
    const Table tables[] = {{"per code point", false, render_test::code_point_width},
                            {"wide clusters", true, render_test::cluster_width},
                            {"joined parts", true, render_test::parts_width}};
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
            Emulator diffed(24, 3, table.clusters, table.width);
            diffed.feed(render_full(a));
            diffed.feed(render_diff(a, b));
            Emulator repainted(24, 3, table.clusters, table.width);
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
