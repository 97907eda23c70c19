// Tool schemas shaped for each family: what each vendor's rules drop, rewrite or add, and that
// nothing else changes.

#include <qorva_providers/tool_schema.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace qorva_providers {
namespace tool_schema_test {

using nlohmann::json;

// Schemas go through shape_tool_schema and the result is compared as parsed JSON, so key order and
// spacing in the texts do not matter while the order inside arrays does. A table covers the rules
// family by family, a generated chain of references measures where resolving stops, and a last
// test ties schema_meets_rules_as_is to the shaping: where it says yes, shaping must change
// nothing. The tests share no state.
struct Case {
    // Printed when the case fails; the table runs as one test, so this text is what identifies the
    // row.
    std::string what;
    SchemaFamily family;
    std::string input;
    // The complete result, not a fragment: a keyword that was left in or lost by mistake fails the
    // comparison too.
    std::string expected;
};

// To cover a new rule, add a row with the smallest schema that shows it. Several rows also hold a
// neighbour that must stay untouched, such as a string enum beside the enums of numbers, or an
// array that already has items.
TEST(ShapeToolSchema, EachFamilysRules) {
    // Some results are easy to misread. In the first row `required` shrinks from data and gone to
    // data, because no property is called gone. A property that is itself named
    // additionalProperties survives, since names under `properties` are not keywords. A reference
    // to nothing becomes a plain object, a tuple of item schemas keeps its first, and a type of
    // only null becomes a nullable string. For Anthropic even an empty allOf at the root is
    // removed, while an anyOf inside a property stays.
    const Case cases[] = {
        // Gemini: the OpenAPI subset of its Schema object.
        {"gemini drops JSON Schema's own keywords and undocumented formats", SchemaFamily::Gemini,
         R"({"$schema":"http://json-schema.org/draft-07/schema#","$id":"x","$comment":"c","type":"object",
             "additionalProperties":false,"required":["data","gone"],
             "properties":{"data":{"type":"string","format":"uri","description":"URL"},
                           "when":{"type":"string","format":"date-time"},"n":{"type":"integer","format":"int64"},
                           "f":{"type":"number","format":"int32","exclusiveMinimum":0}}})",
         R"({"properties":{"data":{"description":"URL","type":"string"},"f":{"type":"number"},
             "n":{"format":"int64","type":"integer"},"when":{"format":"date-time","type":"string"}},
             "required":["data"],"type":"object"})"},
        {"gemini resolves references, cutting a cycle to its target's type", SchemaFamily::Gemini,
         R"({"type":"object","$defs":{"node":{"type":"object","description":"A node.",
             "properties":{"label":{"type":"string"},"child":{"$ref":"#/$defs/node"}}}},
             "properties":{"root":{"$ref":"#/$defs/node","description":"The root."},"lost":{"$ref":"#/$defs/none"}}})",
         R"({"properties":{"lost":{"type":"object"},"root":{"description":"The root.",
             "properties":{"child":{"type":"object"},"label":{"type":"string"}},"type":"object"}},"type":"object"})"},
        {"gemini turns a null branch or type into nullable", SchemaFamily::Gemini,
         R"({"type":"object","properties":{"limit":{"anyOf":[{"type":"integer"},{"type":"null"}],"description":"Max."},
             "either":{"anyOf":[{"type":"string"},{"type":"number"},{"type":"null"}]},
             "a":{"type":["null"]},"b":{"type":["null","Integer"]}}})",
         R"({"properties":{"a":{"nullable":true,"type":"string"},"b":{"nullable":true,"type":"integer"},
             "either":{"anyOf":[{"type":"string"},{"type":"number"}],"nullable":true},
             "limit":{"description":"Max.","nullable":true,"type":"integer"}},"type":"object"})"},
        {"gemini names the values of an enum of numbers and keeps the type", SchemaFamily::Gemini,
         R"({"type":"object","properties":{"days":{"type":"integer","enum":[60,1440,4320,10080],"description":"Minutes."},
             "bare":{"type":"integer","enum":[1,2]},"kind":{"type":"string","enum":["a","b"]}}})",
         R"({"properties":{"bare":{"description":"Allowed values: 1, 2.","type":"integer"},
             "days":{"description":"Minutes. Allowed values: 60, 1440, 4320, 10080.","type":"integer"},
             "kind":{"enum":["a","b"],"type":"string"}},"type":"object"})"},
        {"gemini gives arrays one item schema and rewrites const, oneOf and allOf", SchemaFamily::Gemini,
         R"({"type":"object","properties":{"tags":{"type":"array"},
             "pair":{"type":"array","items":[{"type":"string"},{"type":"number"}]},"mode":{"const":"fast"},
             "pick":{"oneOf":[{"type":"string"},{"type":"integer"}]},
             "both":{"allOf":[{"type":"object","properties":{"a":{"type":"string"}},"required":["a"]},
                              {"properties":{"b":{"type":"string"}}}]},
             "additionalProperties":{"type":"string"}}})",
         R"({"properties":{"additionalProperties":{"type":"string"},
             "both":{"properties":{"a":{"type":"string"},"b":{"type":"string"}},"required":["a"],"type":"object"},
             "mode":{"enum":["fast"]},"pair":{"items":{"type":"string"},"type":"array"},
             "pick":{"anyOf":[{"type":"string"},{"type":"integer"}]},"tags":{"items":{"type":"string"},"type":"array"}},
             "type":"object"})"},
        {"gemini: the arguments are an object", SchemaFamily::Gemini,
         R"({"type":["null","integer"],"additionalProperties":false,"properties":{"a":{"type":["null"]}}})",
         R"({"properties":{"a":{"nullable":true,"type":"string"}},"type":"object"})"},
        {"gemini: not a schema object", SchemaFamily::Gemini, R"("text")", R"({"type":"object"})"},
        // OpenAI: every array schema has items; the rest is sent as written.
        {"openai gives every array schema items, wherever it is", SchemaFamily::OpenAI,
         R"({"$schema":"x","type":"object","$defs":{"d":{"type":"array"}},
             "properties":{"children":{"type":"array","description":"Blocks."},
             "nested":{"type":"object","properties":{"list":{"type":["array","null"]}}},
             "choice":{"anyOf":[{"type":"array"},{"type":"null"}]},"kept":{"type":"array","items":{"type":"string"}}}})",
         R"({"$defs":{"d":{"items":{},"type":"array"}},"$schema":"x",
             "properties":{"children":{"description":"Blocks.","items":{},"type":"array"},
             "choice":{"anyOf":[{"items":{},"type":"array"},{"type":"null"}]},
             "kept":{"items":{"type":"string"},"type":"array"},
             "nested":{"properties":{"list":{"items":{},"type":["array","null"]}},"type":"object"}},"type":"object"})"},
        {"openai: a root without a type is an object", SchemaFamily::OpenAI, R"({"properties":{"a":{"type":"string"}}})",
         R"({"properties":{"a":{"type":"string"}},"type":"object"})"},
        // Anthropic: only the root has rules.
        {"anthropic drops the root's combinators and keeps the rest", SchemaFamily::Anthropic,
         R"({"$schema":"x","type":"object","oneOf":[{"required":["a"]}],"allOf":[],"anyOf":[{}],
             "properties":{"p":{"anyOf":[{"type":"string"},{"type":"null"}]},"tags":{"type":"array"},"n":{"enum":[1,2]}}})",
         R"({"$schema":"x","properties":{"n":{"enum":[1,2]},"p":{"anyOf":[{"type":"string"},{"type":"null"}]},
             "tags":{"type":"array"}},"type":"object"})"},
        {"anthropic: a root without a type is an object", SchemaFamily::Anthropic, R"({})", R"({"type":"object"})"},
        // Cohere: the properties' types are found behind references.
        {"cohere resolves references", SchemaFamily::Cohere,
         R"({"type":"object","$defs":{"n":{"type":"integer"}},"properties":{"count":{"$ref":"#/$defs/n","description":"How many."}}})",
         R"({"properties":{"count":{"description":"How many.","type":"integer"}},"type":"object"})"},
    };
    for (const auto& c : cases) {
        const json input = json::parse(c.input);
        // A second copy to compare with after the call, so that shaping in place would be noticed:
        // callers keep the tool's original schema.
        const json before = input;
        // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. A row whose
        // text is not valid JSON throws in parse and ends the test.
        EXPECT_EQ(shape_tool_schema(c.family, input), json::parse(c.expected)) << c.what;
        EXPECT_EQ(input, before) << c.what << ": the input is not changed";
    }
}

