/*
 * Tests the Bedrock provider from its parts up to whole calls: model names, request bodies,
 * buffered answers, error texts and credentials first, as plain function calls, then
 * BedrockProvider against a loopback HTTP server. The provider tests share a pattern: set up a
 * Fixture, queue the server's responses, call stream, then compare the collected events and the
 * requests the server recorded. Responses must be queued before the call that uses them, in the
 * order the requests will arrive. The Fixture injects a fixed clock and a recording wait function,
 * so signatures and retry delays can be compared exactly.
 */
#include <qorva_providers/bedrock/provider.hpp>

#include <qorva_providers/anthropic/shared.hpp>
#include <qorva_providers/bedrock/aws_credentials.hpp>
#include <qorva_providers/bedrock/event_stream.hpp>

#include "provider_test_support.hpp"

#include <qorva_base/base64.hpp>
#include <qorva_base/log.hpp>
#include <qorva_config/credentials/store.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <map>

namespace {
namespace bedrock_provider_test {

namespace bedrock = qorva_providers::bedrock;
using bedrock::BedrockFamily;
using qorva_providers::ChatRequest;
using qorva_providers::Done;
using qorva_providers::ErrorEvent;
using qorva_providers::FinishReason;
using qorva_providers::ProviderError;
using qorva_providers::StopReason;
using qorva_providers::StreamEvent;
using qorva_providers::TextDelta;
using qorva_types::Message;
using qorva_types::Role;
using namespace std::chrono_literals;

// Leaves cache_ttl at its default, which is what buffered Mistral and Cohere answers carry. A
// streamed Claude answer also has a cache lifetime, so the streaming test sets it on top.
Done done_of(std::uint64_t input, std::uint64_t output, StopReason stop, FinishReason finish) {
    Done done;
    done.usage.input_tokens = input;
    done.usage.output_tokens = output;
    done.stop_reason = stop;
    done.finish_reason = finish;
    return done;
}

// Builds messages from block lists, which may be empty; the Mistral and Cohere tests use it to see
// how blocks are flattened to a string.
Message blocks(Role role, std::vector<qorva_types::ContentBlock> content) {
    Message message;
    message.role = role;
    message.content = std::move(content);
    return message;
}

// The fixed id t1 is the one the tool result in the Mistral test refers to.
qorva_types::ToolUseBlock tool_use(std::string name, nlohmann::json input) {
    qorva_types::ToolUseBlock block;
    block.id = "t1";
    block.name = std::move(name);
    block.input = std::move(input);
    return block;
}

// Resolving and classifying are separate steps. A name that is no known short name passes through
// unchanged, and an id that matches neither Mistral nor Cohere falls back to Anthropic, even when
// another vendor's name is in it.
TEST(BedrockModels, ShortNamesResolveAndFamiliesFollowTheId) {
    struct Case {
        std::string model;
        std::string resolved;
        BedrockFamily family;
    };
    // Short names must match exactly: a capital C or a trailing space leaves the name as typed.
    // The families need their prefix in full, so "mistral" without the dot and "cohere.comman",
    // one letter short, both fall back to Anthropic, while a region prefix such as eu. or us. does
    // not hide the family.
    const std::vector<Case> table = {
        {"claude-3-5-sonnet", "anthropic.claude-3-5-sonnet-20240620-v1:0", BedrockFamily::Anthropic},
        {"claude-3-5-sonnet-v2", "anthropic.claude-3-5-sonnet-20241022-v2:0", BedrockFamily::Anthropic},
        {"Claude-3-5-sonnet", "Claude-3-5-sonnet", BedrockFamily::Anthropic},
        {"claude-3-opus ", "claude-3-opus ", BedrockFamily::Anthropic},
        {"mistral-large-2407", "mistral.mistral-large-2407-v1:0", BedrockFamily::Mistral},
        {"mixtral-8x7b", "mistral.mixtral-8x7b-instruct-v0:1", BedrockFamily::Mistral},
        {"eu.mistral.mistral-large-2402-v1:0", "eu.mistral.mistral-large-2402-v1:0", BedrockFamily::Mistral},
        {"mistral", "mistral", BedrockFamily::Anthropic},
        {"command-r-plus", "cohere.command-r-plus-v1:0", BedrockFamily::Cohere},
        {"cohere.embed-english-v3", "cohere.embed-english-v3", BedrockFamily::Anthropic},
        {"cohere.comman", "cohere.comman", BedrockFamily::Anthropic},
        {"llama-3-1-8b", "meta.llama3-1-8b-instruct-v1:0", BedrockFamily::Anthropic},
        {"us.cohere.command-r-plus-v1:0", "us.cohere.command-r-plus-v1:0", BedrockFamily::Cohere},
        {"", "", BedrockFamily::Anthropic},
    };
    for (const auto& c : table) {
        const std::string resolved = bedrock::resolve_bedrock_model_id(c.model);
        EXPECT_EQ(resolved, c.resolved) << c.model;
        // The family is taken from the resolved id. "command-r-plus" has no vendor in it and
        // counts as Cohere because it resolves to cohere.command-r-plus-v1:0.
        EXPECT_EQ(bedrock::bedrock_model_family(resolved), c.family) << c.model;
    }
}

// Only the families with a body here are sent; another vendor's model is refused by name, and
// an id that cannot be placed (an inference-profile ARN) goes as Claude, as users reach it so.
TEST(BedrockModels, ModelsOfFamiliesWithoutABodyAreRefused) {
    struct Case {
        std::string model;
        std::optional<BedrockFamily> served; ///< nothing: refused
    };
    // Being classified is not the same as being served. "mixtral-8x7b" belongs to the Mistral
    // family in the table above and is refused here, and "llama-3-1-8b", which falls back to
    // Anthropic there, is refused as well instead of being sent with a Claude body. The second ARN
    // is served although it names a Llama model, because an ARN is not searched for a vendor.
    const std::vector<Case> table = {
        {"anthropic.claude-3-haiku-20240307-v1:0", BedrockFamily::Anthropic},
        {"us.anthropic.claude-sonnet-4-5-20250929-v1:0", BedrockFamily::Anthropic},
        {"arn:aws:bedrock:us-east-1:123456789012:application-inference-profile/abc123", BedrockFamily::Anthropic},
        {"arn:aws:bedrock:us-east-1:123456789012:inference-profile/us.meta.llama3-1-70b-instruct-v1:0",
         BedrockFamily::Anthropic},
        {"claude-3-haiku", BedrockFamily::Anthropic},
        {"mistral-large", BedrockFamily::Mistral},
        {"eu.mistral.pixtral-large-2502-v1:0", BedrockFamily::Mistral},
        {"cohere.command-r-v1:0", BedrockFamily::Cohere},
        {"us.cohere.command-r-plus-v1:0", BedrockFamily::Cohere},
        {"mistral.mistral-large-2407-v1:0", BedrockFamily::Mistral},
        // AWS takes only a text-completion body ("prompt") from these.
        {"mistral.mistral-7b-instruct-v0:2", std::nullopt},
        {"mistral.mixtral-8x7b-instruct-v0:1", std::nullopt},
        {"mixtral-8x7b", std::nullopt},
        {"us.mistral.mistral-7b-instruct-v0:2", std::nullopt},
        {"cohere.command-text-v14", std::nullopt},
        {"cohere.command-light-text-v14", std::nullopt},
        {"meta.llama3-1-70b-instruct-v1:0", std::nullopt},
        {"us.meta.llama3-2-11b-instruct-v1:0", std::nullopt},
        {"llama-3-1-8b", std::nullopt},
        {"llama-3-1-70b", std::nullopt},
        {"amazon.nova-pro-v1:0", std::nullopt},
        {"apac.amazon.nova-lite-v1:0", std::nullopt},
        {"ai21.jamba-1-5-large-v1:0", std::nullopt},
        {"cohere.embed-english-v3", std::nullopt},
        {"us.deepseek.r1-v1:0", std::nullopt},
        {"writer.palmyra-x5-v1:0", std::nullopt},
    };
    for (const auto& c : table) {
        // Both names are passed in: the id decides whether the model is served, and the name as
        // typed goes into the error text.
        const auto served = bedrock::bedrock_served_family(c.model, bedrock::resolve_bedrock_model_id(c.model));
        if (c.served) {
            ASSERT_TRUE(served.has_value()) << c.model << ": " << served.error().display();
            EXPECT_EQ(*served, *c.served) << c.model;
        } else {
            ASSERT_FALSE(served.has_value()) << c.model;
            EXPECT_EQ(served.error().kind(), qorva_providers::ProviderError::Kind::Unsupported) << c.model;
            // The quotes are part of the search, since the resolved id stands in parentheses. For
            // "llama-3-1-8b" the text must therefore quote what the user typed, not just the id it
            // became.
            EXPECT_NE(served.error().display().find("\"" + c.model + "\""), std::string::npos) << served.error().display();
        }
    }
    // The whole text is pinned for each of the two kinds of refusal: here a vendor for which no
    // body exists.
    EXPECT_EQ(bedrock::bedrock_served_family("llama-3-1-70b", "meta.llama3-1-70b-instruct-v1:0").error().display(),
              "Bedrock model \"llama-3-1-70b\" (meta.llama3-1-70b-instruct-v1:0) is of the Meta Llama family, for which "
              "quorvel-core has no Bedrock request body; nothing was sent. The families that work on Bedrock are "
              "Anthropic Claude (anthropic.…), Mistral's chat models (mistral.mistral-large…, mistral.mistral-small…, "
              "mistral.pixtral…) and Cohere Command R (cohere.command-r…), each with or without a region prefix such "
              "as us.");
    // The second kind: the vendor is served, but this model takes only a text-completion body, so
    // the message speaks of the model and not of its family.
    EXPECT_EQ(bedrock::bedrock_served_family("mixtral-8x7b", "mistral.mixtral-8x7b-instruct-v0:1").error().display(),
              "Bedrock model \"mixtral-8x7b\" (mistral.mixtral-8x7b-instruct-v0:1) takes only a text-completion body, "
              "which quorvel-core does not write; nothing was sent. The models that work on Bedrock are Anthropic "
              "Claude (anthropic.…), Mistral's chat models (mistral.mistral-large…, mistral.mistral-small…, "
              "mistral.pixtral…) and Cohere Command R (cohere.command-r…), each with or without a region prefix such "
              "as us.");
}

// Compares whole bodies as compact JSON, whose keys come out in alphabetical order. The model name
// is absent from the body, because Bedrock takes it from the request path.
TEST(BedrockBodies, AnthropicBodyWithCachingThinkingAndTools) {
    ChatRequest request;
    request.model = "anthropic.claude-3-haiku-20240307-v1:0";
    request.max_tokens = 1024;
    request.messages.push_back(Message::text(Role::User, "hi"));
    // The thinking budget is added to the answer's own limit: 1024 + 2048 gives the max_tokens of
    // 3072 expected below. Without the addition, thinking could use up the whole allowance.
    request.thinking = qorva_providers::ThinkingConfig::enabled(2048);
    // Three tools show that the cache marker goes on the last one alone; a and b must come out
    // without it.
    for (const char* name : {"a", "b", "c"}) {
        qorva_providers::ToolDefinition tool;
        tool.name = name;
        tool.description = "d";
        // A tool's input must be an object, so with sanitize_schema this bare string schema is
        // wrapped in an object with one required property, value.
        tool.input_schema = nlohmann::json{{"type", "string"}};
        request.tools.push_back(tool);
    }
    qorva_config::ProviderCompat compat;
    compat.sanitize_schema = true;
    const nlohmann::json body = bedrock::build_anthropic_body(request, compat, /*prompt_caching=*/true);
    // The messages come from the shared Anthropic builder, so this test pins where they go in the
    // body and leaves their inner shape to that builder.
    const nlohmann::json messages = qorva_providers::anthropic_shared::anthropic_build_messages(request.messages, compat, request.model);
    const std::string wrapped =
        R"({"properties":{"value":{"type":"string"}},"required":["value"],"type":"object"})";
    // No system prompt was set, yet with caching on a system block with empty text and a cache
    // marker is still written.
    EXPECT_EQ(qorva_json::to_compact(body),
              R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":3072,"messages":)" +
                  qorva_json::to_compact(messages) +
                  R"(,"system":[{"cache_control":{"type":"ephemeral"},"text":"","type":"text"}],)"
                  R"("thinking":{"budget_tokens":2048,"type":"enabled"},"tools":[)"
                  R"({"description":"d","input_schema":)" + wrapped + R"(,"name":"a"},)"
                  R"({"description":"d","input_schema":)" + wrapped + R"(,"name":"b"},)"
                  R"({"cache_control":{"type":"ephemeral"},"description":"d","input_schema":)" +
                  wrapped + R"(,"name":"c"}]})");

    // The same request with everything optional turned off: the tools and thinking keys disappear,
    // max_tokens returns to 1024, and without caching the system prompt is a plain string instead
    // of a block list. The messages are unchanged, so the JSON built above is used again.
    request.tools.clear();
    request.thinking = qorva_providers::ThinkingConfig::disabled();
    request.system = "be brief";
    EXPECT_EQ(qorva_json::to_compact(bedrock::build_anthropic_body(request, {}, false)),
              R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":1024,"messages":)" +
                  qorva_json::to_compact(messages) + R"(,"system":"be brief"})");
}

// Mistral messages hold one string each, so blocks are joined without a separator: the text is
// followed directly by a bracketed note of the tool call. A tool result goes out under the user
// role, and a message without blocks keeps its place with empty content.
TEST(BedrockBodies, MistralBodyFlattensBlocks) {
    std::vector<Message> messages = {
        Message::text(Role::User, "q"),
        blocks(Role::Assistant, {qorva_types::TextBlock{"let me look"}, tool_use("Read", {{"path", "a"}})}),
        blocks(Role::Tool, {qorva_types::ToolResultBlock{"t1", "file body", false}}),
        blocks(Role::Assistant, {}),
    };
    EXPECT_EQ(qorva_json::to_compact(bedrock::build_mistral_body("sys", messages, 64, std::nullopt, std::nullopt)),
              R"({"max_tokens":64,"messages":[{"content":"sys","role":"system"},{"content":"q","role":"user"},)"
              R"({"content":"let me look[tool_use: Read {\"path\":\"a\"}]","role":"assistant"},)"
              R"({"content":"file body","role":"user"},{"content":"","role":"assistant"}]})");
    // An empty system prompt adds no message. JSON has no infinity, so top_p becomes null, whereas
    // an unset value leaves its key out, as in the first body. 0.5 is exact in binary, so the
    // float prints without stray digits.
    EXPECT_EQ(qorva_json::to_compact(bedrock::build_mistral_body("", {}, 8, 0.5F, std::numeric_limits<float>::infinity())),
              R"({"max_tokens":8,"messages":[],"temperature":0.5,"top_p":null})");
}

// Cohere wants the current question apart from the history. The last user message is taken even
// when an assistant turn follows it; it leaves chat_history and the others keep their order.
TEST(BedrockBodies, CohereBodyChoosesTheLastUserMessage) {
    ChatRequest request;
    request.max_tokens = 100;
    request.system = "pre";
    request.messages = {Message::text(Role::User, "first"), Message::text(Role::Assistant, "answer"),
                        Message::text(Role::User, "second"),
                        blocks(Role::Assistant, {tool_use("Read", nlohmann::json::object())})};
    // The assistant turn that holds nothing but a tool call becomes an empty CHATBOT message,
    // unlike the Mistral body, which writes the call out as text.
    EXPECT_EQ(qorva_json::to_compact(bedrock::build_cohere_body(request)),
              R"({"chat_history":[{"message":"first","role":"USER"},{"message":"answer","role":"CHATBOT"},)"
              R"({"message":"","role":"CHATBOT"}],"max_tokens":100,"message":"second","preamble":"pre"})");
    // Without a user message the question is an empty string rather than an error. The message
    // with the system role is left out of the history, and clearing request.system removes the
    // preamble key.
    request.system.clear();
    request.messages = {Message::text(Role::Assistant, "a"), Message::text(Role::System, "s")};
    EXPECT_EQ(qorva_json::to_compact(bedrock::build_cohere_body(request)),
              R"({"chat_history":[{"message":"a","role":"CHATBOT"}],"max_tokens":100,"message":""})");
}

TEST(BedrockBuffered, AnswersDecodeToEventsOrErrors) {
    struct Case {
        BedrockFamily family;
        std::string body;
        // A row that expects failure holds the complete display text, including the API error or
        // connection prefix.
        std::expected<std::vector<StreamEvent>, std::string> expected; // error: display text
    };
    const auto end_turn = [](std::uint64_t in, std::uint64_t out) {
        return done_of(in, out, StopReason::EndTurn, FinishReason::Stop);
    };
    // Empty content yields a Done without a TextDelta. For Mistral, finish_reason is read when
    // stop_reason is missing; a stop_reason of the wrong type, such as 7, blocks that fallback and
    // counts as a normal end. Token counts that are negative, fractional or missing become 0. For
    // Cohere, a message member is an error when there is no text beside it; with text and a
    // finish_reason the answer is accepted, and JSON that is not an object gives an empty,
    // finished answer.
    const std::vector<Case> table = {
        {BedrockFamily::Mistral,
         R"({"choices":[{"message":{"content":"hi"},"stop_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
         std::vector<StreamEvent>{TextDelta{"hi"}, end_turn(3, 2)}},
        {BedrockFamily::Mistral, R"({"choices":[{"message":{"content":""},"finish_reason":"length"}]})",
         std::vector<StreamEvent>{done_of(0, 0, StopReason::MaxTokens, FinishReason::Length)}},
        {BedrockFamily::Mistral,
         R"({"choices":[{"message":{"content":"x"},"stop_reason":7,"finish_reason":"length"}],"usage":{"prompt_tokens":-1,"completion_tokens":1.5}})",
         std::vector<StreamEvent>{TextDelta{"x"}, end_turn(0, 0)}},
        // A value the vendor does not document ends the answer as complete.
        {BedrockFamily::Mistral, R"({"choices":[{"message":{"content":"x"},"stop_reason":"weird"}]})",
         std::vector<StreamEvent>{TextDelta{"x"}, end_turn(0, 0)}},
        {BedrockFamily::Mistral, R"({"choices":[]})",
         std::unexpected(std::string("API error 400: Mistral Bedrock response: Mistral response missing `choices` array"))},
        {BedrockFamily::Mistral, R"({"choices":[{"message":{"content":null}}]})",
         std::unexpected(std::string("API error 400: Mistral Bedrock response: Mistral choice missing `message.content`"))},
        {BedrockFamily::Cohere,
         R"({"text":"yo","finish_reason":"COMPLETE","meta":{"tokens":{"input_tokens":5,"output_tokens":6}}})",
         std::vector<StreamEvent>{TextDelta{"yo"}, end_turn(5, 6)}},
        {BedrockFamily::Cohere, R"({"text":"cut","finish_reason":"MAX_TOKENS"})",
         std::vector<StreamEvent>{TextDelta{"cut"}, done_of(0, 0, StopReason::MaxTokens, FinishReason::Length)}},
        {BedrockFamily::Cohere, R"({"text":"complete"})",
         std::vector<StreamEvent>{TextDelta{"complete"}, end_turn(0, 0)}},
        {BedrockFamily::Cohere, R"([1,2])", std::vector<StreamEvent>{end_turn(0, 0)}},
        {BedrockFamily::Cohere, R"({"text":"so far","finish_reason":"ERROR_TOXIC"})",
         std::vector<StreamEvent>{TextDelta{"so far"}, [] {
             // The text so far is kept and the turn ends, but finish_reason is Error and the
             // vendor's own word is stored in stopped, so that a caller can tell this from a
             // normal stop.
             Done stopped = done_of(0, 0, StopReason::EndTurn, FinishReason::Error);
             stopped.stopped = "ERROR_TOXIC";
             return stopped;
         }()}},
        {BedrockFamily::Cohere, R"({"message":"model is busy"})",
         std::unexpected(std::string("API error 400: Cohere Bedrock error: model is busy"))},
        {BedrockFamily::Cohere, R"({"message":"m","text":"t","finish_reason":"STOP_SEQUENCE"})",
         std::vector<StreamEvent>{TextDelta{"t"}, end_turn(0, 0)}},
        {BedrockFamily::Anthropic, "{}",
         std::unexpected(std::string("Connection error: decode_buffered_response called for the Anthropic family (streaming-only)"))},
    };
    for (const auto& c : table) {
        auto result = bedrock::decode_buffered_response(c.family, c.body);
        // c.expected doubles as the switch: a value means that decoding must succeed with these
        // events, an error that it must fail with this text.
        if (c.expected) {
            ASSERT_TRUE(result.has_value()) << c.body << ": " << result.error().display();
            EXPECT_EQ(*result, *c.expected) << c.body;
        } else {
            ASSERT_FALSE(result.has_value()) << c.body;
            EXPECT_EQ(result.error().display(), c.expected.error()) << c.body;
        }
    }
    // Just the start of the message is compared, because the rest is the JSON parser's own
    // wording.
    auto not_json = bedrock::decode_buffered_response(BedrockFamily::Mistral, "nope");
    ASSERT_FALSE(not_json.has_value());
    EXPECT_TRUE(not_json.error().message().starts_with("Mistral response JSON parse error: "));
}

// The message is built in a fixed order: the raw body, the exception type in brackets if one was
// found, then the hint for the status on a new line.
TEST(BedrockErrors, MessagesCarryTypeAndGuidance) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string expected;
    };
    // A 400 gets the sanitize_schema hint when the body speaks of a schema, and a general one
    // otherwise. __type is preferred to type; if it is present but not a string, as with 5, no
    // type is shown and type is not tried. An empty body leaves the message starting with the line
    // break, and 500 has a type but no hint.
    const std::vector<Case> table = {
        {400, R"({"message":"Schema invalid"})",
         "{\"message\":\"Schema invalid\"}\nHint: Request schema validation failed. If using tools, try "
         "enabling sanitize_schema=true in [providers.bedrock.compat]."},
        {400, "plain text", "plain text\nHint: Bad request — check model parameters and message format."},
        {403, R"({"__type":"AccessDeniedException","type":"x"})",
         "{\"__type\":\"AccessDeniedException\",\"type\":\"x\"} [AccessDeniedException]\nHint: Check IAM "
         "permissions: the role/user needs bedrock:InvokeModelWithResponseStream. Also verify the model "
         "is enabled in the Bedrock console for your account."},
        {404, R"({"type":"ResourceNotFoundException"})",
         "{\"type\":\"ResourceNotFoundException\"} [ResourceNotFoundException]\nHint: Model not found in "
         "this region. Verify the model ID and that it's available in your configured AWS region."},
        {503, R"({"__type":5,"type":"t"})",
         "{\"__type\":5,\"type\":\"t\"}\nHint: Service overloaded or throttled. You may have exceeded your "
         "provisioned throughput quota. Retry after a moment or request a quota increase."},
        {529, "", "\nHint: Service overloaded or throttled. You may have exceeded your provisioned "
                  "throughput quota. Retry after a moment or request a quota increase."},
        {500, R"({"__type":"InternalServerException"})",
         "{\"__type\":\"InternalServerException\"} [InternalServerException]"},
    };
    for (const auto& c : table) EXPECT_EQ(bedrock::bedrock_error_message(c.status, c.body), c.expected);
}

