/*
 * Holds the UTF-8 helpers to tables of byte strings. The rows of lossy_cases serve twice: they fix
 * what decoding a whole string gives, and the stream decoder must then give the same text however
 * those inputs are cut. The later tests measure boundaries and prefixes in byte offsets, and count
 * characters so that a bad sequence counts once for each replacement it would get. The last test
 * covers file names that are not UTF-8, turned into text and back.
 */
#include <gtest/gtest.h>
#include <qorva_base/utf8.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qorva_base {
namespace {

const std::string R = "\xEF\xBF\xBD"; // U+FFFD

struct LossyCase {
    std::string name;
    std::string input;
    std::string expected;
    bool valid;
};

const std::vector<LossyCase>& lossy_cases() {
    // The number of replacements depends on how far the bytes could still have become a character.
    // F0 9F 98 starts a valid one, so its three bytes give one replacement. In E0 80 80 the first
    // 80 cannot follow E0, so each of the three bytes gives its own. Where a hex digit follows an
    // escape the literal is split, since "\x80b" would be read as one longer escape.
    static const std::vector<LossyCase> cases = {
        {"empty", "", "", true},
        {"ascii", "plain text", "plain text", true},
        {"two_three_four_byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "é€😀", true},
        {"max_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", true},
        {"lone_continuation",
         "a\x80"
         "b",
         "a" + R + "b", false},
        {"invalid_lead_ff", "\xFF", R, false},
        {"overlong_two_byte", "\xC0\xAF", R + R, false},
        {"overlong_three_byte", "\xE0\x80\x80", R + R + R, false},
        {"surrogate", "\xED\xA0\x80", R + R + R, false},
        {"above_max", "\xF4\x90\x80\x80", R + R + R + R, false},
        {"five_byte_form", "\xF8\x88\x80\x80\x80", R + R + R + R + R, false},
        {"truncated_four_byte_at_end", "x\xF0\x9F\x98", "x" + R, false},
        {"truncated_then_ascii",
         "\xF0\x9F\x98"
         "A",
         R + "A", false},
        {"truncated_three_byte_then_valid", "\xE2\x82\xC3\xA9", R + "é", false},
    };
    return cases;
}

TEST(Utf8Test, LossyDecodingReplacesEachMaximalBadSubpart) {
    for (const LossyCase& c : lossy_cases()) {
        EXPECT_EQ(to_utf8_lossy(c.input), c.expected) << c.name;
        EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.name;
    }
}

TEST(Utf8Test, ValidPrefixLength) {
    // Counts a, b and the two bytes of é, then stops at FF; the valid "cd" behind it adds nothing.
    EXPECT_EQ(valid_utf8_prefix_length("ab\xC3\xA9\xFF"
                                       "cd"),
              4u);
    // The two bytes of an unfinished character are not part of the prefix.
    EXPECT_EQ(valid_utf8_prefix_length("ab\xE2\x82"), 2u);
    EXPECT_EQ(valid_utf8_prefix_length("abc"), 3u);
}

// Every way of cutting each text into chunks (two pieces at every point, and single bytes) must
// decode exactly like the whole text decoded at once.
TEST(Utf8Test, StreamDecoderMatchesWholeDecodingForEverySplit) {
    for (const LossyCase& c : lossy_cases()) {
        const std::string whole = to_utf8_lossy(c.input);
        // The cut runs up to and including the size, so an empty first piece and an empty second
        // piece are tried too.
        for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
            Utf8StreamDecoder decoder;
            std::string out = decoder.feed(std::string_view(c.input).substr(0, cut));
            out += decoder.feed(std::string_view(c.input).substr(cut));
            out += decoder.finish();
            EXPECT_EQ(out, whole) << c.name << " cut at " << cut;
        }
        // Single bytes reach a state that two pieces cannot: a four-byte character stays pending
        // over three calls. feed_into appends to `out`, so one string collects the result.
        Utf8StreamDecoder bytewise;
        std::string out;
        for (char byte : c.input)
            bytewise.feed_into(std::string_view(&byte, 1), out);
        out += bytewise.finish();
        EXPECT_EQ(out, whole) << c.name << " byte by byte";
    }
}

TEST(Utf8Test, StreamDecoderHoldsBackAnIncompleteCharacter) {
    Utf8StreamDecoder decoder;
    EXPECT_EQ(decoder.feed("price: \xE2\x82"), "price: ");
    EXPECT_TRUE(decoder.has_pending());
    EXPECT_EQ(decoder.feed("\xAC!"), "€!");
    EXPECT_FALSE(decoder.has_pending());
    EXPECT_EQ(decoder.finish(), "");
}

TEST(Utf8Test, StreamDecoderFlushesACutOffCharacterAsOneReplacement) {
    Utf8StreamDecoder decoder;
    EXPECT_EQ(decoder.feed("ok\xF0\x9F"), "ok");
    EXPECT_EQ(decoder.feed("\x98"), "");
    // The three held bytes came in two calls, yet they give one replacement, as in the row
    // truncated_four_byte_at_end.
    EXPECT_EQ(decoder.finish(), R);
    // The decoder starts afresh after finish.
    EXPECT_EQ(decoder.feed("\xC3\xA9"), "é");
    EXPECT_EQ(decoder.finish(), "");
}

TEST(Utf8Test, StreamDecoderRefutedPendingStartDecodesTheNextByteAgain) {
    Utf8StreamDecoder decoder;
    EXPECT_EQ(decoder.feed("\xE2"), "");
    // A cannot continue E2, so E2 becomes a replacement and A is still decoded for itself. The new
    // E2 82 at the end is held back in turn.
    EXPECT_EQ(decoder.feed("A\xE2\x82"), R + "A");
    // C3 ends the wait for the third byte: the pending E2 82 gives one replacement, and C3 starts
    // é.
    EXPECT_EQ(decoder.feed("\xC3\xA9"), R + "é");
    EXPECT_EQ(decoder.finish(), "");
}

// "aé€😀": characters start at 0, 1, 3 and 6; the text is 10 bytes long.
TEST(Utf8Test, CharacterBoundaries) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    struct Case {
        std::size_t index;
        bool boundary;
        std::size_t floor;
        std::size_t ceil;
    };
    // Index 4 lies inside €, which fills bytes 3 to 5, so the floor is 3 and the ceiling 6. The
    // end of the text, 10, is a boundary; an index past it is not, and floor and ceiling both
    // clamp to 10.
    const std::vector<Case> cases = {
        {0, true, 0, 0},   {1, true, 1, 1},    {2, false, 1, 3},    {3, true, 3, 3},
        {4, false, 3, 6},  {5, false, 3, 6},   {6, true, 6, 6},     {7, false, 6, 10},
        {9, false, 6, 10}, {10, true, 10, 10}, {11, false, 10, 10}, {500, false, 10, 10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_char_boundary(text, c.index), c.boundary) << c.index;
        EXPECT_EQ(floor_char_boundary(text, c.index), c.floor) << c.index;
        EXPECT_EQ(ceil_char_boundary(text, c.index), c.ceil) << c.index;
    }
}

