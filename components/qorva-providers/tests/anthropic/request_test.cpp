// The Anthropic request mapping: golden bodies for a table of requests.
#include "anthropic/sse.hpp"
#include "provider_test_support.hpp"

#include <qorva_providers/anthropic/provider.hpp>
#include <qorva_providers/anthropic/shared.hpp>

#include <qorva_json/writer.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/http_server.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace qorva_providers::anthropic_shared {
namespace {
namespace anthropic_request_test {

using nlohmann::json;
using qorva_types::CacheBreakpoint;
using qorva_types::ContentBlock;
using qorva_types::Message;
using qorva_types::Role;
using qorva_types::TextBlock;
using qorva_types::ThinkingBlock;
using qorva_types::ToolResultBlock;
using qorva_types::ToolUseBlock;

// Sets the breakpoint on the message, not on a block. The mapping decides where the marker lands
// and ignores the flag unless cache_message_breakpoints is on. Without the argument the field
// keeps the default of Message.
Message msg(Role role, std::vector<ContentBlock> blocks, bool breakpoint = false) {
    Message m;
    m.role = role;
    m.content = std::move(blocks);
    if (breakpoint) m.cache_breakpoint = CacheBreakpoint::Breakpoint;
    return m;
}

// Makes one text block even for an empty string, so user("") is a message with one empty block.
// That is a different case from a message whose block list is empty, and the table below holds
// both.
Message user(std::string text, bool breakpoint = false) {
    return msg(Role::User, {TextBlock{std::move(text)}}, breakpoint);
}

Message assistant(std::string text) {
    return msg(Role::Assistant, {TextBlock{std::move(text)}});
}

/// The switches the anthropic preset turns on.
ProviderCompat preset() {
    // Switches not named here keep their defaults, strip_patterns among them. Rows using this
    // preset therefore show merging, fillers, generated ids and breakpoint markers acting
    // together.
    ProviderCompat compat;
    compat.auto_tool_id = true;
    compat.merge_same_role = true;
    compat.cache_message_breakpoints = true;
    compat.ensure_alternation = true;
    return compat;
}

// One row of the message table. The expected text is compared as a string, not as parsed JSON, so
// its object keys have to stand in sorted order and without spaces, as to_compact writes them.
struct MessagesCase {
    std::string name;
    std::vector<Message> messages;
    // The switches are held per row, so the same messages can be shown with a switch on and off,
    // as the rows with one marked user text do.
    ProviderCompat compat;
    std::string expected;
};

// Runs the mapping alone, without the rest of the body. System messages make no entry in the
// result, and a conversation of nothing but system messages gives an empty array. The fourth value
// of a ToolUseBlock, such as {"x":1} in the row with the block kinds, does not reach the output
// either.
TEST(AnthropicBuildMessages, GoldenTable) {
    // The default switches are the baseline: text passes unchanged, empty ids stay empty and a
    // marked message gets no cache_control. Thinking is still filtered and ids are still rewritten
    // here, so those two steps hang on no switch.
    ProviderCompat off;
    ProviderCompat merge_only;
    // Merging looks at the role that is sent. A Tool message goes out as user and so joins the
    // user text after it, and two user messages with a system message between them become one,
    // since the system message is left out.
    merge_only.merge_same_role = true;
    ProviderCompat alternate_only;
    // Alternation inserts a message with the text "." in the opposite role wherever two neighbours
    // share one, and a user filler before a leading assistant. Users a, b and c thus become five
    // messages: a, filler, b, filler, c.
    alternate_only.ensure_alternation = true;
    ProviderCompat strip;
    // Each occurrence of a pattern is cut from text blocks, so "a<x>b<x>" becomes "ab". Tool
    // results and thinking keep it; a signature belongs to the exact thinking text, so changing
    // that text would spoil the pair.
    strip.strip_patterns = std::vector<std::string>{"<x>"};
    ProviderCompat empty_strip;
    // A list that is present but empty is its own case, apart from a list that was not set. It
    // must leave "a<x>" as it is.
    empty_strip.strip_patterns = std::vector<std::string>{};
    ProviderCompat breakpoints_only;
    // With this switch on, a marked message of the blocks a and b gets cache_control on b, its
    // last block. In the merged preset row the marker stays on a, although b follows it in the
    // joined message, so markers are placed by source message.
    breakpoints_only.cache_message_breakpoints = true;
    // Starts from the preset and turns merging off while alternation stays on. Two user messages
    // then get an assistant filler between them; under the full preset they would be joined into
    // one message.
    ProviderCompat explicit_false = preset();
    explicit_false.merge_same_role = false;

    // In the row with reasoning, thinking made by "m" stays and thinking made by "other" goes, and
    // so does the unsigned block. A message holding nothing else disappears, so three messages
    // become two. The id functions.Bash:0 turns into functions_Bash_0 with a suffix, the same in
    // call and result. With the preset, two empty ids in the message at index 1 become
    // toolu_auto_1_0 and toolu_auto_1_1, and the results with empty ids take them in order.
    const std::vector<MessagesCase> cases{
        {"one user text", {user("hi")}, off,
         R"([{"content":[{"text":"hi","type":"text"}],"role":"user"}])"},
        {"empty text kept, empty message kept", {user(""), msg(Role::Assistant, {})}, off,
         R"([{"content":[{"text":"","type":"text"}],"role":"user"},{"content":[],"role":"assistant"}])"},
        {"only system messages", {msg(Role::System, {TextBlock{"sys"}})}, preset(), "[]"},
        {"all block kinds",
         {msg(Role::Assistant,
              {TextBlock{"t"}, ToolUseBlock{"c1", "Read", json{{"path", "a"}}, json{{"x", 1}}},
               ThinkingBlock{"hm", "sig"}}),
          msg(Role::User, {ToolResultBlock{"c1", "out", false}, ToolResultBlock{"c2", "bad", true}})},
         off,
         R"([{"content":[{"text":"t","type":"text"},{"id":"c1","input":{"path":"a"},"name":"Read","type":"tool_use"},)"
         R"({"signature":"sig","thinking":"hm","type":"thinking"}],"role":"assistant"},)"
         R"({"content":[{"content":"out","is_error":false,"tool_use_id":"c1","type":"tool_result"},)"
         R"({"content":"bad","is_error":true,"tool_use_id":"c2","type":"tool_result"}],"role":"user"}])"},
        {"signed and redacted thinking go back as they came",
         {msg(Role::Assistant, {ThinkingBlock{"hm", "EqQBsig=="}, redacted_thinking_block("opaque+data"),
                                ToolUseBlock{"t1", "Read", json::object(), std::nullopt}})},
         off,
         R"([{"content":[{"signature":"EqQBsig==","thinking":"hm","type":"thinking"},)"
         R"({"data":"opaque+data","type":"redacted_thinking"},)"
         R"({"id":"t1","input":{},"name":"Read","type":"tool_use"}],"role":"assistant"}])"},
        {"reasoning unsigned, or of another model, is left out; ids take the vendor's pattern",
         {msg(Role::Assistant, {ThinkingBlock{"deepseek's", std::nullopt, "m"}, ThinkingBlock{"other's", "sig", "other"},
                                ThinkingBlock{"mine", "sig", "m"},
                                ToolUseBlock{"functions.Bash:0", "Bash", json::object(), std::nullopt}}),
          msg(Role::Assistant, {ThinkingBlock{"only another's", "sig", "other"}}),
          msg(Role::User, {ToolResultBlock{"functions.Bash:0", "ok", false}})},
         off,
         R"([{"content":[{"signature":"sig","thinking":"mine","type":"thinking"},)"
         R"({"id":"functions_Bash_0_bAtpFDazwwC6","input":{},"name":"Bash","type":"tool_use"}],"role":"assistant"},)"
         R"({"content":[{"content":"ok","is_error":false,"tool_use_id":"functions_Bash_0_bAtpFDazwwC6","type":"tool_result"}],"role":"user"}])"},
        {"tool role goes as user",
         {msg(Role::Tool, {ToolResultBlock{"c", "r", false}})}, off,
         R"([{"content":[{"content":"r","is_error":false,"tool_use_id":"c","type":"tool_result"}],"role":"user"}])"},
        {"leading assistant gets a user filler", {assistant("x")}, alternate_only,
         R"([{"content":[{"text":".","type":"text"}],"role":"user"},{"content":[{"text":"x","type":"text"}],"role":"assistant"}])"},
        {"three users alternate with fillers", {user("a"), user("b"), user("c")}, alternate_only,
         R"([{"content":[{"text":"a","type":"text"}],"role":"user"},{"content":[{"text":".","type":"text"}],"role":"assistant"},)"
         R"({"content":[{"text":"b","type":"text"}],"role":"user"},{"content":[{"text":".","type":"text"}],"role":"assistant"},)"
         R"({"content":[{"text":"c","type":"text"}],"role":"user"}])"},
        {"two assistants get a user filler", {user("q"), assistant("a"), assistant("b")}, alternate_only,
         R"([{"content":[{"text":"q","type":"text"}],"role":"user"},{"content":[{"text":"a","type":"text"}],"role":"assistant"},)"
         R"({"content":[{"text":".","type":"text"}],"role":"user"},{"content":[{"text":"b","type":"text"}],"role":"assistant"}])"},
        {"same roles merge, the marker stays on its block",
         {user("a", true), user("b")}, preset(),
         R"([{"content":[{"cache_control":{"type":"ephemeral"},"text":"a","type":"text"},{"text":"b","type":"text"}],"role":"user"}])"},
        {"a tool result and the next user text merge",
         {assistant("call"), msg(Role::Tool, {ToolResultBlock{"c", "r", false}}), user("more")}, merge_only,
         R"([{"content":[{"text":"call","type":"text"}],"role":"assistant"},)"
         R"({"content":[{"content":"r","is_error":false,"tool_use_id":"c","type":"tool_result"},{"text":"more","type":"text"}],"role":"user"}])"},
        {"system messages between users do not stop merging",
         {user("a"), msg(Role::System, {TextBlock{"s"}}), user("b")}, merge_only,
         R"([{"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"role":"user"}])"},
        {"explicit false switches stay off", {user("a"), user("b")}, explicit_false,
         R"([{"content":[{"text":"a","type":"text"}],"role":"user"},{"content":[{"text":".","type":"text"}],"role":"assistant"},)"
         R"({"content":[{"text":"b","type":"text"}],"role":"user"}])"},
        {"breakpoint on the last block only", {msg(Role::User, {TextBlock{"a"}, TextBlock{"b"}}, true)},
         breakpoints_only,
         R"([{"content":[{"text":"a","type":"text"},{"cache_control":{"type":"ephemeral"},"text":"b","type":"text"}],"role":"user"}])"},
        {"breakpoint ignored while the switch is off", {user("a", true)}, off,
         R"([{"content":[{"text":"a","type":"text"}],"role":"user"}])"},
        {"strip patterns touch text blocks only",
         {msg(Role::User, {TextBlock{"a<x>b<x>"}, ToolResultBlock{"c", "<x>kept", false}}),
          msg(Role::Assistant, {ThinkingBlock{"<x>", "sig"}})},
         strip,
         R"([{"content":[{"text":"ab","type":"text"},{"content":"<x>kept","is_error":false,"tool_use_id":"c","type":"tool_result"}],"role":"user"},)"
         R"({"content":[{"signature":"sig","thinking":"<x>","type":"thinking"}],"role":"assistant"}])"},
        {"an empty pattern list changes nothing", {user("a<x>")}, empty_strip,
         R"([{"content":[{"text":"a<x>","type":"text"}],"role":"user"}])"},
        {"empty ids stay empty without auto_tool_id",
         {msg(Role::Assistant, {ToolUseBlock{"", "Read", json::object(), std::nullopt}}),
          msg(Role::User, {ToolResultBlock{"", "r", false}})},
         off,
         R"([{"content":[{"id":"","input":{},"name":"Read","type":"tool_use"}],"role":"assistant"},)"
         R"({"content":[{"content":"r","is_error":false,"tool_use_id":"","type":"tool_result"}],"role":"user"}])"},
        {"generated ids are unique in the message and results keep matching",
         {user("go"),
          msg(Role::Assistant, {ToolUseBlock{"", "Read", json::object(), std::nullopt},
                                ToolUseBlock{"", "Grep", json::object(), std::nullopt},
                                ToolUseBlock{"kept", "Glob", json::object(), std::nullopt}}),
          msg(Role::User, {ToolResultBlock{"", "read out", false}, ToolResultBlock{"", "grep out", false},
                           ToolResultBlock{"kept", "glob out", false}})},
         preset(),
         R"([{"content":[{"text":"go","type":"text"}],"role":"user"},)"
         R"({"content":[{"id":"toolu_auto_1_0","input":{},"name":"Read","type":"tool_use"},)"
         R"({"id":"toolu_auto_1_1","input":{},"name":"Grep","type":"tool_use"},)"
         R"({"id":"kept","input":{},"name":"Glob","type":"tool_use"}],"role":"assistant"},)"
         R"({"content":[{"content":"read out","is_error":false,"tool_use_id":"toolu_auto_1_0","type":"tool_result"},)"
         R"({"content":"grep out","is_error":false,"tool_use_id":"toolu_auto_1_1","type":"tool_result"},)"
         R"({"content":"glob out","is_error":false,"tool_use_id":"kept","type":"tool_result"}],"role":"user"}])"},
    };
    for (const auto& c : cases) {
        // The third argument is the model the request goes to. It matters to thinking blocks that
        // name a producer: "m" matches, "other" does not, and signed thinking without a producer
        // is kept.
        EXPECT_EQ(qorva_json::to_compact(anthropic_build_messages(c.messages, c.compat, "m")), c.expected)
            << c.name;
    }
}

