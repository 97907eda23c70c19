/*
 * Checks how records described by a schema builder are read from JSON text, rebuilt from a parsed
 * value tree and written back, down to the exact error wording and column. The types in conv are
 * the fixtures: a struct lists its fields in a static record(), while enums and variants are
 * described by json_schema overloads. These schemas nest, so reading a Note leads on to the
 * schemas of Block and Usage through the member pointers it was built with. Many expectations
 * compare whole strings, so the order of calls in a record() chain and the names given to the
 * builders are part of what is tested. The schemas are function-local statics shared between
 * tests; other data belongs to the test that uses it.
 */
#include <qorva_json/json.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Records shaped like the conversation records: read straight from text, with tagged blocks.
namespace conv {

using qorva_json::Enum;
using qorva_json::Record;
using qorva_json::Tagged;

enum class Role { User, Assistant };
// An enum cannot carry a static record(), so its schema hangs on an empty tag parameter that names
// the type. An unqualified call finds this overload by argument-dependent lookup, because Role
// lives in conv; moving the overload to another namespace would break that.
inline const Enum<Role>& json_schema(std::type_identity<Role>) {
    // The order of the value() calls is the order in which a refusal lists the names: "expected
    // `user` or `assistant`".
    static const auto e = Enum<Role>("Role").value(Role::User, "user").value(Role::Assistant, "assistant");
    return e;
}
enum class Mark { Breakpoint };
inline const Enum<Mark>& json_schema(std::type_identity<Mark>) {
    // The label passed to Enum need not match the C++ type name, and JSON text carries only the
    // string given to value().
    static const auto e = Enum<Mark>("CacheBreakpoint").value(Mark::Breakpoint, "breakpoint");
    return e;
}

// Holds just the payload. The "type" member seen in JSON comes from the Block schema, so this
// record must not list it as a field.
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
    // The static is built on the first call and later calls return a reference to that same
    // schema.
    static const Record<Text>& record() {
        static const auto r = Record<Text>("Block::Text").required("text", &Text::text);
        return r;
    }
};
struct ToolUse {
    std::string id;
    std::string name;
    // Takes arbitrary JSON, which is kept as a tree. Object keys come back sorted, so
    // {"b":1,"a":null} is written as {"a":null,"b":1}.
    qorva_json::Value input;
    std::optional<qorva_json::Value> extra;
    bool operator==(const ToolUse&) const = default;
    static const Record<ToolUse>& record() {
        // The chain order fixes both the written order and the array form, where
        // ["tool_use","i","n",{}] fills id, name and input after the tag. The name Block::ToolUse
        // shows up in error texts such as "expected struct variant Block::ToolUse with 4
        // elements".
        static const auto r = Record<ToolUse>("Block::ToolUse")
                                  .required("id", &ToolUse::id)
                                  .required("name", &ToolUse::name)
                                  .required("input", &ToolUse::input)
                                  .optional("extra", &ToolUse::extra);
        return r;
    }
};
using Block = std::variant<Text, ToolUse>;
// The variant type itself belongs to std, but lookup still reaches conv through the template
// arguments Text and ToolUse.
inline const Tagged<Block>& json_schema(std::type_identity<Block>) {
    // The second argument names the member that holds the tag. It is written first, yet on reading
    // it may stand anywhere in the object, so the other members cannot be matched to an
    // alternative until it is found.
    static const auto t = Tagged<Block>("Block", "type").variant<Text>("text").variant<ToolUse>("tool_use");
    return t;
}

struct Usage {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache = 0;
    // Range is checked on reading: 2147483648 is one above the largest 32-bit signed value and is
    // refused as "expected i32" instead of wrapping.
    std::int32_t delta = 0;
    bool operator==(const Usage&) const = default;
    static const Record<Usage>& record() {
        // The two required fields come first so that a short array works: [1,2] leaves cache and
        // delta at their defaults, while [1] fails for want of output. The length error still
        // counts all four fields.
        static const auto r = Record<Usage>("Usage")
                                  .required("input", &Usage::input)
                                  .required("output", &Usage::output)
                                  .defaulted("cache", &Usage::cache)
                                  .defaulted("delta", &Usage::delta);
        return r;
    }
};

