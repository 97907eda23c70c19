/*
 * Pins the text of the default call summary: the tool's name, a colon and a space, then the input
 * as compact JSON. The table runs each input through a plain tool's member function and through
 * the free function, so the two have to agree. The other tests check that line breaks are escaped,
 * that long input is not cut, and that SharedTool passes on the summary of the tool it holds.
 */
#include <qorva_tools/framework/shared_tool.hpp>
#include <qorva_tools/framework/tool.hpp>

#include "framework/fake_tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Object members are sorted at each depth while arrays keep their order, so [{"b":1,"a":2},3]
// becomes [{"a":2,"b":1},3]. The input need not be an object: a string, number, array or null
// follows the name directly.
TEST(CallSummaryTest, DefaultIsNameSeparatorAndCanonicalCompactJson) {
    struct Case {
        std::string label;
        json input;
        std::string expected;
    };
    // In the raw literals a backslash and the letter after it are two characters, which is what
    // the escaped output holds. The DEL row uses an ordinary literal on both sides because it
    // expects the raw byte.
    const std::vector<Case> cases = {
        {"empty object", json::object(), "web: {}"},
        {"members sorted by name", json::parse(R"({"query":"q","operation":"search"})"),
         R"(web: {"operation":"search","query":"q"})"},
        {"nested objects sorted, arrays keep order",
         json::parse(R"({"z":[{"b":1,"a":2},3,{"d":null,"c":true}],"a":{"y":1.5,"x":"v"}})"),
         R"(web: {"a":{"x":"v","y":1.5},"z":[{"a":2,"b":1},3,{"c":true,"d":null}]})"},
        {"line break, tab, quote, backslash escaped", json{{"text", "a\nb\tc\"d\\e"}},
         R"(web: {"text":"a\nb\tc\"d\\e"})"},
        {"other controls as lower-case \\u00xx", json{{"t", std::string("\x01\x1f\b\f\r", 5)}},
         R"(web: {"t":"\u0001\u001f\b\f\r"})"},
        {"slash and DEL unescaped", json{{"t", "a/b\x7f"}}, "web: {\"t\":\"a/b\x7f\"}"},
        {"non-ASCII raw", json{{"t", "café 中文 — ✓"}}, R"(web: {"t":"café 中文 — ✓"})"},
        {"string input", json("just text"), R"(web: "just text")"},
        {"number input", json(42), "web: 42"},
        {"float input", json(2.0), "web: 2.0"},
        {"array input", json::array({1, "two", nullptr}), R"(web: [1,"two",null])"},
        {"null input", json(nullptr), "web: null"},
        {"booleans", json{{"f", false}, {"t", true}}, R"(web: {"f":false,"t":true})"},
    };
    const qorva_tools_test::PlainTool tool("web");
    for (const auto& c : cases) {
        EXPECT_EQ(tool.tool_call_summary(c.input), c.expected) << c.label;
        EXPECT_EQ(qorva_tools::default_tool_call_summary("web", c.input), c.expected) << c.label;
    }
}

TEST(CallSummaryTest, NeverContainsARawLineBreak) {
    const auto summary =
        qorva_tools::default_tool_call_summary("Write", {{"content", "line 1\nline 2\r\n"}});
    EXPECT_EQ(summary.find('\n'), std::string::npos);
    EXPECT_EQ(summary.find('\r'), std::string::npos);
}

// The expected text is rebuilt from the full 300000 characters, so truncation or an ellipsis would
// break equality.
TEST(CallSummaryTest, VeryLargeInputComesOutWhole) {
    const std::string content(300000, 'x');
    const auto summary = qorva_tools::default_tool_call_summary("Write", {{"content", content}});
    EXPECT_EQ(summary, "Write: {\"content\":\"" + content + "\"}");
}

TEST(CallSummaryTest, SharedToolSummaryIsTheHeldToolsUnderItsOwnName) {
    // The computer-use tool heads its summary with the name it was registered under.
    const qorva_tools::SharedTool tool(std::make_shared<qorva_tools_test::PlainTool>("MyCua"));
    EXPECT_EQ(tool.tool_call_summary({{"op", {{"kind", "click"}, {"y", 2}, {"x", 1}}}}),
              R"(MyCua: {"op":{"kind":"click","x":1,"y":2}})");
    EXPECT_EQ(tool.tool_call_summary(json::object()), "MyCua: {}");
}

} // namespace