// Ids made for empty ones must come from the conversation itself, not from a clock or a random
// source. Otherwise the same old messages would go out with new ids on each turn, and a prompt
// cache, which matches on an unchanged prefix, would miss.
TEST(AnthropicBuildMessages, GeneratedIdsAreTheSameInEveryRequest) {
    // The roles already alternate, before and after the two messages added below, so the preset
    // neither merges nor fills. Positions in the output therefore equal positions in this vector.
    std::vector<Message> conversation{
        user("go"), msg(Role::Assistant, {ToolUseBlock{"", "Read", json::object(), std::nullopt}}),
        msg(Role::User, {ToolResultBlock{"", "out", false}})};
    // Taken before the conversation grows, and the result is a document of its own, so the later
    // push_back calls do not touch it.
    const auto first = anthropic_build_messages(conversation, preset(), "m");
    conversation.push_back(assistant("done"));
    conversation.push_back(user("next"));
    const auto second = anthropic_build_messages(conversation, preset(), "m");
    // Index 1 holds the call with its generated id and index 2 the result pointing to it. Both
    // have to match, or one request would link the pair differently from the next.
    EXPECT_EQ(second[1], first[1]);
    EXPECT_EQ(second[2], first[2]);
}

// Checks what becomes of a tool's schema. The oneOf and allOf at the top level are removed,
// whether filled or empty, while the anyOf inside a property stays. A schema that is the bare
// value true is replaced by {"type":"object"}.
TEST(AnthropicBuildTools, SanitisedAndDeferredForms) {
    // The last field marks a deferred tool. Such a tool sends an empty object schema and the first
    // line of its description. Grep has further lines and gets an ellipsis after the first; the
    // fifty characters of Glob are a single line and go out whole, without one.
    const std::vector<ToolDefinition> tools{
        {"Read", "Reads a file.",
         json::parse(R"({"type":"object","oneOf":[{"required":["a"]}],"allOf":[],"properties":{"p":{"anyOf":[{"type":"string"}]}}})"),
         false},
        {"Grep", "Searches files.\n\nLong details.", json{{"type", "object"}}, true},
        {"Glob", std::string(50, 'g'), json::object(), true},
        {"Flag", "A boolean schema.", json(true), false},
    };
    EXPECT_EQ(qorva_json::to_compact(anthropic_build_tools(tools)),
              R"([{"description":"Reads a file.","input_schema":{"properties":{"p":{"anyOf":[{"type":"string"}]}},"type":"object"},"name":"Read"},)"
              "{\"description\":\"(Deferred) Searches files.\u2026 \u2014 Use ToolSearch to load full schema before calling.\","
              R"("input_schema":{"properties":{},"type":"object"},"name":"Grep"},)"
              "{\"description\":\"(Deferred) " + std::string(50, 'g') +
                  " \u2014 Use ToolSearch to load full schema before calling.\","
              R"("input_schema":{"properties":{},"type":"object"},"name":"Glob"},)"
              R"({"description":"A boolean schema.","input_schema":{"type":"object"},"name":"Flag"}])");
}