// An in-memory credentials store whose contents are fixed at construction, so the tests do not
// depend on what is filed on the machine.
class MapStore final : public qorva_config::CredentialsStore {
public:
    explicit MapStore(std::map<std::string, std::string> secrets) : m_secrets(std::move(secrets)) {}
    std::expected<std::optional<std::string>, qorva_config::CredentialsError>
    get(std::string_view name) const override {
        auto found = m_secrets.find(std::string(name));
        // A name that is not filed is a success holding an empty optional. The error side is for a
        // store that failed, and callers must be able to tell the two apart.
        if (found == m_secrets.end()) return std::optional<std::string>();
        return std::optional<std::string>(found->second);
    }
    // Reports success without storing anything, so a later get does not see the value.
    std::expected<void, qorva_config::CredentialsError> set(std::string_view, std::string_view) const override {
        return {};
    }
    std::expected<void, qorva_config::CredentialsError> remove(std::string_view) const override { return {}; }

private:
    std::map<std::string, std::string> m_secrets;
};

// Covers the order in which the config is consulted: a complete key pair first, then the profile,
// then the default chain. Each key may be a literal, a handle into the store or unset.
TEST(BedrockCredentials, SourceFromConfigHandlesAndLiterals) {
    using Kind = bedrock::BedrockCredentialSource::Kind;
    // Must exist before the first call, or the warnings that call logs would not be recorded.
    qorva_base::LogCapture capture;
    const MapStore store({{"bedrock.access_key_id", "AKIDSTORE"},
                          {"bedrock.secret_access_key", "secret-from-store"},
                          {"aws.other_secret", "other-secret"}});

    qorva_config::BedrockConfig literal;
    literal.access_key_id = "AKIDLITERAL";
    literal.secret_access_key = "literal-secret-value";
    // Set to show that a complete key pair wins: the result is Static and its profile is empty.
    literal.profile = "ignored";
    // Literal keys need no store, so a null one is accepted.
    auto source = bedrock::bedrock_credential_source_from_config(literal, nullptr);
    EXPECT_EQ(source, (bedrock::BedrockCredentialSource{Kind::Static, "AKIDLITERAL", "literal-secret-value",
                                                        std::nullopt, ""}));
    // The warning names the key and its handle, never the value.
    using Fields = std::vector<std::pair<std::string, qorva_base::LogValue>>;
    const std::string text = "[bedrock] holds a literal secret; file it in the credentials store instead";
    EXPECT_EQ(capture.records_for("qorva_providers::bedrock"),
              (std::vector<qorva_base::LogRecord>{
                  {qorva_base::LogLevel::Warn, "qorva_providers::bedrock", text,
                   Fields{{"key", "access_key_id"}, {"handle", "bedrock.access_key_id"}}},
                  {qorva_base::LogLevel::Warn, "qorva_providers::bedrock", text,
                   Fields{{"key", "secret_access_key"}, {"handle", "bedrock.secret_access_key"}}},
              }));

    // Drops the two warnings from above; otherwise the check for an empty log further down would
    // fail on them.
    capture.clear();
    // access_key_id is left unset and is still found, under its default handle
    // bedrock.access_key_id. The secret names a handle of its own, which is used instead of the
    // value filed under bedrock.secret_access_key.
    qorva_config::BedrockConfig handles;
    handles.secret_access_key = "credential:aws.other_secret";
    source = bedrock::bedrock_credential_source_from_config(handles, &store);
    EXPECT_EQ(source, (bedrock::BedrockCredentialSource{Kind::Static, "AKIDSTORE", "other-secret",
                                                        std::nullopt, ""}));
    // Neither value was written in the config as a literal, so there is nothing to warn about.
    EXPECT_TRUE(capture.records_for("qorva_providers::bedrock").empty());

    // The store does hold a key under the default handle, but a handle that was named and not
    // found does not fall back to it. That leaves a secret without its key id, and half a pair is
    // not used: the result is the default chain, without an error.
    qorva_config::BedrockConfig lone_key;
    lone_key.access_key_id = "credential:missing";
    lone_key.session_token = "credential:missing";
    EXPECT_EQ(bedrock::bedrock_credential_source_from_config(lone_key, &store).kind, Kind::DefaultChain);
    // With neither keys nor a store, the profile name alone is enough to choose the Profile kind.
    qorva_config::BedrockConfig profile;
    profile.profile = "work";
    EXPECT_EQ(bedrock::bedrock_credential_source_from_config(profile, nullptr),
              (bedrock::BedrockCredentialSource{Kind::Profile, "", "", std::nullopt, "work"}));
}

