/*
 * Checks a bounded text buffer that keeps the first and last bytes of a stream fed in pieces, and
 * counts the characters lost between them. A table runs small bounds through the helper, which
 * returns the kept text and can hand back a copy of the buffer for its counters. A second test
 * streams far more than the bound.
 */
#include <qorva_base/head_tail.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qorva_base::HeadAndTail;

std::string fed(std::size_t max, const std::vector<std::string>& pieces, HeadAndTail* out = nullptr) {
    HeadAndTail kept(max);
    for (const auto& piece : pieces) kept.append(piece);
    // The copy is made before take() consumes the buffer, so its counters still describe the whole
    // input.
    if (out != nullptr) *out = kept;
    return std::move(kept).take();
}

TEST(HeadAndTail, KeepsBothEndsAndCountsWhatWasLeftOut) {
    struct Case {
        std::size_t max;
        std::vector<std::string> pieces;
        std::string kept;
        std::uint64_t dropped_chars;
    };
    // The head gets max / 2 bytes and the tail the rest: 8 splits into 4 and 4, while 1 splits
    // into 0 and 1, so "abc" leaves "c".
    const std::vector<Case> cases = {
        {8, {}, "", 0},
        {8, {"abcdefgh"}, "abcdefgh", 0},               // exactly the bound: whole
        {8, {"abc", "de", "fgh"}, "abcdefgh", 0},
        {8, {"abcdefghij"}, "abcdghij", 2},              // one piece past the bound
        {8, {"ab", "cd", "ef", "gh", "ij", "kl"}, "abcdijkl", 4},
        {8, {"abcd", "0123456789", "xy"}, "abcd89xy", 8}, // a piece wider than the window
        {8, {"abcd", "e", "f", "g", "h", "i", "END!"}, "abcdEND!", 5},
        // "h" and the lead of "é" | "ld": between them "llo wör" and the end of "é", seven
        // character starts (the end of "é" is none).
        {4, {"h\xC3\xA9", "llo w\xC3\xB6rld"}, "h\xC3" "ld", 7},
        {1, {"abc"}, "c", 2},
        {0, {"abc"}, "", 3},
    };
    for (const auto& c : cases) {
        HeadAndTail kept(c.max);
        EXPECT_EQ(fed(c.max, c.pieces, &kept), c.kept) << c.max;
        EXPECT_EQ(kept.dropped_chars(), c.dropped_chars) << c.kept;
        std::size_t total = 0;
        for (const auto& piece : c.pieces) total += piece.size();
        EXPECT_EQ(kept.total_bytes(), total);
        EXPECT_EQ(kept.dropped(), total > c.max);
    }
}

TEST(HeadAndTail, ALongStreamEndsWithItsLastLine) {
    HeadAndTail kept(1024);
    std::uint64_t chars = 0;
    for (int i = 1; i <= 100000; ++i) {
        const std::string line = std::to_string(i) + "\n";
        chars += line.size();
        kept.append(line);
    }
    // The marker is 16 bytes. The stream is pure ASCII, so bytes and characters count alike and
    // the two totals can be subtracted.
    kept.append("FINAL-LINE-MARK\n");
    chars += 16;
    const std::string text = kept.kept();
    EXPECT_EQ(text.size(), 1024U);
    EXPECT_TRUE(text.starts_with("1\n2\n3\n"));
    EXPECT_TRUE(text.ends_with("99999\n100000\nFINAL-LINE-MARK\n"));
    EXPECT_EQ(kept.dropped_chars(), chars - 1024);
}

} // namespace
