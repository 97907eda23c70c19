/*
 * Feeds literal JSON texts to the two JSON-RPC readers and compares the outcome down to the
 * wording and column of each error, then checks the writers' output byte for byte. The rule tables
 * go through expect_reads, which looks at success or the error text alone; separate tests inspect
 * the fields of what was read. The tests share no state, so their order does not matter. A change
 * to an error message or to the order of written fields has to be matched here.
 */
#include <qorva_mcp/records/jsonrpc.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace qorva_mcp {
namespace {

struct ReadCase {
    std::string text;
    std::string error; // empty: reads
};

// Runs one table against a reader, which can be any callable that takes the text and returns a
// value or an error with display(). N is deduced from the array, so a new row needs no other
// change.
template <class Reader, std::size_t N>
void expect_reads(Reader reader, const ReadCase (&cases)[N]) {
    for (const auto& c : cases) {
        auto read = reader(c.text);
        if (c.error.empty()) {
            // gtest evaluates the streamed part only when the check fails, so error() is not asked
            // of a successful read.
            EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error().display();
        } else {
            // The error is read on the next line, so a wrong success has to stop here. ASSERT
            // returns from this helper and leaves the rest of the table unchecked.
            ASSERT_FALSE(read.has_value()) << c.text;
            EXPECT_EQ(read.error().display(), c.error) << c.text;
        }
    }
}

TEST(JsonRpcResponseReader, ClientFormRules) {
    // Columns count from 1: the text without `jsonrpc` is 20 characters long, and the missing
    // field is noticed at its closing brace. The largest u64 is accepted as an id, while one more
    // is read as a floating point number and refused. An array stands for the fields by position
    // and needs exactly four elements. Unknown keys are skipped, and `id` may be left out.
    const ReadCase cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"result":{"a":1}})", ""},
        {R"({"jsonrpc":"2.0","id":18446744073709551615,"result":null})", ""},
        {R"({"id":1,"result":{}})", "missing field `jsonrpc` at line 1 column 20"},
        {R"({"jsonrpc":"2.0","id":1,"id":2})", "duplicate field `id` at line 1 column 29"},
        {R"({"jsonrpc":"2.0","id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 24"},
        {R"({"jsonrpc":"2.0","id":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 25"},
        {R"({"jsonrpc":"2.0","id":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 25"},
        {R"({"jsonrpc":"2.0","id":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 42"},
        {R"({"jsonrpc":"2.0","id":1} {"x":1})", "trailing characters at line 1 column 26"},
        {R"(["2.0",1,null,null])", ""},
        {R"(["2.0",1,null])", "invalid length 3, expected struct JsonRpcResponse with 4 elements at line 1 column 14"},
        {R"(["2.0",1,null,null,5])", "trailing characters at line 1 column 20"},
        {R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","data":null,"code":2}})",
         "duplicate field `code` at line 1 column 68"},
        {R"({"jsonrpc":"2.0","error":{"code":9223372036854775808,"message":"m"}})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 52"},
        {R"({"jsonrpc":"2.0","error":["m"]})", "invalid type: string \"m\", expected i64 at line 1 column 29"},
        {R"("x")", "invalid type: string \"x\", expected struct JsonRpcResponse at line 1 column 3"},
        {R"({"jsonrpc":"2.0","Extra":{"deep":[1,2,{"x":null}]}})", ""},
    };
    expect_reads(read_jsonrpc_response, cases);
}

TEST(JsonRpcResponseReader, NullResultAndErrorAreAbsent) {
    // An explicit null counts the same as a missing field, so a response can read well and hold
    // neither a result nor an error.
    auto read = read_jsonrpc_response(R"({"jsonrpc":"2.0","id":3,"result":null,"error":null})");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->id, 3u);
    EXPECT_FALSE(read->result.has_value());
    EXPECT_FALSE(read->error.has_value());

    auto err = read_jsonrpc_response(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"no","data":[1]}})");
    ASSERT_TRUE(err.has_value());
    ASSERT_TRUE(err->error.has_value());
    EXPECT_EQ(err->error->code, -32601);
    EXPECT_EQ(err->error->message, "no");
    EXPECT_EQ(err->error->data, Value::array({1}));
}