TEST(Utf8Test, BoundariesInARunOfStrayContinuationBytes) {
    const std::string text = "a\x80\x80\x80\x80\x80"
                             "b";
    // The search must not stop after three steps back, the most a valid character needs: here it
    // passes five stray bytes to reach a at 0. Going up from 2 it passes on to b at 6.
    EXPECT_EQ(floor_char_boundary(text, 5), 0u);
    EXPECT_EQ(ceil_char_boundary(text, 2), 6u);
}

TEST(Utf8Test, TruncateToBytesEndsOnABoundary) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC";
    EXPECT_EQ(truncate_to_bytes(text, 0), "");
    EXPECT_EQ(truncate_to_bytes(text, 2), "a");
    EXPECT_EQ(truncate_to_bytes(text, 3), "a\xC3\xA9");
    // Byte 5 is inside €, so the cut moves back to 3, where € starts.
    EXPECT_EQ(truncate_to_bytes(text, 5), "a\xC3\xA9");
    EXPECT_EQ(truncate_to_bytes(text, 6), text);
    EXPECT_EQ(truncate_to_bytes(text, 100), text);
}

TEST(Utf8Test, CodePointCountsAndTruncation) {
    // `count` is the number of characters in the whole text; `keep` is the limit given to the
    // truncation, which may exceed it.
    struct Case {
        std::string text;
        std::size_t count;
        std::size_t keep;
        std::string truncated;
    };
    const std::vector<Case> cases = {
        {"", 0, 3, ""},
        {"hello", 5, 3, "hel"},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 4, 2, "a\xC3\xA9"},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 4, 4, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 4, 9, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xFF\xFE"
         "x",
         3, 2, "\xFF\xFE"},           // each bad byte counts as one character
        {"x\xF0\x9F\x98", 2, 1, "x"}, // a cut-off character counts once
    };
    for (const Case& c : cases) {
        EXPECT_EQ(code_point_count(c.text), c.count) << c.text;
        EXPECT_EQ(truncate_to_code_points(c.text, c.keep), c.truncated) << c.text;
    }
    EXPECT_EQ(byte_offset_of_code_point("a\xC3\xA9z", 2), 3u);
}

