#include <qorva_config/toml/source.hpp>

#include <qorva_config/toml/codecs.hpp>
#include <qorva_config/toml/record.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace probe {

enum class Mode : std::uint8_t { Off, On, Auto };

/// A record of the kind other components read from TOML through the source.
struct Probe {
    std::string name;
    std::vector<std::uint32_t> sizes;
    std::map<std::string, std::string> labels;
    std::optional<std::uint64_t> count;
    Mode mode = Mode::Off;

    friend bool operator==(const Probe&, const Probe&) = default;
    static const qorva_json::Record<Probe>& record();
};

} // namespace probe

QORVA_CONFIG_ENUM_CODEC(probe::Mode);
QORVA_CONFIG_RECORD_CODEC(probe::Probe);

namespace probe {

const std::vector<std::string>& mode_names() {
    static const std::vector<std::string> names{"off", "on", "auto"};
    return names;
}

const qorva_json::Record<Probe>& Probe::record() {
    static const auto r = qorva_json::Record<Probe>("Probe")
                              .required("name", &Probe::name)
                              .defaulted("sizes", &Probe::sizes)
                              .defaulted("labels", &Probe::labels)
                              .optional("count", &Probe::count, qorva_config::usize)
                              .defaulted("mode", &Probe::mode);
    return r;
}

} // namespace probe

QORVA_CONFIG_ENUM_CODEC_DEFINE(probe::Mode, probe::mode_names());
QORVA_CONFIG_RECORD_CODEC_DEFINE(probe::Probe);

namespace qorva_config {
namespace {

using qorva_json::Kind;

TomlDocument parsed(std::string_view text) {
    auto document = TomlDocument::parse(text);
    EXPECT_TRUE(document.has_value()) << (document ? "" : document.error().display());
    return std::move(*document);
}

/// The keys of the table ahead, in the order the source hands them out; the table is consumed.
std::vector<std::string> keys_of_table(TomlSource& source) {
    std::vector<std::string> keys;
    EXPECT_TRUE(source.begin_object());
    for (;;) {
        auto key = source.next_key();
        EXPECT_TRUE(key.has_value());
        if (!key || !*key) break;
        keys.emplace_back(**key);
        EXPECT_TRUE(source.skip());
    }
    return keys;
}

TEST(TomlSource, VisitsTableEntriesInAscendingByteOrder) {
    // File order is z, é, A, a, m; bytes order puts upper case first and UTF-8 last.
    TomlDocument document = parsed("z = 1\n\"é\" = 2\nA = 3\na = 4\n[m]\n");
    TomlSource source(document);
    ASSERT_TRUE(source.begin_object());
    std::vector<std::string> keys;
    for (;;) {
        auto key = source.next_key();
        ASSERT_TRUE(key.has_value());
        if (!*key) break;
        keys.emplace_back(**key);
        ASSERT_TRUE(source.skip());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"A", "a", "m", "z", "é"}));
}

TEST(TomlSource, VisitsTableEntriesInDocumentOrderWhenAsked) {
    // Tables made by a header or by a dotted key come where their key first stands.
    TomlDocument document = parsed("z = 1\n\"é\" = 2\nq.x = 0\nA = 3\n[m.n]\n[b]\nk = 1\nc = 2\n");
    TomlSource source(document, TomlKeyOrder::Document);
    EXPECT_EQ(keys_of_table(source), (std::vector<std::string>{"z", "é", "q", "A", "m", "b"}));

    TomlDocument table = parsed("[b]\nk = 1\nc = 2\n");
    TomlSource inner(table, TomlKeyOrder::Document);
    ASSERT_TRUE(inner.begin_object());
    ASSERT_EQ(inner.next_key().value(), std::optional<std::string_view>("b"));
    EXPECT_EQ(keys_of_table(inner), (std::vector<std::string>{"k", "c"}));
}

TEST(TomlSource, PresentsScalarsAndContainersAsTheFrameworkExpects) {
    TomlDocument document = parsed("b = true\nf = -inf\ni = -7\nn = nan\ns = 'x'\nt = {}\nu = 7\nv = [1]\n");
    TomlSource source(document);
    ASSERT_TRUE(source.begin_object());
    auto next = [&](std::string_view expected_key, Kind expected_kind) {
        auto key = source.next_key();
        ASSERT_TRUE(key && *key);
        EXPECT_EQ(**key, expected_key);
        EXPECT_EQ(source.peek().value(), expected_kind);
    };
    next("b", Kind::Bool);
    EXPECT_EQ(source.read_bool().value(), true);
    next("f", Kind::Number);
    auto f = source.read_number().value();
    EXPECT_EQ(f.type, qorva_json::Number::Type::Float);
    EXPECT_EQ(f.f, -INFINITY);
    next("i", Kind::Number);
    auto i = source.read_number().value();
    EXPECT_EQ(i.type, qorva_json::Number::Type::Signed);
    EXPECT_EQ(i.i, -7);
    next("n", Kind::Number);
    EXPECT_TRUE(std::isnan(source.read_number().value().f));
    next("s", Kind::String);
    EXPECT_EQ(source.read_string().value(), "x");
    next("t", Kind::Object);
    ASSERT_TRUE(source.skip());
    next("u", Kind::Number);
    auto u = source.read_number().value();
    EXPECT_EQ(u.type, qorva_json::Number::Type::Unsigned);
    EXPECT_EQ(u.u, 7u);
    next("v", Kind::Array);
    ASSERT_TRUE(source.skip());
    EXPECT_EQ(source.next_key().value(), std::nullopt);
}

