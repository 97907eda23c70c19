#pragma once
// A model of a terminal that draws what it is sent by a width table of its own, for tests that
// check where text and the cursor land on terminals that count some clusters differently than
// this program does (`width_uncertain`).
//
//     qorva_term::ScreenModel screen(80, 24, qorva_term::ScreenModel::Glyphs::Clusters,
//                                    qorva_term::joined_parts_columns);
//     screen.feed(backend.take_written());
//     EXPECT_EQ(screen.row(18), "  › show 👨‍👩‍👧 please");
//
// Cursor moves (CUP, CUF, backspace), screen and line clears are obeyed, styles, modes and
// hyperlinks ignored, autowrap off. A cursor position request (ESC [ 6 n) is answered as a
// terminal answers it, in `take_replies`. Each column holds the text drawn there; "" is the right
// part of a wide glyph.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_term {

class ScreenModel {
public:
    /// Whether glyphs are whole grapheme clusters (as `graphemes` cuts them) or every code point
    /// on its own (a zero-width one joins the glyph before it), as terminals with a
    /// per-character width table draw.
    enum class Glyphs { Clusters, CodePoints };

    ScreenModel(int columns, int rows, Glyphs glyphs, std::function<int(std::string_view)> width);

    void feed(std::string_view bytes);

    /// Every row, each ended by a line feed.
    [[nodiscard]] std::string screen() const;
    /// Row `y` as drawn, trailing blanks removed.
    [[nodiscard]] std::string row(int y) const;
    /// The column after the last glyph drawn on row `y` (0 when it is blank).
    [[nodiscard]] int text_end(int y) const;
    [[nodiscard]] int cursor_x() const { return m_x; }
    [[nodiscard]] int cursor_y() const { return m_y; }
    /// What the terminal sent back since the last call (cursor position reports).
    std::string take_replies() { return std::exchange(m_replies, {}); }

private:
    void clear();
    void control(std::string_view params, char final);
    void text(std::string_view run);
    void break_at(int x);
    void glyph(std::string_view text, int width);

    int m_columns, m_rows;
    Glyphs m_glyphs;
    std::function<int(std::string_view)> m_width;
    std::vector<std::vector<std::string>> m_cells;
    int m_x = 0, m_y = 0, m_last_x = -1;
    std::string m_replies;
};

/// Width tables of terminals met in the wild, for `ScreenModel`:
/// per code point, as glibc's wcwidth and tmux count (presentation selectors and joiners take
/// nothing, a heart or a smiley one column, a regional indicator one);
[[nodiscard]] int code_point_columns(std::string_view one);
/// whole clusters, every one this program is unsure of two columns wide;
[[nodiscard]] int wide_cluster_columns(std::string_view cluster);
/// whole clusters, every joined sequence drawn as its parts: a family of three is six columns.
[[nodiscard]] int joined_parts_columns(std::string_view cluster);

} // namespace qorva_term
