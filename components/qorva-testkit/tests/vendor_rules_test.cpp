// The scripted vendors refuse what the vendors refuse: each family's rules for tools, with the
// vendor's own texts, and the loopback server answering a breach with the vendor's 400.

#include <qorva_testkit/vendor_rules.hpp>

#include <qorva_testkit/http_server.hpp>

#include "raw_client.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qorva_testkit {
namespace vendor_rules_test {

using nlohmann::json;

// Builds the request in memory, without headers or a socket, so the rules can be checked without a
// server. dump() throws on a string that is not valid UTF-8, so a test that needs such a body has
// to overwrite request.body afterwards.
Request post(std::string target, const json& body) {
    Request request;
    request.method = "POST";
    request.target = std::move(target);
    request.version = "HTTP/1.1";
    request.body = body.dump();
    return request;
}

// The schema sits under "function", which is why OpenAI's "param" reads
// tools[0].function.parameters. The Ollama case uses the same shape, so there the path alone
// decides whose rules apply.
json openai_tool(const std::string& name, const json& parameters) {
    return {{"type", "function"}, {"function", {{"name", name}, {"description", "d"}, {"parameters", parameters}}}};
}

// There is no "function" wrapper here: name and schema sit directly on the tool. The "custom" in
// the expected texts, as in tools.0.custom.name, is part of the vendor's wording and not a member
// of this body.
json anthropic_tool(const std::string& name, const json& schema) {
    return {{"name", name}, {"description", "d"}, {"input_schema", schema}};
}

// Returns the whole "tools" array, not one tool as the two helpers above do, so callers must not
// wrap it again. The request spells the member functionDeclarations, while the expected texts name
// it function_declarations.
json gemini_tools(const std::string& name, const json& parameters) {
    return json::array({{{"functionDeclarations", json::array({{{"name", name}, {"description", "d"}, {"parameters", parameters}}})}}});
}

// The "children" property is an array without "items". That one gap separates the families: OpenAI
// refuses it, Anthropic takes it, and a Gemini case below repeats it in its own schema to get the
// "missing field" text.
const json children = json::parse(R"({"type":"object","properties":{"op":{"type":"string"},"children":{"type":"array"}}})");

// The problems are compared as a whole list, so their number and order matter as well as their
// wording. The "what" text only labels a failing case.
struct Case {
    std::string what;
    std::string target;
    json body;
    std::vector<std::string> problems; // empty: the vendor takes it
};

/// The raw answer to a POST of `body` to `target`.
std::string exchange(RawClient& client, const std::string& target, const json& body) {
    // Serialised once, so that Content-Length counts the very bytes that are sent. A length that
    // is too large would leave the server waiting for more, and one that is too small would spill
    // the rest into the next request on the same connection.
    const std::string text = body.dump();
    client.send("POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(text.size()) +
                "\r\n\r\n" + text);
    return client.read_response();
}

// The payloads repeat the event name in their "type" member, so the two must be changed together.
std::string frame(const std::string& name, const json& payload) {
    return sse_event(name, payload.dump());
}

/// An answer of thinking, redacted thinking, text, a second thinking block and a call, with a
/// server tool's pair between, the way Anthropic streams it.
Response interleaved_answer() {
    // Each event becomes its own chunk, 21 in all: one message_start, 18 for blocks 0 to 5, then
    // message_delta and message_stop. The fine split lets a test cut the answer in the middle of a
    // block.
    std::vector<Chunk> chunks;
    const auto start = [&](int index, const json& block) {
        chunks.push_back({frame("content_block_start", {{"type", "content_block_start"}, {"index", index}, {"content_block", block}})});
    };
    const auto delta = [&](int index, const json& body) {
        chunks.push_back({frame("content_block_delta", {{"type", "content_block_delta"}, {"index", index}, {"delta", body}})});
    };
    const auto stop = [&](int index) {
        chunks.push_back({frame("content_block_stop", {{"type", "content_block_stop"}, {"index", index}})});
    };
    chunks.push_back({frame("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 5}}}}}})});
    // Thinking starts empty and is built from its deltas: "First " and "thought." join to "First
    // thought.", and the signature arrives in a delta of its own. A correct echo has to carry the
    // joined text together with "sig-0".
    start(0, {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}});
    delta(0, {{"type", "thinking_delta"}, {"thinking", "First "}});
    delta(0, {{"type", "thinking_delta"}, {"thinking", "thought."}});
    delta(0, {{"type", "signature_delta"}, {"signature", "sig-0"}});
    stop(0);
    // Redacted thinking has no deltas; its data comes whole in the start event.
    start(1, {{"type", "redacted_thinking"}, {"data", "opaque-1"}});
    stop(1);
    start(2, {{"type", "text"}, {"text", ""}});
    delta(2, {{"type", "text_delta"}, {"text", "Looking."}});
    stop(2);
    // This block takes index 3 in the stream, but the echo accepted later leaves it out. Stream
    // index and position in the echo therefore part here: the thinking at stream index 4 is echoed
    // at position 3, and the call at index 5 at position 4.
    start(3, {{"type", "server_tool_use"}, {"id", "srvtoolu_1"}, {"name", "web_search"}, {"input", json::object()}});
    stop(3);
    start(4, {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}});
    delta(4, {{"type", "thinking_delta"}, {"thinking", "Second."}});
    delta(4, {{"type", "signature_delta"}, {"signature", "sig-4"}});
    stop(4);
    start(5, {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Read"}, {"input", json::object()}});
    stop(5);
    chunks.push_back({frame("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}})});
    chunks.push_back({frame("message_stop", {{"type", "message_stop"}})});
    return Response::sse(std::move(chunks), Framing::ContentLength);
}

// The text block carries a cache_control mark that follow_up() leaves off. Both must still count
// as the same conversation, so the mark cannot take part in that comparison.
const json first_messages = json::array(
    {{{"role", "user"},
      {"content", json::array({{{"type", "text"}, {"text", "hi"}, {"cache_control", {{"type", "ephemeral"}}}}})}}});

json thinking(const std::string& text, const std::string& signature) {
    return {{"type", "thinking"}, {"thinking", text}, {"signature", signature}};
}

// These three constants must match the blocks streamed by interleaved_answer(), data, text and
// call id included; otherwise the echo meant to be accepted would be refused for the wrong reason.
const json redacted = {{"type", "redacted_thinking"}, {"data", "opaque-1"}};
const json text_block = {{"type", "text"}, {"text", "Looking."}};
const json call = {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Read"}, {"input", json::object()}};

/// The request that goes on from the answer with `echo` as its assistant message.
json follow_up(const json& echo, const std::string& model = "claude-sonnet-4-6") {
    // The cache breakpoint has moved on to the latest message: the conversation is the same.
    json messages = json::array({{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "hi"}}})}}});
    // The echo becomes message 1, after the user's message 0, which is where the "messages.1" in
    // the expected refusals comes from.
    messages.push_back({{"role", "assistant"}, {"content", echo}});
    // The call toolu_1 gets exactly one result, so the request does not also break the rule of one
    // result per call and the echo check stays the only thing tested.
    messages.push_back({{"role", "user"},
                        {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "x"},
                                                  {"cache_control", {{"type", "ephemeral"}}}}})}});
    return {{"model", model}, {"max_tokens", 1024}, {"messages", messages}};
}