TEST(TomlSource, PresentsDateTimesAsTablesHoldingTheirText) {
    struct Case {
        const char* literal;
        const char* text;
    };
    const Case cases[] = {
        {"1979-05-27T07:32:00Z", "1979-05-27T07:32:00Z"},
        {"1979-05-27T00:32:00.999999-07:00", "1979-05-27T00:32:00.999999-07:00"},
        {"1979-05-27 07:32:00+05:30", "1979-05-27T07:32:00+05:30"},
        {"1979-05-27T07:32:00", "1979-05-27T07:32:00"},
        {"1979-05-27", "1979-05-27"},
        {"07:32:00.5", "07:32:00.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.literal);
        TomlDocument document = parsed(std::string("d = ") + c.literal + "\n");
        TomlSource source(document);
        ASSERT_TRUE(source.begin_object());
        ASSERT_TRUE(source.next_key().value());
        EXPECT_TRUE(source.next_is_datetime());
        EXPECT_EQ(source.next_type_name(), "datetime");
        EXPECT_EQ(source.peek().value(), Kind::Object);
        ASSERT_TRUE(source.begin_object());
        EXPECT_EQ(source.next_key().value(), std::optional<std::string_view>("$__toml_private_datetime"));
        EXPECT_EQ(source.read_string().value(), c.text);
        EXPECT_EQ(source.next_key().value(), std::nullopt);
        EXPECT_EQ(document.to_value(),
                  nlohmann::json::parse(std::string(R"({"d":{"$__toml_private_datetime":")") + c.text + "\"}}"));
    }
}

TEST(TomlDocument, ConvertsToAJsonValue) {
    TomlDocument document = parsed("a = [1, 'two', 3.5, false]\n[t.u]\nv = -1\n[[w]]\nx = 1\n[[w]]\n");
    EXPECT_EQ(document.to_value(),
              nlohmann::json::parse(R"({"a":[1,"two",3.5,false],"t":{"u":{"v":-1}},"w":[{"x":1},{}]})"));
}

TEST(TomlSource, ReadsDeclaredRecords) {
    auto probe = read_toml<probe::Probe>(
        "name = \"p\"\nsizes = [1, 2]\ncount = 0\nmode = { auto = {} }\nextra = { deep = [1] }\n"
        "[labels]\nb = \"2\"\na = \"1\"\n");
    ASSERT_TRUE(probe.has_value()) << probe.error().display();
    EXPECT_EQ(*probe, (probe::Probe{"p", {1, 2}, {{"a", "1"}, {"b", "2"}}, 0, probe::Mode::Auto}));

    // Positional: the required `name` first, the rest may run out, surplus elements are dropped.
    // Positional: fields declared `defaulted` may run out, surplus elements are dropped unread.
    auto positional = read_toml<std::map<std::string, probe::Probe>>(
        "a = [\"n\", [], {}, 1]\nb = [\"m\", [3], {}, 9, \"on\", \"surplus\", 1.5]\n");
    ASSERT_TRUE(positional.has_value()) << positional.error().display();
    EXPECT_EQ(positional->at("a"), (probe::Probe{"n", {}, {}, 1, probe::Mode::Off}));
    EXPECT_EQ(positional->at("b"), (probe::Probe{"m", {3}, {}, 9, probe::Mode::On}));
    // An `optional` field has no default in the array form: it must be given.
    auto too_short = read_toml<std::map<std::string, probe::Probe>>("a = [\"n\"]\n");
    ASSERT_FALSE(too_short.has_value());
    EXPECT_EQ(too_short.error().message(), "invalid length 3, expected struct Probe with 5 elements");
    EXPECT_EQ(too_short.error().key_path(), "a");
}

TEST(TomlSource, ErrorsCarryPositionSpanAndKeyPath) {
    struct Case {
        const char* name;
        const char* toml;
        const char* display;
        const char* key_path;
    };
    const Case cases[] = {
        {"value inside an inline table, columns counted in characters",
         "name = \"é\"\nlabels = { \"ü\" = \"ok\", x = 1 }\n",
         "TOML parse error at line 2, column 28\n"
         "  |\n"
         "2 | labels = { \"ü\" = \"ok\", x = 1 }\n"
         "  |                            ^\n"
         "invalid type: integer `1`, expected a string\n",
         "labels.x"},
        {"array elements add no path segment",
         "name = \"n\"\nsizes = [\n  1,\n  -2,\n]\n",
         "TOML parse error at line 4, column 3\n"
         "  |\n"
         "4 |   -2,\n"
         "  |   ^^\n"
         "invalid value: integer `-2`, expected u32\n",
         "sizes"},
        {"a span over several lines is marked to the end of its first line",
         "name = \"n\"\nlabels = [\n  1111111111,\n]\n",
         "TOML parse error at line 2, column 10\n"
         "  |\n"
         "2 | labels = [\n"
         "  |          ^^^^^^^^^^\n"
         "invalid type: sequence, expected a map\n",
         "labels"},
        {"a missing field points at the table it is missing from",
         "[labels]\na = \"1\"\n",
         "TOML parse error at line 1, column 1\n"
         "  |\n"
         "1 | [labels]\n"
         "  | ^^^^^^^^\n"
         "missing field `name`\n",
         ""},
        {"a usize field names its type",
         "name = \"n\"\ncount = 1.0\n",
         "TOML parse error at line 2, column 9\n"
         "  |\n"
         "2 | count = 1.0\n"
         "  |         ^^^\n"
         "invalid type: floating point `1.0`, expected usize\n",
         "count"},
        {"an unknown variant named in the table form points at its key",
         "name = \"n\"\nmode = { ON = [] }\n",
         "TOML parse error at line 2, column 10\n"
         "  |\n"
         "2 | mode = { ON = [] }\n"
         "  |          ^^\n"
         "unknown variant `ON`, expected one of `off`, `on`, `auto`\n",
         "mode"},
        {"a non-empty unit payload",
         "name = \"n\"\nmode = { on = [1] }\n",
         "TOML parse error at line 2, column 15\n"
         "  |\n"
         "2 | mode = { on = [1] }\n"
         "  |               ^^^\n"
         "expected empty array\n",
         "mode"},
        {"lines above 9 widen the gutter",
         "\n\n\n\n\n\n\n\n\nname = 5\n",
         "TOML parse error at line 10, column 8\n"
         "   |\n"
         "10 | name = 5\n"
         "   |        ^\n"
         "invalid type: integer `5`, expected a string\n",
         "name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto probe = read_toml<probe::Probe>(c.toml);
        ASSERT_FALSE(probe.has_value());
        EXPECT_EQ(probe.error().kind(), TomlError::Kind::Data);
        EXPECT_EQ(probe.error().display(), c.display);
        EXPECT_EQ(probe.error().key_path(), c.key_path);
    }
}

TEST(TomlDocument, ReportsSyntaxErrorsWithTheParsersMessage) {
    struct Case {
        const char* name;
        const char* toml;
        const char* display;
    };
    const Case cases[] = {
        {"a key defined twice", "a = 1\na = 2\n",
         "TOML parse error at line 2, column 5\n"
         "  |\n"
         "2 | a = 2\n"
         "  |     ^\n"
         "Error while parsing key-value pair: cannot redefine existing integer 'a'\n"},
        {"an integer beyond 64 bits", "[x]\nbig = 9223372036854775808\n",
         "TOML parse error at line 2, column 26\n"
         "  |\n"
         "2 | big = 9223372036854775808\n"
         "  |                          ^\n"
         "Error while parsing decimal integer: '9223372036854775808' is not representable in 64 bits\n"},
        {"a float too large for 64 bits", "[x]\nhuge = [1.0, 1_0e4_00]\n",
         "TOML parse error at line 2, column 14\n"
         "  |\n"
         "2 | huge = [1.0, 1_0e4_00]\n"
         "  |              ^^^^^^^^\n"
         "floating-point number overflowed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = TomlDocument::parse(c.toml);
        ASSERT_FALSE(document.has_value());
        EXPECT_EQ(document.error().kind(), TomlError::Kind::Syntax);
        EXPECT_EQ(document.error().display(), c.display);
        EXPECT_EQ(document.error().key_path(), "");
        EXPECT_EQ(document.error().document(), std::optional<std::string>(c.toml));
    }
    // A tiny float is no overflow: it reads as zero.
    EXPECT_TRUE(TomlDocument::parse("tiny = 1e-400\n").has_value());
}

TEST(TomlError, WithoutAPositionShowsTheKeyPath) {
    EXPECT_EQ(TomlError(TomlError::Kind::Data, "missing field `k`", std::nullopt, "mcp.curation", std::nullopt).display(),
              "missing field `k`\nin `mcp.curation`\n");
    EXPECT_EQ(TomlError(TomlError::Kind::Data, "oops", std::nullopt, "", std::nullopt).display(), "oops\n");
    // A position but no document: no excerpt either.
    EXPECT_EQ(TomlError(TomlError::Kind::Data, "oops", TomlError::Span{0, 1}, "a", std::nullopt).display(),
              "oops\nin `a`\n");
}

TEST(TomlError, LocationCountsCharacters) {
    auto probe = read_toml<probe::Probe>("name = \"n\"\nlabels = { \"日本\" = 1 }\n");
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().location(), (qorva_json::Position{2, 19}));
    EXPECT_EQ(probe.error().span(), (TomlError::Span{33, 34}));
}

} // namespace
} // namespace qorva_config