TEST(ShapeToolSchema, AChainOfReferencesIsFollowedToItsBound) {
    // The root's only property points to d1, and each definition made below points to the next, so
    // every reference followed adds exactly one nested `next`.
    json schema = {{"type", "object"}, {"properties", {{"next", {{"$ref", "#/$defs/d1"}}}}}};
    // Twelve definitions, the last pointing to a d13 that does not exist. The chain has to be at
    // least as long as the bound: past 12 it would run out first, at 13 levels, and the count
    // below would fail. Raise this number along with max_schema_ref_depth.
    for (int i = 1; i <= 12; ++i) {
        schema["$defs"]["d" + std::to_string(i)] = {
            {"type", "object"}, {"properties", {{"next", {{"$ref", "#/$defs/d" + std::to_string(i + 1)}}}}}};
    }
    const json shaped = shape_tool_schema(SchemaFamily::Gemini, schema);
    // A pointer walks down the nested schemas without copying them. The contains check in the loop
    // matters because operator[] on a const json does not insert a missing key; reading one is
    // undefined.
    const json* at = &shaped;
    std::size_t levels = 0;
    while (at->contains("properties")) {
        at = &(*at)["properties"]["next"];
        ++levels;
    }
    // The extra one is the root's own `properties`, reached without following a reference. With a
    // bound of 3, for example, the levels would be the root, d1, d2 and d3, which makes 4.
    EXPECT_EQ(levels, max_schema_ref_depth + 1);
    // Where the bound cuts, only the type of the target is left, as for a cycle, so the schema
    // remains valid.
    EXPECT_EQ(*at, (json{{"type", "object"}}));
    // The definitions hold references themselves, so this also fails if `$defs` were left in the
    // result.
    EXPECT_FALSE(shaped.dump().contains("$ref")) << shaped.dump();
}