struct Note {
    Role role = Role::User;
    std::vector<Block> blocks;
    std::optional<Mark> mark;
    std::string label;
    bool urgent = false;
    // Absent and null both read as an empty optional, and an empty optional is left out when
    // writing.
    std::optional<Usage> usage;
    // Travels as a two-element array, so [-5,20] is accepted and [1] is refused with "invalid
    // length 1".
    std::optional<std::pair<std::int32_t, std::int32_t>> coords;
    double score = 0;
    bool operator==(const Note&) const = default;
    static const Record<Note>& record() {
        // The omit calls apply to the field added just before them: label disappears when empty
        // and urgent when false. A defaulted field without such a call is still written, which is
        // why score shows up as 0.0. Inserting a field between a defaulted() and its omit call
        // would shift the rule to the wrong field.
        static const auto r = Record<Note>("Note")
                                  .required("role", &Note::role)
                                  .required("blocks", &Note::blocks)
                                  .optional("mark", &Note::mark)
                                  .defaulted("label", &Note::label)
                                  .omit_when_empty()
                                  .defaulted("urgent", &Note::urgent)
                                  .omit_when_false()
                                  .optional("usage", &Note::usage)
                                  .optional("coords", &Note::coords)
                                  .defaulted("score", &Note::score);
        return r;
    }
};

struct Strict {
    std::string a;
    std::string b;
    static const Record<Strict>& record() {
        // Without refuse_unknown_fields() an unlisted member is skipped, as the "x" member of a
        // Note is. Here it becomes an error that lists the accepted names.
        static const auto r = Record<Strict>("Strict").defaulted("a", &Strict::a).defaulted("b", &Strict::b).refuse_unknown_fields();
        return r;
    }
};

struct Open {
    std::string id;
    qorva_json::OtherMembers rest;
    static const Record<Open>& record() {
        // Members that match no listed field are collected in rest instead of being dropped, so
        // they survive a read followed by a write.
        static const auto r = Record<Open>("Open").required("id", &Open::id).others(&Open::rest);
        return r;
    }
};

// Puts tagged blocks inside a record that is itself a tagged alternative, so one buffered read has
// to work within another.
struct Batch {
    std::vector<Block> blocks;
    std::optional<Usage> usage;
    bool operator==(const Batch&) const = default;
    static const Record<Batch>& record() {
        static const auto r = Record<Batch>("Envelope::Batch").required("blocks", &Batch::blocks).optional("usage", &Batch::usage);
        return r;
    }
};
using Envelope = std::variant<Batch>;
inline const Tagged<Envelope>& json_schema(std::type_identity<Envelope>) {
    // "kind" differs from the "type" tag of the inner blocks, so a mix-up of the two levels would
    // show in the results.
    static const auto t = Tagged<Envelope>("Envelope", "kind").variant<Batch>("batch");
    return t;
}

} // namespace conv

