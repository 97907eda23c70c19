/*
 * Pins down the exact JSON text the writer produces, then checks it by reading it back. Doubles,
 * string escapes and whole values are compared byte for byte with expected strings, and
 * compact_size is held to the length of the text actually written. The later tests drive a Writer
 * token by token or through a sink that records each chunk, then join the chunks to see that
 * streaming changes nothing. A final test hands files in both styles to Python as an independent
 * reader. Most value tests share one small document, built by parsing a literal.
 */
#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>

#include <nlohmann/json.hpp>
#include <qorva_base/utf8.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

namespace qorva_json {
namespace {

TEST(FormatDouble, ShortestDigitsPlainOrExponent) {
    struct Case {
        double value;
        std::string text;
    };
    // The cases sit on both sides of each switch in notation: 0.00001 stays plain while 0.000001
    // becomes 1e-6, and 1e15 stays plain while 1e16 becomes 1e+16. Plain whole numbers keep ".0",
    // negative zero keeps its sign, and NaN and the infinities become null because JSON has no
    // form for them.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {0.1, "0.1"},
        {0.00123, "0.00123"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {123456789012345.6, "123456789012345.6"},
        {1e16, "1e+16"},
        {1.25e16, "1.25e+16"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {-2.5, "-2.5"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

TEST(FormatDouble, ReadsBackToTheSameValue) {
    // The comparison is exact, so a single lost digit fails it. 9007199254740993 is 2^53 + 1,
    // which a double cannot hold; the literal is already rounded to 9007199254740992 before it is
    // formatted. 5e-324 is the smallest subnormal.
    for (double v : {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e20, 123.456e-10, 5e-324, 1e300, 9007199254740993.0}) {
        auto parsed = parse(format_double(v));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->get<double>(), v);
    }
}

TEST(Escapes, OnlyQuoteBackslashAndControlsAreEscaped) {
    std::string text = "q\" b\\ s/ del\x7f nl\n tab\t cr\r bs\b ff\f us\x1f nul";
    // Appended on its own because building a std::string from a literal stops at the first NUL.
    text += '\0';
    text += " \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80";
    std::string out;
    append_quoted(out, text);
    EXPECT_EQ(out, "\"q\\\" b\\\\ s/ del\x7f nl\\n tab\\t cr\\r bs\\b ff\\f us\\u001f nul\\u0000 \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80\"");
}

TEST(Escapes, LongRunsAreCopiedWhole) {
    std::string text(100, 'x');
    text[37] = '"';
    text[64] = '\x01';
    // Indexes 37 and 64 are replaced, which leaves runs of 37, 26 (38 to 63) and 35 (65 to 99)
    // plain characters around the two escapes.
    std::string expected = "\"" + std::string(37, 'x') + "\\\"" + std::string(26, 'x') + "\\u0001" + std::string(35, 'x') + "\"";
    std::string out;
    append_quoted(out, text);
    EXPECT_EQ(out, expected);
}

TEST(Escapes, EveryTextWrittenIsValidUtf8) {
    // A file name or a path with bytes that are not UTF-8 must not make the whole document one
    // that a vendor (or our own reader) refuses.
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::string mark = "\xEF\xBF\xBD";
    // The number of marks follows how far a sequence was well formed. E2 80 is a proper start of a
    // character, so the cut pair yields one mark; C0 can never start one and ED may not be
    // followed by A0, so there every byte gets its own.
    const std::vector<Case> cases = {
        {"proj \xff-x", "\"proj " + mark + "-x\""},
        {"bad\xff\xfename.txt", "\"bad" + mark + mark + "name.txt\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"cut \xe2\x80", "\"cut " + mark + "\""},                   // a character cut off
        {"overlong \xc0\xaf", "\"overlong " + mark + mark + "\""},  // no overlong forms
        {"surrogate \xed\xa0\x80", "\"surrogate " + mark + mark + mark + "\""},
        {"\xff\"\x01", "\"" + mark + "\\\"\\u0001\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_quoted(out, c.input);
        EXPECT_EQ(out, c.expected) << c.input;
        EXPECT_TRUE(parse(out).has_value()) << out;
    }
}

// The escaper writes long texts a piece at a time: what straddles a piece's end (a character of
// several bytes, a cut one, an escape) must come out as it would one character at a time.
TEST(Escapes, LongTextsAreWrittenAsCharacterByCharacter) {
    // The reference result: bytes below 0x80 are quoted one at a time by append_quoted itself, and
    // the rest is judged by the UTF-8 decoder, so no input to the escaper here is long enough to
    // be split.
    const auto one_by_one = [](std::string_view text) {
        std::string out = "\"";
        for (std::size_t i = 0; i < text.size();) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c < 0x80) {
                std::string piece;
                append_quoted(piece, text.substr(i, 1));
                // Drops the surrounding quotes: a newline comes back as four characters, of which
                // the middle two, the escape, are kept.
                out += piece.substr(1, piece.size() - 2);
                ++i;
                continue;
            }
            const auto decoded = qorva_base::decode_utf8_char(text, i);
            // A decoded length of zero still advances one byte, otherwise the loop would never
            // end.
            const std::size_t length = decoded.length == 0 ? 1 : decoded.length;
            out += decoded.status == qorva_base::Utf8Status::Valid ? std::string(text.substr(i, length))
                                                                   : std::string(qorva_base::kReplacementCharacterUtf8);
            i += length;
        }
        return out + "\"";
    };
    const std::vector<std::string> fillers = {"\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xc3\xa9", "\n", "\x01",
                                              "\xe2\x80", "\xff", "\"", "line\t"};
    // Each shift moves the filler by one byte against any fixed cut position, so cuts fall at
    // different places within it.
    for (std::size_t shift = 0; shift < 5; ++shift) {
        for (const auto& filler : fillers) {
            std::string text(shift, 'x');
            while (text.size() < 13000) text += filler + "abc";
            // The prefix shows that append_quoted adds to the string and leaves what was there;
            // its 5 bytes are taken off again for the size check below.
            std::string out = "kept:";
            append_quoted(out, text);
            EXPECT_EQ(out, "kept:" + one_by_one(text)) << "filler " << filler << ", shift " << shift;
            EXPECT_EQ(compact_size(Value(text)), out.size() - 5) << "filler " << filler;
        }
    }
}

Value sample() {
    // Keys are given out of order (b before a), and empty containers appear both nested and at the
    // top level, so sorting and the short forms of empties are both exercised.
    auto v = parse(R"({"b":[1,-2,{"x":[],"y":{}}],"a":"t\n","c":1.5,"d":null,"e":[true,false],"f":{}})");
    EXPECT_TRUE(v.has_value());
    return *v;
}

TEST(ValueWriter, CompactHasNoBlanksAndSortedKeys) {
    EXPECT_EQ(to_compact(sample()), R"({"a":"t\n","b":[1,-2,{"x":[],"y":{}}],"c":1.5,"d":null,"e":[true,false],"f":{}})");
}

// The size is counted, not written: it must be the written text's, whatever the value holds.
TEST(ValueWriter, CompactSizeIsTheLengthOfTheCompactText) {
    Value controls = Value::object();
    controls["k\"ey\x01"] = std::string("q\" b\\ \b\f\n\r\t \x01\x1f \x7f caf\xc3\xa9 \xf0\x9f\x98\x80");
    // Ill-formed bytes make the written length differ from the input's: the first text has 10
    // bytes, but its one bad byte becomes a 3-byte mark, giving 12 plus two quotes.
    Value ill = Value::array({std::string("bad \xff byte"), std::string("cut \xe2\x82")});
    Value ill_key = Value::object();
    ill_key[std::string("k\xc3")] = 1;
    Value bytes = Value::binary({1, 200, 3});
    // The smallest 64-bit integer is spelled as a subtraction because 9223372036854775808 does not
    // fit a long long literal.
    const std::vector<Value> cases = {
        sample(),
        Value(),
        Value(true),
        Value(false),
        Value(0),
        Value(-9223372036854775807LL - 1),
        Value(18446744073709551615ULL),
        Value(1.5),
        Value(1e+16),
        Value(std::nan("")),
        Value(""),
        Value::array(),
        Value::object(),
        Value::array({Value::array({Value::object()}), 1, "x"}),
        controls,
        ill,
        ill_key,
        bytes,
    };
    for (const auto& value : cases) EXPECT_EQ(compact_size(value), to_compact(value).size()) << to_compact(value);
}

TEST(ValueWriter, PrettyGolden) {
    const std::string golden = R"({
  "a": "t\n",
  "b": [
    1,
    -2,
    {
      "x": [],
      "y": {}
    }
  ],
  "c": 1.5,
  "d": null,
  "e": [
    true,
    false
  ],
  "f": {}
})";
    EXPECT_EQ(to_pretty(sample()), golden);
    EXPECT_EQ(to_pretty(Value::array()), "[]");
    EXPECT_EQ(to_pretty(Value::object()), "{}");
    EXPECT_EQ(to_pretty(Value(3)), "3");
}

TEST(Writer, TokensInPrettyAndCompactStyles) {
    for (Style style : {Style::Compact, Style::Pretty}) {
        std::string out;
        Writer w(out, style);
        w.begin_object();
        // Keys come out in the order of the calls, z before a, unlike the sorted keys of a Value.
        // Each key call must be followed by exactly one value.
        w.key("z");
        w.write_uint(18446744073709551615ULL);
        w.key("a");
        w.begin_array();
        w.write_int(-3);
        w.write_double(2.0);
        // A whole Value may be written inside an open array; in pretty style its lines are
        // indented from the current depth.
        w.write_value(sample().at("b"));
        w.begin_object();
        w.end_object();
        w.end_array();
        w.key("n");
        w.write_null();
        w.end_object();
        if (style == Style::Compact) {
            EXPECT_EQ(out, R"({"z":18446744073709551615,"a":[-3,2.0,[1,-2,{"x":[],"y":{}}],{}],"n":null})");
        } else {
            EXPECT_EQ(out, R"({
  "z": 18446744073709551615,
  "a": [
    -3,
    2.0,
    [
      1,
      -2,
      {
        "x": [],
        "y": {}
      }
    ],
    {}
  ],
  "n": null
})");
        }
    }
}

// Keeps a copy of every chunk, since the view is only borrowed for the call. The chunk is recorded
// before the answer is given, so refused writes are counted too.
class RecordingSink final : public Sink {
public:
    bool write(std::string_view chunk) override {
        chunks.emplace_back(chunk);
        return !fail;
    }
    std::vector<std::string> chunks;
    bool fail = false;
};

TEST(Writer, StreamsToASinkInChunks) {
    Value v = Value::array();
    for (int i = 0; i < 2000; ++i) v.push_back(std::string(50, 'a' + i % 26));
    // Far longer than the 8192-byte buffer, so this one string has to be split across chunks.
    v.push_back(std::string(30000, 'q'));
    RecordingSink sink;
    {
        Writer w(sink, Style::Compact, 8192);
        w.write_value(v);
        w.raw("\n");
        EXPECT_TRUE(w.flush());
    }
    std::string joined;
    for (const auto& c : sink.chunks) {
        // A chunk may exceed the buffer size slightly, by up to 300 bytes. The text is 136005
        // bytes in all, so this bound alone already implies at least 17 chunks.
        EXPECT_LE(c.size(), 8192U + 300U);
        joined += c;
    }
    EXPECT_GT(sink.chunks.size(), 10U);
    EXPECT_EQ(joined, to_compact(v) + "\n");
}

TEST(Writer, AStreamedTextIsJudgedByWholeCharacters) {
    // Pieces of a long string are cut between characters: a character across a cut stays whole.
    std::string text;
    // Mixing 4-byte and 3-byte steps makes the 100-byte buffer fill at varying points within
    // characters. A character judged in halves would show up as replacement marks in the joined
    // text.
    for (int i = 0; i < 3000; ++i) text += i % 7 == 0 ? "\xf0\x9f\x98\x80" : "\xc3\xa9x";
    RecordingSink sink;
    {
        Writer w(sink, Style::Compact, 100);
        w.write_string(text);
        EXPECT_TRUE(w.flush());
    }
    std::string joined;
    for (const auto& c : sink.chunks) joined += c;
    EXPECT_EQ(joined, "\"" + text + "\"");
}

TEST(Writer, StopsWhenTheSinkFails) {
    RecordingSink sink;
    sink.fail = true;
    Writer w(sink, Style::Compact, 16);
    // The text is longer than the 16-byte buffer, so the sink is called, and its refusal noticed,
    // before any flush.
    w.write_value(Value(std::string(100, 'x')));
    EXPECT_FALSE(w.ok());
    auto count = sink.chunks.size();
    w.write_string("more");
    EXPECT_FALSE(w.flush());
    // After a failure nothing more reaches the sink, neither from later writes nor from flush.
    EXPECT_EQ(sink.chunks.size(), count);
}

TEST(Writer, OutputIsReadByPython) {
    if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is missing";
    // The process id keeps test runs going on at the same time out of each other's files.
    auto dir = std::filesystem::temp_directory_path() / ("qorva-json-py-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string odd = "quote\" backslash\\ slash/ del\x7f ctl\x01\x1f nl\n tab\t \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xe2\x80\xa8";
    Value doc = Value::object();
    doc["text"] = odd;
    doc[odd] = Value::array({0.1, 1.0, 100.0, 0.00123, 1e15, 1e16, 1.5e-7, -0.0, 1e300, 5e-324, std::nan(""), 18446744073709551615ULL, -9223372036854775807LL - 1});
    doc["nested"] = sample();
    std::vector<std::string> paths;
    int n = 0;
    for (Style style : {Style::Compact, Style::Pretty}) {
        for (const Value& v : {doc, sample(), Value(odd), Value::array()}) {
            auto path = dir / ("doc" + std::to_string(n++) + ".json");
            std::string text;
            Writer w(text, style);
            w.write_value(v);
            // The temporary stream is destroyed at the end of this statement, which closes the
            // file before Python opens it.
            std::ofstream(path, std::ios::binary) << text;
            paths.push_back(path.string());
        }
    }
    std::string command = "python3 -c 'import json,sys; [json.load(open(p, encoding=\"utf-8\")) for p in sys.argv[1:]]'";
    for (const auto& p : paths) command += " '" + p + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    // Python reads the floats back to the same values.
    std::string check = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                        "v=[x for k,x in d.items() if k not in (\"text\",\"nested\")][0]; "
                        "sys.exit(0 if v[:10]==[0.1,1.0,100.0,0.00123,1e15,1e16,1.5e-7,-0.0,1e300,5e-324] and v[10] is None else 1)' '" +
                        paths[0] + "'";
    // paths[0] is the compact form of doc. The script finds the array as the one key that is
    // neither "text" nor "nested", which avoids quoting the odd key for the shell; v[10] is the
    // NaN, read back as None.
    EXPECT_EQ(std::system(check.c_str()), 0);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace qorva_json