// One row of the body table, used twice: first against the JSON tree, then against the bytes a
// server receives. Both runs share the expected text, so a change to the body has to hold on both
// paths.
struct BodyCase {
    std::string name;
    ChatRequest request;
    // Separate from the cache_ttl of the request. Markers appear when this is true and the ttl is
    // not Disabled; an absent ttl still marks.
    bool prompt_caching;
    std::string expected;
};

// The smallest request of the body tests: one user text, no system, tools, thinking or ttl. Its
// limit of 1024 lies below the thinking budget of 2048 used later, which is what brings out the
// raised limit.
ChatRequest base_request() {
    ChatRequest r;
    r.model = "claude-sonnet-4-6";
    r.max_tokens = 1024;
    r.messages = {user("hi")};
    return r;
}

// The first half compares trees, the second sends the same rows through the provider. An empty
// system is written as an empty array rather than left out, while absent tools and thinking leave
// no key at all.
TEST(AnthropicBuildBody, GoldenTable) {
    ChatRequest with_system = base_request();
    with_system.system = "Be brief.";
    with_system.effort = "high"; // not read by this mapping

    // Copied from with_system, so it carries the system text too. The deferred tool stands last,
    // which shows that the marker for tools goes on the last entry even when that entry is a
    // shortened one.
    ChatRequest with_tools = with_system;
    with_tools.tools = {{"Read", "Reads a file.", json{{"type", "object"}}, false},
                        {"Grep", "Searches.", json{{"type", "object"}}, true}};

    ChatRequest thinking = base_request();
    // The body must carry max_tokens 3072, that is 1024 for the answer plus the budget of 2048.
    thinking.thinking = ThinkingConfig::enabled(2048);
    // Disabled thinking has to give the same body as thinking that was not set: no thinking key,
    // and max_tokens still 1024.
    ChatRequest thinking_off = base_request();
    thinking_off.thinking = ThinkingConfig::disabled();

    ChatRequest one_hour = with_tools;
    one_hour.cache_ttl = CacheTtl::OneHour;
    ChatRequest five_minutes = with_tools;
    five_minutes.cache_ttl = CacheTtl::FiveMinutes;
    // Disabled is not the same as an absent ttl. With caching on, an absent ttl marks as five
    // minutes does, and this one leaves the body unmarked.
    ChatRequest ttl_off = with_tools;
    ttl_off.cache_ttl = CacheTtl::Disabled;

    // With no last block to carry the marker, cache_control goes on the message object itself,
    // beside an empty content array.
    ChatRequest empty_last = base_request();
    empty_last.messages = {msg(Role::User, {})};

    const std::string tools_json =
        R"([{"description":"Reads a file.","input_schema":{"type":"object"},"name":"Read"},)"
        "{\"description\":\"(Deferred) Searches. \u2014 Use ToolSearch to load full schema before calling.\","
        R"("input_schema":{"properties":{},"type":"object"},"name":"Grep"}])";
    // Builds the same two tools with the marker on the second. The marker is written before the
    // description because keys come out sorted, and cache_control precedes description.
    auto tools_marked = [&](std::string_view marker) {
        return R"([{"description":"Reads a file.","input_schema":{"type":"object"},"name":"Read"},)"
               "{\"cache_control\":" + std::string(marker) +
               ",\"description\":\"(Deferred) Searches. \u2014 Use ToolSearch to load full schema before calling.\","
               R"("input_schema":{"properties":{},"type":"object"},"name":"Grep"}])";
    };
    // The five-minute marker names no ttl; the one-hour marker adds "ttl":"1h", which sorts before
    // type.
    const std::string five = R"({"type":"ephemeral"})";
    const std::string hour = R"({"ttl":"1h","type":"ephemeral"})";

    // A fully marked row carries three markers: on the last block of the last message, on the
    // system text and on the last tool. Where the system array is empty there is nothing to mark,
    // and it stays an empty array.
    const std::vector<BodyCase> cases{
        {"empty system is an empty array", base_request(), false,
         R"({"max_tokens":1024,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
         R"("model":"claude-sonnet-4-6","stream":true,"system":[]})"},
        {"system and tools", with_tools, false,
         R"({"max_tokens":1024,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
         R"("model":"claude-sonnet-4-6","stream":true,"system":[{"text":"Be brief.","type":"text"}],"tools":)" +
             tools_json + "}"},
        // The limit was not above the budget: the answer keeps its room beside the thinking.
        {"thinking enabled", thinking, false,
         R"({"max_tokens":3072,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
         R"("model":"claude-sonnet-4-6","stream":true,"system":[],"thinking":{"budget_tokens":2048,"type":"enabled"}})"},
        {"thinking disabled writes nothing", thinking_off, false,
         R"({"max_tokens":1024,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
         R"("model":"claude-sonnet-4-6","stream":true,"system":[]})"},
        {"absent ttl marks like five minutes", with_tools, true,
         R"({"max_tokens":1024,"messages":[{"content":[{"cache_control":)" + five +
             R"(,"text":"hi","type":"text"}],"role":"user"}],"model":"claude-sonnet-4-6","stream":true,)"
             R"("system":[{"cache_control":)" + five + R"(,"text":"Be brief.","type":"text"}],"tools":)" +
             tools_marked(five) + "}"},
        {"five minutes", five_minutes, true,
         R"({"max_tokens":1024,"messages":[{"content":[{"cache_control":)" + five +
             R"(,"text":"hi","type":"text"}],"role":"user"}],"model":"claude-sonnet-4-6","stream":true,)"
             R"("system":[{"cache_control":)" + five + R"(,"text":"Be brief.","type":"text"}],"tools":)" +
             tools_marked(five) + "}"},
        {"one hour", one_hour, true,
         R"({"max_tokens":1024,"messages":[{"content":[{"cache_control":)" + hour +
             R"(,"text":"hi","type":"text"}],"role":"user"}],"model":"claude-sonnet-4-6","stream":true,)"
             R"("system":[{"cache_control":)" + hour + R"(,"text":"Be brief.","type":"text"}],"tools":)" +
             tools_marked(hour) + "}"},
        {"ttl disabled marks nothing", ttl_off, true,
         R"({"max_tokens":1024,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
         R"("model":"claude-sonnet-4-6","stream":true,"system":[{"text":"Be brief.","type":"text"}],"tools":)" +
             tools_json + "}"},
        {"caching on, empty system gets no marker", base_request(), true,
         R"({"max_tokens":1024,"messages":[{"content":[{"cache_control":{"type":"ephemeral"},"text":"hi","type":"text"}],"role":"user"}],)"
         R"("model":"claude-sonnet-4-6","stream":true,"system":[]})"},
        {"a last message without blocks is marked itself", empty_last, true,
         R"({"max_tokens":1024,"messages":[{"cache_control":{"type":"ephemeral"},"content":[],"role":"user"}],)"
         R"("model":"claude-sonnet-4-6","stream":true,"system":[]})"},
    };
    for (const auto& c : cases) {
        json body = anthropic_build_body(c.request, ProviderCompat{});
        // Marking is a second step on the finished tree, and the ttl is handed over separately.
        // Leaving this call out gives the unmarked body, whatever cache_ttl the request holds.
        if (c.prompt_caching) apply_prompt_cache_markers(body, c.request.cache_ttl);
        EXPECT_EQ(qorva_json::to_compact(body), c.expected) << c.name;
    }

    // The same requests over the wire: the loopback server receives exactly these bytes, with
    // the vendor headers in their order.
    qorva_testkit::FakeClock clock;
    // The clock and the server are declared before the provider, so they are destroyed after it.
    // The provider is given the clock by pointer and needs it to stay alive.
    qorva_testkit::LoopbackServer server;
    anthropic::AnthropicProvider provider(
        "sk-golden", server.url(), ProviderCompat{}, {},
        anthropic::AnthropicEnvironment{provider_tests::test_client(), &clock,
                                        provider_tests::RecordedWaits{}.wait()});
    for (const auto& c : cases) {
        // One provider serves the whole table, so the switch has to be set anew for each row;
        // otherwise the value of the row before would carry over.
        provider.set_prompt_caching(c.prompt_caching);
        // The reply is queued before the request goes out, so the server has an answer ready. A
        // single message_delta with a stop reason is enough here, because the test looks at what
        // was sent and discards what collect returns.
        server.enqueue(anthropic_sse::response({anthropic_sse::message_delta("end_turn", 1)}));
        auto stream = provider.stream(c.request, qorva_runtime::CancelToken());
        ASSERT_TRUE(stream.has_value()) << c.name << ": " << stream.error().display();
        (void)stream->collect();
        // Read after the stream has been collected, so the request seen is the one of this row and
        // not of the row before.
        const auto sent = server.last_request();
        ASSERT_TRUE(sent.has_value());
        EXPECT_EQ(sent->body, c.expected) << c.name;
        std::vector<std::string> names;
        // Headers outside this filter, such as those an HTTP client adds by itself, are not
        // compared. The kept names are checked for presence and order, not for their values.
        for (const auto& [name, value] : sent->headers.fields()) {
            if (name == "x-api-key" || name.starts_with("anthropic-") || name == "content-type")
                names.push_back(name);
        }
        std::vector<std::string> expected_names{"x-api-key", "anthropic-version", "content-type"};
        // The beta header follows the provider's switch, not the ttl. The row with the disabled
        // ttl therefore expects the header although its body has no markers.
        if (c.prompt_caching) expected_names.emplace_back("anthropic-beta");
        EXPECT_EQ(names, expected_names) << c.name;
    }
}