TEST(VendorRules, EachFamilysRulesWithItsOwnTexts) {
    // A schema the families' rules accept, so that a case using it with a bad tool name reports
    // the name alone.
    const json ok_schema = json::parse(R"({"type":"object","properties":{"a":{"type":"string"}}})");
    // The path picks the family: a publishers/anthropic path is held to Anthropic's rules and a
    // publishers/google path to Gemini's. The last case breaks OpenAI's name and schema rules, yet
    // passes because "/api/chat.postMessage" is not "/api/chat". Positions in the texts count from
    // 0. In the repeated result, message 2 answers toolu_1 first, so the second answer in message
    // 3 is the one named, as messages.3.content.0. In properties[1], "m" is second because
    // nlohmann::json keeps object keys sorted and "a" comes before it.
    const Case cases[] = {
        {"openai takes a plain tool", "/v1/chat/completions", {{"tools", json::array({openai_tool("a", ok_schema)})}}, {}},
        {"openai: an array without items", "/v1/chat/completions",
         {{"tools", json::array({openai_tool("a", ok_schema), openai_tool("notion_api", children)})}},
         {"Invalid schema for function 'notion_api': In context=('properties', 'children'), array schema missing items."}},
        {"openai: deeper, in a branch", "/openai/deployments/d/chat/completions",
         {{"tools", json::array({openai_tool("x", json::parse(R"({"type":"object","properties":{"p":{"anyOf":[{"type":"string"},{"type":["array","null"]}]}}})"))})}},
         {"Invalid schema for function 'x': In context=('properties', 'p', 'anyOf', 1), array schema missing items."}},
        {"openai: the root is an object", "/v1/chat/completions",
         {{"tools", json::array({openai_tool("x", json::parse(R"({"properties":{}})"))})}},
         {"Invalid schema for function 'x': schema must be a JSON Schema of 'type: \"object\"', got 'type: \"None\"'."}},
        {"openai: names", "/v1/chat/completions", {{"tools", json::array({openai_tool("a.b", ok_schema)})}},
         {"Invalid 'tools[0].function.name': string does not match pattern. Expected a string that matches the pattern "
          "'^[a-zA-Z0-9_-]+$'."}},
        {"anthropic takes an item-less array and an integer enum", "/v1/messages",
         {{"tools", json::array({anthropic_tool("notion_api", children),
                                 anthropic_tool("d", json::parse(R"({"type":"object","properties":{"m":{"type":"integer","enum":[60,1440]}}})"))})}},
         {}},
        {"anthropic: root combinators", "/v1/messages",
         {{"tools", json::array({anthropic_tool("a", json::parse(R"({"type":"object","anyOf":[{"required":["a"]}]})"))})}},
         {"tools.0.custom.input_schema: input_schema does not support oneOf, allOf, or anyOf at the top level"}},
        {"anthropic: not draft 2020-12", "/v1/projects/p/locations/l/publishers/anthropic/models/m:streamRawPredict",
         {{"tools", json::array({anthropic_tool("a", json::parse(R"({"type":"object","properties":{"x":{"type":"text"}}})"))})}},
         {"tools.0.custom.input_schema: JSON schema is invalid. It must match JSON Schema draft 2020-12 "
          "(https://json-schema.org/draft/2020-12). Learn more about tool use at https://docs.claude.com/en/docs/tool-use."}},
        {"anthropic: names and repeats", "/v1/messages",
         {{"tools", json::array({anthropic_tool("3d.x", ok_schema), anthropic_tool("3d.x", ok_schema)})}},
         {"tools.0.custom.name: String should match pattern '^[a-zA-Z0-9_-]{1,64}$'",
          "tools.1.custom.name: String should match pattern '^[a-zA-Z0-9_-]{1,64}$'", "tools: Tool names must be unique."}},
        {"anthropic: one result per call", "/v1/messages",
         {{"max_tokens", 1024},
          {"messages", json::parse(R"([{"role":"user","content":[{"type":"text","text":"go"}]},
              {"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"Write","input":{}}]},
              {"role":"user","content":[{"type":"text","text":"[verification] …"},
                                        {"type":"tool_result","tool_use_id":"toolu_1","content":"missing"}]},
              {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"Updated"}]}])")}},
         {"messages.3.content.0: each tool_use must have a single result. Found multiple `tool_result` blocks with "
          "id: toolu_1"}},
        {"bedrock holds a Claude body to the same rules", "/model/anthropic.claude-3/invoke-with-response-stream",
         {{"anthropic_version", "bedrock-2023-05-31"}, {"tools", json::array({anthropic_tool("a", json::parse(R"({"type":"string"})"))})}},
         {"tools.0.custom.input_schema.type: Input should be 'object'"}},
        {"gemini takes its subset", "/v1beta/models/gemini-2.5-flash:streamGenerateContent",
         {{"tools", gemini_tools("_a.b-c", json::parse(R"({"type":"object","properties":{"w":{"type":"string","format":"date-time"},"l":{"type":"array","items":{"type":"string"}}},"required":["w"]})"))}},
         {}},
        {"gemini: JSON Schema keywords and an enum of numbers", "/v1beta/models/g:streamGenerateContent",
         {{"tools", gemini_tools("d", json::parse(R"({"$schema":"x","type":"object","properties":{"a":{"type":"string"},"m":{"type":"integer","enum":[60,1440]}}})"))}},
         {"Invalid JSON payload received. Unknown name \"$schema\" at 'tools[0].function_declarations[0].parameters': Cannot find field.",
          "Invalid value at 'tools[0].function_declarations[0].parameters.properties[1].value.enum[0]' (TYPE_STRING), 60",
          "Invalid value at 'tools[0].function_declarations[0].parameters.properties[1].value.enum[1]' (TYPE_STRING), 1440"}},
        {"gemini: one type, no list", "/v1/projects/p/locations/l/publishers/google/models/g:streamGenerateContent",
         {{"tools", gemini_tools("d", json::parse(R"({"type":"object","properties":{"a":{"type":["string","null"]}}})"))}},
         {"Invalid JSON payload received. Unknown name \"type\" at 'tools[0].function_declarations[0].parameters.properties[0].value': "
          "Proto field is not repeating, cannot start list."}},
        {"gemini: its checks of a parsed schema", "/v1beta/models/g:streamGenerateContent",
         {{"tools", gemini_tools("3d_render", json::parse(R"({"type":"object","required":["gone"],"properties":{"children":{"type":"array"},"u":{"type":"string","format":"uri"}}})"))}},
         {"* GenerateContentRequest.tools[0].function_declarations[0].name: Invalid function name. Must start with a letter "
          "or an underscore. Must be alphameric (a-z, A-Z, 0-9), underscores (_), dots (.), colons (:), or dashes (-), with a "
          "maximum length of 64.",
          "* GenerateContentRequest.tools[0].function_declarations[0].parameters.required[0]: property is not defined",
          "* GenerateContentRequest.tools[0].function_declarations[0].parameters.properties[children].items: missing field.",
          "* GenerateContentRequest.tools[0].function_declarations[0].parameters.properties[u].format: only 'enum' and "
          "'date-time' are supported for STRING type"}},
        {"cohere: a parameter's type is a text", "/v1/chat",
         {{"tools", json::array({{{"name", "a"}, {"description", "d"}, {"parameter_definitions", {{"x", {{"type", 1}}}}}}})}},
         {"invalid request: tools[0].parameter_definitions.x.type must be a string"}},
        {"ollama: Go's decoder", "/api/chat",
         {{"tools", json::array({openai_tool("a", json::parse(R"({"type":["object"],"properties":{"x":{"description":3}}})"))})}},
         {"json: cannot unmarshal array into Go struct field .tools.function.parameters.type of type string",
          "json: cannot unmarshal number into Go struct field .tools.function.parameters.properties.description of type string"}},
        {"another service's path is not a vendor's", "/api/chat.postMessage",
         {{"tools", json::array({openai_tool("a.b", children)})}}, {}},
    };
    // One request can give several problems. The name "3d.x" used twice yields three: the pattern
    // text for tool 0, the same for tool 1, then the text about unique names.
    for (const auto& c : cases) {
        const auto refusal = vendor_refusal(post(c.target, c.body));
        if (c.problems.empty()) {
            EXPECT_FALSE(refusal.has_value()) << c.what << ": " << (refusal ? refusal->problems.front() : "");
            continue;
        }
        // This has to be an ASSERT, because the next lines dereference the optional; a plain
        // EXPECT would carry on with an empty one.
        ASSERT_TRUE(refusal.has_value()) << c.what;
        EXPECT_EQ(refusal->problems, c.problems) << c.what;
        EXPECT_EQ(refusal->response.status, 400) << c.what;
    }
}

