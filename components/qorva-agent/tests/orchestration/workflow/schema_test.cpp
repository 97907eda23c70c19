/*
 * Pins the stage schema compiler and the answer checker to their exact results and error texts.
 * Two helpers flatten either outcome into one string, "<ok>" or the displayed error, so each table
 * row compares a schema, and for the checker an answer, with one expected text. Schema text is
 * first compiled into a node, and an answer is then parsed and checked against that node. After
 * each table a few direct assertions look at what the flattened string hides: the compiled node's
 * contents and the parsed value handed back.
 */
#include <qorva_agent/orchestration/workflow/schema.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace qorva_agent::orchestration::workflow {
namespace {
namespace schema_test {

std::string compile_error(const std::string& text) {
    auto compiled = compile_schema_text(text);
    return compiled ? "<ok>" : compiled.error().display();
}

// The "schema: " prefix keeps a schema that fails to compile apart from an answer that fails the
// check, so a mistyped schema in a row cannot pass for a checking error.
std::string check(const std::string& schema, const std::string& answer) {
    auto node = compile_schema_text(schema);
    if (!node) return "schema: " + node.error().display();
    auto checked = check_json_text_against_schema(answer, *node);
    return checked ? "<ok>" : checked.error().display();
}

TEST(StageSchema, Compiling) {
    // The limit is on depth: 64 arrays around a string put the string at depth 64, which still
    // compiles. One more array puts it at depth 65, and the error names that innermost node by a
    // path of 65 "/items" steps.
    std::string items_64 = R"({"type":"string"})";
    for (int i = 0; i < 64; ++i) items_64 = R"({"type":"array","items":)" + items_64 + "}";
    const std::string items_65 = R"({"type":"array","items":)" + items_64 + "}";
    std::string path_65;
    for (int i = 0; i < 65; ++i) path_65 += "/items";
    struct Case {
        std::string schema;
        std::string expected;
    };
    // A type given as a list counts as missing, because only a string is accepted. Nested
    // properties are compiled even under a string type, while a properties or required value of
    // the wrong shape is ignored, as is format.
    const std::vector<Case> cases = {
        {R"({"type":"object"})", "<ok>"},
        {"{", "schema is not valid JSON: EOF while parsing an object at line 1 column 1"},
        {"[]", "schema node at `/` must be a JSON object"},
        {"{}", "schema node at `/` is missing a `type`"},
        {R"({"type":"float"})", "schema node at `/` has unsupported type `float`"},
        {R"({"type":["object","null"]})", "schema node at `/` is missing a `type`"},
        {R"({"type":"object","properties":{"a":{}}})", "schema node at `/properties/a` is missing a `type`"},
        {R"({"type":"array","items":"string"})", "schema node at `/items` must be a JSON object"},
        {R"({"type":"string","properties":{"a":{"type":"nope"}}})", "schema node at `/properties/a` has unsupported type `nope`"},
        {R"({"type":"object","properties":5,"required":"x","format":"email"})", "<ok>"},
        {items_64, "<ok>"},
        {items_65, "schema node at `" + path_65 + "` is nested too deeply (limit 64)"},
    };
    for (const auto& c : cases) EXPECT_EQ(compile_error(c.schema), c.expected) << c.schema;

    // The non-string entry 1 is dropped from required and the rest keep their order. Properties
    // come out sorted by name, so "a" is first although "z" was written first.
    auto node = compile_schema_text(R"({"type":"object","required":["a",1,"b"],"properties":{"z":{"type":"null"},"a":{"type":"string"}}})");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->required, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(node->properties.begin()->first, "a");
}

TEST(StageSchema, Checking) {
    const std::string findings = R"({"type":"object","required":["findings"]})";
    struct Case {
        std::string schema;
        std::string answer;
        std::string expected;
    };
    // Surrounding whitespace is accepted but a code fence is not stripped, so it fails at column
    // 1. How a number is written decides its type: 3.0 is no integer, while -3 does pass as a
    // number. In the last row the stray x is the fifth character, hence column 5.
    const std::vector<Case> cases = {
        {R"({"type":"object"})", "{}", "<ok>"},
        {R"({"type":"object"})", R"({"any":[1]})", "<ok>"},
        {R"({"type":"object"})", "[]", "at `/`: expected type `object`, found `array`"},
        {findings, "{}", "at `/`: missing required property `findings`"},
        {findings, "```json\n{\"findings\": []}\n```", "output is not valid JSON: expected value at line 1 column 1"},
        {findings, "  \n{\"findings\": []}\n\t ", "<ok>"},
        {R"({"type":"integer"})", "3", "<ok>"},
        {R"({"type":"integer"})", "3.0", "at `/`: expected type `integer`, found `number`"},
        {R"({"type":"number"})", "3.0", "<ok>"},
        {R"({"type":"number"})", "-3", "<ok>"},
        {R"({"type":"array","items":{"type":"string"}})", R"(["a", 2])", "at `/1`: expected type `string`, found `integer`"},
        {R"({"type":"object","properties":{"x":{"type":"object","properties":{"y":{"type":"boolean"}}}}})", R"({"x":{"y":null}})",
         "at `/x/y`: expected type `boolean`, found `null`"},
        {R"({"type":"null"})", "null", "<ok>"},
        {R"({"type":"string"})", "\"s\" x", "output is not valid JSON: trailing characters at line 1 column 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.schema, c.answer), c.expected) << c.schema << " / " << c.answer;

    auto node = compile_schema_text(findings);
    // Success hands back the parsed document, not just a verdict.
    auto value = check_json_text_against_schema("\n {\"findings\": [1]} \n", *node);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, nlohmann::json::parse(R"({"findings":[1]})"));
}

} // namespace schema_test
} // namespace
} // namespace qorva_agent::orchestration::workflow