namespace qorva_json {
namespace {
namespace record_test {

using namespace conv;

TEST(Record, ReadsTheObjectForm) {
    // Members are out of declaration order on purpose, and the second block has its tag between
    // other members. The unknown "x" is ignored, and the integer 2 is accepted for the double
    // score.
    auto r = read<Note>(R"({"blocks":[{"type":"text","text":"a"},{"input":{"b":1,"a":2},"name":"n","type":"tool_use","id":"i"}],
                            "role":"assistant","mark":"breakpoint","usage":{"input":1,"output":2},"coords":[-5,20],"score":2,"x":[{}]})");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    Note expected;
    expected.role = Role::Assistant;
    // The keys of input are given in another order than in the text; objects compare by content,
    // so the two are still equal.
    expected.blocks = {Text{"a"}, ToolUse{"i", "n", Value::parse(R"({"a":2,"b":1})"), std::nullopt}};
    expected.mark = Mark::Breakpoint;
    expected.usage = Usage{1, 2, 0, 0};
    expected.coords = std::pair(-5, 20);
    expected.score = 2.0;
    EXPECT_EQ(*r, expected);
}

TEST(Record, WritesFieldsInDeclarationOrderUnderTheOmissionRules) {
    Note n;
    n.blocks = {ToolUse{"i", "n", Value::parse(R"({"b":1,"a":null})"), Value::parse(R"({"sig":"s"})")}, Text{"x\ny"}};
    // The mark, label, urgent, usage and coords members are missing because they hold empty or
    // default values. The null inside input stays, since omission rules act on record fields and
    // not on the contents of a free value.
    EXPECT_EQ(write(n), R"({"role":"user","blocks":[{"type":"tool_use","id":"i","name":"n","input":{"a":null,"b":1},"extra":{"sig":"s"}},{"type":"text","text":"x\ny"}],"score":0.0})");
    n.label = "l";
    n.urgent = true;
    n.mark = Mark::Breakpoint;
    n.usage = Usage{1, 2, 3, -4};
    n.coords = std::pair(-5, 20);
    // An empty required array must still be written as [], because reading the record back without
    // blocks would fail.
    n.blocks.clear();
    EXPECT_EQ(write(n), R"({"role":"user","blocks":[],"mark":"breakpoint","label":"l","urgent":true,"usage":{"input":1,"output":2,"cache":3,"delta":-4},"coords":[-5,20],"score":0.0})");
    EXPECT_EQ(write(n, Style::Pretty), R"({
  "role": "user",
  "blocks": [],
  "mark": "breakpoint",
  "label": "l",
  "urgent": true,
  "usage": {
    "input": 1,
    "output": 2,
    "cache": 3,
    "delta": -4
  },
  "coords": [
    -5,
    20
  ],
  "score": 0.0
})");
    // Going through a value tree loses declaration order: its objects sort their keys, so blocks
    // now comes before role.
    EXPECT_EQ(to_compact(to_value(n)), R"({"blocks":[],"coords":[-5,20],"label":"l","mark":"breakpoint","role":"user","score":0.0,"urgent":true,"usage":{"cache":3,"delta":-4,"input":1,"output":2}})");
}

// One refused input with the complete message expected for it, position included.
struct NoteFail {
    std::string text;
    std::string display;
};

class NoteFails : public testing::TestWithParam<NoteFail> {};

TEST_P(NoteFails, GivesTheExactTextAndPosition) {
    auto r = read<Note>(GetParam().text);
    ASSERT_FALSE(r.has_value()) << GetParam().text;
    EXPECT_EQ(r.error().display(), GetParam().display) << GetParam().text;
}

// The column is that of the last character consumed when the error is found. A bad value points at
// its end, so "User" gives 14, its closing quote. A missing field points at the closing brace, and
// a duplicate key at the colon after it, as with 22 for the second role. Errors within a block
// point at the end of that block: for {"type":"text","text":1} that is 49, its closing brace, not
// 48 where the 1 stands.
INSTANTIATE_TEST_SUITE_P(
    Record, NoteFails,
    testing::Values(
        NoteFail{R"({})", "missing field `role` at line 1 column 2"},
        NoteFail{R"({"blocks":[]})", "missing field `role` at line 1 column 13"},
        NoteFail{R"({"role":"user"})", "missing field `blocks` at line 1 column 15"},
        NoteFail{R"({"role":"User","blocks":[]})", "unknown variant `User`, expected `user` or `assistant` at line 1 column 14"},
        NoteFail{R"({"role":"user","blocks":[],"mark":"x"})", "unknown variant `x`, expected `breakpoint` at line 1 column 37"},
        NoteFail{R"({"role":"user","role":"user"})", "duplicate field `role` at line 1 column 22"},
        NoteFail{R"({"role":"user","blocks":"text"})", "invalid type: string \"text\", expected a sequence at line 1 column 30"},
        NoteFail{R"({"role":"user","blocks":[],"label":null})", "invalid type: null, expected a string at line 1 column 39"},
        NoteFail{R"({"role":"user","blocks":[],"score":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 38"},
        NoteFail{R"({"role":"user","blocks":[],"coords":[1]})", "invalid length 1, expected a tuple of size 2 at line 1 column 39"},
        NoteFail{R"({"role":"user","blocks":[],"usage":{"input":1}})", "missing field `output` at line 1 column 46"},
        NoteFail{R"({"role":"user","blocks":[],"usage":{"input":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 46"},
        NoteFail{R"({"role":"user","blocks":[],"usage":{"input":1.5}})", "invalid type: floating point `1.5`, expected u64 at line 1 column 47"},
        NoteFail{R"({"role":"user","blocks":[],"usage":{"input":1,"output":2,"delta":2147483648}})", "invalid value: integer `2147483648`, expected i32 at line 1 column 75"},
        NoteFail{R"({"role":"user","blocks":[],"usage":[1]})", "invalid length 1, expected struct Usage with 4 elements at line 1 column 38"},
        NoteFail{R"({"role":"user","blocks":[],"usage":[1,2,3,4,5]})", "invalid length 5, expected 4 elements in sequence at line 1 column 46"},
        NoteFail{R"({"role":"user","blocks":[],"usage":"x"})", "invalid type: string \"x\", expected struct Usage at line 1 column 38"},
        // A block's own members are read from the buffer; the sequence around it gives the place.
        NoteFail{R"({"role":"user","blocks":[{"type":"text","text":1}]})", "invalid type: integer `1`, expected a string at line 1 column 49"},
        NoteFail{R"({"role":"user","blocks":[{"text":1,"type":"text"}]})", "invalid type: integer `1`, expected a string at line 1 column 49"},
        NoteFail{R"({"role":"user","blocks":[{"type":"tool_use","id":"i","name":"n"}]})", "missing field `input` at line 1 column 64"},
        NoteFail{R"({"role":"user","blocks":[["tool_use","i","n"]]})", "invalid length 2, expected struct variant Block::ToolUse with 4 elements at line 1 column 45"},
        NoteFail{R"({"role":"user","blocks":[{"type":"image"}]})", "unknown variant `image`, expected `text` or `tool_use` at line 1 column 40"},
        NoteFail{"{\"role\":\"user\",\n \"blocks\": [\n  {\"type\":\"text\"}\n ]}", "missing field `text` at line 3 column 17"},
        NoteFail{R"({"role":"user","blocks":[]} [])", "trailing characters at line 1 column 29"}));

TEST(Tagged, NestedTaggedRecordsInsideTheBuffer) {
    struct Case {
        std::string text;
        std::string outcome; // the record written back, or the error
    };
    // Data errors here carry no position, since the members come from the buffer and no outer
    // sequence supplies a place. The last case does have one: the text is broken at column 66, and
    // that syntax error is reported ahead of the repeated blocks. In the case with two "a" keys
    // inside input the message names id, so a free value tolerates repeated keys while record
    // fields do not.
    const Case cases[] = {
        {R"({"blocks":[{"text":"a","type":"text"},["tool_use","i","n",{"b":[1,{"d":2,"c":3}]}]],"kind":"batch"})",
         R"({"kind":"batch","blocks":[{"type":"text","text":"a"},{"type":"tool_use","id":"i","name":"n","input":{"b":[1,{"c":3,"d":2}]}}]})"},
        {R"({"kind":"batch","blocks":[{"type":"text","text":"a"}],"usage":[1,2]})",
         R"({"kind":"batch","blocks":[{"type":"text","text":"a"}],"usage":{"input":1,"output":2,"cache":0,"delta":0}})"},
        {R"({"kind":"batch","blocks":[{"type":"text","text":"a","text":"b"}]})", "duplicate field `text`"},
        {R"({"blocks":[{"type":"text","text":"a","text":"b"}],"kind":"batch"})", "duplicate field `text`"},
        {R"({"blocks":[{"text":"a","type":"text","type":"text"}],"kind":"batch"})", "duplicate field `type`"},
        {R"({"blocks":[{"type":"tool_use","id":"i","name":"n","input":{"a":1,"a":2},"id":"j"}],"kind":"batch"})", "duplicate field `id`"},
        {R"({"usage":{"input":1,"output":"2"},"blocks":[],"kind":"batch"})", "invalid type: string \"2\", expected u64"},
        {R"({"usage":{"input":1,"output":2},"blocks":[],"kind":"batch","usage":null})", "duplicate field `usage`"},
        {R"({"blocks":[{"type":"text","text":"a"}],"kind":"batch","blocks":[1})", "expected `,` or `]` at line 1 column 66"},
    };
    for (const auto& c : cases) {
        auto r = read<Envelope>(c.text);
        // Success and failure are folded into one string, so a case that unexpectedly succeeds
        // shows the written record in the failure output.
        std::string outcome = r ? write(*r) : r.error().display();
        EXPECT_EQ(outcome, c.outcome) << c.text;
        // The false turns parse exceptions off, so broken text yields a discarded value that can
        // be tested for instead of ending the test.
        auto parsed = Value::parse(c.text, nullptr, false);
        if (r && !parsed.is_discarded()) {
            // Whatever the text reader accepted must give an equal record when it comes through
            // the value tree, so the two reading paths cannot drift apart unnoticed.
            auto again = from_value<Envelope>(parsed);
            ASSERT_TRUE(again.has_value()) << c.text;
            EXPECT_EQ(*again, *r);
        }
    }
}

TEST(Record, ArrayFormTakesFieldsInDeclarationOrder) {
    auto r = read<Usage>("[1,2]");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (Usage{1, 2, 0, 0}));
    auto full = read<Usage>("[1,2,3,-4]");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(*full, (Usage{1, 2, 3, -4}));
    // The array form nests: the outer array gives role and blocks, and ["text","t"] is a block
    // with its tag first and its fields after it.
    auto note = read<Note>(R"(["user",[["text","t"]]])");
    ASSERT_TRUE(note.has_value()) << note.error().display();
    EXPECT_EQ(note->blocks, std::vector<Block>{Text{"t"}});
}