TEST(VendorRules, TheRefusalIsTheVendorsOwnBody) {
    const auto openai = vendor_refusal(post("/v1/chat/completions", {{"tools", json::array({openai_tool("notion_api", children)})}}));
    ASSERT_TRUE(openai);
    // Both sides are compared as parsed JSON, so spacing and member order in the body do not
    // matter, while a missing or additional member does.
    EXPECT_EQ(json::parse(openai->response.body()),
              (json{{"error",
                     {{"message", "Invalid schema for function 'notion_api': In context=('properties', 'children'), array "
                                  "schema missing items."},
                      {"type", "invalid_request_error"},
                      {"param", "tools[0].function.parameters"},
                      {"code", "invalid_function_parameters"}}}}));
    // Two problems in one request share a single error body, their texts joined by a newline.
    // "$comment" is reported before "$id", although the literal has them the other way round,
    // because the parsed object is sorted by key.
    const auto gemini = vendor_refusal(post("/v1beta/models/g:generateContent",
                                            {{"tools", gemini_tools("d", json::parse(R"({"$id":"x","$comment":"y"})"))}}));
    ASSERT_TRUE(gemini);
    EXPECT_EQ(json::parse(gemini->response.body()),
              (json{{"error",
                     {{"code", 400},
                      {"message", "Invalid JSON payload received. Unknown name \"$comment\" at "
                                  "'tools[0].function_declarations[0].parameters': Cannot find field.\n"
                                  "Invalid JSON payload received. Unknown name \"$id\" at "
                                  "'tools[0].function_declarations[0].parameters': Cannot find field."},
                      {"status", "INVALID_ARGUMENT"}}}}));
    // The space in "a b" breaks the name pattern, and the bare object schema adds no second
    // problem, so the message is that one text.
    const auto anthropic = vendor_refusal(post("/v1/messages", {{"tools", json::array({anthropic_tool("a b", {{"type", "object"}})})}}));
    ASSERT_TRUE(anthropic);
    EXPECT_EQ(json::parse(anthropic->response.body()),
              (json{{"type", "error"},
                    {"error",
                     {{"type", "invalid_request_error"},
                      {"message", "tools.0.custom.name: String should match pattern '^[a-zA-Z0-9_-]{1,64}$'"}}}}));
}

