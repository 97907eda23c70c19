/*
 * Checks the record readers and the plugin reply printer against tables of input and exact
 * expected text. Inputs arrive either as text through a TextSource, where an error ends with a
 * line and column, or as an already parsed JSON value, where it carries no position. outcome()
 * folds a result into one string, so a row can state success or the full error wording. Messages
 * are compared whole, so a changed word or a shifted column fails a row.
 */
#include <qorva_config/records/exchange.hpp>

#include <qorva_json/record.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace {
namespace exchange_test {

using namespace qorva_config;
using nlohmann::json;

/// "ok" or the error's display text.
template <class T>
std::string outcome(const qorva_json::Result<T>& result) {
    return result ? std::string("ok") : result.error().display();
}

// The reader yields a Result around an optional: the Result tells whether the text could be read,
// the optional whether it was JSON null. Failing rows leave value empty, and it is not compared.
TEST(JsonRpcErrorReader, FromText) {
    struct Case {
        std::string text;
        std::string result;
        std::optional<JsonRpcError> value;
    };
    // Columns count from 1. The bad string "5" fills columns 9 to 11 and 11 is reported; a missing
    // field is noticed at the closing brace, column 15; a repeated key at the colon behind it,
    // column 17. The array form needs all three places: [1,"m"] fails with length 2, although data
    // may be left out of the object form.
    const std::vector<Case> cases = {
        {"null", "ok", std::nullopt},
        {R"({"code":-32601,"message":"no such method"})", "ok", JsonRpcError{-32601, "no such method", std::nullopt}},
        {R"({"message":"m","data":null,"code":1})", "ok", JsonRpcError{1, "m", std::nullopt}},
        {R"({"code":2,"message":"m","data":{"b":[1]},"extra":true})", "ok", JsonRpcError{2, "m", json{{"b", {1}}}}},
        {R"([3,"m",null])", "ok", JsonRpcError{3, "m", std::nullopt}},
        {R"({"code":"5","message":"x"})", "invalid type: string \"5\", expected i64 at line 1 column 11", {}},
        {R"({"code":1.5,"message":"x"})", "invalid type: floating point `1.5`, expected i64 at line 1 column 11", {}},
        {R"({"message":"x"})", "missing field `code` at line 1 column 15", {}},
        {R"({"code":1,"code":2,"message":"x"})", "duplicate field `code` at line 1 column 17", {}},
        {R"([1,"m"])", "invalid length 2, expected struct JsonRpcError with 3 elements at line 1 column 7", {}},
        {R"([1, "m", null, 4])", "trailing characters at line 1 column 16", {}},
        {R"([1,"m",null,])", "trailing comma at line 1 column 13", {}},
        {R"("x")", "invalid type: string \"x\", expected struct JsonRpcError at line 1 column 3", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        qorva_json::TextSource source(c.text);
        auto read = read_json_rpc_error(source);
        EXPECT_EQ(outcome(read), c.result);
        if (read) {
            EXPECT_EQ(*read, c.value);
        }
    }
}

TEST(McpRecordReaders, FromParsedValues) {
    struct Case {
        std::string json;
        std::string resources; // outcome of read_mcp_resources
        std::string contents;  // outcome of read_resource_contents
    };
    // Each value goes through both readers, so a row shows where their rules part. In the array
    // form a resource needs three of its four elements, a content just the first of three. Surplus
    // elements are reported by count, such as length 5, where the text readers say trailing
    // characters.
    const std::vector<Case> cases = {
        {R"([])", "ok", "ok"},
        {R"([{"uri":"u"}])", "ok", "ok"},
        {R"([{"uri":"u","name":null,"annotations":{"x":1}}])", "ok", "ok"},
        {R"([{"name":"n"}])", "missing field `uri`", "missing field `uri`"},
        {R"({"uri":"u"})", "invalid type: map, expected a sequence", "invalid type: map, expected a sequence"},
        {R"([["u"]])", "invalid length 1, expected struct McpResource with 4 elements", "ok"},
        {R"([["u",null]])", "invalid length 2, expected struct McpResource with 4 elements", "ok"},
        {R"([["u",null,null]])", "ok", "ok"},
        {R"([["u",null,null,null]])", "ok", "invalid length 4, expected fewer elements in array"},
        {R"([["u",null,null,null,5]])", "invalid length 5, expected fewer elements in array",
         "invalid length 5, expected fewer elements in array"},
        {R"([5])", "invalid type: integer `5`, expected struct McpResource",
         "invalid type: integer `5`, expected struct ResourceContent"},
        {R"([{"uri":7}])", "invalid type: integer `7`, expected a string", "invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The parse result is unwrapped without a check of its own, so every row has to be
        // well-formed JSON.
        const json value = qorva_json::parse(c.json).value();
        EXPECT_EQ(outcome(read_mcp_resources(value)), c.resources);
        EXPECT_EQ(outcome(read_resource_contents(value)), c.contents);
    }

    // A parsed object kept the later of two members.
    auto twice = read_mcp_resources(qorva_json::parse(R"([{"uri":"a","uri":"b","mimeType":"text/plain"}])").value());
    // The duplicate is gone before the reader runs, so it cannot be reported here, while the text
    // readers refuse a repeated field.
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(*twice, (std::vector<McpResource>{{"b", std::nullopt, std::nullopt, "text/plain"}}));
    auto contents = read_resource_contents(qorva_json::parse(R"([["u","text/x"],{"uri":"v","text":"t"}])").value());
    EXPECT_EQ(contents.value(), (std::vector<ResourceContent>{{"u", "text/x", std::nullopt}, {"v", std::nullopt, "t"}}));

    // inputSchema has to be present, yet null counts as present: the next call keeps it as a JSON
    // null.
    EXPECT_EQ(outcome(read_mcp_tool_defs(qorva_json::parse(R"([{"name":"t"}])").value())),
              "missing field `inputSchema`");
    auto tools = read_mcp_tool_defs(
        qorva_json::parse(R"([{"name":"t","inputSchema":null},{"name":"u","description":"d","inputSchema":{"type":"object"}}])")
            .value());
    ASSERT_TRUE(tools.has_value()) << tools.error().display();
    EXPECT_EQ(*tools, (std::vector<McpToolDef>{{"t", std::nullopt, json(nullptr)},
                                               {"u", "d", json{{"type", "object"}}}}));
}

TEST(CheckpointAndFrecencyReaders, FromText) {
    {
        // blob may be absent from an object, but the array form has to spell it out as null; the
        // table below has ["p"] refused with length 1.
        qorva_json::TextSource source(R"([{"path":"src/a.rs"},{"path":"b","blob":"0f3a"},["c",null]])");
        auto files = read_checkpoint_files(source);
        ASSERT_TRUE(files.has_value()) << files.error().display();
        EXPECT_EQ(*files, (std::vector<FileEntry>{{"src/a.rs", std::nullopt}, {"b", "0f3a"}, {"c", std::nullopt}}));
    }
    struct Case {
        std::string text;
        std::string result;
    };
    const std::vector<Case> files = {
        {R"([{"path":"a"},{"path":"a","path":"b"}])", "duplicate field `path` at line 1 column 33"},
        {R"([{"path":null}])", "invalid type: null, expected path string at line 1 column 13"},
        {R"([["p"]])", "invalid length 1, expected struct FileEntry with 2 elements at line 1 column 6"},
        {R"([["p","b",3]])", "trailing characters at line 1 column 11"},
        {R"({"a":1})", "invalid type: map, expected a sequence at line 1 column 1"},
    };
    for (const auto& c : files) {
        SCOPED_TRACE(c.text);
        qorva_json::TextSource source(c.text);
        EXPECT_EQ(outcome(read_checkpoint_files(source)), c.result);
    }

    {
        // The outer object is a map with free keys, so a repeated x is no error: the later [4,5]
        // replaces the first entry.
        qorva_json::TextSource source(R"({"x":{"hits":3,"last_used":1700000000},"y":[1,2],"x":[4,5]})");
        auto entries = read_frecency_entries(source);
        ASSERT_TRUE(entries.has_value()) << entries.error().display();
        EXPECT_EQ(*entries, (std::map<std::string, frecency::Entry>{{"x", {4, 5}}, {"y", {1, 2}}}));
    }
    // hits must fit 32 unsigned bits, so -1 and 4294967296, one above the maximum, are refused.
    // The last row shows that an unknown member still counts towards the depth limit: its brackets
    // begin at column 37, so column 162 is the 126th of them, and with the two enclosing braces
    // that is the 128th open level.
    const std::vector<Case> frecency = {
        {R"({"x":{"hits":-1,"last_used":5}})", "invalid value: integer `-1`, expected u32 at line 1 column 15"},
        {R"({"x":{"hits":4294967296,"last_used":5}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
        {R"({"x":{"hits":3}})", "missing field `last_used` at line 1 column 15"},
        {R"({"x":[3]})", "invalid length 1, expected struct Entry with 2 elements at line 1 column 8"},
        {R"([])", "invalid type: sequence, expected a map at line 1 column 1"},
        {R"({"x":{"hits":1,"last_used":2,"deep":)" + std::string(200, '[') + std::string(200, ']') + "}}",
         "recursion limit exceeded at line 1 column 162"},
    };
    for (const auto& c : frecency) {
        SCOPED_TRACE(c.text);
        qorva_json::TextSource source(c.text);
        EXPECT_EQ(outcome(read_frecency_entries(source)), c.result);
    }
}

TEST(PluginReplies, DiagnosticTexts) {
    struct Case {
        plugin::ReplyBody reply;
        std::string text;
    };
    const std::vector<Case> cases = {
        {plugin::Ack{}, "Ack"},
        {plugin::Error{"E1", "boom", std::nullopt}, "Error { code: \"E1\", message: \"boom\", data: None }"},
        {plugin::Error{"E2", "a \"b\" \\ c\n\x1b", json{{"k", 1}}},
         "Error { code: \"E2\", message: \"a \\\"b\\\" \\\\ c\\n\\u{1b}\", data: Some({\"k\":1}) }"},
        {plugin::InitResult{"1.0", {"tools", "hooks"}},
         "InitResult { manifest_version: \"1.0\", capabilities: [\"tools\", \"hooks\"] }"},
        {plugin::ToolsList{{plugin::ToolDescriptor{"t", std::nullopt, json::object()},
                            plugin::ToolDescriptor{"u", "does u", json(nullptr)}}},
         "ToolsList { tools: [ToolDescriptor { name: \"t\", description: None, input_schema: {} }, "
         "ToolDescriptor { name: \"u\", description: Some(\"does u\"), input_schema: null }] }"},
        {plugin::CallToolResult{"out", std::nullopt, true},
         "CallToolResult { stdout: \"out\", structured: None, is_error: true }"},
    };
    for (const auto& c : cases) {
        // Fresh for each row, because the function appends to the string it is given.
        std::string text;
        describe_plugin_reply(c.reply, text);
        EXPECT_EQ(text, c.text);
    }
    // Text already in the string must survive, so a caller can set a prefix and let the reply
    // follow.
    std::string message = "expected init_result, got ";
    describe_plugin_reply(plugin::Error{"E1", "boom", std::nullopt}, message);
    EXPECT_EQ(message, "expected init_result, got Error { code: \"E1\", message: \"boom\", data: None }");
}

/// An enclosing record reads its fields with the same readers.
struct CheckpointMeta {
    std::string id;
    std::vector<FileEntry> files;
    // Built once, on the first call, then shared by reference. No codec is named for files, so the
    // field's type alone has to lead to the FileEntry reader.
    static const qorva_json::Record<CheckpointMeta>& record() {
        static const auto r = qorva_json::Record<CheckpointMeta>("CheckpointMeta")
                                  .required("id", &CheckpointMeta::id)
                                  .required("files", &CheckpointMeta::files);
        return r;
    }
};

TEST(CheckpointAndFrecencyReaders, EnclosingRecordsUseTheCodecs) {
    // An inner error keeps its place in the whole text: the surplus "c" starts at column 30 of the
    // full line, not of the files value.
    auto meta = qorva_json::read<CheckpointMeta>(R"({"id":"c1","files":[["a","b","c"]]})");
    ASSERT_FALSE(meta.has_value());
    EXPECT_EQ(meta.error().display(), "trailing characters at line 1 column 30");
    auto fine = qorva_json::read<CheckpointMeta>(R"({"files":[{"path":"a"}],"id":"c1"})");
    ASSERT_TRUE(fine.has_value());
    EXPECT_EQ(fine->files, (std::vector<FileEntry>{{"a", std::nullopt}}));
}

} // namespace exchange_test
} // namespace