TEST(ShapeToolSchema, WhatIsSentUncopiedMeetsTheRules) {
    // An array without items: acceptable to Anthropic, where only the root has rules, but not to
    // families that want items on every array. One schema can thus show both answers.
    const json plain = json::parse(R"({"type":"object","properties":{"a":{"type":"array"}}})");
    EXPECT_TRUE(schema_meets_rules_as_is(SchemaFamily::Anthropic, plain));
    // A schema that passes the check may be sent without shaping, so both ways must give the same
    // result. If a rule is added to the shaping alone, this is where the two can drift apart.
    EXPECT_EQ(shape_tool_schema(SchemaFamily::Anthropic, plain), plain);
    // The combinator's presence counts, not its content: an empty anyOf at the root is enough to
    // require shaping.
    EXPECT_FALSE(schema_meets_rules_as_is(SchemaFamily::Anthropic, json::parse(R"({"type":"object","anyOf":[]})")));
    // A root without a type needs one added, so it cannot go out as it is.
    EXPECT_FALSE(schema_meets_rules_as_is(SchemaFamily::Anthropic, json::parse(R"({"properties":{}})")));
    for (const auto family : {SchemaFamily::OpenAI, SchemaFamily::Gemini, SchemaFamily::Cohere})
        EXPECT_FALSE(schema_meets_rules_as_is(family, plain)) << schema_rules(family).family;
}

} // namespace tool_schema_test
} // namespace qorva_providers