TEST(Record, DefaultedAcceptsAbsenceButNotNullOptionalTakesBoth) {
    auto absent = read<Usage>(R"({"input":1,"output":2})");
    ASSERT_TRUE(absent.has_value());
    EXPECT_EQ(absent->cache, 0U);
    // A default stands in for a missing member and not for null. The error points at column 34,
    // the last letter of null.
    auto null_default = read<Usage>(R"({"input":1,"output":2,"cache":null})");
    ASSERT_FALSE(null_default.has_value());
    EXPECT_EQ(null_default.error().display(), "invalid type: null, expected u64 at line 1 column 34");
    auto a = read<Note>(R"({"role":"user","blocks":[],"mark":null,"usage":null})");
    auto b = read<Note>(R"({"role":"user","blocks":[]})");
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(write(*a), R"({"role":"user","blocks":[],"score":0.0})");
}

TEST(Record, EnumsAcceptTheOneMemberObjectForm) {
    // A one-member object with a null value names the same enumerator as the plain string, so
    // {"assistant":null} equals "assistant".
    auto r = read<Note>(R"({"role":{"assistant":null},"blocks":[],"mark":{"breakpoint":null}})");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->role, Role::Assistant);
    EXPECT_EQ(r->mark, Mark::Breakpoint);
}

