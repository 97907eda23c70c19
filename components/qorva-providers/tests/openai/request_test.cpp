// The OpenAI chat-completions body: golden texts through our writer, the message mapping and
// the repair passes.
#include <qorva_providers/openai/provider.hpp>

#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>

#include <gtest/gtest.h>

namespace qorva_providers::openai {
namespace {
namespace openai_request_test {

using nlohmann::json;
using qorva_types::Message;
using qorva_types::Role;
using qorva_types::TextBlock;
using qorva_types::ThinkingBlock;
using qorva_types::ToolResultBlock;
using qorva_types::ToolUseBlock;

// Builds chat-completions JSON in memory and compares its compact text; no server takes part.
// Requests go through openai_build_body and conversations through openai_build_messages, while the
// repair passes change an already parsed message array in place. Object keys are written in
// alphabetical order, so the expected texts follow that order and not the order in which fields
// were set.
Message msg(Role role, std::vector<qorva_types::ContentBlock> blocks) {
    Message m;
    m.role = role;
    m.content = std::move(blocks);
    return m;
}

// The system text turns into a first message of role system, so tests that do not want one clear
// it.
ChatRequest base_request(std::string model) {
    ChatRequest request;
    request.model = std::move(model);
    request.system = "Be brief.";
    request.max_tokens = 256;
    request.messages.push_back(Message::text(Role::User, "Hello"));
    return request;
}

TEST(OpenAiBody, GoldenBodiesForTokenKeysAndEffort) {
    struct Case {
        std::string model;
        std::optional<std::string> effort;
        std::optional<std::string> max_tokens_field;
        std::string expected;
    };
    // The same in every row, so that the rows differ only in model, token key and effort.
    const std::string messages = R"("messages":[{"content":"Be brief.","role":"system"},{"content":"Hello","role":"user"}])";
    // The model is looked at first. o3-mini and gpt-5-mini get max_completion_tokens even where
    // compat names another field; deepseek-chat takes the field from compat, and the others fall
    // back to max_tokens. Effort is sent for o3-mini but dropped for gpt-4o, deepseek-chat and
    // "ox", which shows that a leading "o" is not enough.
    const std::vector<Case> cases = {
        {"gpt-4o", "high", std::nullopt,
         R"({"max_tokens":256,)" + messages + R"(,"model":"gpt-4o","stream":true,"stream_options":{"include_usage":true}})"},
        {"o3-mini", "high", std::nullopt,
         R"({"max_completion_tokens":256,)" + messages +
             R"(,"model":"o3-mini","reasoning_effort":"high","stream":true,"stream_options":{"include_usage":true}})"},
        {"gpt-5-mini", std::nullopt, "max_output_tokens",
         R"({"max_completion_tokens":256,)" + messages + R"(,"model":"gpt-5-mini","stream":true,"stream_options":{"include_usage":true}})"},
        {"deepseek-chat", "low", "max_output_tokens",
         R"({"max_output_tokens":256,)" + messages + R"(,"model":"deepseek-chat","stream":true,"stream_options":{"include_usage":true}})"},
        {"ox", "low", std::nullopt,
         R"({"max_tokens":256,)" + messages + R"(,"model":"ox","stream":true,"stream_options":{"include_usage":true}})"},
    };
    for (const auto& c : cases) {
        ChatRequest request = base_request(c.model);
        request.effort = c.effort;
        ProviderCompat compat;
        compat.max_tokens_field = c.max_tokens_field;
        EXPECT_EQ(qorva_json::to_compact(openai_build_body(compat, request)), c.expected) << c.model;
    }
}

TEST(OpenAiBody, ToolsAndDeferredTools) {
    ChatRequest request = base_request("gpt-4o");
    request.system.clear();
    request.tools.push_back({"Read", "Reads a file.", json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}, false});
    // The last field marks the tool as deferred. Only the first line of its description is kept,
    // between a prefix and a hint to use ToolSearch, and a schema without properties is sent with
    // an empty object for them.
    request.tools.push_back({"Grep", "Searches.\n\nLong text.", json{{"type", "object"}}, true});
    EXPECT_EQ(qorva_json::to_compact(openai_build_body({}, request)),
              R"({"max_tokens":256,"messages":[{"content":"Hello","role":"user"}],"model":"gpt-4o","stream":true,)"
              R"("stream_options":{"include_usage":true},"tools":[)"
              R"({"function":{"description":"Reads a file.","name":"Read","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},"type":"function"},)"
              R"({"function":{"description":"(Deferred) Searches.… — Use ToolSearch to load full schema before calling.","name":"Grep","parameters":{"properties":{},"type":"object"}},"type":"function"}]})");
}

TEST(OpenAiMessages, AssistantToolCallsThinkingModeAndEmptyContent) {
    // Because one message holds thinking, every assistant message gets reasoning_content, empty if
    // it has none of its own. The empty assistant message gets content "", while the one with only
    // a tool call has no content key. Arguments are sent as a string of JSON, the result's error
    // flag leaves no trace, and the system message is dropped: the system prompt is a separate
    // argument.
    const std::vector<Message> conversation = {
        msg(Role::User, {TextBlock{"a"}, TextBlock{"b"}}),
        msg(Role::Assistant, {ThinkingBlock{"think", std::nullopt}, TextBlock{"ok"},
                              ToolUseBlock{"c1", "Read", json{{"path", "x"}}, json{{"google", {{"thought_signature", "s"}}}}}}),
        msg(Role::Tool, {ToolResultBlock{"c1", "file text", true}}),
        msg(Role::Assistant, {}),
        msg(Role::System, {TextBlock{"never sent"}}),
        msg(Role::Assistant, {ToolUseBlock{"c2", "Grep", json::object(), std::nullopt}}),
    };
    EXPECT_EQ(qorva_json::to_compact(openai_build_messages(conversation, "", {}, "m")),
              R"([{"content":"a\nb","role":"user"},)"
              R"({"content":"ok","reasoning_content":"think","role":"assistant","tool_calls":[{"extra_content":{"google":{"thought_signature":"s"}},"function":{"arguments":"{\"path\":\"x\"}","name":"Read"},"id":"c1","type":"function"}]},)"
              R"({"content":"file text","role":"tool","tool_call_id":"c1"},)"
              R"({"content":"","reasoning_content":"","role":"assistant"},)"
              R"({"reasoning_content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"Grep"},"id":"c2","type":"function"}]}])");
}