// Compares two ways to the same body: anthropic_body_text, which returns the text directly, and
// the tree that is built, marked and then dumped. They must agree to the byte, so a change to one
// mapping has to be made in the other as well.
TEST(AnthropicBodyText, TheBytesOfTheDocumentWithItsMarkers) {
    // The tools are picked for what a direct writer can get wrong: quotes, tabs, a control
    // character, a non-ASCII letter, a fraction in a schema, removed alternatives, a schema that
    // is not an object, and an empty description with an empty schema.
    const std::vector<ToolDefinition> tools{
        {"Read", "Reads a \"file\".\n\tTabs, \u00e9 and \x01.",
         json::parse(R"({"type":"object","properties":{"path":{"type":"string","description":"a \"path\""},)"
                     R"("limit":{"type":"integer","minimum":1,"default":2.5}},"required":["path"]})"),
         false},
        {"Grep", "Searches files.\n\nLong details.", json{{"type", "object"}}, true},
        {"Pick", "Loses its alternatives.",
         json::parse(R"({"type":"object","oneOf":[{"required":["a"]}],"allOf":[],"properties":{"a":{"anyOf":[]}}})"),
         false},
        {"Flag", "A boolean schema.", json(true), false},
        {"Empty", "", json::object(), false},
    };
    // One request without system and thinking and one with both, so the parts around the tools are
    // present in one run and absent in the other.
    ChatRequest plain = base_request();
    ChatRequest full = base_request();
    full.system = "Be brief.";
    full.thinking = ThinkingConfig::enabled(2048);
    // A call whose input has a member named like the body's tools, with the same kind of value.
    full.messages = {user("hi"),
                     msg(Role::Assistant, {ToolUseBlock{"c1", "Read", json{{"tools", "\x01tools\x01"}},
                                                        std::nullopt}}),
                     msg(Role::User, {ToolResultBlock{"c1", "\"tools\":\"x\"", false}})};
    std::vector<ChatRequest> requests;
    // Runs from 0 up to and including the number of tools, so the case of no tools is covered too.
    // Five tools give six lengths, and with two base requests that makes twelve requests.
    for (std::size_t last = 0; last <= tools.size(); ++last) {
        // Every tool is once the last one, which carries the marker.
        for (ChatRequest request : {plain, full}) {
            // Takes the first tools of the list. The loop variable is a copy, so plain and full
            // are not changed and the copy can be moved into the list below.
            request.tools.assign(tools.begin(), tools.begin() + static_cast<std::ptrdiff_t>(last));
            requests.push_back(std::move(request));
        }
    }
    for (const std::optional<CacheTtl> ttl :
         {std::optional<CacheTtl>(), std::optional(CacheTtl::FiveMinutes), std::optional(CacheTtl::OneHour),
          std::optional(CacheTtl::Disabled)}) {
        for (const bool caching : {false, true}) {
            // Copied by value because the ttl is written into it. The twelve requests are used
            // again for each of the eight pairs of ttl and caching, 96 comparisons in all.
            for (auto request : requests) {
                // Has to be set before both calls: the text function gets the ttl through the
                // request, the marker function as an argument. Setting it later would compare
                // bodies with different lifetimes.
                request.cache_ttl = ttl;
                json body = anthropic_build_body(request, ProviderCompat{});
                if (caching) apply_prompt_cache_markers(body, request.cache_ttl);
                EXPECT_EQ(anthropic_body_text(request, ProviderCompat{}, caching), qorva_json::to_compact(body))
                    << request.tools.size() << " tools, caching " << caching << ", ttl "
                    << (ttl ? static_cast<int>(*ttl) : -1) << ", " << request.messages.size() << " messages";
            }
        }
    }
}

