/*
 * Checks how conversation messages and their content blocks are read from JSON, written back and
 * refused. Small builders put together the expected Message values, and two tables of cases drive
 * two parameterised tests: one reads a text, compares it with the built value and its written
 * form, then reads that form again; the other wants the read to fail with an exact message and
 * position. Plain tests cover what does not fit the tables: a list of messages, conversion to and
 * from a JSON value, and indented output.
 */
#include <qorva_types/message.hpp>

#include <qorva_base/time.hpp>
#include <qorva_json/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorva_types {
namespace {

using qorva_json::read;
using qorva_json::Value;
using qorva_json::write;

// Parses an RFC 3339 time for an expected value, so text must be valid. A failure prints the text
// itself, since calls made while a case table is built belong to no test that could name it.
qorva_base::SystemTime at(std::string_view text) {
    auto t = qorva_base::parse_rfc3339(text);
    // EXPECT rather than ASSERT, because ASSERT_TRUE returns without a value and so compiles only
    // in a function returning void.
    EXPECT_TRUE(t.has_value()) << text;
    return *t;
}

struct ReadCase {
    // Becomes the last part of the test's name, so it must differ from the other names even after
    // spaces and punctuation have turned into underscores: "a b" and "a-b" would clash.
    std::string name;
    // Objects need not list members in a fixed order; a block's type may even come last. Array
    // forms go by position: role, content, timestamp and cache breakpoint for a message, the type
    // and then its fields for a block. Optional values at the end may be left off, as the
    // signature is in ["thinking","x"].
    std::string text;
    // Null for an optional member such as timestamp or extra gives the same value as leaving it
    // out, but a null tool input is data: it stays Value(), distinct from the empty object
    // Value::object().
    Message expected;
    // Differs from text where reading normalises it: members come out in a fixed order, unknown
    // ones are dropped, and the keys of a tool input are sorted at both depths, so
    // {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
    std::string written; // the compact form written back
};

class MessageReads : public testing::TestWithParam<ReadCase> {};

TEST_P(MessageReads, ReadsAndWritesBack) {
    const auto& c = GetParam();
    auto m = read<Message>(c.text);
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().display();
    EXPECT_EQ(*m, c.expected) << c.name;
    EXPECT_EQ(write(*m), c.written) << c.name;
    // Reads the written form rather than c.text, because the two may differ; equality then shows
    // that writing kept everything the comparison sees.
    auto again = read<Message>(write(*m));
    ASSERT_TRUE(again.has_value()) << c.name;
    EXPECT_EQ(*again, *m) << c.name;
}

// Leaves timestamp and cache_breakpoint at their defaults, which count as absent: the "empty
// content" case expects such a message to be written with role and content alone.
Message with(Role role, std::vector<ContentBlock> content) {
    Message m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

// Takes and returns the message by value so that builders nest, as in marked(stamped(with(...),
// "...")). Times are compared as instants: the text 09:26:53.589793200-00:30 must equal
// 09:56:53.5897932Z, half an hour later on the clock.
Message stamped(Message m, std::string_view time) {
    m.timestamp = at(time);
    return m;
}

// The text "breakpoint" and the object {"breakpoint":null} both read to this one value, which is
// written back as the plain text.
Message marked(Message m) {
    m.cache_breakpoint = CacheBreakpoint::Breakpoint;
    return m;
}

// Fractions of a second are expected in groups of three digits, with no more groups than needed:
// .5 comes back as .500, .000001 keeps six digits and .589793200 needs nine. Times are written in
// UTC, so 11:26:53+02:00 becomes 09:26:53Z. Member names are case-sensitive, which is why
// "Role":"bad" is skipped as unknown instead of counting as a second role. In strings the quote,
// the backslash and control characters are escaped, while / and é are written as they are.
INSTANTIATE_TEST_SUITE_P(
    Conversation, MessageReads,
    testing::Values(
        ReadCase{"empty content", R"({"role":"user","content":[]})", with(Role::User, {}), R"({"role":"user","content":[]})"},
        ReadCase{"null breakpoint and timestamp", R"({"role":"user","content":[],"cache_breakpoint":null,"timestamp":null})",
                 with(Role::User, {}), R"({"role":"user","content":[]})"},
        ReadCase{"breakpoint text", R"({"cache_breakpoint":"breakpoint","role":"tool","content":[]})", marked(with(Role::Tool, {})),
                 R"({"role":"tool","content":[],"cache_breakpoint":"breakpoint"})"},
        ReadCase{"breakpoint object form", R"({"role":"user","content":[],"cache_breakpoint":{"breakpoint":null}})",
                 marked(with(Role::User, {})), R"({"role":"user","content":[],"cache_breakpoint":"breakpoint"})"},
        ReadCase{"role object form", R"({"role":{"assistant":null},"content":[]})", with(Role::Assistant, {}),
                 R"({"role":"assistant","content":[]})"},
        ReadCase{"unknown members skipped", R"({"role":"user","x":{"y":[1,2]},"content":[],"Role":"bad"})", with(Role::User, {}),
                 R"({"role":"user","content":[]})"},
        ReadCase{"offset timestamp to UTC", R"({"role":"user","content":[],"timestamp":"2025-03-14T11:26:53+02:00"})",
                 stamped(with(Role::User, {}), "2025-03-14T09:26:53Z"),
                 R"({"role":"user","content":[],"timestamp":"2025-03-14T09:26:53Z"})"},
        ReadCase{"milliseconds", R"({"role":"user","content":[],"timestamp":"2025-03-14T09:26:53.5Z"})",
                 stamped(with(Role::User, {}), "2025-03-14T09:26:53.500Z"),
                 R"({"role":"user","content":[],"timestamp":"2025-03-14T09:26:53.500Z"})"},
        ReadCase{"microseconds", R"({"role":"user","content":[],"timestamp":"2025-03-14T09:26:53.000001Z"})",
                 stamped(with(Role::User, {}), "2025-03-14T09:26:53.000001Z"),
                 R"({"role":"user","content":[],"timestamp":"2025-03-14T09:26:53.000001Z"})"},
        ReadCase{"nanoseconds", R"({"role":"user","content":[],"timestamp":"2025-03-14T09:26:53.589793200-00:30"})",
                 stamped(with(Role::User, {}), "2025-03-14T09:56:53.5897932Z"),
                 R"({"role":"user","content":[],"timestamp":"2025-03-14T09:56:53.589793200Z"})"},
        ReadCase{"all four blocks",
                 R"({"role":"assistant","content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"c1","name":"Read","input":{"path":"a"}},)"
                 R"({"type":"tool_result","tool_use_id":"c1","content":"ok","is_error":false},{"type":"thinking","thinking":"hm"}]})",
                 with(Role::Assistant, {TextBlock{"hi"}, ToolUseBlock{"c1", "Read", Value{{"path", "a"}}, std::nullopt},
                                        ToolResultBlock{"c1", "ok", false}, ThinkingBlock{"hm"}}),
                 R"({"role":"assistant","content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"c1","name":"Read","input":{"path":"a"}},)"
                 R"({"type":"tool_result","tool_use_id":"c1","content":"ok","is_error":false},{"type":"thinking","thinking":"hm"}]})"},
        ReadCase{"tag last reads like tag first",
                 R"({"role":"user","content":[{"text":"hi","type":"text"},{"is_error":true,"content":"bad","tool_use_id":"c","type":"tool_result"}]})",
                 with(Role::User, {TextBlock{"hi"}, ToolResultBlock{"c", "bad", true}}),
                 R"({"role":"user","content":[{"type":"text","text":"hi"},{"type":"tool_result","tool_use_id":"c","content":"bad","is_error":true}]})"},
        ReadCase{"null input kept", R"({"role":"assistant","content":[{"type":"tool_use","id":"c","name":"n","input":null}]})",
                 with(Role::Assistant, {ToolUseBlock{"c", "n", Value(), std::nullopt}}),
                 R"({"role":"assistant","content":[{"type":"tool_use","id":"c","name":"n","input":null}]})"},
        ReadCase{"null extra is absent", R"({"role":"assistant","content":[{"type":"tool_use","id":"c","name":"n","input":{},"extra":null}]})",
                 with(Role::Assistant, {ToolUseBlock{"c", "n", Value::object(), std::nullopt}}),
                 R"({"role":"assistant","content":[{"type":"tool_use","id":"c","name":"n","input":{}}]})"},
        ReadCase{"extra kept", R"({"role":"assistant","content":[{"type":"tool_use","id":"c","name":"n","input":{},"extra":{"thoughtSignature":"s"}}]})",
                 with(Role::Assistant, {ToolUseBlock{"c", "n", Value::object(), Value{{"thoughtSignature", "s"}}}}),
                 R"({"role":"assistant","content":[{"type":"tool_use","id":"c","name":"n","input":{},"extra":{"thoughtSignature":"s"}}]})"},
        ReadCase{"input keys sorted", R"({"role":"assistant","content":[{"type":"tool_use","id":"c","name":"n","input":{"b":1,"a":{"d":2,"c":3}}}]})",
                 with(Role::Assistant, {ToolUseBlock{"c", "n", Value::parse(R"({"a":{"c":3,"d":2},"b":1})"), std::nullopt}}),
                 R"({"role":"assistant","content":[{"type":"tool_use","id":"c","name":"n","input":{"a":{"c":3,"d":2},"b":1}}]})"},
        ReadCase{"thinking signature kept", R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"sig"}]})",
                 with(Role::Assistant, {ThinkingBlock{"t", "sig"}}),
                 R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"sig"}]})"},
        ReadCase{"thinking keeps the model that produced it",
                 R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"sig","producer":"claude-sonnet-4-5"}]})",
                 with(Role::Assistant, {ThinkingBlock{"t", "sig", "claude-sonnet-4-5"}}),
                 R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"sig","producer":"claude-sonnet-4-5"}]})"},
        ReadCase{"thinking without signature", R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"}]})",
                 with(Role::Assistant, {ThinkingBlock{"t", std::nullopt}}),
                 R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"}]})"},
        ReadCase{"null signature is absent", R"({"role":"assistant","content":[{"signature":null,"thinking":"t","type":"thinking"}]})",
                 with(Role::Assistant, {ThinkingBlock{"t", std::nullopt}}),
                 R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"}]})"},
        ReadCase{"thinking array form with signature", R"(["assistant",[["thinking","t","sig"]]])",
                 with(Role::Assistant, {ThinkingBlock{"t", "sig"}}),
                 R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"sig"}]})"},
        ReadCase{"message array form", R"(["user",[["text","a"],["tool_use","c","n",[1],{"k":true}]]])",
                 with(Role::User, {TextBlock{"a"}, ToolUseBlock{"c", "n", Value::array({1}), Value{{"k", true}}}}),
                 R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"c","name":"n","input":[1],"extra":{"k":true}}]})"},
        ReadCase{"array form with all four fields", R"(["tool",[["tool_result","c","out",false],["thinking","x"]],"2025-01-01T00:00:00Z","breakpoint"])",
                 marked(stamped(with(Role::Tool, {ToolResultBlock{"c", "out", false}, ThinkingBlock{"x"}}), "2025-01-01T00:00:00Z")),
                 R"({"role":"tool","content":[{"type":"tool_result","tool_use_id":"c","content":"out","is_error":false},{"type":"thinking","thinking":"x"}],)"
                 R"("timestamp":"2025-01-01T00:00:00Z","cache_breakpoint":"breakpoint"})"},
        ReadCase{"odd text escaped", R"({"role":"user","content":[{"type":"text","text":"a\"b\\c\u0001\n/é"}]})",
                 with(Role::User, {TextBlock{"a\"b\\c\x01\n/\xc3\xa9"}}),
                 R"({"role":"user","content":[{"type":"text","text":"a\"b\\c\u0001\n/é"}]})"}),
    [](const testing::TestParamInfo<ReadCase>& info) {
        // GoogleTest refuses parameter names with spaces or punctuation, so "null breakpoint and
        // timestamp" becomes null_breakpoint_and_timestamp.
        std::string n;
        // The cast is needed because std::isalnum is undefined for negative values other than EOF,
        // which a plain char may hold for non-ASCII bytes.
        for (char ch : info.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

// The "every role" case reads a list; it is checked here instead.
TEST(Message, EveryRoleReadsAndWrites) {
    // The outer array is a list of messages here, not one message in array form; the type asked
    // for decides how the brackets are read.
    auto list = read<std::vector<Message>>(R"([{"role":"user","content":[]},{"role":"assistant","content":[]},{"role":"system","content":[]},{"role":"tool","content":[]}])");
    ASSERT_TRUE(list.has_value());
    std::vector<Role> roles;
    for (const auto& m : *list) roles.push_back(m.role);
    // Order and length count too. The extra parentheses keep the commas between the braces from
    // splitting the macro's arguments.
    EXPECT_EQ(roles, (std::vector<Role>{Role::User, Role::Assistant, Role::System, Role::Tool}));
    EXPECT_EQ(as_str(Role::System), "system");
}

struct FailCase {
    std::string text;
    // Ends with the line and column of the error, both counted from 1. For a missing member that
    // is the closing brace: {"role":"user"} lacks content and is reported at column 15, its last
    // character.
    std::string display;
};

class MessageFails : public testing::TestWithParam<FailCase> {};

TEST_P(MessageFails, GivesTheExactText) {
    auto m = read<Message>(GetParam().text);
    // Prints the text because these cases have only a number for a name. The check must come
    // first, as error() may be asked for only when there is no value.
    ASSERT_FALSE(m.has_value()) << GetParam().text;
    EXPECT_EQ(m.error().display(), GetParam().display) << GetParam().text;
}

// Where an error is placed depends on when it is found. A block's type is checked as it is read,
// so a second type is reported at column 48, the colon after the key, and the unknown image at
// column 41, the end of its value. Other fields are checked once the block is complete, so a
// second text, whose key ends at column 58, is reported at column 63, the closing brace. In array
// form a block's length leaves out the type: ["tool_use","c","n"] has length 2 of 4, whereas the
// message ["user"] has length 1.
INSTANTIATE_TEST_SUITE_P(
    Conversation, MessageFails,
    testing::Values(
        FailCase{R"({})", "missing field `role` at line 1 column 2"},
        FailCase{R"({"content":[]})", "missing field `role` at line 1 column 14"},
        FailCase{R"({"role":"user"})", "missing field `content` at line 1 column 15"},
        FailCase{R"({"role":"user","content":[],"role":"tool"})", "duplicate field `role` at line 1 column 35"},
        FailCase{R"({"role":"User","content":[]})", "unknown variant `User`, expected one of `user`, `assistant`, `system`, `tool` at line 1 column 14"},
        FailCase{R"({"role":{"user":1},"content":[]})", "invalid type: integer `1`, expected unit at line 1 column 18"},
        FailCase{R"({"role":"user","content":"hi"})", "invalid type: string \"hi\", expected a sequence at line 1 column 29"},
        FailCase{R"({"role":"user","content":{}})", "invalid type: map, expected a sequence at line 1 column 26"},
        FailCase{R"({"role":"user","content":[],"cache_breakpoint":"yes"})", "unknown variant `yes`, expected `breakpoint` at line 1 column 52"},
        FailCase{R"({"role":"user","content":[],"timestamp":"yesterday"})", "input contains invalid characters at line 1 column 51"},
        FailCase{R"({"role":"user","content":[],"timestamp":5})", "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 41"},
        FailCase{R"(["user"])", "invalid length 1, expected struct Message with 4 elements at line 1 column 8"},
        FailCase{R"([])", "invalid length 0, expected struct Message with 4 elements at line 1 column 2"},
        FailCase{R"(["user",[],null,null,1])", "invalid length 5, expected 4 elements in sequence at line 1 column 23"},
        FailCase{R"("user")", "invalid type: string \"user\", expected struct Message at line 1 column 6"},
        // Blocks: read from the kept members, placed where the block ends.
        FailCase{R"({"role":"user","content":[{"type":"breakpoint"}]})", "unknown variant `breakpoint`, expected one of `text`, `tool_use`, `tool_result`, `thinking` at line 1 column 46"},
        FailCase{R"({"role":"user","content":[{"type":"image","source":{}}]})", "unknown variant `image`, expected one of `text`, `tool_use`, `tool_result`, `thinking` at line 1 column 41"},
        FailCase{R"({"role":"user","content":[{"text":"a"}]})", "missing field `type` at line 1 column 38"},
        FailCase{R"({"role":"user","content":[{"type":"text","type":"text","text":"a"}]})", "duplicate field `type` at line 1 column 48"},
        FailCase{R"({"role":"user","content":[{"type":1}]})", "invalid type: integer `1`, expected variant identifier at line 1 column 35"},
        FailCase{R"({"role":"user","content":["text"]})", "invalid type: string \"text\", expected internally tagged enum ContentBlock at line 1 column 32"},
        FailCase{R"({"role":"user","content":[{"type":"text"}]})", "missing field `text` at line 1 column 41"},
        FailCase{R"({"role":"user","content":[{"type":"text","text":null}]})", "invalid type: null, expected a string at line 1 column 53"},
        FailCase{R"({"role":"user","content":[{"type":"text","text":"a","text":"b"}]})", "duplicate field `text` at line 1 column 63"},
        FailCase{R"({"role":"user","content":[{"type":"tool_use","id":"c","input":{}}]})", "missing field `name` at line 1 column 65"},
        FailCase{R"({"role":"user","content":[{"type":"tool_use","id":"c","name":"n"}]})", "missing field `input` at line 1 column 65"},
        FailCase{R"({"role":"user","content":[{"type":"tool_use","id":7,"name":"n","input":1}]})", "invalid type: integer `7`, expected a string at line 1 column 73"},
        FailCase{R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":[{"type":"text","text":"x"}],"is_error":false}]})",
                 "invalid type: sequence, expected a string at line 1 column 122"},
        FailCase{R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"x"}]})", "missing field `is_error` at line 1 column 80"},
        FailCase{R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"x","is_error":"no"}]})",
                 "invalid type: string \"no\", expected a boolean at line 1 column 96"},
        FailCase{R"({"role":"user","content":[{"type":"thinking"}]})", "missing field `thinking` at line 1 column 45"},
        FailCase{R"({"role":"user","content":[["text"]]})", "invalid length 0, expected struct variant ContentBlock::Text with 1 element at line 1 column 34"},
        FailCase{R"({"role":"user","content":[["tool_use","c","n"]]})", "invalid length 2, expected struct variant ContentBlock::ToolUse with 4 elements at line 1 column 46"},
        FailCase{R"({"role":"user","content":[["tool_result","c","x"]]})", "invalid length 2, expected struct variant ContentBlock::ToolResult with 3 elements at line 1 column 49"},
        FailCase{R"({"role":"user","content":[["thinking"]]})", "invalid length 0, expected struct variant ContentBlock::Thinking with 2 elements at line 1 column 38"},
        FailCase{R"({"role":"user","content":[["text","a","b"]]})", "invalid length 2, expected 1 element in sequence at line 1 column 42"},
        FailCase{R"({"role":"user","content":[[]]})", "missing field `type` at line 1 column 28"},
        FailCase{"{\"role\":\"user\",\n\"content\":[\n{\"type\":\"text\",\"text\":1}\n]}", "invalid type: integer `1`, expected a string at line 3 column 24"},
        // Syntax errors keep the reader's own place.
        FailCase{R"({"role":"user","content":[{"type":"text","text":"a"])", "expected `,` or `}` at line 1 column 52"},
        FailCase{R"({"role":"user","content":[]} x)", "trailing characters at line 1 column 30"}));