TEST(BedrockCredentials, ChainReadsEnvironmentAndFilesOnly) {
    // HOME points at this directory in the environments below, which keeps the real AWS files of
    // the machine out of the test.
    qorva_testkit::TempDir home;
    // The two sections differ on purpose: one has spaces around the equals sign and no session
    // token, the other has no spaces and a token.
    home.write(".aws/credentials",
               "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = s1\n\n"
               "[work]\naws_access_key_id=AKIDWORK\naws_secret_access_key=s2\naws_session_token=tok\n");
    // In the config file a section is called "profile name", unlike in the credentials file. The
    // first of the two has a role but no keys of its own.
    home.write(".aws/config", "[profile assumed]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = default\n"
                              "[profile cfg]\naws_access_key_id = AKIDCFG\naws_secret_access_key = s3\n");
    const std::string home_path = home.path().string();
    using qorva_providers::aws_credentials::load_chain_credentials;
    using qorva_providers::sigv4::AwsCredentials;
    // The fifth field is the same wherever the keys were found, so it says nothing about their
    // source.
    const std::string label = "quorvel-core-sdk";

    const qorva_base::MapEnvironment env_keys{{"HOME", home_path}, {"AWS_ACCESS_KEY_ID", "AKIDENV"},
                                              {"AWS_SECRET_ACCESS_KEY", "senv"}, {"AWS_SESSION_TOKEN", "tenv"}};
    // With no profile asked for, keys in the environment win over the default section of the file.
    EXPECT_EQ(load_chain_credentials(std::nullopt, env_keys),
              (AwsCredentials{"AKIDENV", "senv", "tenv", std::nullopt, label}));
    // A profile passed by the caller wins over environment keys, even though a complete set is
    // present.
    EXPECT_EQ(load_chain_credentials("work", env_keys),
              (AwsCredentials{"AKIDWORK", "s2", "tok", std::nullopt, label}));

    // Without keys in the environment the files are read, starting from the default section.
    const qorva_base::MapEnvironment files{{"HOME", home_path}};
    EXPECT_EQ(load_chain_credentials(std::nullopt, files),
              (AwsCredentials{"AKIDDEFAULT", "s1", std::nullopt, std::nullopt, label}));
    // This profile exists in the config file alone, so both files have to be searched.
    EXPECT_EQ(load_chain_credentials("cfg", files),
              (AwsCredentials{"AKIDCFG", "s3", std::nullopt, std::nullopt, label}));
    const qorva_base::MapEnvironment env_profile{{"HOME", home_path}, {"AWS_PROFILE", "work"}};
    // AWS_PROFILE selects the section when the caller passes no profile; without it the result
    // would be AKIDDEFAULT.
    EXPECT_EQ(load_chain_credentials(std::nullopt, env_profile)->access_key_id, "AKIDWORK");

    struct Failure {
        std::optional<std::string> profile;
        qorva_base::MapEnvironment env;
        std::string expected;
    };
    // A second, empty home is needed because the first one has a default section, which would
    // satisfy a search without a profile.
    qorva_testkit::TempDir empty_home;
    // Three failures with texts of their own: nothing found anywhere, a named profile that does
    // not exist, and one that exists but needs a role. A missing named profile does not fall back
    // to the default section.
    const std::vector<Failure> failures = {
        {std::nullopt, qorva_base::MapEnvironment{{"HOME", empty_home.path().string()}},
         "Connection error: No AWS credentials found. Set AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY, "
         "AWS_PROFILE, or configure credentials in ~/.aws/credentials"},
        {"nope", files, "Connection error: AWS credential error: profile `nope` not found in the AWS "
                        "credentials or config file"},
        {"assumed", files, "Connection error: AWS credential error: profile `assumed` uses role_arn, "
                           "which this build does not support"},
    };
    for (const auto& failure : failures) {
        auto result = load_chain_credentials(failure.profile, failure.env);
        ASSERT_FALSE(result.has_value()) << failure.expected;
        EXPECT_EQ(result.error().display(), failure.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Against a loopback server speaking Bedrock's formats

std::string event_frame(std::string_view event_json) {
    // Uses the library's encoder, since these tests are about the provider around the decoder; the
    // event-stream tests feed the decoder with independently written bytes.
    return qorva_providers::aws_event_stream::encode_event_stream_frame(
        {{":event-type", "chunk"}, {":content-type", "application/json"}, {":message-type", "event"}},
        R"({"bytes":")" + qorva_base::base64_encode(event_json) + "\"}");
}

// 1440938160 is 2015-08-30 12:36:00 UTC, which the signed request carries as x-amz-date
// 20150830T123600Z. A fixed time makes the signature repeatable.
qorva_base::SystemTime fixed_time() { return qorva_base::from_unix_seconds(1440938160); }

// Holds what a provider call needs. Change credentials or dumps before calling provider(), which
// hands them to the constructor; the server and the recorded waits are read after the call.
struct Fixture {
    qorva_testkit::LoopbackServer server;
    // Records the delays the retry code asks for, so that they can be compared as a list.
    provider_tests::RecordedWaits waits;
    // Static keys keep the environment and the AWS files out of the provider tests. The session
    // token is included because it has to travel as a header of its own.
    bedrock::BedrockCredentialSource credentials{bedrock::BedrockCredentialSource::Kind::Static,
                                                 "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                                 "session-token", ""};

    qorva_config::DebugConfig dumps;

    // An empty endpoint means the loopback server; the connection test passes an address where
    // nothing answers.
    std::unique_ptr<bedrock::BedrockProvider> provider(std::string endpoint = "") {
        bedrock::BedrockEnvironment environment;
        environment.client = provider_tests::test_client();
        environment.endpoint = endpoint.empty() ? server.url() : endpoint;
        environment.retry_wait = waits.wait();
        // Replaces the clock used for signing; the streaming test computes its own signature for
        // the same moment.
        environment.now = fixed_time;
        return std::make_unique<bedrock::BedrockProvider>("us-west-2", credentials, false,
                                                          qorva_config::ProviderCompat{},
                                                          dumps, environment);
    }
};

// The smallest useful request. Its limit of 32 and the text "hi" reappear in the request bodies
// and the dump checked below.
ChatRequest hello(std::string model) {
    ChatRequest request;
    request.model = std::move(model);
    request.max_tokens = 32;
    request.messages.push_back(Message::text(Role::User, "hi"));
    return request;
}

TEST(BedrockProvider, StreamsTheAnthropicFamilyWithASignedRequest) {
    Fixture fixture;
    const std::string body =
        event_frame(R"({"type":"message_start","message":{"usage":{"input_tokens":9}}})") +
        event_frame(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
        event_frame(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})");
    const std::string rest =
        event_frame(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})") +
        event_frame(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":4}})");
    // The cuts ignore message borders: the first lies 30 bytes in, within the first message's
    // headers, and the second 5 bytes into the next delta, within its prelude. The reader must
    // carry partial frames from one network chunk to the next.
    fixture.server.enqueue(qorva_testkit::Response::stream(
        200, "application/vnd.amazon.eventstream", {{body.substr(0, 30)}, {body.substr(30) + rest.substr(0, 5)}, {rest.substr(5)}}));
    auto provider = fixture.provider();
    const ChatRequest request = hello("claude-3-5-sonnet-v2");
    auto stream = provider->stream(request, qorva_runtime::CancelToken::never());
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    // The usage is put together from two messages: 9 input tokens from message_start and 4 output
    // tokens from message_delta.
    EXPECT_EQ(stream->collect(), (std::vector<StreamEvent>{
                                     TextDelta{"Hel", 0}, TextDelta{"lo", 0}, [] {
                                         // Bedrock's cache markers carry no lifetime: five minutes.
                                         Done done = done_of(9, 4, StopReason::EndTurn, FinishReason::Stop);
                                         done.cache_ttl = qorva_providers::CacheTtl::FiveMinutes;
                                         return done;
                                     }()}));
    // The full id is used for the path, while the caller's request keeps the short name it was
    // given.
    EXPECT_EQ(request.model, "claude-3-5-sonnet-v2");

    ASSERT_EQ(fixture.server.requests().size(), 1u);
    const auto sent = fixture.server.requests()[0];
    // The colon in the model id is percent-encoded as %3A, since the id is a single path segment.
    EXPECT_EQ(sent.target, "/model/anthropic.claude-3-5-sonnet-20241022-v2%3A0/invoke-with-response-stream");
    EXPECT_EQ(sent.header("x-amz-date"), "20150830T123600Z");
    EXPECT_EQ(sent.header("x-amz-security-token"), "session-token");
    EXPECT_EQ(sent.json_body()["anthropic_version"], "bedrock-2023-05-31");
    // The signature the server can check: recomputed from what arrived.
    qorva_egress::Headers signed_over{{"content-type", "application/json"}};
    // Uses the target and body exactly as received, with the same keys, region and time. The
    // signatures agree only if the provider signed the same bytes it sent, so a body changed after
    // signing would show up here.
    auto expected = qorva_providers::sigv4::compute_signature(
        {"POST", fixture.server.url() + sent.target, signed_over, sent.body},
        {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "session-token", std::nullopt, ""},
        {"us-west-2", "bedrock", fixed_time()});
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(sent.header("authorization"), expected->authorization);
    // The signed path is encoded once more than the sent one: the colon is %3A in the URL, and its
    // percent sign becomes %25 in the canonical request, giving %253A. Signature Version 4 asks
    // for this double encoding from services other than S3.
    EXPECT_NE(expected->canonical_request.find("\n/model/anthropic.claude-3-5-sonnet-20241022-v2%253A0/"
                                               "invoke-with-response-stream\n"),
              std::string::npos);
}

// No response is queued, because the refusal must come from stream itself, before a connection is
// made.
TEST(BedrockProvider, AModelWithoutABodyIsRefusedBeforeAnyRequest) {
    Fixture fixture;
    auto stream = fixture.provider()->stream(hello("meta.llama3-1-70b-instruct-v1:0"), qorva_runtime::CancelToken::never());
    ASSERT_FALSE(stream.has_value());
    EXPECT_TRUE(stream.error().display().starts_with("Bedrock model \"meta.llama3-1-70b-instruct-v1:0\" is of the Meta Llama family"))
        << stream.error().display();
    // This is the real check: an error alone could also have come from a call that reached the
    // server.
    EXPECT_TRUE(fixture.server.requests().empty());
}

TEST(BedrockProvider, StreamCutShortEndsWithTruncationError) {
    Fixture fixture;
    fixture.server.enqueue(qorva_testkit::Response::stream(
        200, "application/vnd.amazon.eventstream",
        {{event_frame(R"({"type":"message_start","message":{"usage":{"input_tokens":9}}})")}}));
    // The provider is a temporary that is gone after this statement, while the stream is read
    // below. The stream must therefore keep alive whatever its reader needs.
    auto stream = fixture.provider()->stream(hello("anthropic.claude-3-haiku-20240307-v1:0"),
                                             qorva_runtime::CancelToken::never());
    ASSERT_TRUE(stream.has_value());
    // The call has already succeeded with status 200 by the time the cut is noticed, so the error
    // arrives as the last event of the stream. The decoder on its own returns the same text as an
    // error from finish.
    EXPECT_EQ(stream->collect(),
              (std::vector<StreamEvent>{ErrorEvent{"Connection error: Bedrock event stream ended before "
                                                   "message_delta stop_reason — response truncated"}}));
}

// Mistral and Cohere are asked for a whole answer, yet the caller reads it through the same stream
// interface: one TextDelta with all the text, then the Done.
TEST(BedrockProvider, BufferedFamiliesAnswerWhole) {
    Fixture fixture;
    // Responses are handed out in queue order, so Mistral's must come first to match the calls
    // below.
    fixture.server.enqueue(qorva_testkit::Response::json(
        200, R"({"choices":[{"message":{"content":"bonjour"},"stop_reason":"stop"}],"usage":{"prompt_tokens":2,"completion_tokens":1}})"));
    fixture.server.enqueue(qorva_testkit::Response::json(
        200, R"({"text":"hey","finish_reason":"COMPLETE","meta":{"tokens":{"input_tokens":4,"output_tokens":2}}})"));
    // One provider serves both calls, since the family is chosen for each request from its model.
    auto provider = fixture.provider();
    auto mistral = provider->stream(hello("mistral-large-2407"), qorva_runtime::CancelToken::never());
    ASSERT_TRUE(mistral.has_value()) << mistral.error().display();
    EXPECT_EQ(mistral->collect(), (std::vector<StreamEvent>{TextDelta{"bonjour"},
                                                            done_of(2, 1, StopReason::EndTurn, FinishReason::Stop)}));
    auto cohere = provider->stream(hello("cohere.command-r-v1:0"), qorva_runtime::CancelToken::never());
    ASSERT_TRUE(cohere.has_value()) << cohere.error().display();
    EXPECT_EQ(cohere->collect(), (std::vector<StreamEvent>{TextDelta{"hey"},
                                                           done_of(4, 2, StopReason::EndTurn, FinishReason::Stop)}));
    const auto sent = fixture.server.requests();
    ASSERT_EQ(sent.size(), 2u);
    // The path ends in /invoke, not /invoke-with-response-stream, which returns the answer in one
    // piece.
    EXPECT_EQ(sent[0].target, "/model/mistral.mistral-large-2407-v1%3A0/invoke");
    EXPECT_EQ(sent[0].body, R"({"max_tokens":32,"messages":[{"content":"hi","role":"user"}]})");
    EXPECT_EQ(sent[1].target, "/model/cohere.command-r-v1%3A0/invoke");
    // The single user message becomes the question itself; with no turns left over, the
    // chat_history key is omitted rather than sent as an empty list.
    EXPECT_EQ(sent[1].body, R"({"max_tokens":32,"message":"hi"})");
}

TEST(BedrockProvider, ErrorStatusesCarryGuidanceAndOnlyTransientOnesAreAskedAgain) {
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    // Except for 429, the text is the Bedrock message from the table above behind an "API error"
    // prefix with the status. A 429 becomes a rate-limit error that gives the delay and drops the
    // body.
    const std::vector<Case> table = {
        {400, R"({"message":"bad"})",
         "API error 400: {\"message\":\"bad\"}\nHint: Bad request — check model parameters and message format."},
        {403, R"({"__type":"AccessDeniedException"})",
         "API error 403: {\"__type\":\"AccessDeniedException\"} [AccessDeniedException]\nHint: Check IAM "
         "permissions: the role/user needs bedrock:InvokeModelWithResponseStream. Also verify the model is "
         "enabled in the Bedrock console for your account."},
        {404, "no such model",
         "API error 404: no such model\nHint: Model not found in this region. Verify the model ID and "
         "that it's available in your configured AWS region."},
        {503, "busy",
         "API error 503: busy\nHint: Service overloaded or throttled. You may have exceeded your "
         "provisioned throughput quota. Retry after a moment or request a quota increase."},
        {529, "busy",
         "API error 529: busy\nHint: Service overloaded or throttled. You may have exceeded your "
         "provisioned throughput quota. Retry after a moment or request a quota increase."},
        {429, "", "Rate limited, retry after 7000ms"},
    };
    // One fixture serves all rows, so sent and waits are running totals. A response left in the
    // queue by one row would be served to the next and break its comparison.
    Fixture fixture;
    auto provider = fixture.provider();
    std::size_t sent = 0;
    std::vector<std::chrono::milliseconds> waits;
    for (const auto& c : table) {
        // A status of 500 and up is asked for again, as every provider's transport does; the
        // others are answered at once.
        const int attempts = c.status >= 500 ? 3 : 1;
        // Queues one response for each expected attempt; with fewer, a retry would find nothing to
        // receive.
        for (int i = 0; i < attempts; ++i) {
            auto response = qorva_testkit::Response::text(c.status, c.body);
            // The header counts seconds and the error milliseconds: 7 becomes 7000ms. The delay is
            // reported to the caller and not waited out here.
            if (c.status == 429) response.with_header("retry-after", "7");
            fixture.server.enqueue(response);
        }
        auto stream = provider->stream(hello("claude-3-haiku"), qorva_runtime::CancelToken::never());
        ASSERT_FALSE(stream.has_value()) << c.status;
        EXPECT_EQ(stream.error().display(), c.expected);
        sent += static_cast<std::size_t>(attempts);
        // Three attempts have two pauses between them, 250 ms and then 1000 ms.
        if (attempts > 1) waits.insert(waits.end(), {250ms, 1000ms});
        // Compares the exact total, which catches a retry too many as well as one too few.
        EXPECT_EQ(fixture.server.requests().size(), sent) << c.status;
    }
    // The two rows from 500 up, 503 and 529, add two waits each, so the list is 250, 1000, 250,
    // 1000; a wait after a 4xx would make it longer.
    EXPECT_EQ(*fixture.waits.waits, waits);
}

/// The text without libcurl's " after N ms" of a failed connect: each attempt takes its own time.
std::string without_elapsed(std::string text) {
    // In "failed after 12 ms: x" the match is at 6, the digits start 7 later at 13 and end at 15,
    // and 12 characters are erased, leaving "failed: x".
    for (auto at = text.find(" after "); at != std::string::npos; at = text.find(" after ", at + 1)) {
        auto digits = at + 7;
        auto end = digits;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        // Both a digit and " ms" are required, so other uses of the word "after" stay in the text.
        // When the digits run to the end of the string, compare sees an empty rest and simply does
        // not match.
        if (end > digits && text.compare(end, 3, " ms") == 0) text.erase(at, end + 3 - at);
    }
    return text;
}

TEST(BedrockProvider, ConnectionFailuresAreRetriedTwice) {
    Fixture fixture;
    // Installed before the call, since the warnings are logged while stream is still retrying.
    qorva_base::LogCapture capture;
    auto provider = fixture.provider("http://127.0.0.1:" + std::to_string(provider_tests::closed_port()));
    auto stream = provider->stream(hello("claude-3-haiku"), qorva_runtime::CancelToken::never());
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().kind(), ProviderError::Kind::Connection);
    // Two waits mean three attempts, the same schedule as for 5xx answers.
    EXPECT_EQ(*fixture.waits.waits, (std::vector<std::chrono::milliseconds>{250ms, 1000ms}));
    const auto warnings = capture.records_for("qorva_providers::retry");
    // One warning for each retry. The third failure is not followed by another attempt, so it is
    // returned to the caller instead of being logged here.
    ASSERT_EQ(warnings.size(), 2u);
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        EXPECT_EQ(warnings[i].level, qorva_base::LogLevel::Warn);
        EXPECT_EQ(warnings[i].message, "provider call failed; retrying");
        ASSERT_EQ(warnings[i].fields.size(), 3u);
        // Attempts are counted from 1 and out of 3 in total, so the two records read 1 of 3 and 2
        // of 3.
        EXPECT_EQ(warnings[i].fields[0], (std::pair<std::string, qorva_base::LogValue>{"attempt", i + 1}));
        EXPECT_EQ(warnings[i].fields[1], (std::pair<std::string, qorva_base::LogValue>{"total", 3u}));
        EXPECT_EQ(warnings[i].fields[2].first, "error");
        // get_if gives null when the field holds another type than a string, so the assertion must
        // come before the pointer is used.
        const auto* logged = std::get_if<std::string>(&warnings[i].fields[2].second.storage());
        ASSERT_NE(logged, nullptr);
        // The logged text belongs to an earlier attempt than the returned one, so the two can
        // differ in their elapsed time, and that part is removed from both.
        EXPECT_EQ(without_elapsed(*logged), without_elapsed(stream.error().display()));
    }
}