TEST(ServerRequestReader, Rules) {
    // `method` is required, while `id` and `params` are not, so the array form may stop after
    // three elements although the message for two speaks of four. A batch is not accepted: the
    // outer array is taken as the positional form, and its first object stands where the `jsonrpc`
    // string belongs.
    const ReadCase cases[] = {
        {R"({"jsonrpc":"2.0","id":"abc","method":"x"})", ""},
        {R"(["2.0",1,"tools/list"])", ""},
        {R"(["2.0",1,"tools/list",{"a":1}])", ""},
        {R"({})", "missing field `jsonrpc` at line 1 column 2"},
        {R"({"jsonrpc":"2.0"})", "missing field `method` at line 1 column 17"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"a"}])",
         "invalid type: map, expected a string at line 1 column 2"},
        {R"(["2.0",1])", "invalid length 2, expected struct ServerJsonRpcRequest with 4 elements at line 1 column 9"},
        {R"(["2.0",1,"m",null,0])", "trailing characters at line 1 column 19"},
        {R"({"jsonrpc":2,"method":"m"})", "invalid type: integer `2`, expected a string at line 1 column 12"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {" \t\r\n{\"jsonrpc\":\"2.0\",\"method\":\"m\"} \r\n", ""},
    };
    expect_reads(read_server_request, cases);
}

// A request with a null id looks the same as one with no id. Other ids are kept as JSON values,
// even an object.
TEST(ServerRequestReader, NullIdIsAbsentAndAnyIdIsKept) {
    auto null_id = read_server_request(R"({"jsonrpc":"2.0","id":null,"method":"m","params":null})");
    ASSERT_TRUE(null_id.has_value());
    EXPECT_FALSE(null_id->id.has_value());
    EXPECT_FALSE(null_id->params.has_value());

    auto object_id = read_server_request(R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"m"})");
    ASSERT_TRUE(object_id.has_value());
    EXPECT_EQ(object_id->id, (Value{{"k", Value::array({1})}}));
}

TEST(ServerRequestReader, NestingLimit) {
    auto nested = [](int levels) {
        // The request object is the first level; params holds the rest.
        std::string text = R"({"jsonrpc":"2.0","method":"m","params":)";
        // Counting from 1 leaves room for the request object: nested(127) has 126 brackets and
        // reads, while nested(128) has 127 brackets, 128 levels in all, and is refused.
        for (int i = 1; i < levels; ++i) text += '[';
        for (int i = 1; i < levels; ++i) text += ']';
        return text + "}";
    };
    EXPECT_TRUE(read_server_request(nested(127)).has_value());
    auto too_deep = read_server_request(nested(128));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded");
}

TEST(JsonRpcWriters, Goldens) {
    // A request leaves out an absent id or absent params, whereas the responses below write a
    // missing id as null. Empty params are still present and are written as {}.
    EXPECT_EQ(write_jsonrpc_request({"2.0", std::nullopt, "notifications/initialized", std::nullopt}),
              R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(write_jsonrpc_request({"2.0", 2, "tools/list", Value::object()}),
              R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");

    EXPECT_EQ(write_jsonrpc_response(ServerJsonRpcResponse::failure(std::nullopt, -32600, "bad")),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"bad"}})");
    EXPECT_EQ(write_jsonrpc_response(ServerJsonRpcResponse::parse_error("parse error: x")),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: x"}})");
    // Escapes: quote, backslash, the short controls, other controls as \u00xx; "/" and non-ASCII
    // as they are. Object members of values in key order.
    Value result = {{"z", "a\"b\\c\b\t\n\f\r\x01\x1f/é€"}, {"a", -5}};
    EXPECT_EQ(write_jsonrpc_response(ServerJsonRpcResponse::success(Value("id"), result)),
              "{\"jsonrpc\":\"2.0\",\"id\":\"id\",\"result\":{\"a\":-5,\"z\":\"a\\\"b\\\\c\\b\\t\\n\\f\\r"
              "\\u0001\\u001f/é€\"}}");
    ServerJsonRpcResponse with_data = ServerJsonRpcResponse::failure(Value(1), 5, "m");
    // failure() sets no data, so the field appears in the output only once it is assigned here.
    with_data.error->data = Value{{"k", true}};
    EXPECT_EQ(write_jsonrpc_response(with_data),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":5,"message":"m","data":{"k":true}}})");
}

} // namespace
} // namespace qorva_mcp