/// A conversation of `count` messages of every shape the mapping treats apart, drawn from `seed`.
std::vector<Message> varied_conversation(std::uint32_t seed, std::size_t count) {
    // Unsigned arithmetic wraps at 32 bits by the rules of the language, so a seed gives the same
    // conversation on each platform. A failing seed named in the test's output can thus be
    // replayed.
    std::uint32_t state = seed * 2654435761u + 1;
    // A linear congruential step whose low eight bits are dropped, since the low bits of such a
    // generator repeat in short cycles. From state 1 the next state is 1015568748; shifted by 8
    // that is 3967065, and with a bound of 6 the draw is 3. The bound must not be zero.
    const auto next = [&](std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    };
    // Short texts with an edge each: empty, characters that need escaping, one of the strip
    // patterns used below, and ".", which equals the alternation filler and must not be mistaken
    // for one.
    const std::vector<std::string> texts = {"hi",  "", "\"quoted\"\n\ttab \u00e9 \x01", "strip-me here",
                                            "\x01messages\x01", "."};
    std::vector<Message> out;
    for (std::size_t i = 0; i < count; ++i) {
        // User and assistant stand twice in the array, so each comes up in about two of six draws.
        // Neighbours with the same role are common as a result, which gives merging and
        // alternation something to do.
        const Role role = std::array{Role::User, Role::Assistant, Role::Assistant, Role::User,
                                     Role::System, Role::Tool}[next(6)];
        std::vector<ContentBlock> blocks;
        // From 0 to 3 blocks, so messages without content occur as well. The kind of block is
        // drawn without regard to the role, so a user message may hold a tool call.
        const std::uint32_t n = next(4);
        for (std::uint32_t b = 0; b < n; ++b) {
            switch (next(6)) {
            case 0:
            case 1: blocks.emplace_back(TextBlock{texts[next(texts.size())]}); break;
            case 2:
                // About a third of the ids are empty and the rest come from five names, so
                // repeated ids and results without a matching call turn up. Values in braces are
                // evaluated from left to right, which keeps the order of the draws fixed.
                blocks.emplace_back(ToolUseBlock{next(3) == 0 ? "" : fmt::format("call-{}", next(5)), "Read",
                                                 json{{"path", texts[next(texts.size())]}, {"n", next(9)}},
                                                 std::nullopt});
                break;
            case 3:
                blocks.emplace_back(ToolResultBlock{next(3) == 0 ? "" : fmt::format("call-{}", next(5)),
                                                    texts[next(texts.size())], next(2) == 0});
                break;
            case 4: {
                // Half of these blocks are signed and about a third name a producer, which is
                // either the model of the request or another one. That covers both reasons for
                // leaving thinking out, alone and together.
                ThinkingBlock thinking{"pondering", std::nullopt, std::nullopt};
                if (next(2) == 0) thinking.signature = "sig";
                if (next(3) == 0) thinking.producer = next(2) == 0 ? "claude-sonnet-4-6" : "other-model";
                blocks.emplace_back(std::move(thinking));
                break;
            }
            default: blocks.emplace_back(TextBlock{fmt::format("text {}", i)}); break;
            }
        }
        // About one message in four carries a breakpoint, including messages without blocks and
        // system messages, which the mapping leaves out.
        out.push_back(msg(role, std::move(blocks), next(4) == 0));
    }
    return out;
}

