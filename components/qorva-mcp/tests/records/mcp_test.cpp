/*
 * Checks how MCP payloads are turned into records and back. The readers take values that are
 * already parsed, so their errors carry no line or column. They accept a record as an object or as
 * an array of its fields in order, and the cases mix both forms in one list.
 */
#include <qorva_mcp/records/mcp.hpp>

#include <qorva_json/writer.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace qorva_mcp {
namespace {

TEST(McpRecords, InitializeParamsValue) {
    InitializeParams params{"2025-03-26", Value::object(), {"quorvel-core", "0.3.0"}};
    EXPECT_EQ(qorva_json::to_compact(params.to_value()),
              R"({"capabilities":{"tools":{}},"clientInfo":{"name":"quorvel-core","version":"0.3.0"},"protocolVersion":"2025-03-26"})");
    // Without tools the key stays in the output with null; it is not dropped.
    params.tools.reset();
    EXPECT_EQ(qorva_json::to_compact(params.to_value()["capabilities"]), R"({"tools":null})");
}

TEST(McpRecords, ResultReaders) {
    // The third tool is in array form: name, description, schema. A null `inputSchema`, as in "b",
    // counts as present and is kept as null.
    auto tools = read_tools_list(Value::parse(
        R"({"tools":[{"name":"a","inputSchema":{"type":"object"}},{"name":"b","description":"d","inputSchema":null},["c",null,{}]]})"));
    ASSERT_TRUE(tools.has_value()) << tools.error().display();
    ASSERT_EQ(tools->tools.size(), 3u);
    EXPECT_FALSE(tools->tools[0].description.has_value());
    EXPECT_EQ(tools->tools[1].description, "d");
    EXPECT_TRUE(tools->tools[1].input_schema.is_null());
    EXPECT_EQ(tools->tools[2].name, "c");

    struct Fail {
        std::string json;
        std::string error;
    };
    // Field names are case-sensitive, so "InputSchema" leaves the required field missing. Too few
    // and too many array elements give different messages.
    const Fail fails[] = {
        {R"({"tools":[{"name":"a","InputSchema":{}}]})", "missing field `inputSchema`"},
        {R"({"tools":{"name":"a"}})", "invalid type: map, expected a sequence"},
        {R"({"tools":[["a",null]]})", "invalid length 2, expected struct McpToolDef with 3 elements"},
        {R"({"tools":[["a",null,{},4]]})", "invalid length 4, expected fewer elements in array"},
        {R"({})", "missing field `tools`"},
    };
    for (const auto& f : fails) {
        auto read = read_tools_list(Value::parse(f.json));
        ASSERT_FALSE(read.has_value()) << f.json;
        EXPECT_EQ(read.error().display(), f.error) << f.json;
    }

    auto init = read_initialize_result(Value::parse(R"({"protocolVersion":"2025-03-26","capabilities":null})"));
    ASSERT_TRUE(init.has_value());
    EXPECT_TRUE(init->capabilities.is_null());
    EXPECT_FALSE(init->server_info.has_value());
    // The array form needs all three positions, although the object form above may leave out the
    // server's information.
    auto short_init = read_initialize_result(Value::parse(R"(["v",{}])"));
    ASSERT_FALSE(short_init.has_value());
    EXPECT_EQ(short_init.error().display(), "invalid length 2, expected struct InitializeResult with 3 elements");

    // Here the array may stop early: three elements read, and the MIME type after them stays
    // empty.
    auto resources = read_resources_list(Value::parse(R"({"resources":[{"uri":"skill://a"},["skill://b","n","d"]]})"));
    ASSERT_TRUE(resources.has_value()) << resources.error().display();
    EXPECT_FALSE(resources->resources[0].name.has_value());
    EXPECT_EQ(resources->resources[1].description, "d");
    EXPECT_FALSE(resources->resources[1].mime_type.has_value());

    auto contents = read_resources_read(Value::parse(R"({"contents":[["skill://a"],{"uri":"u","text":"t","mimeType":"text/markdown"}]})"));
    ASSERT_TRUE(contents.has_value()) << contents.error().display();
    EXPECT_FALSE(contents->contents[0].text.has_value());
    EXPECT_EQ(contents->contents[1].text, "t");
    auto empty_content = read_resources_read(Value::parse(R"({"contents":[[]]})"));
    ASSERT_FALSE(empty_content.has_value());
    EXPECT_EQ(empty_content.error().display(), "invalid length 0, expected struct ResourceContent with 3 elements");
}

} // namespace
} // namespace qorva_mcp