TEST(BedrockProvider, DumpsHoldTheRequestAndTheDecodedEventsOfOneAnswer) {
    Fixture fixture;
    qorva_testkit::TempDir dir;
    // The paths are set before provider() is called, because it passes the dump settings to the
    // constructor.
    fixture.dumps.dump_request_path = (dir.path() / "request.json").string();
    fixture.dumps.dump_response_path = (dir.path() / "response.txt").string();
    const std::string start = R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})";
    const std::string stop = R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})";
    fixture.server.enqueue(qorva_testkit::Response::stream(200, "application/vnd.amazon.eventstream",
                                                           {{event_frame(start) + event_frame(stop)}}));
    // A 5xx is asked for again: all three attempts get it.
    for (int i = 0; i < 3; ++i) fixture.server.enqueue(qorva_testkit::Response::text(500, "boom"));
    auto provider = fixture.provider();
    auto stream = provider->stream(hello("claude-3-haiku"), qorva_runtime::CancelToken::never());
    ASSERT_TRUE(stream.has_value());
    (void)stream->collect();
    // The dump holds each event's JSON after unframing and base64 decoding, one per line, which is
    // why the strings sent can be compared directly. The stream is read to its end first, so that
    // both events have been written.
    EXPECT_EQ(dir.read("response.txt"), start + "\n" + stop + "\n");
    EXPECT_EQ(nlohmann::json::parse(dir.read("request.json"))["max_tokens"], 32);

    // Uses the same provider and paths again, so this call meets the dump file left by the first
    // answer.
    auto failed = provider->stream(hello("claude-3-haiku"), qorva_runtime::CancelToken::never());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "API error 500: boom");
    // The failed call leaves the file empty: the earlier events are cleared even though no new
    // ones replace them, so a dump cannot be mistaken for the answer to a later request.
    EXPECT_EQ(dir.read("response.txt"), "");
}