TEST(Utf8Test, DecodeReportsStatusAndLength) {
    const DecodedChar euro = decode_utf8_char("\xE2\x82\xAC", 0);
    EXPECT_EQ(euro.code_point, U'€');
    EXPECT_EQ(euro.length, 3u);
    EXPECT_EQ(euro.status, Utf8Status::Valid);
    // These bytes could still become a character if more input came, which is why the status is
    // Incomplete and not Invalid.
    const DecodedChar cut = decode_utf8_char("\xE2\x82", 0);
    EXPECT_EQ(cut.status, Utf8Status::Incomplete);
    EXPECT_EQ(cut.length, 2u);
    // 28 can never follow E2, so only E2 is consumed and the caller can decode 28 as a character
    // of its own.
    const DecodedChar bad = decode_utf8_char("\xE2\x28\xA1", 0);
    EXPECT_EQ(bad.status, Utf8Status::Invalid);
    EXPECT_EQ(bad.length, 1u);
}

TEST(Utf8Test, AppendUtf8EncodesAndReplacesNonCharacters) {
    std::string out;
    append_utf8(out, U'A');
    append_utf8(out, U'é');
    append_utf8(out, U'€');
    append_utf8(out, U'😀');
    // D800 is a surrogate and 110000 is one past the highest code point; neither can be encoded,
    // so each adds a replacement.
    append_utf8(out, 0xD800);
    append_utf8(out, 0x110000);
    EXPECT_EQ(out, "Aé€😀" + R + R);
}

} // namespace
} // namespace qorva_base

namespace qorva_base {
namespace {

TEST(Utf8NameText, ANameThatIsNotUtf8IsSpelledSoThatItNamesItselfAgain) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"plain.txt", "plain.txt"},
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
        {"bad\xff\xfename.txt", "bad\\xff\\xfename.txt"},
        {"proj \xff-x", "proj \\xff-x"},
        {"cut \xe2\x80", "cut \\xe2\\x80"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"esc\x1b[2J", "esc\x1b[2J"}, // controls are the display's business, not the name's
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name_as_text(c.bytes), c.text) << c.bytes;
        EXPECT_TRUE(is_valid_utf8(name_as_text(c.bytes)));
        // A name that is already UTF-8 is its own text, so there is nothing to restore and the way
        // back gives nullopt.
        if (c.bytes == c.text) {
            EXPECT_EQ(name_from_text(c.text), std::nullopt);
        } else {
            EXPECT_EQ(name_from_text(c.text), c.bytes);
        }
    }
    // Upper-case hex digits are read too, and an escape may stand for an ASCII byte: 4A becomes J.
    EXPECT_EQ(name_from_text("a\\xFF\\x4A"), "a\xff" "J");
    // One digit, a letter that is no hex digit, and no digits at all: none is a whole escape, so
    // no other name results.
    EXPECT_EQ(name_from_text("half \\x4 and \\xg0 and \\x"), std::nullopt);
}

} // namespace
} // namespace qorva_base
