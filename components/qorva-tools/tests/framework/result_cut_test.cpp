#include <qorva_tools/framework/result_cut.hpp>

#include <qorva_base/utf8.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {
namespace result_cut_test {

using qorva_tools::cut_result;
using qorva_tools::ResultCutter;

/// The cut as an index of every character's start gives it: the slow road the cut must agree
/// with, on any bytes.
std::string indexed_cut(std::string_view text, std::size_t cap, std::uint64_t left_out = 0) {
    if (text.size() <= cap) return std::string(text);
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size();) {
        starts.push_back(i);
        const auto decoded = qorva_base::decode_utf8_char(text, i);
        i += decoded.length == 0 ? 1 : decoded.length;
    }
    const std::size_t half = cap / 2;
    if (starts.size() <= 2 * half) return std::string(text);
    const std::size_t head_end = starts[half];
    const std::size_t tail_start = starts[starts.size() - half];
    return std::string(text.substr(0, head_end)) +
           qorva_tools::truncation_marker(starts.size() - 2 * half + left_out) +
           std::string(text.substr(tail_start));
}

std::string fed_in_pieces(std::string_view text, std::size_t cap, std::size_t piece_chars) {
    ResultCutter cutter(cap);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at;
        for (std::size_t chars = 0; chars < piece_chars && end < text.size(); ++chars) {
            end += qorva_base::decode_utf8_char(text, end).length;
        }
        cutter.append(text.substr(at, end - at));
        at = end;
    }
    return std::move(cutter).finish();
}

std::string repeated(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

TEST(CutResult, TheCapTheMarkerAndWholeCharacters) {
    struct Case {
        std::string text;
        std::size_t cap;
        std::uint64_t left_out;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"abcdef", 6, 0, "abcdef"},
        {"abcdefg", 6, 0, "abc\n\n... [truncated 1 chars] ...\n\nefg"},
        // An odd cap keeps cap/2 characters at each end; the marker counts what lies between.
        {"abcdefghij", 3, 0, "a\n\n... [truncated 8 chars] ...\n\nj"},
        // Five two-byte characters over a cap of 4 bytes: one character is left out.
        {"\u00e9\u00e0\u00ee\u00f6\u00fc", 4, 0, "\u00e9\u00e0\n\n... [truncated 1 chars] ...\n\n\u00f6\u00fc"},
        // More bytes than the cap but no more than 2 · cap/2 characters: nothing to leave out.
        {"\u00e9\u00e0\u00ee\u00f6", 4, 0, "\u00e9\u00e0\u00ee\u00f6"},
        {"\U0001F600\U0001F601\U0001F602", 6, 0, "\U0001F600\U0001F601\U0001F602"},
        // What the tool dropped before counts in the marker of the cut.
        {"abcdefg", 6, 1000, "abc\n\n... [truncated 1001 chars] ...\n\nefg"},
        {"abc", 6, 1000, "abc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cut_result(c.text, c.cap, c.left_out), c.expected) << c.text << " / " << c.cap;
    }
}

TEST(CutResult, IllFormedBytesAreCutAsTheirLossyCharacters) {
    // Stray continuation bytes, cut-off characters and bytes that never start one, at the ends
    // and in the middle.
    const std::vector<std::string> texts = {
        "\x80\x80\x80" + repeated("ab", 20) + "\x80\x80",
        repeated("\xE2\x82", 15) + "xyz" + repeated("\xBF", 9),
        "a\xF0\x9F\x98" + repeated("\xC3\xA9", 12) + "\xFF\xFE" + repeated("z", 5) + "\xE2",
        repeated("\x80", 40),
    };
    for (const auto& text : texts) {
        for (const std::size_t cap : {2u, 5u, 8u, 12u, 20u}) {
            EXPECT_EQ(cut_result(text, cap, 7), indexed_cut(text, cap, 7))
                << "cap " << cap << " text of " << text.size() << " bytes";
        }
    }
}

TEST(ResultCutter, PiecesGiveTheCutOfTheWhole) {
    std::string mixed;
    for (int i = 0; i < 3000; ++i) {
        mixed += "line " + std::to_string(i) + " \u00e9\u4e2d\U0001F600\n";
    }
    const std::vector<std::string> texts = {
        "", "short", repeated("a", 100), repeated("a", 101), repeated("\u00e9", 60),
        repeated("\U0001F600", 26), mixed,
    };
    for (const auto& text : texts) {
        for (const std::size_t cap : {2u, 7u, 100u, 1000u}) {
            for (const std::size_t piece : {1u, 3u, 64u, 100000u}) {
                EXPECT_EQ(fed_in_pieces(text, cap, piece), cut_result(text, cap))
                    << "cap " << cap << ", pieces of " << piece << " characters, text of "
                    << text.size() << " bytes";
            }
        }
    }
}

TEST(ResultCutter, AnyLengthIsCutWithTheTrueCount) {
    // Far more than the cap, in pieces of every size: the head, the tail and the count of what
    // lies between are those of the whole text.
    const std::size_t cap = 64;
    ResultCutter cutter(cap);
    std::uint64_t chars = 0;
    std::string last_piece;
    for (int i = 0; i < 20000; ++i) {
        const std::string piece = std::to_string(i) + "\u00e9" + repeated("x", i % 300);
        chars += qorva_base::code_point_count(piece);
        cutter.append(piece);
        last_piece = piece;
    }
    std::string expected_head = "0\u00e91\u00e9x2\u00e9xx3\u00e9xxx4\u00e9xxxx5\u00e9xxxxx6\u00e9xxxxxx";
    expected_head = std::string(qorva_base::truncate_to_code_points(expected_head, cap / 2));
    const std::string text = std::move(cutter).finish();
    const std::string marker = qorva_tools::truncation_marker(chars - cap);
    ASSERT_NE(text.find(marker), std::string::npos) << text;
    EXPECT_EQ(text.substr(0, text.find(marker)), expected_head);
    // The last piece ends in 199 ASCII characters.
    EXPECT_EQ(text.substr(text.find(marker) + marker.size()),
              last_piece.substr(last_piece.size() - cap / 2));
}

} // namespace result_cut_test
} // namespace