TEST(VendorRules, EveryVendorRefusesABodyThatIsNotUtf8) {
    // One byte of a file name that is not UTF-8 makes the whole body one no vendor parses.
    for (const std::string target : {"/v1/messages", "/v1/chat/completions", "/v1beta/models/g:generateContent",
                                     "/v1/chat", "/api/chat"}) {
        // The request starts from an empty object and gets its body as raw bytes, since dump()
        // would throw on the bad byte. 0xff occurs nowhere in valid UTF-8. The escape ends at the
        // "-", which is not a hex digit; a letter from a to f in its place would be read as part
        // of it.
        Request request = post(target, json::object());
        request.body = "{\"system\":\"Working directory: /tmp/proj \xff-x\"}";
        const auto refusal = vendor_refusal(request);
        ASSERT_TRUE(refusal) << target;
        EXPECT_EQ(refusal->response.status, 400) << target;
        EXPECT_THAT(refusal->problems.front(), ::testing::HasSubstr("not valid UTF-8")) << target;
    }
}

TEST(VendorRules, TheServerAnswersABreachWithTheVendors400WhateverItsScript) {
    LoopbackServer server;
    // The two scripted answers differ so that the test can tell which one was used up by the
    // refused request.
    server.enqueue(Response::json(200, R"({"first":true})"));
    server.enqueue(Response::json(200, R"({"second":true})"));
    RawClient client(server.port());
    // Both requests go over the same client, so the second also shows that the connection stays
    // usable after a 400.
    const auto send = [&](const json& body) { return exchange(client, "/v1/chat/completions", body); };
    const std::string refused = send({{"tools", json::array({openai_tool("notion_api", children)})}});
    EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 400 "));
    EXPECT_THAT(refused, ::testing::HasSubstr("\"code\":\"invalid_function_parameters\""));
    // This body has no tools and breaks no rule. It gets the second answer, not the first: the
    // refusal replaced the first one and still used up its turn.
    EXPECT_THAT(send({{"model", "m"}}), ::testing::HasSubstr(R"({"second":true})"));
    // A violation reads as method and path, then the family, then the problem. The request that
    // was accepted adds none.
    EXPECT_EQ(server.violations(),
              (std::vector<std::string>{"POST /v1/chat/completions: openai: Invalid schema for function 'notion_api': In "
                                        "context=('properties', 'children'), array schema missing items."}));
    // The refused request counts too.
    EXPECT_EQ(server.request_count(), 2u);
}