TEST(Record, RefusedUnknownFieldsListTheKeys) {
    auto r = read<Strict>(R"({"a":"1","c":2})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "unknown field `c`, expected `a` or `b` at line 1 column 13");
}

TEST(Record, OthersKeepUnknownMembersAndWriteThemAfterTheFields) {
    // Here z appears twice and the later value replaces the earlier, leaving two entries. That
    // differs from listed fields, where a repeat is an error.
    auto r = read<Open>(R"({"z":[1],"id":"x","b":{"d":1,"c":2},"z":true})");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->id, "x");
    EXPECT_EQ(r->rest.size(), 2U);
    // Listed fields come first whatever their place in the input, followed by the extra members in
    // key order, b before z.
    EXPECT_EQ(write(*r), R"({"id":"x","b":{"c":2,"d":1},"z":true})");
}

TEST(Record, FromValueHasNoPositions) {
    // A value tree does not remember where its parts stood in the text, so messages end after the
    // description, even for an error inside a block.
    auto r = from_value<Note>(Value::parse(R"({"role":"user","blocks":[{"type":"text"}]})"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "missing field `text`");
    auto missing = from_value<Usage>(Value::parse(R"({"output":1})"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "missing field `input`");
}

// Has no schema of its own; Package attaches the conversion to and from a "major.minor" string
// field by field.
struct Version {
    int major = 0;
    int minor = 0;
    bool operator==(const Version&) const = default;
};

// Splits at the first dot, so "1.2" gives 1 and 2. Text without a dot, such as "12", returns an
// error string, which the reader then shows as its own message.
std::expected<Version, std::string> parse_version(std::string_view text) {
    auto dot = text.find('.');
    if (dot == std::string_view::npos) return std::unexpected("not a version: " + std::string(text));
    return Version{std::stoi(std::string(text.substr(0, dot))), std::stoi(std::string(text.substr(dot + 1)))};
}
std::string format_version(const Version& v) { return std::to_string(v.major) + "." + std::to_string(v.minor); }

struct Package {
    std::string name;
    std::optional<Version> version;
    std::map<std::string, Version> deps;
    static const Record<Package>& record() {
        // Shows both ways to override how a field is coded. text_codec is enough for a value held
        // in one string, built from a parse and a format function, and it still serves an optional
        // field. custom takes a full read and write pair, needed for deps because the strings sit
        // inside a map.
        static const auto r = Record<Package>("Package")
                                  .required("name", &Package::name)
                                  .optional("version", &Package::version, text_codec<Version>(parse_version, format_version))
                                  .defaulted("deps", &Package::deps, custom<std::map<std::string, Version>>(
                                      [](Source& s, std::map<std::string, Version>& out) -> Status {
                                          // The standard map codec does the JSON work first,
                                          // including its type errors; versions are parsed only
                                          // once that has succeeded.
                                          std::map<std::string, std::string> raw;
                                          if (auto st = Codec<std::map<std::string, std::string>>::read(s, raw); !st) return st;
                                          for (auto& [k, v] : raw) {
                                              auto parsed = parse_version(v);
                                              // parse_version knows nothing of the input, so the
                                              // source wraps its plain message into a read error.
                                              if (!parsed) return std::unexpected(s.data_error(parsed.error()));
                                              out[k] = *parsed;
                                          }
                                          // An empty Status means success, since failures are
                                          // returned as unexpected values.
                                          return {};
                                      },
                                      [](Writer& w, const std::map<std::string, Version>& m) {
                                          w.begin_object();
                                          for (const auto& [k, v] : m) {
                                              // A key must be written directly before its value,
                                              // and the calls must stay between begin_object and
                                              // end_object for the output to be valid JSON.
                                              w.key(k);
                                              w.write_string(format_version(v));
                                          }
                                          w.end_object();
                                      }));
        return r;
    }
};

TEST(Record, CustomFieldCodecs) {
    auto r = read<Package>(R"({"name":"p","version":"1.2","deps":{"q":"3.4"}})");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->version, (Version{1, 2}));
    EXPECT_EQ(r->deps.at("q"), (Version{3, 4}));
    EXPECT_EQ(write(*r), R"({"name":"p","version":"1.2","deps":{"q":"3.4"}})");
    // The string itself is well formed, so the version parser's message is used, placed at the
    // closing quote in column 26. In the next input the number fails the string check before the
    // parser is called.
    auto bad = read<Package>(R"({"name":"p","version":"12"})");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "not a version: 12 at line 1 column 26");
    auto wrong = read<Package>(R"({"name":"p","version":12})");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().display(), "invalid type: integer `12`, expected a string at line 1 column 24");
}

