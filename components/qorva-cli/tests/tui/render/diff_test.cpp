// The diff widget: the line diff against a direct longest-common-subsequence walk, the
// positional mode, gutters and backgrounds, the extension rule and the cache.

#include "../tui_testing.hpp"

#include <qorva_cli/tui/render/diff.hpp>

#include <gtest/gtest.h>

#include <random>

namespace qorva_cli::tui {
namespace {

// Checks the diff widget from line comparison to coloured rows and caching. `direct_walk` is the
// plain reference: it fills a full table of common-subsequence lengths for the tails of both
// inputs, from the end backwards, then walks it from the start. On a tie it removes before it
// adds, and `diff_lines` must make the same choice, since the results are compared entry by entry.
// `join` turns the line lists into the text that `diff_lines` takes.
std::vector<DiffLine> direct_walk(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const std::size_t m = a.size(), n = b.size();
    std::vector<std::vector<std::uint64_t>> L(m + 1, std::vector<std::uint64_t>(n + 1, 0));
    for (std::size_t i = m; i-- > 0;)
        for (std::size_t j = n; j-- > 0;)
            L[i][j] = a[i] == b[j] ? L[i + 1][j + 1] + 1 : std::max(L[i + 1][j], L[i][j + 1]);
    std::vector<DiffLine> out;
    std::size_t i = 0, j = 0;
    while (i < m && j < n) {
        if (a[i] == b[j]) out.push_back({a[i++], DiffKind::Context}), ++j;
        else if (L[i + 1][j] >= L[i][j + 1]) out.push_back({a[i++], DiffKind::Removed});
        else out.push_back({b[j++], DiffKind::Added});
    }
    while (i < m) out.push_back({a[i++], DiffKind::Removed});
    while (j < n) out.push_back({b[j++], DiffKind::Added});
    return out;
}

std::string join(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

TEST(Diff, MatchesTheDirectWalkOnRandomInputs) {
    // A fixed seed gives the same inputs on every run, so the round number in a failure is enough
    // to find the case again.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> a, b;
        // Lengths run from 0 to 29, so empty sides can occur, and four letters make many repeated
        // lines and therefore many ties.
        const int m = static_cast<int>(rng() % 30), n = static_cast<int>(rng() % 30);
        for (int i = 0; i < m; ++i) a.push_back(std::string(1, static_cast<char>('a' + rng() % 4)));
        for (int i = 0; i < n; ++i) b.push_back(std::string(1, static_cast<char>('a' + rng() % 4)));
        EXPECT_EQ(diff_lines(join(a), join(b)), direct_walk(a, b)) << "round " << round;
    }
}

TEST(Diff, MatchesTheDirectWalkOnLongInputs) {
    // Long enough that the table spans many machine words per row, with a shared head and tail.
    std::mt19937 rng(11);
    for (int round = 0; round < 12; ++round) {
        std::vector<std::string> a, b;
        // The shared head is 0 to 4 lines and each middle part 150 to 349, well under the 4000
        // lines above which the comparison becomes positional.
        const int head = static_cast<int>(rng() % 5), m = 150 + static_cast<int>(rng() % 200),
                  n = 150 + static_cast<int>(rng() % 200);
        for (int i = 0; i < head; ++i) a.push_back("same " + std::to_string(i)), b.push_back(a.back());
        for (int i = 0; i < m; ++i) a.push_back(std::string(1, static_cast<char>('a' + rng() % 6)));
        for (int i = 0; i < n; ++i) b.push_back(std::string(1, static_cast<char>('a' + rng() % 6)));
        a.push_back("end"), b.push_back("end");
        EXPECT_EQ(diff_lines(join(a), join(b)), direct_walk(a, b)) << "round " << round;
    }
}

TEST(Diff, Kinds) {
    using K = DiffKind;
    EXPECT_EQ(diff_lines("a\nb\n", "a\nb\n"), (std::vector<DiffLine>{{"a", K::Context}, {"b", K::Context}}));
    // An empty text has no lines at all, not one empty line.
    EXPECT_EQ(diff_lines("", "x\n"), (std::vector<DiffLine>{{"x", K::Added}}));
    EXPECT_EQ(diff_lines("x", ""), (std::vector<DiffLine>{{"x", K::Removed}}));
    EXPECT_EQ(diff_lines("", ""), std::vector<DiffLine>{});
    EXPECT_EQ(diff_lines("a\nb\nc\n", "a\nB\nc\n"),
              (std::vector<DiffLine>{{"a", K::Context}, {"b", K::Removed}, {"B", K::Added}, {"c", K::Context}}));
    // Neither the carriage returns nor the missing final newline count as a change.
    EXPECT_EQ(diff_lines("a\r\nb\r\n", "a\nb"), (std::vector<DiffLine>{{"a", K::Context}, {"b", K::Context}}));
}

TEST(Diff, PositionalAbove4000Lines) {
    std::vector<std::string> a, b{"inserted"};
    for (int i = 0; i < 4001; ++i) a.push_back("line " + std::to_string(i));
    for (int i = 0; i < 4001; ++i) b.push_back("line " + std::to_string(i));
    // Lines are paired by index, so the one inserted at the top shifts every pair and none match.
    // The 4001 pairs give a removal and an addition each, and the last new line has no partner:
    // 8003 entries. A subsequence diff would give 4002.
    const auto lines = diff_lines(join(a), join(b));
    ASSERT_EQ(lines.size(), 4001u * 2 + 1);
    EXPECT_EQ(lines[0], (DiffLine{"line 0", DiffKind::Removed}));
    EXPECT_EQ(lines[1], (DiffLine{"inserted", DiffKind::Added}));
    EXPECT_EQ(lines[2], (DiffLine{"line 1", DiffKind::Removed}));
    EXPECT_EQ(lines.back(), (DiffLine{"line 4000", DiffKind::Added}));
}

TEST(Diff, Rendering) {
    const qorva_base::MapEnvironment rgb{{"COLORTERM", "truecolor"}};
    const Theme theme = dark_theme(rgb);
    const auto lines = render_diff(DiffRequest{"notes", "keep\nold\n\n", "keep\nnew\n\n"}, theme);
    // The last row is the unchanged empty line: it has a gutter but no text span.
    EXPECT_EQ(testing::styled(lines),
              "«  »{fg=#119,119,119,bg=#13,13,13}«keep»{fg=#192,197,206,bg=#13,13,13}\n"
              "«- »{fg=#248,113,113,bg=#55,31,31}«old»{fg=#192,197,206,bg=#55,31,31}\n"
              "«+ »{fg=#52,211,153,bg=#20,48,38}«new»{fg=#192,197,206,bg=#20,48,38}\n"
              "«  »{fg=#119,119,119,bg=#13,13,13}\n");
    // Under NO_COLOR the gutters and backgrounds are the default colour; the text keeps its RGB.
    const Theme none = dark_theme(qorva_base::MapEnvironment{{"NO_COLOR", "1"}});
    EXPECT_EQ(testing::styled(render_diff(DiffRequest{"n", "", "x\n"}, none)),
              "«+ »{fg=default,bg=default}«x»{fg=#192,197,206,bg=default}\n");
    // The numbers fit a mix of 18% accent over the context background of 13, rounded down: 13 +
    // 0.18 × (52 - 13) = 20.02 gives 20, and 211 gives 48. An indexed colour comes back as it was.
    EXPECT_EQ(tint(Colour::rgb(52, 211, 153)), Colour::rgb(20, 48, 38));
    EXPECT_EQ(tint(Colour::indexed(4)), Colour::indexed(4));
}

TEST(Diff, Extensions) {
    // The extension follows the last dot of the last path part. A leading dot belongs to the name,
    // as in `.bashrc`, and a dot in a folder name does not count.
    const std::pair<const char*, const char*> cases[] = {{"a/b.rs", "rs"}, {"noext", ""}, {"a/..", ""},
                                                         {".bashrc", ""},  {"x.tar.gz", "gz"}, {"dir.d/file", ""}};
    for (auto [path, want] : cases) EXPECT_EQ(path_extension(path), want) << path;
}

TEST(Diff, CacheKeepsSixtyFourRequests) {
    const Theme theme = testing::slot_theme();
    const DiffRequest first{"cache/first.txt", "a\n", "b\n"};
    const auto lines = render_diff(first, theme);
    // The counter is not reset here, so the test compares differences and not absolute values.
    const auto misses = diff_highlight_count();
    EXPECT_EQ(render_diff(first, theme), lines);
    EXPECT_EQ(diff_highlight_count(), misses);
    // These 64 requests differ from each other and from `first`, so they fill the cache and push
    // it out. `first` was last used before them, so it goes whether age or last use decides.
    for (int i = 0; i < 64; ++i) (void)render_diff(DiffRequest{"cache/" + std::to_string(i), "", "x\n"}, theme);
    // Read after the filling, so that the one further miss belongs to `first` alone.
    const auto filled = diff_highlight_count();
    (void)render_diff(first, theme);
    EXPECT_EQ(diff_highlight_count(), filled + 1);
}

} // namespace
} // namespace qorva_cli::tui
