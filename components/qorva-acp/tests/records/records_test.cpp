// The readers and writers of the protocol's records, with their exact texts.

#include <qorva_acp/records/message_event.hpp>
#include <qorva_acp/records/session.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace qorva_acp {
namespace {

struct Case {
    std::string input;
    std::string expected; // the read error's display, or "" for success
};

// Reads in two steps, text to value and value to T. The positions in the text are lost in the
// second step, so these messages carry no line or column.
template <class T>
std::string value_error(const std::string& text) {
    auto value = qorva_json::parse(text);
    // A case whose text is not JSON would be a mistake in the table, so it is reported apart from
    // the reader's own refusals.
    EXPECT_TRUE(value.has_value()) << text;
    auto read = qorva_json::from_value<T>(*value);
    return read ? std::string() : read.error().display();
}

TEST(ToolRecords, ReadersRefuseWhatTheRecordDoesNotHoldWithTheirTexts) {
    // A record reads from an object or from an array in declared order. Unknown fields are refused
    // before the known ones are looked at, so {"extra":1,"id":7} names `extra` and not the wrong
    // type of `id`. After that the fields are checked in declared order: {"id":7} fails on the
    // type of `id` before the missing `name` comes up. A null `input` is a value, an absent one is
    // a fault.
    const Case calls[] = {
        {R"({"id":"c","name":"Bash","input":{"b":1,"a":2}})", ""},
        {R"(["c","Bash",null])", ""},
        {R"({"id":"c","name":"Bash"})", "missing field `input`"},
        {R"({"name":"Bash"})", "missing field `id`"},
        {R"({"id":"c","name":"n","input":1,"extra":1})", "unknown field `extra`, expected one of `id`, `name`, `input`"},
        {R"({"extra":1,"id":7})", "unknown field `extra`, expected one of `id`, `name`, `input`"},
        {R"({"id":7})", "invalid type: integer `7`, expected a string"},
        {R"([])", "invalid length 0, expected struct ToolCall with 3 elements"},
        {R"(["a","b",1,2])", "invalid length 4, expected 3 elements in sequence"},
        {R"(null)", "invalid type: null, expected struct ToolCall"},
    };
    for (const auto& c : calls) EXPECT_EQ(value_error<ToolCall>(c.input), c.expected) << c.input;

    // `is_error` has a default, so the array form may stop after two elements. The default covers
    // absence alone: null is refused, and 1 or "true" is not turned into a boolean. In the last
    // case `output` has the wrong type, yet the unknown `x` is what gets named.
    const Case results[] = {
        {R"({"call_id":"c","output":"x"})", ""},
        {R"(["c","x"])", ""},
        {R"(["c"])", "invalid length 1, expected struct ToolResult with 3 elements"},
        {R"({"call_id":"c","output":"x","is_error":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"call_id":"c","output":"x","is_error":null})", "invalid type: null, expected a boolean"},
        {R"({"call_id":"c","output":"x","is_error":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"(null)", "invalid type: null, expected struct ToolResult"},
        {R"({"call_id":"c","output":1,"x":1})", "unknown field `x`, expected one of `call_id`, `output`, `is_error`"},
    };
    for (const auto& c : results) EXPECT_EQ(value_error<ToolResult>(c.input), c.expected) << c.input;

    // `data` may be null or absent, unlike `is_error` above, which refuses null. The code must be
    // written as an integer: 1.0 is refused, and so is -0, which is read as the floating point
    // -0.0. 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
    const Case errors[] = {
        {R"({"code":-32603,"message":"m","data":null})", ""},
        {R"([-1,"m",{"a":1}])", ""},
        {R"([-1,"m"])", ""},
        {R"({"code":1.0,"message":"m"})", "invalid type: floating point `1.0`, expected i64"},
        {R"({"code":true,"message":"m"})", "invalid type: boolean `true`, expected i64"},
        {R"({"code":9223372036854775808,"message":"m"})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"code":-0,"message":"m"})", "invalid type: floating point `-0.0`, expected i64"},
        {R"({"code":1})", "missing field `message`"},
        {R"({"message":"m"})", "missing field `code`"},
        {R"(5)", "invalid type: integer `5`, expected struct JsonRpcError"},
        {R"({"code":1,"message":"m","x":1})", "unknown field `x`, expected one of `code`, `message`, `data`"},
    };
    for (const auto& c : errors) EXPECT_EQ(value_error<JsonRpcError>(c.input), c.expected) << c.input;
}

TEST(ToolRecords, WritersUseTheDeclaredOrderAndKeyOrderInsideValues) {
    // The input has its fields in reverse order, so the order written must come from the record
    // and not from the text read.
    auto call = qorva_json::from_value<ToolCall>(*qorva_json::parse(R"({"input":{"b":1,"a":1.0},"name":"n","id":"c"})"));
    ASSERT_TRUE(call);
    // Keys inside `input` come out sorted, because nlohmann's default object is an ordered map:
    // "b" and "a" change places. The 1.0 stays a floating point number.
    EXPECT_EQ(qorva_json::write(*call), R"({"id":"c","name":"n","input":{"a":1.0,"b":1}})");
    // A false `is_error` is still written; a default serves the reader and does not shorten the
    // output. In the raw string below, \n is a backslash and an n, the escaped form of the line
    // break.
    EXPECT_EQ(qorva_json::write(ToolResult{.call_id = "c", .output = "o\n", .is_error = false}),
              R"({"call_id":"c","output":"o\n","is_error":false})");
    // An unset `data` is left out and does not appear as null.
    EXPECT_EQ(qorva_json::write(JsonRpcError{.code = -32603, .message = "no turn engine installed", .data = {}}),
              R"({"code":-32603,"message":"no turn engine installed"})");
}

TEST(MessageEvents, ReaderTakesTheTagAnywhereAndNamesEveryFault) {
    // Unknown fields beside the tag are accepted, as `other` shows, but the nested call refuses
    // them. Faults of the tag and of the JSON text carry a position, faults of the event's own
    // fields do not. In {"kind":"Done"} column 14 is the closing quote of the value; for the
    // repeated tag column 22 is the colon after the second key. In the array form the tag comes
    // first and is not counted, so ["done"] has length 0.
    const Case cases[] = {
        {R"({"stop_reason":"end_turn","kind":"done"})", ""},
        {R"({"kind":"done","stop_reason":"x","other":[1]})", ""},
        {R"(["done","end_turn"])", ""},
        {R"({"kind":"done"})", "missing field `stop_reason`"},
        {R"({"kind":"Done"})",
         "unknown variant `Done`, expected one of `thinking`, `text_delta`, `tool_call`, `approval_required`, "
         "`tool_result`, `done`, `error` at line 1 column 14"},
        {R"({"kind":"done","kind":"done"})", "duplicate field `kind` at line 1 column 22"},
        {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"(["done"])", "invalid length 0, expected struct variant MessageEvent::Done with 1 element"},
        {R"(["done","end_turn","end_turn"])", "invalid length 2, expected 1 element in sequence"},
        {R"([])", "missing field `kind` at line 1 column 2"},
        {R"("done")", "invalid type: string \"done\", expected internally tagged enum MessageEvent at line 1 column 6"},
        {R"({"kind":"approval_required"})", "missing field `call`"},
        {R"({"kind":"approval_required","call":{"id":"c","name":"n","input":null}})", "missing field `reason`"},
        {R"({"kind":"text_delta","text":"a","text":"b"})", "duplicate field `text`"},
        {R"({"kind":"tool_call","call":{"id":"c","id":"d","name":"n","input":1}})", "duplicate field `id`"},
        {R"({"kind":"tool_call","call":{"id":"c","name":"n","input":1,"x":1}})",
         "unknown field `x`, expected one of `id`, `name`, `input`"},
        {R"({"kind":"done","stop_reason":"x"} x)", "trailing characters at line 1 column 35"},
    };
    for (const auto& c : cases) {
        auto read = message_event_from_json(c.input);
        EXPECT_EQ(read ? std::string() : read.error().display(), c.expected) << c.input;
    }
    // 127 brackets around an inner [] make 128 arrays, and the object around them makes 129
    // levels. The depth is checked even though `extra` is a field the event does not know.
    std::string deep;
    for (int i = 0; i < 127; ++i) deep += "[";
    auto too_deep = message_event_from_json(R"({"kind":"done","stop_reason":"x","extra":)" + deep + "[]" +
                                            std::string(127, ']') + "}");
    ASSERT_FALSE(too_deep);
    // The position after the message is left out of the comparison.
    EXPECT_TRUE(too_deep.error().display().starts_with("recursion limit exceeded")) << too_deep.error().display();
}

TEST(MessageEvents, EveryWrittenEventReadsBackEqual) {
    // One event for each kind that the reader's "unknown variant" text lists; a new kind needs a
    // line here to be covered. The values are picked to be awkward: a line break, an empty name, a
    // null input, an error with data.
    const MessageEvent events[] = {
        event::Thinking{.text = "t"},
        event::TextDelta{.text = "line\nbreak"},
        event::ToolCallEvent{.call = {.id = "c", .name = "Bash", .input = nlohmann::json{{"command", "ls"}}}},
        event::ApprovalRequired{.call = {.id = "c", .name = "", .input = nullptr}, .reason = "shell"},
        event::ToolResultEvent{.result = {.call_id = "c", .output = "out", .is_error = true}},
        event::Done{.stop_reason = "end_turn"},
        event::Error{.error = {.code = -32003, .message = "boom", .data = nlohmann::json{{"retryable", false}}}},
    };
    for (const auto& e : events) {
        const std::string text = to_json(e);
        // sse_frame puts this text on one "data:" line, so a raw line break would split the frame.
        // The text delta above holds one and must come out escaped.
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        // The tag is written first and must equal event_kind, which sse_frame uses as the name of
        // the event.
        EXPECT_TRUE(text.starts_with(std::string(R"({"kind":")") + std::string(event_kind(e)) + "\"")) << text;
        auto back = message_event_from_json(text);
        // Stops the test on a failed read, since the next line dereferences the result.
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, e);
    }
    EXPECT_EQ(to_json(event::Done{.stop_reason = "end_turn"}), R"({"kind":"done","stop_reason":"end_turn"})");
    EXPECT_EQ(to_json(event::Error{.error = {.code = -32603, .message = "no turn engine installed", .data = {}}}),
              R"({"kind":"error","error":{"code":-32603,"message":"no turn engine installed"}})");
}

// Goes through read_body, the reader that extract_json uses, and takes its text(), which adds the
// member path and the position that value_error's messages lack.
template <class T>
std::string body_error(const std::string& text) {
    auto read = read_body<T>(text);
    return read ? std::string() : read.error().text();
}

TEST(SessionRecords, BodyReadersGiveTheMessageAndTheMemberPath) {
    EXPECT_EQ(body_error<SessionCreateRequest>("{}"), "");
    // An empty array is enough because none of the three fields is required; for
    // ApprovalResolveRequest below it is refused, as `approved` must be there.
    EXPECT_EQ(body_error<SessionCreateRequest>("[]"), "");
    EXPECT_EQ(body_error<SessionCreateRequest>(R"({"model":null})"), "");
    // `model` may be null but `tools` may not. Column 13 is the last letter of null.
    EXPECT_EQ(body_error<SessionCreateRequest>(R"({"tools":null})"),
              "tools: invalid type: null, expected a sequence at line 1 column 13");
    // An unknown field is reported at the colon after its key: the key takes columns 2 to 8, the
    // colon is column 9.
    EXPECT_EQ(body_error<SessionCreateRequest>(R"({"modle":"m"})"),
              "unknown field `modle`, expected one of `model`, `tools`, `system_prompt` at line 1 column 9");
    // A missing field can be told when its object closes, so the position is the object's closing
    // brace, here column 47. The path names the array element, not the missing field.
    EXPECT_EQ(body_error<SessionCreateRequest>(R"({"tools":[{"description":"d","input_schema":{}}]})"),
              "tools[0]: missing field `name` at line 1 column 47");
    EXPECT_EQ(body_error<SessionCreateRequest>(R"({"tools":[{"name":"n","description":"d","input_schema":null,"x":1}]})"),
              "tools[0]: unknown field `x`, expected one of `name`, `description`, `input_schema` at line 1 column 64");
    EXPECT_EQ(body_error<SessionCreateRequest>(R"({"tools":[{"name":"n","description":"d"}]})"),
              "tools[0]: missing field `input_schema` at line 1 column 40");
    // A value of the wrong type adds its field to the path, giving tools[0].name instead of
    // tools[0].
    EXPECT_EQ(body_error<SessionCreateRequest>(R"({"tools":[{"name":7}]})"),
              "tools[0].name: invalid type: integer `7`, expected a string at line 1 column 19");
    EXPECT_EQ(body_error<MessageBody>("{}"), "");
    // Text after the object is ignored for a MessageBody, and the body may be empty; prompt_route
    // refuses the blank text later. A PromptBody asks for `text` itself.
    EXPECT_EQ(body_error<MessageBody>(R"({"session_id":"x","text":"hi"} trailing)"), "");
    EXPECT_EQ(body_error<PromptBody>("{}"), "missing field `text` at line 1 column 2");
    EXPECT_EQ(body_error<PromptBody>(R"({"text":"a","text":"b"})"), "duplicate field `text` at line 1 column 19");
    // A PromptBody lets unknown fields pass, nested ones too, unlike SessionCreateRequest and
    // ApprovalResolveRequest.
    EXPECT_EQ(body_error<PromptBody>(R"({"text":"a","extra":{"deep":[1]}})"), "");
    EXPECT_EQ(body_error<ApprovalResolveRequest>(R"({"approved":true})"), "");
    EXPECT_EQ(body_error<ApprovalResolveRequest>("[true]"), "");
    EXPECT_EQ(body_error<ApprovalResolveRequest>("[]"),
              "invalid length 0, expected struct ApprovalResolveRequest with 4 elements at line 1 column 2");
    // The record has four fields, so the fifth element, at column 24, counts as trailing text.
    EXPECT_EQ(body_error<ApprovalResolveRequest>(R"([true,"once",null,null,1])"), "trailing characters at line 1 column 24");
    // The names of scopes are case-sensitive, and so are field names, as `Approved` shows further
    // down.
    EXPECT_EQ(body_error<ApprovalResolveRequest>(R"({"approved":true,"scope":"Always"})"),
              "scope: unknown variant `Always`, expected one of `once`, `always`, `always_prefix` at line 1 column 33");
    // An absent scope is fine, as {"approved":true} shows, but null is not taken for absent.
    EXPECT_EQ(body_error<ApprovalResolveRequest>(R"({"approved":true,"scope":null})"),
              "scope: expected value at line 1 column 26");
    EXPECT_EQ(body_error<ApprovalResolveRequest>(R"({"scope":"once"})"), "missing field `approved` at line 1 column 16");
    EXPECT_EQ(body_error<ApprovalResolveRequest>(R"({"approved":true,"Approved":true})"),
              "unknown field `Approved`, expected one of `approved`, `scope`, `prefix`, `answer` at line 1 column 28");
    // The reader does not ask for a prefix with this scope; it stays unset, and scope_of makes an
    // empty one of it.
    auto prefix = read_body<ApprovalResolveRequest>(R"({"approved":true,"scope":"always_prefix"})");
    ASSERT_TRUE(prefix);
    EXPECT_EQ(prefix->scope, ApprovalScopeDto::AlwaysPrefix);
    EXPECT_FALSE(prefix->prefix);
    // A scope can also be written as an object with its name as the key and null as the value.
    auto object_scope = read_body<ApprovalResolveRequest>(R"({"approved":false,"scope":{"always":null}})");
    ASSERT_TRUE(object_scope);
    EXPECT_EQ(object_scope->scope, ApprovalScopeDto::Always);

    // The text opens three levels, the body, the `tools` array and one tool, before the brackets
    // start. 124 brackets reach level 127, which is accepted; 125 reach level 128, which is
    // refused.
    std::string deep = R"({"tools":[{"name":"n","description":"d","input_schema":)";
    std::string nested126 = std::string(124, '[') + std::string(124, ']');
    EXPECT_EQ(body_error<SessionCreateRequest>(deep + nested126 + "}]}"), "");
    const std::string nested128 = std::string(125, '[') + std::string(125, ']');
    EXPECT_TRUE(body_error<SessionCreateRequest>(deep + nested128 + "}]}").find("recursion limit exceeded") !=
                std::string::npos);
    // Text that ends too early counts as a syntax fault, which extract_json answers with 400
    // instead of 422.
    auto syntax = read_body<SessionCreateRequest>("{");
    ASSERT_FALSE(syntax);
    EXPECT_TRUE(syntax.error().syntax());
}

TEST(SessionRecords, ClientReadersAreStrictAndWritersLeaveOutWhatIsUnset) {
    // The array has one element, yet the message says 2: that is the place of `created_at`, the
    // first required element not found. `model` in between is optional and is passed over.
    EXPECT_EQ(value_error<SessionMetadata>(R"(["id"])"), "invalid length 2, expected struct SessionMetadata with 5 elements");
    auto minus = qorva_json::read<SessionMetadata>(
        R"({"session_id":"s","created_at":1,"last_activity":1,"message_count":-1})");
    ASSERT_FALSE(minus);
    // The count is unsigned, so -1 is refused and does not wrap to a huge number.
    EXPECT_EQ(minus.error().message(), "invalid value: integer `-1`, expected u64");
    // An answer with an unknown field is refused here as well, which is why the client reports
    // such a reply as a decoding error.
    auto extra = qorva_json::read<SessionCreateResponse>(R"({"session_id":"s","x":1})");
    EXPECT_FALSE(extra);

    // Unset optional fields and empty tool lists are left out of requests, so a default request is
    // an empty object.
    EXPECT_EQ(qorva_json::write(SessionCreateRequest{}), "{}");
    EXPECT_EQ(qorva_json::write(SessionCreateRequest{.model = "m", .tools = {}, .system_prompt = {}}), R"({"model":"m"})");
    EXPECT_EQ(qorva_json::write(SessionListResponse{.sessions = {{.session_id = "s", .model = {}, .created_at = 5,
                                                                  .last_activity = 5, .message_count = 0}}}),
              R"({"sessions":[{"session_id":"s","created_at":5,"last_activity":5,"message_count":0}]})");
    EXPECT_EQ(qorva_json::write(HealthResponse{.status = "ok", .version = "0.10.0"}),
              R"({"status":"ok","version":"0.10.0"})");
    EXPECT_EQ(qorva_json::write(ApprovalResolveResponse{.resolved = true, .call_id = "c", .decision = "denied"}),
              R"({"resolved":true,"call_id":"c","decision":"denied"})");
    // Without `tools` in the message, AcpServer::prompt uses the tools given when the session was
    // created.
    EXPECT_EQ(qorva_json::write(MessageSendRequest{.session_id = "s", .text = "t", .tools = {}}),
              R"({"session_id":"s","text":"t"})");
    // In this answer the empty list is written, in contrast to the requests above, so a client
    // finds `tools` there even when it holds nothing.
    EXPECT_EQ(qorva_json::write(ToolsResponse{}), R"({"tools":[]})");
}

} // namespace
} // namespace qorva_acp