TEST(Record, VectorsAndMapsAtTheTopLevel) {
    auto v = read<std::vector<Usage>>(R"([{"input":1,"output":2},[3,4]])");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, (std::vector<Usage>{{1, 2, 0, 0}, {3, 4, 0, 0}}));
    // A repeated map key replaces the earlier value and does not append to it, so b ends up empty.
    // The keys are then written in the order of std::map.
    auto m = read<std::map<std::string, std::vector<bool>>>(R"({"b":[true],"a":[false,true],"b":[]})");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(write(*m), R"({"a":[false,true],"b":[]})");
    auto bad = read<std::map<std::string, int>>(R"({"a":"x"})");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "invalid type: string \"x\", expected i32 at line 1 column 8");
    // The opening brace already rules out a sequence, so the error stands at column 1 and not at
    // the end of the value.
    auto wrong = read<std::vector<int>>("{}");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().display(), "invalid type: map, expected a sequence at line 1 column 1");
}

TEST(Record, StreamsARecordIntoASink) {
    // Counts the chunks as well as joining them, so the test can tell piecewise output from a
    // single large write.
    struct Collect final : Sink {
        bool write(std::string_view chunk) override {
            text += chunk;
            ++count;
            return true;
        }
        std::string text;
        int count = 0;
    } sink;
    Note n;
    // Each block takes 65 characters in compact form, so 500 of them exceed 32,000, enough to
    // force many chunks.
    n.blocks.assign(500, Text{std::string(40, 'w')});
    EXPECT_TRUE(write_to(sink, n, Style::Compact, 1024));
    EXPECT_EQ(sink.text, write(n));
    // The joined text alone would also match if everything arrived in one call; the count is what
    // proves the streaming.
    EXPECT_GT(sink.count, 10);
}

