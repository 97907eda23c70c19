/*
 * Checks what parse returns for JSON text: the exact message, position and kind of its errors, and
 * the exact values it builds. The error cases are a table run through one parameterised test, so a
 * new case is one more row. The tests after it cover number types and their limits, duplicate
 * keys, escapes, long strings, nesting depth and whitespace. Some compare through to_compact, so
 * they depend on the writer too.
 */
#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace qorva_json {
namespace {

// One refused input. display is the whole text including the position, so a changed word or a
// shifted column fails the case.
struct ErrorCase {
    std::string text;
    std::string display;
    ReadError::Kind kind;
};

class ParseErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrors, GivesTheMessageAndPosition) {
    const auto& c = GetParam();
    auto r = parse(c.text);
    // Must be an ASSERT: the lines below read r.error(), which is there only if parsing failed.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().display(), c.display) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
}

using K = ReadError::Kind;

INSTANTIATE_TEST_SUITE_P(
    Vocabulary, ParseErrors,
    testing::Values(
        ErrorCase{"", "EOF while parsing a value at line 1 column 0", K::Eof},
        ErrorCase{"   ", "EOF while parsing a value at line 1 column 3", K::Eof},
        ErrorCase{"x", "expected value at line 1 column 1", K::Syntax},
        ErrorCase{"[1,x]", "expected value at line 1 column 4", K::Syntax},
        ErrorCase{"\v1", "expected value at line 1 column 1", K::Syntax},
        ErrorCase{"{\"type\":\"ping\"} x", "trailing characters at line 1 column 17", K::Syntax},
        ErrorCase{"1 2", "trailing characters at line 1 column 3", K::Syntax},
        ErrorCase{"[", "EOF while parsing a list at line 1 column 1", K::Eof},
        ErrorCase{"[1", "EOF while parsing a list at line 1 column 2", K::Eof},
        ErrorCase{"[1,", "EOF while parsing a value at line 1 column 3", K::Eof},
        ErrorCase{"{", "EOF while parsing an object at line 1 column 1", K::Eof},
        ErrorCase{"{\"a\"", "EOF while parsing an object at line 1 column 4", K::Eof},
        ErrorCase{"{\"a\":", "EOF while parsing a value at line 1 column 5", K::Eof},
        ErrorCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6", K::Eof},
        ErrorCase{"{\"a\":1,", "EOF while parsing a value at line 1 column 7", K::Eof},
        ErrorCase{"\"abc", "EOF while parsing a string at line 1 column 4", K::Eof},
        ErrorCase{"\"ab\\", "EOF while parsing a string at line 1 column 4", K::Eof},
        ErrorCase{"{\"a\" 1}", "expected `:` at line 1 column 6", K::Syntax},
        ErrorCase{"[1 2]", "expected `,` or `]` at line 1 column 4", K::Syntax},
        ErrorCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8", K::Syntax},
        ErrorCase{"{1:2}", "key must be a string at line 1 column 2", K::Syntax},
        ErrorCase{"{\"a\":1,2:3}", "key must be a string at line 1 column 8", K::Syntax},
        ErrorCase{"[1,]", "trailing comma at line 1 column 4", K::Syntax},
        ErrorCase{"{\"a\":1,}", "trailing comma at line 1 column 8", K::Syntax},
        ErrorCase{"\"\\x\"", "invalid escape at line 1 column 3", K::Syntax},
        ErrorCase{"\"\\u12x4\"", "invalid escape at line 1 column 7", K::Syntax},
        ErrorCase{"\"\\u12\"", "EOF while parsing a string at line 1 column 6", K::Eof},
        ErrorCase{"01", "invalid number at line 1 column 2", K::Syntax},
        ErrorCase{"-a", "invalid number at line 1 column 2", K::Syntax},
        ErrorCase{"-", "EOF while parsing a value at line 1 column 1", K::Eof},
        ErrorCase{"1.", "EOF while parsing a value at line 1 column 2", K::Eof},
        ErrorCase{"1.a", "invalid number at line 1 column 3", K::Syntax},
        ErrorCase{"1e", "EOF while parsing a value at line 1 column 2", K::Eof},
        ErrorCase{"1e+", "EOF while parsing a value at line 1 column 3", K::Eof},
        ErrorCase{"1ex", "invalid number at line 1 column 3", K::Syntax},
        ErrorCase{"1e400", "number out of range at line 1 column 5", K::Syntax},
        ErrorCase{"-1e400", "number out of range at line 1 column 6", K::Syntax},
        ErrorCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7", K::Syntax},
        ErrorCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13", K::Syntax},
        ErrorCase{"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8", K::Syntax},
        ErrorCase{"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9", K::Syntax},
        ErrorCase{"\"\xff\"", "invalid unicode code point at line 1 column 2", K::Syntax},
        ErrorCase{"\"\xc3\x28\"", "invalid unicode code point at line 1 column 2", K::Syntax},
        ErrorCase{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2", K::Syntax},
        ErrorCase{"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2", K::Syntax},
        ErrorCase{"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2", K::Syntax},
        ErrorCase{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3", K::Syntax},
        ErrorCase{"\"a\\n\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0", K::Syntax},
        ErrorCase{"tru", "EOF while parsing a value at line 1 column 3", K::Eof},
        ErrorCase{"trux", "expected ident at line 1 column 4", K::Syntax},
        ErrorCase{"nul", "EOF while parsing a value at line 1 column 3", K::Eof},
        ErrorCase{"fals3", "expected ident at line 1 column 5", K::Syntax},
        ErrorCase{"{\n  \"a\": x\n}", "expected value at line 2 column 8", K::Syntax},
        ErrorCase{"[\r\n1,\r\n]", "trailing comma at line 3 column 1", K::Syntax}));

TEST(Parse, ReadsValuesWithExactNumbers) {
    auto v = parse(R"( {"b": [1, -2, 2.5, 18446744073709551615, -9223372036854775808], "a": {"x": null, "y": true, "z": false}, "s": "t"} )");
    ASSERT_TRUE(v.has_value()) << v.error().display();
    // The sign decides the integer type: 1 is stored as unsigned and -2 as signed, while 2.5 is a
    // float.
    EXPECT_EQ(v->at("b").at(0).type(), Value::value_t::number_unsigned);
    EXPECT_EQ(v->at("b").at(1).type(), Value::value_t::number_integer);
    EXPECT_EQ(v->at("b").at(2).type(), Value::value_t::number_float);
    // The largest unsigned and the smallest signed 64-bit integer. A detour through double would
    // round the first up to 18446744073709551616.
    EXPECT_EQ(v->at("b").at(3).get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_EQ(v->at("b").at(4).get<std::int64_t>(), INT64_MIN);
    // The members come out sorted by key (a, b, s), although the input begins with b.
    EXPECT_EQ(to_compact(*v), R"({"a":{"x":null,"y":true,"z":false},"b":[1,-2,2.5,18446744073709551615,-9223372036854775808],"s":"t"})");
}

// The first two cases lie one step outside the 64-bit ranges and turn into the nearest double
// instead of failing. An exponent makes a float even of a whole number such as 1e2.
TEST(Parse, IntegersBeyond64BitsAndMinusZeroBecomeFloats) {
    struct Case {
        std::string text;
        double value;
    };
    // The small end differs from the large one: 1e-400 quietly becomes 0.0, while the error table
    // has 1e400 refused as out of range. 5e-324 is the smallest positive double and must survive.
    for (const Case& c : {Case{"18446744073709551616", 18446744073709551616.0},
                          Case{"-9223372036854775809", -9223372036854775809.0}, Case{"1e2", 100.0},
                          Case{"1E-2", 0.01}, Case{"5e-324", 5e-324}, Case{"1e-400", 0.0}}) {
        auto v = parse(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        ASSERT_EQ(v->type(), Value::value_t::number_float) << c.text;
        EXPECT_EQ(v->get<double>(), c.value) << c.text;
    }
    auto minus_zero = parse("-0");
    ASSERT_TRUE(minus_zero.has_value());
    ASSERT_TRUE(minus_zero->is_number_float());
    // -0.0 == 0.0 holds, so only the sign bit can show that the minus was kept.
    EXPECT_TRUE(std::signbit(minus_zero->get<double>()));
}

// The second "a" replaces the value 1 by 3 and leaves a single member.
TEST(Parse, LaterDuplicateKeyWins) {
    auto v = parse(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(to_compact(*v), R"({"a":3,"b":2})");
}

// The raw string hands the backslashes to the parser untouched. The pair d83d, de00 joins to
// 0x10000 + (0x3d << 10) + 0x200 = U+1F600, four bytes in UTF-8, and the last item holds the same
// character unescaped.
TEST(Parse, DecodesEscapesAndSurrogatePairs) {
    auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d", "\ud83d\ude00", "\u0000", "é😀"])");
    ASSERT_TRUE(v.has_value()) << v.error().display();
    EXPECT_EQ(v->at(0).get<std::string>(), "\"\\/\b\f\n\r\t");
    EXPECT_EQ(v->at(1).get<std::string>(), "\xc3\xa9\xe4\xb8\xad");
    EXPECT_EQ(v->at(2).get<std::string>(), "\xf0\x9f\x98\x80");
    // Built with a length, because a plain "\0" literal would convert to an empty string.
    EXPECT_EQ(v->at(3).get<std::string>(), std::string(1, '\0'));
    EXPECT_EQ(v->at(4).get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80");
}

// Each half is 1000 + 2 + 37 = 1039 bytes, with a two-byte character between the plain runs. The
// escape in the middle means the text before and after it must be joined without loss.
TEST(Parse, AcceptsLongPlainAndMixedStrings) {
    std::string text(1000, 'a');
    text += "\xc3\xa9";
    text += std::string(37, 'b');
    auto v = parse("\"" + text + "\\n" + text + "\"");
    ASSERT_TRUE(v.has_value()) << v.error().display();
    EXPECT_EQ(v->get<std::string>(), text + "\n" + text);
}

// The limit strikes at the opening bracket of level 128, which is why the error names column 128
// and not the end of the text.
TEST(Parse, Accepts127LevelsAndRefusesThe128th) {
    std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse(ok).has_value());
    std::string deep = std::string(128, '[') + std::string(128, ']');
    auto r = parse(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "recursion limit exceeded at line 1 column 128");
    std::string objects;
    // These objects are left unclosed: the depth error must come at the 128th brace, before the
    // end of the input is noticed.
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    auto o = parse(objects);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().message(), "recursion limit exceeded");
}

// Form feed and the no-break space (bytes c2 a0) count as whitespace elsewhere, but JSON allows
// just space, tab, carriage return and line feed.
TEST(Parse, OnlyJsonWhitespaceIsSkipped) {
    EXPECT_TRUE(parse(" \t\r\n1 \t\r\n").has_value());
    EXPECT_FALSE(parse("\f1").has_value());
    EXPECT_FALSE(parse("1\xc2\xa0").has_value());
}

} // namespace
} // namespace qorva_json
