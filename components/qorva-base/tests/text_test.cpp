#include <gtest/gtest.h>
#include <qorva_base/text.hpp>
#include <string>
#include <unicode/uchar.h>
#include <vector>

namespace qorva_base {
namespace {

TEST(TextTest, WhitespaceIsExactlyTheUnicodeWhiteSpaceProperty) {
    std::size_t count = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const bool icu = u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0;
        ASSERT_EQ(is_whitespace(cp), icu) << std::hex << static_cast<std::uint32_t>(cp);
        count += icu ? 1 : 0;
    }
    EXPECT_EQ(count, 25u);
}

TEST(TextTest, Trim) {
    struct Case {
        std::string input;
        std::string both;
        std::string start;
        std::string end;
    };
    const std::vector<Case> cases = {
        {"", "", "", ""},
        {"   ", "", "", ""},
        {"word", "word", "word", "word"},
        {" \t\n\r\v\f a b \n", "a b", "a b \n", " \t\n\r\v\f a b"},
        // NBSP, ideographic space, line separator, next line, en quad.
        {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85\xE2\x80\x80", "x",
         "x\xE2\x80\xA8\xC2\x85\xE2\x80\x80", "\xC2\xA0\xE3\x80\x80x"},
        // Zero-width space (U+200B) and BOM are not White_Space.
        {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF",
         "\xE2\x80\x8Bx\xEF\xBB\xBF"},
        // Ill-formed bytes are never white space.
        {" \xFF ", "\xFF", "\xFF ", " \xFF"},
        {" \xA0", "\xA0", "\xA0", " \xA0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim(c.input), c.both) << c.input;
        EXPECT_EQ(trim_start(c.input), c.start) << c.input;
        EXPECT_EQ(trim_end(c.input), c.end) << c.input;
    }
}

TEST(TextTest, FullCaseMappingInTheRootLocale) {
    struct Case {
        std::string input;
        std::string lower;
        std::string upper;
    };
    const std::vector<Case> cases = {
        {"", "", ""},
        {"Hello, World", "hello, world", "HELLO, WORLD"},
        {"ÀÉÎÕÜ", "àéîõü", "ÀÉÎÕÜ"},
        {"ΟΔΟΣ ΣΑ", "οδος σα", "ΟΔΟΣ ΣΑ"},    // final sigma only at a word's end
        {"İstanbul", "i̇stanbul", "İSTANBUL"}, // dotted capital I: i + U+0307 (root, not Turkish)
        {"straße", "straße", "STRASSE"},
        {"ǅ", "ǆ", "Ǆ"},
        {"A\xFF"
         "B",
         "a\xEF\xBF\xBD"
         "b",
         "A\xEF\xBF\xBD"
         "B"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_lowercase(c.input), c.lower) << c.input;
        EXPECT_EQ(to_uppercase(c.input), c.upper) << c.input;
    }
}

TEST(TextTest, AsciiHelpersTouchOnlyAscii) {
    EXPECT_EQ(to_ascii_lowercase("ÀBc-Z"), "Àbc-z");
    EXPECT_EQ(to_ascii_uppercase("àbC-z"), "àBC-Z");
    EXPECT_TRUE(eq_ignore_ascii_case("Content-Type", "content-TYPE"));
    EXPECT_FALSE(eq_ignore_ascii_case("É", "é"));
    EXPECT_FALSE(eq_ignore_ascii_case("abc", "abcd"));
}

TEST(TextTest, Split) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split("a,,b,", ","), (V{"a", "", "b", ""}));
    EXPECT_EQ(split("", ","), (V{""}));
    EXPECT_EQ(split("a::b::c", "::"), (V{"a", "b", "c"}));
    EXPECT_EQ(split("abc", ""), (V{"abc"}));
}

TEST(TextTest, SplitWhitespace) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_whitespace(""), V{});
    EXPECT_EQ(split_whitespace("  \t "), V{});
    EXPECT_EQ(split_whitespace(" git  status\u3000--short\n"), (V{"git", "status", "--short"}));
}

TEST(TextTest, Lines) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(lines(""), V{});
    EXPECT_EQ(lines("a"), (V{"a"}));
    EXPECT_EQ(lines("a\n"), (V{"a"}));
    EXPECT_EQ(lines("a\r\nb\n\nc"), (V{"a", "b", "", "c"}));
    EXPECT_EQ(lines("a\r"), (V{"a\r"}));
    EXPECT_EQ(lines("\n"), (V{""}));
}

TEST(TextTest, PercentDecode) {
    struct Case {
        std::string_view in;
        qorva_base::PlusAsSpace plus;
        std::string_view out;
    };
    using qorva_base::PlusAsSpace;
    const Case cases[] = {
        {"a%20b%2fc%2F", PlusAsSpace::No, "a b/c/"},
        {"a+b", PlusAsSpace::No, "a+b"},
        {"a+b%2B", PlusAsSpace::Yes, "a b+"},
        {"%", PlusAsSpace::No, "%"},
        {"%4", PlusAsSpace::No, "%4"},
        {"%41", PlusAsSpace::No, "A"},
        {"%zz%4g", PlusAsSpace::No, "%zz%4g"},
        {"%ff", PlusAsSpace::No, "\xff"},
        {"", PlusAsSpace::Yes, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(qorva_base::percent_decode(c.in, c.plus), c.out) << c.in;
    EXPECT_EQ(qorva_base::hex_digit_value('7'), 7);
    EXPECT_EQ(qorva_base::hex_digit_value('B'), 11);
    EXPECT_EQ(qorva_base::hex_digit_value('g'), -1);
}

} // namespace
} // namespace qorva_base