TEST(ErrorTexts, ExpectedNameLists) {
    // The wording changes with the length: two names are joined by "or", while three switch to
    // "one of" with commas.
    const std::vector<std::string> one{"a"}, two{"a", "b"}, three{"a", "b", "c"};
    EXPECT_EQ(expected_names(one), "`a`");
    EXPECT_EQ(expected_names(two), "`a` or `b`");
    EXPECT_EQ(expected_names(three), "one of `a`, `b`, `c`");
}

TEST(ErrorTexts, FoundForms) {
    EXPECT_EQ(describe_number(Number::from_unsigned(5)), "integer `5`");
    EXPECT_EQ(describe_number(Number::from_signed(-5)), "integer `-5`");
    EXPECT_EQ(describe_number(Number::from_float(1.5)), "floating point `1.5`");
    // A whole-valued float keeps its ".0" so that it cannot be taken for an integer, and very
    // large or small values are spelled out without an exponent.
    EXPECT_EQ(describe_number(Number::from_float(2.0)), "floating point `2.0`");
    EXPECT_EQ(describe_number(Number::from_float(1e20)), "floating point `100000000000000000000.0`");
    EXPECT_EQ(describe_number(Number::from_float(1.5e-7)), "floating point `0.00000015`");
    EXPECT_EQ(describe_string("a\"b\\c\nd\te\x01\x7f\xc3\xa9"), "string \"a\\\"b\\\\c\\nd\\te\\u{1}\\u{7f}\xc3\xa9\"");
    auto r = read<std::string>("true");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "invalid type: boolean `true`, expected a string at line 1 column 4");
}

TEST(ErrorTexts, DisplayAndPath) {
    ReadError e(ReadError::Kind::Data, "missing field `model`");
    EXPECT_EQ(e.display(), "missing field `model`");
    // Segments are added from the innermost outwards, as an error would collect them on its way
    // up. A bracketed index joins without a dot, which gives providers[2].model.
    e.prepend_path("model");
    e.prepend_path("[2]");
    e.prepend_path("providers");
    EXPECT_EQ(e.path(), "providers[2].model");
    // Line and column are appended to the display text once set. The path is kept apart and does
    // not appear there.
    e.set_position({3, 7});
    EXPECT_EQ(e.display(), "missing field `model` at line 3 column 7");
}

} // namespace record_test
} // namespace
} // namespace qorva_json