TEST(BedrockProvider, ExceptionMessageInTheStreamEndsTheAnswer) {
    Fixture fixture;
    // The frame names its kind in the headers and carries plain JSON as its payload, without the
    // base64 wrapping of ordinary events.
    const std::string exception = qorva_providers::aws_event_stream::encode_event_stream_frame(
        {{":exception-type", "modelStreamErrorException"}, {":message-type", "exception"}},
        R"({"message":"Model stream error"})");
    fixture.server.enqueue(qorva_testkit::Response::stream(
        200, "application/vnd.amazon.eventstream",
        {{event_frame(R"({"type":"message_start","message":{"usage":{"input_tokens":9}}})")}, {exception}}));
    auto stream = fixture.provider()->stream(hello("claude-3-haiku"), qorva_runtime::CancelToken::never());
    ASSERT_TRUE(stream.has_value());
    // The exception is the one and only event: no Done follows, and the missing message_delta does
    // not add a truncation error.
    EXPECT_EQ(stream->collect(), (std::vector<StreamEvent>{ErrorEvent{
                                     "Bedrock stream exception modelStreamErrorException: Model stream error"}}));
}

TEST(BedrockProvider, ClosingTheStreamStopsAStalledReader) {
    Fixture fixture;
    // The server sends the first chunk and then stalls with the connection open, so the reader is
    // left waiting for bytes that do not come.
    fixture.server.enqueue(
        qorva_testkit::Response::stream(
            200, "application/vnd.amazon.eventstream",
            {{event_frame(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
              event_frame(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})")},
             {"never sent"}})
            .stall_after(1));
    auto stream = fixture.provider()->stream(hello("claude-3-haiku"), qorva_runtime::CancelToken::never());
    ASSERT_TRUE(stream.has_value());
    // The delta must be delivered while the response is still unfinished. The block start ahead of
    // it gives no event of its own.
    EXPECT_EQ(stream->next(), (std::optional<StreamEvent>(TextDelta{"a", 0})));
    stream->close(); // returns once the reader has let go of the stalled connection
    // After close the stream is simply over: the interrupted answer is not reported as a
    // truncation error, since it was the caller who stopped it.
    EXPECT_EQ(stream->next(), std::nullopt);
}

} // namespace bedrock_provider_test
} // namespace