// The body is written straight from the conversation; it must be, byte for byte, the document the
// mapping's tree makes, under every switch, marker and shape.
TEST(AnthropicBodyText, TheWrittenConversationIsTheTreesDocument) {
    // Counts finished comparisons, so the test also fails if a loop is cut short or does not run
    // at all.
    std::size_t compared = 0;
    for (std::uint32_t seed = 0; seed < 60; ++seed) {
        ChatRequest request = base_request();
        request.model = "claude-sonnet-4-6";
        // The remainder by three picks a text with control characters, an empty system or a plain
        // one.
        request.system = seed % 3 == 0 ? std::string("\x01messages\x01") : std::string(seed % 3 == 1 ? "" : "Be brief.");
        request.thinking = seed % 2 == 0 ? std::optional(ThinkingConfig::enabled(2048)) : std::nullopt;
        // Seeds divisible by seven give an empty conversation; the others give 1 to 13 messages.
        // Seed 12 gives 13 of them, and seed 13 goes back to one.
        request.messages = varied_conversation(seed, seed % 7 == 0 ? 0 : 1 + seed % 13);
        if (seed % 4 == 0)
            request.tools = {ToolDefinition{"Read", "Reads.", json{{"type", "object"}}, false}};
        // The five low bits stand for the five switches, so 0 to 31 covers each combination. The
        // value 10, for instance, is 2 plus 8: merging and alternation on, the rest off. The
        // number is printed on failure and can be read back this way.
        for (std::uint32_t flags = 0; flags < 32; ++flags) {
            ProviderCompat compat;
            compat.auto_tool_id = (flags & 1) != 0;
            compat.merge_same_role = (flags & 2) != 0;
            compat.cache_message_breakpoints = (flags & 4) != 0;
            compat.ensure_alternation = (flags & 8) != 0;
            // Both patterns occur in the drawn texts: "strip-me here" becomes " here", and the
            // control character is cut out wherever a text block holds it.
            if ((flags & 16) != 0) compat.strip_patterns = std::vector<std::string>{"strip-me", "\x01"};
            for (const std::optional<CacheTtl> ttl : {std::optional<CacheTtl>(), std::optional(CacheTtl::OneHour),
                                                      std::optional(CacheTtl::Disabled)}) {
                for (const bool caching : {false, true}) {
                    request.cache_ttl = ttl;
                    json body = anthropic_build_body(request, compat);
                    if (caching) apply_prompt_cache_markers(body, request.cache_ttl);
                    // An ASSERT, so the test ends at the first mismatch and prints one seed with
                    // its switches instead of thousands of failures.
                    ASSERT_EQ(anthropic_body_text(request, compat, caching), qorva_json::to_compact(body))
                        << "seed " << seed << ", switches " << flags << ", caching " << caching;
                    ++compared;
                }
            }
        }
    }
    // Comes to 11520 comparisons. The product has to be changed along with the loops above if
    // seeds, switches or lifetimes are added.
    EXPECT_EQ(compared, 60U * 32U * 3U * 2U);
}