// The engine puts a note beside the tool results of a turn; it used to vanish from the request.
TEST(OpenAiMessages, TextsBesideToolResultsFollowAsAUserMessage) {
    // Tool results have to follow the assistant's calls directly, so both results come first in
    // their order, and the texts between them are joined by a newline into one user message. The
    // empty text in the second turn makes no message at all.
    const std::vector<Message> conversation = {
        msg(Role::User, {ToolResultBlock{"c1", "one", false}, TextBlock{"note: file edited"},
                         ToolResultBlock{"c2", "two", false}, TextBlock{"second"}}),
        msg(Role::User, {ToolResultBlock{"c3", "three", false}, TextBlock{""}}),
    };
    EXPECT_EQ(qorva_json::to_compact(openai_build_messages(conversation, "", {}, "m")),
              R"([{"content":"one","role":"tool","tool_call_id":"c1"},{"content":"two","role":"tool","tool_call_id":"c2"},)"
              R"({"content":"note: file edited\nsecond","role":"user"},)"
              R"({"content":"three","role":"tool","tool_call_id":"c3"}])");
}

TEST(OpenAiMessages, StripPatternsRunInOrderOverEachResult) {
    ProviderCompat compat;
    // "abcd xbcy" loses "bc" and becomes "ad xy", and only then is there an "ad" to remove, which
    // leaves " xy". In the other order "ad xy" would remain. The empty pattern changes nothing.
    compat.strip_patterns = std::vector<std::string>{"bc", "ad", ""};
    EXPECT_EQ(apply_strip_patterns("abcd xbcy", compat), " xy");
    EXPECT_EQ(apply_strip_patterns("plain", {}), "plain");
}

TEST(OpenAiMessages, RepairPasses) {
    struct Case {
        std::string name;
        std::string input;
        // The passes share this signature and edit the array they are given.
        void (*pass)(json&);
        std::string expected;
    };
    // Dedup removes the first result, so the later one keeps its place after the user message.
    // Calls b and c have no result and go, while the id 5, which is no string, stays; a result
    // with empty content still answers its call. Merging joins "a", "" and "b" without a separator
    // and appends the call lists, and the user message ends the run, so "c" stands alone.
    const std::vector<Case> cases = {
        {"dedup keeps the later result",
         R"([{"role":"tool","tool_call_id":"a","content":"1"},{"role":"user","content":"x"},{"role":"tool","tool_call_id":"a","content":"2"}])",
         dedup_tool_results,
         R"([{"content":"x","role":"user"},{"content":"2","role":"tool","tool_call_id":"a"}])"},
        {"orphans dropped, key removed when empty",
         R"([{"role":"assistant","tool_calls":[{"id":"a"},{"id":"b"},{"id":5}]},{"role":"assistant","tool_calls":[{"id":"c"}]},{"role":"tool","tool_call_id":"a","content":""}])",
         clean_orphan_tool_calls,
         R"([{"role":"assistant","tool_calls":[{"id":"a"},{"id":5}]},{"role":"assistant"},{"content":"","role":"tool","tool_call_id":"a"}])"},
        {"adjacent assistants collapse",
         R"([{"role":"assistant","content":"a","tool_calls":[{"id":"1"}]},{"role":"assistant","content":""},{"role":"assistant","content":"b","tool_calls":[{"id":"2"}]},{"role":"user","content":"u"},{"role":"assistant","content":"c"}])",
         merge_assistant_messages,
         R"([{"content":"ab","role":"assistant","tool_calls":[{"id":"1"},{"id":"2"}]},{"content":"u","role":"user"},{"content":"c","role":"assistant"}])"},
    };
    for (const auto& c : cases) {
        auto value = qorva_json::parse(c.input);
        ASSERT_TRUE(value.has_value()) << c.name;
        c.pass(*value);
        EXPECT_EQ(qorva_json::to_compact(*value), c.expected) << c.name;
    }
}

TEST(OpenAiMessages, RepairSwitchesComeFromCompat) {
    ProviderCompat compat;
    // Only this pass is switched on. Call c1 has no result, so it goes and takes the emptied
    // tool_calls key with it. No content is added afterwards, which leaves an assistant message
    // with nothing but its role. There is no thinking in this conversation, so no
    // reasoning_content appears either.
    compat.clean_orphan_tool_calls = true;
    const std::vector<Message> conversation = {
        msg(Role::Assistant, {ToolUseBlock{"c1", "Read", json::object(), std::nullopt}}),
        msg(Role::User, {TextBlock{"go on"}}),
    };
    EXPECT_EQ(qorva_json::to_compact(openai_build_messages(conversation, "S", compat, "m")),
              R"([{"content":"S","role":"system"},{"role":"assistant"},{"content":"go on","role":"user"}])");
}

} // namespace openai_request_test
} // namespace
} // namespace qorva_providers::openai