// Anthropic refuses an answer sent back with its thinking moved, merged or changed; the
// scripted endpoint holds the conversation to the blocks it streamed.
TEST(VendorRules, AnthropicTakesBackItsAnswerOnlyAsItStreamed) {
    // Model and first message are what tie a later request to this answer. follow_up() defaults to
    // the same model, so changing the name here alone would make the refusals below vanish.
    const json first = {{"model", "claude-sonnet-4-6"}, {"max_tokens", 1024}, {"messages", first_messages}};
    const auto answer = anthropic_streamed_answer(post("/v1/messages", first), interleaved_answer());
    ASSERT_TRUE(answer.has_value());
    // The placeholder takes the position of the offending block within the echoed message. The
    // template is a run-time string, so each use needs fmt::runtime to get past fmt's compile-time
    // format check.
    const std::string refusal =
        "messages.1.content.{}: `thinking` or `redacted_thinking` blocks in the latest assistant message cannot be "
        "modified. These blocks must remain as they were in the original response.";
    // Hides the outer Case inside this test. One optional problem is enough, since the check
    // reports the first block that differs and not a list.
    struct Case {
        const char* name;
        json request;
        std::optional<std::string> problem;
    };
    // The complete echo: five blocks in streamed order, with the server tool's block left out.
    const json as_streamed = json::array({thinking("First thought.", "sig-0"), redacted, text_block,
                                          thinking("Second.", "sig-4"), call});
    // The number is the first position where the echo departs from the stream. With the second
    // thinking moved forward, positions 0 and 1 still match and position 2 holds thinking where
    // text was streamed, giving 2. Without the redacted block, position 1 holds the text, giving
    // 1. The echo under another model drops its thinking altogether and is accepted, because it is
    // not held to this answer.
    const Case cases[] = {
        {"as it streamed", follow_up(as_streamed), std::nullopt},
        {"thinking moved ahead of the text",
         follow_up(json::array({thinking("First thought.", "sig-0"), redacted, thinking("Second.", "sig-4"),
                                text_block, call})),
         fmt::format(fmt::runtime(refusal), 2)},
        {"a signature changed",
         follow_up(json::array({thinking("First thought.", "sig-x"), redacted, text_block,
                                thinking("Second.", "sig-4"), call})),
         fmt::format(fmt::runtime(refusal), 0)},
        {"thinking text changed",
         follow_up(json::array({thinking("First thought!", "sig-0"), redacted, text_block,
                                thinking("Second.", "sig-4"), call})),
         fmt::format(fmt::runtime(refusal), 0)},
        {"the redacted block left out",
         follow_up(json::array({thinking("First thought.", "sig-0"), text_block, thinking("Second.", "sig-4"), call})),
         fmt::format(fmt::runtime(refusal), 1)},
        {"another model's conversation", follow_up(json::array({text_block, call}), "claude-opus-4-1"), std::nullopt},
        {"another conversation", {{"model", "claude-sonnet-4-6"}, {"messages", json::array({{{"role", "user"}, {"content", "other"}}, {{"role", "assistant"}, {"content", "x"}}})}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = anthropic_echo_refusal(post("/v1/messages", c.request), *answer);
        // Stopping here on a mismatch protects the lines below: once past it, a refusal implies
        // that c.problem has a value to dereference.
        ASSERT_EQ(refused.has_value(), c.problem.has_value());
        if (!refused) continue;
        EXPECT_EQ(refused->problems, (std::vector<std::string>{*c.problem}));
        EXPECT_EQ(refused->response.status, 400);
        EXPECT_EQ(json::parse(refused->response.body()),
                  (json{{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", *c.problem}}}}));
    }

    // A cut answer or a stop that is no whole answer is not held.
    EXPECT_FALSE(anthropic_streamed_answer(post("/v1/messages", first), interleaved_answer().cut_after(3)));
    // The same complete stream gives nothing to hold when the request went to an OpenAI path.
    EXPECT_FALSE(anthropic_streamed_answer(post("/v1/chat/completions", first), interleaved_answer()));

    // The server holds every later request to the answer it streamed.
    LoopbackServer server;
    // The order of the queue matters: the stream must go out first, because the server learns the
    // blocks to hold later requests to from the answer it sends.
    server.enqueue(interleaved_answer());
    server.enqueue(Response::json(200, R"({"second":true})"));
    server.enqueue(Response::json(200, R"({"third":true})"));
    RawClient client(server.port());
    const auto send = [&](const json& body) { return exchange(client, "/v1/messages", body); };
    EXPECT_THAT(send(first), ::testing::HasSubstr("sig-4"));
    // The second thinking block is moved ahead of the text, as in the table above, so the breach
    // is again at position 2.
    EXPECT_THAT(send(follow_up(json::array({thinking("First thought.", "sig-0"), redacted,
                                            thinking("Second.", "sig-4"), text_block, call}))),
                ::testing::StartsWith("HTTP/1.1 400 "));
    // The refused request took its scripted answer's turn.
    EXPECT_THAT(send(follow_up(as_streamed)), ::testing::HasSubstr(R"({"third":true})"));
    // One entry only: the correct echo that followed the breach was accepted and left no trace.
    EXPECT_EQ(server.violations(),
              (std::vector<std::string>{"POST /v1/messages: anthropic: " + fmt::format(fmt::runtime(refusal), 2)}));
}

} // namespace vendor_rules_test
} // namespace qorva_testkit