// Bodies the mapping itself does not build. The marker function must cope with them without
// throwing and without adding parts that were absent.
TEST(ApplyPromptCacheMarkers, EdgeShapes) {
    // A body that is not an object has no messages, system or tools to look up, so it comes back
    // unchanged.
    json not_object = json::array({1});
    apply_prompt_cache_markers(not_object, std::nullopt);
    EXPECT_EQ(not_object, json::array({1}));

    // Content given as a plain string has no last block, so the marker goes on the message. The
    // last system entry is a string, which cannot hold a key, and is left as it is.
    json text_content = json::parse(R"({"messages":[{"role":"user","content":"plain"}],"system":["s"]})");
    apply_prompt_cache_markers(text_content, CacheTtl::FiveMinutes);
    EXPECT_EQ(qorva_json::to_compact(text_content),
              R"({"messages":[{"cache_control":{"type":"ephemeral"},"content":"plain","role":"user"}],"system":["s"]})");

    // An existing cache_control is overwritten as a whole, so the old type does not survive beside
    // the new ttl. The body has no messages or tools, and none are created.
    json replaced = json::parse(R"({"system":[{"text":"s","cache_control":{"type":"old"}}]})");
    apply_prompt_cache_markers(replaced, CacheTtl::OneHour);
    EXPECT_EQ(qorva_json::to_compact(replaced),
              R"({"system":[{"cache_control":{"ttl":"1h","type":"ephemeral"},"text":"s"}]})");
}