TEST(Message, TextHelperAndFromValue) {
    Message m = Message::text(Role::Assistant, "hello");
    EXPECT_EQ(write(m), R"({"role":"assistant","content":[{"type":"text","text":"hello"}]})");
    auto v = qorva_json::to_value(m);
    // Equality of objects ignores key order: this literal puts content before role, while the
    // written text has role first.
    EXPECT_EQ(v, Value::parse(R"({"content":[{"text":"hello","type":"text"}],"role":"assistant"})"));
    auto back = qorva_json::from_value<Message>(v);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, m);
    auto bad = qorva_json::from_value<Message>(Value::parse(R"({"role":"user","content":[{"type":"text"}]})"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "missing field `text`");
}

TEST(Message, PrettyFormOfASessionEntry) {
    // The empty text must still be written as "", while the absent extra leaves no member at all.
    Message m = with(Role::Assistant, {ToolUseBlock{"c", "Bash", Value{{"command", "ls"}, {"cwd", "/"}}, std::nullopt}, TextBlock{""}});
    m.timestamp = at("2025-03-14T09:26:53.589793200Z");
    // Line breaks and two-space indents inside this raw string are part of the comparison, so
    // reformatting it breaks the test. No line break may follow the last brace.
    EXPECT_EQ(write(m, qorva_json::Style::Pretty), R"({
  "role": "assistant",
  "content": [
    {
      "type": "tool_use",
      "id": "c",
      "name": "Bash",
      "input": {
        "command": "ls",
        "cwd": "/"
      }
    },
    {
      "type": "text",
      "text": ""
    }
  ],
  "timestamp": "2025-03-14T09:26:53.589793200Z"
})");
}

} // namespace
} // namespace qorva_types