TEST(GenerateToolUseId, FormAndUniquenessWithinAMillisecond) {
    qorva_testkit::FakeClock clock; // 1767225600000 ms
    // The id is the time in hexadecimal, then eight hex digits. For index 0 these are the low 32
    // bits of the time, 76daa800, multiplied with wrap-around, which gives
    // toolu_19b76daa800_9e962800. The format pads with zeros, so the last part keeps its width.
    EXPECT_EQ(generate_tool_use_id(clock, 0), "toolu_19b76daa800_" +
                                                  fmt::format("{:08x}", static_cast<std::uint32_t>(
                                                                            1767225600000ull) *
                                                                            2654435761u));
    // Both calls read the same millisecond, so the index alone must tell the two ids apart.
    EXPECT_NE(generate_tool_use_id(clock, 0), generate_tool_use_id(clock, 1));

    // Two calls without an id, a text block between them and a call that has one: filling must
    // pass over the text and leave the existing id alone.
    std::vector<ContentBlock> blocks{ToolUseBlock{"", "A", json::object(), std::nullopt},
                                     TextBlock{"x"},
                                     ToolUseBlock{"", "B", json::object(), std::nullopt},
                                     ToolUseBlock{"keep", "C", json::object(), std::nullopt}};
    // Changes the blocks in place and returns how many ids it gave, here those at positions 0 and
    // 2.
    EXPECT_EQ(assign_missing_tool_ids(blocks, clock), 2u);
    // References into the vector, not copies. They hold as long as the vector is not resized.
    const auto& a = std::get<ToolUseBlock>(blocks[0]).id;
    const auto& b = std::get<ToolUseBlock>(blocks[2]).id;
    EXPECT_TRUE(a.starts_with("toolu_"));
    EXPECT_NE(a, b);
    EXPECT_EQ(std::get<ToolUseBlock>(blocks[3]).id, "keep");
    EXPECT_EQ(assign_missing_tool_ids(blocks, clock), 0u); // given once, then kept
}

} // namespace anthropic_request_test
} // namespace
} // namespace qorva_providers::anthropic_shared
