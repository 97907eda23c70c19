// Every family's road to its vendor, with the tools MCP servers and plugins really offer (the
// reference server's schemas, references and cycles, nullable choices, number enums, arrays
// without items, roots without a type or with a choice), against scripted vendors that refuse
// what the vendors refuse: each request is taken, with every tool in it.

#include "bedrock/frames.hpp"
#include "family_test_support.hpp"

#include <qorva_providers/anthropic/provider.hpp>
#include <qorva_providers/bedrock/provider.hpp>
#include <qorva_providers/cohere/provider.hpp>
#include <qorva_providers/gemini/provider.hpp>
#include <qorva_providers/openai/azure.hpp>
#include <qorva_providers/openai/provider.hpp>
#include <qorva_providers/vertex/provider.hpp>

#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/openai.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qorva_providers {
namespace strict_vendors_test {

using nlohmann::json;
using qorva_runtime::CancelToken;
using qorva_testkit::LoopbackServer;
using qorva_testkit::Response;

// Each provider family is driven end to end against a loopback server that plays back a scripted
// answer and records what it was sent. A road pairs such an answer with a closure that builds one
// provider, streams a request through it and drains the stream before the provider goes away. The
// tests queue the answer first, then send, then check the server's violations, the number of
// requests, the body and the collected events. Clock and recorded waits belong to each test and
// are held by reference inside the roads, so they have to be declared before the roads and outlive
// them.
std::vector<ToolDefinition> outside_tools() {
    std::ifstream in(std::string(QORVA_FIXTURES_DIR) + "/tool_schemas.json");
    const json listed = json::parse(in);
    std::vector<ToolDefinition> tools;
    for (const auto& tool : listed)
        tools.push_back({tool.at("name").get<std::string>(), tool.at("description").get<std::string>(),
                         tool.at("input_schema"), false});
    return tools;
}

// The smallest useful chat: one user message and the whole fixture list of tools. The list is read
// from disk again on each call, so requests share nothing and a test may change its own copy.
ChatRequest request_for(std::string model) {
    ChatRequest request;
    request.model = std::move(model);
    request.max_tokens = 64;
    request.messages.push_back(qorva_types::Message::text(qorva_types::Role::User, "Hello"));
    request.tools = outside_tools();
    return request;
}

// One complete answer in the Anthropic stream format, used by the direct roads and by Claude on
// Vertex. Usage comes in two parts, 4 input tokens in message_start and 1 output token in
// message_delta.
std::string anthropic_events() {
    return qorva_testkit::sse_event("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":4}}})") +
           qorva_testkit::sse_event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
           qorva_testkit::sse_event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})") +
           qorva_testkit::sse_event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})") +
           qorva_testkit::sse_event("message_stop", R"({"type":"message_stop"})");
}

// The adjacent literals join into one string, so all three events arrive in a single piece: the
// text, the finish reason, then the [DONE] marker.
const Response openai_answer = Response::sse({{"data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n"
                                               "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
                                               "data: [DONE]\n\n"}});
// Here the events end in CRLF pairs, text and finish reason share one event, and no closing marker
// follows. The end has to be read from finishReason and the end of the body.
const Response gemini_answer = Response::sse(
    {{"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"ok\"}]},\"finishReason\":\"STOP\"}]}\r\n\r\n"}});

/// How many tools a family's body carries.
std::size_t tools_sent(const json& body) {
    // A body that lost its whole list counts as 0 rather than throwing, so the comparison with the
    // number offered reports it as dropped tools.
    if (!body.contains("tools")) return 0;
    const json& tools = body.at("tools");
    // Gemini's format puts all functions inside one element of the list: three functions would
    // give a tools array of size 1. The count therefore comes from functionDeclarations, and only
    // the first element is looked at.
    if (!tools.empty() && tools[0].contains("functionDeclarations")) return tools[0].at("functionDeclarations").size();
    return tools.size();
}

// One way to reach a vendor, as data, so that a test can loop over them all. The road holds no
// provider: each call of send builds a new one, which lets one road be used several times without
// state carried over.
struct Road {
    // More than a label for failures: tests filter on this text and look up the vendor's display
    // name by it, so a renamed family must be renamed there too.
    std::string family;
    std::string model;
    Response answer;
    /// Builds the family's provider against `api` and streams `request` to it.
    std::function<std::expected<std::vector<StreamEvent>, std::string>(LoopbackServer& api, const ChatRequest& request)>
        send;
};

// Failures come from two places, opening the stream and reading it, and both leave here as text.
// Collecting before returning matters, since the callers' providers are locals that are destroyed
// right after this call.
template <class Provider>
std::expected<std::vector<StreamEvent>, std::string> stream_through(const Provider& provider, const ChatRequest& request) {
    auto stream = provider.stream(request, CancelToken());
    if (!stream) return std::unexpected(stream.error().display());
    return stream->collect();
}

/// Every family's road, each provider built against the endpoint it is given.
std::vector<Road> every_road(qorva_testkit::FakeClock& clock, provider_tests::RecordedWaits& waits) {
    // The roads keep copies of this lambda after the function has returned. That works because its
    // reference captures lead to the caller's clock and waits, not to locals of this function;
    // capturing a local by reference here would leave it dangling.
    const auto client_env = [&] { return chat_exchange::ClientEnvironment{provider_tests::test_client(), &clock, waits.wait()}; };
    // One closure serves both Vertex roads. Nothing in the provider's construction tells Gemini
    // from Claude; the two roads differ in the model named by the request and in the scripted
    // answer.
    const auto vertex = [=, &clock, &waits](LoopbackServer& api, const ChatRequest& request) {
        // The access token is fetched from a server of its own, so the request count of `api`
        // covers the chat call alone and the tests can expect exactly 1. It is declared before the
        // provider and lives until the stream has been drained.
        LoopbackServer tokens;
        tokens.enqueue(Response::json(200, R"({"access_token":"vt","expires_in":3600})"));
        vertex::VertexEndpoints endpoints;
        endpoints.metadata_token_url = tokens.url("/token");
        endpoints.api_origin_override = api.url();
        vertex::VertexProvider provider("proj", "us-central1", vertex::VertexAuth::metadata_server(), true, {}, {},
                                        vertex::VertexEnvironment{client_env(), std::move(endpoints)});
        return stream_through(provider, request);
    };
    // The same events as the Anthropic answer, each wrapped in a binary frame instead of SSE text,
    // and without a message_stop. The collected stream is still expected to end in Done.
    const std::string bedrock_events =
        bedrock_frames::event_frame(R"({"type":"message_start","message":{"usage":{"input_tokens":4}}})") +
        bedrock_frames::event_frame(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
        bedrock_frames::event_frame(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})") +
        bedrock_frames::event_frame(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})");

    // Closures that call client_env copy it through [=], while clock and waits are captured by
    // reference so that every provider shares the test's own objects. A road added here is run by
    // each test that calls every_road, and its family needs an entry in the web page test's vendor
    // names.
    return {
        {"anthropic", "claude-sonnet-4-6", Response::sse({{anthropic_events()}}),
         [=, &clock, &waits](LoopbackServer& api, const ChatRequest& request) {
             anthropic::AnthropicProvider provider("k", api.url(), {}, {}, anthropic::AnthropicEnvironment{provider_tests::test_client(), &clock, waits.wait()});
             return stream_through(provider, request);
         }},
        {"anthropic without prompt caching", "claude-sonnet-4-6", Response::sse({{anthropic_events()}}),
         [=, &clock, &waits](LoopbackServer& api, const ChatRequest& request) {
             anthropic::AnthropicProvider provider("k", api.url(), {}, {}, anthropic::AnthropicEnvironment{provider_tests::test_client(), &clock, waits.wait()});
             // Switched off before streaming, so the same model and answer also cover the body
             // written without prompt caching.
             provider.set_prompt_caching(false);
             return stream_through(provider, request);
         }},
        {"openai", "gpt-4o", openai_answer,
         [=, &clock, &waits](LoopbackServer& api, const ChatRequest& request) {
             openai::OpenAIProvider provider("k", api.url(), {}, {}, client_env());
             return stream_through(provider, request);
         }},
        {"azure", "my-deployment", openai_answer,
         [=, &clock, &waits](LoopbackServer& api, const ChatRequest& request) {
             // Azure's address is normally made from the resource name, so the loopback address
             // goes in through the environment instead of a base URL argument. The road's model
             // repeats the deployment name given here.
             azure_openai::AzureOpenAIProvider provider(AzureArgs{"k", "res", "my-deployment", "2024-10-21", {}, {}},
                                                  azure_openai::AzureEnvironment{client_env(), api.url()});
             return stream_through(provider, request);
         }},
        {"gemini", "gemini-2.5-flash", gemini_answer,
         [=, &clock, &waits](LoopbackServer& api, const ChatRequest& request) {
             gemini::GeminiProvider provider(GeminiArgs{"k", api.url(), {}, {}}, client_env());
             return stream_through(provider, request);
         }},
        {"vertex gemini", "gemini-2.5-pro", gemini_answer, vertex},
        {"vertex claude", "claude-sonnet-4@20250514", Response::sse({{anthropic_events()}}), vertex},
        {"bedrock claude", "anthropic.claude-3-5-sonnet-20241022-v2:0",
         Response::stream(200, "application/vnd.amazon.eventstream", {{bedrock_events}}),
         [=, &clock, &waits](LoopbackServer& api, const ChatRequest& request) {
             // Client, endpoint and retry wait are set by name on a default environment; whatever
             // else it holds keeps its default.
             bedrock::BedrockEnvironment environment;
             environment.client = provider_tests::test_client();
             environment.endpoint = api.url();
             environment.retry_wait = waits.wait();
             bedrock::BedrockProvider provider(
                 "us-west-2",
                 bedrock::BedrockCredentialSource{bedrock::BedrockCredentialSource::Kind::Static, "AKIDEXAMPLE", "secret", "", ""},
                 true, {}, {}, environment);
             return stream_through(provider, request);
         }},
        {"cohere", "command-r-plus-08-2024",
         Response::ndjson({{R"({"event_type":"text-generation","text":"ok"})" "\n"},
                           {R"({"event_type":"stream-end","finish_reason":"COMPLETE"})" "\n"}}),
         [=, &clock, &waits](LoopbackServer& api, const ChatRequest& request) {
             // This base URL carries the version path, whereas the other roads hand over the bare
             // server address.
             cohere::CohereProvider provider("k", api.url() + "/v1", "command-r-plus-08-2024", {}, client_env());
             return stream_through(provider, request);
         }},
    };
}

TEST(StrictVendors, EveryFamilyTakesTheToolsOutsideServersOffer) {
    qorva_testkit::FakeClock clock;
    provider_tests::RecordedWaits waits;
    const std::vector<Road> roads = every_road(clock, waits);
    // Counted from the fixture itself, so adding a tool to the file needs no change here.
    const std::size_t offered = outside_tools().size();
    for (const auto& road : roads) {
        SCOPED_TRACE(road.family);
        // A fresh server for each road starts with no violations and no requests, so the checks
        // below speak of this road alone.
        LoopbackServer api;
        api.enqueue(road.answer);
        const auto events = road.send(api, request_for(road.model));
        // Checked before the outcome, so that when the server refused the request its reasons are
        // printed even though the stream failed. Comparing with an empty list shows the entries,
        // which a check of the size would not.
        EXPECT_EQ(api.violations(), std::vector<std::string>{});
        // Recorded as a failure and skipped rather than asserted: an ASSERT would leave the test
        // at the first broken road and hide the state of those after it.
        if (!events) {
            ADD_FAILURE() << events.error();
            continue;
        }
        // The emptiness check has to come first, because back() on an empty vector is undefined.
        EXPECT_TRUE(!events->empty() && std::holds_alternative<Done>(events->back()));
        // Guards the index into requests below, and also requires that the answer was obtained
        // without a second attempt.
        if (api.request_count() == 1u) {
            EXPECT_EQ(tools_sent(api.requests()[0].json_body()), offered) << "a tool was dropped";
        } else {
            ADD_FAILURE() << api.request_count() << " requests";
        }
    }
}

// A web page where the API should answer (a proxy's login page, a wrong base URL) fails at once,
// named as a page, on every road: asking again gets the same page.
TEST(StrictVendors, AWebPageIsNamedAtOnceOnEveryRoad) {
    qorva_testkit::FakeClock clock;
    provider_tests::RecordedWaits waits;
    // The page opens with a blank line on purpose: the error is expected to quote the first line
    // that has text, `<!DOCTYPE html>`.
    const std::string page = "\n<!DOCTYPE html>\n<html><head><title>Sign in</title></head><body>Sign in</body></html>\n";
    struct Page {
        const char* name;
        Response answer;
        std::string seen;
    };
    // Three ways a page can show itself. The first is known by its content type, quoted without
    // the charset. The second claims to be an event stream and is cut after 3 characters, so the
    // first piece is only a line break and `<!` and the page must be recognised across pieces. The
    // third has no body, so the type alone decides and no line is quoted.
    const Page pages[] = {
        {"labelled as HTML", Response::text(200, page, "text/html; charset=utf-8"),
         "HTTP 200, text/html, \"<!DOCTYPE html>\""},
        {"labelled as an event stream", Response::sse({{page.substr(0, 3)}, {page.substr(3)}}),
         "HTTP 200, text/event-stream, \"<!DOCTYPE html>\""},
        {"HTML with an empty body", Response::text(200, "", "text/html"), "HTTP 200, text/html"},
    };
    // Keyed by the road's family. The lookup uses at(), which throws for a family without an
    // entry, so a new road cannot slip through unnamed.
    const std::map<std::string, std::string> vendors = {
        {"anthropic", "Anthropic"}, {"anthropic without prompt caching", "Anthropic"}, {"openai", "OpenAI"},
        {"azure", "Azure OpenAI"},   {"gemini", "Gemini"},  {"vertex gemini", "Vertex AI"},
        {"vertex claude", "Vertex AI"}, {"bedrock claude", "Bedrock"}, {"cohere", "Cohere"}};
    // Nine roads with three pages each make 27 exchanges, each with its own server and a newly
    // built provider.
    for (const auto& road : every_road(clock, waits)) {
        for (const auto& p : pages) {
            SCOPED_TRACE(road.family + ", " + p.name);
            LoopbackServer api;
            api.enqueue(p.answer);
            const auto events = road.send(api, request_for(road.model));
            // Asserted, since reading error() from a result that holds events would be undefined.
            ASSERT_FALSE(events.has_value()) << events->size() << " events";
            // Only one answer is queued and exactly one request may arrive: a retry on any road
            // would raise the count.
            ASSERT_EQ(api.request_count(), 1u);
            // Made from the path the provider really asked for, because the server's address and
            // each vendor's path are known only at run time.
            const std::string asked = api.url(api.requests()[0].path());
            EXPECT_EQ(events.error(), "the endpoint answered with a web page (" + p.seen + "), not " +
                                          vendors.at(road.family) + "'s API: check base_url (the page came from " +
                                          asked + ")");
        }
    }
}

// Every road that reads the OpenAI chat shape shows a refusal and ends it as refused.
TEST(StrictVendors, EveryOpenAiShapedRoadEndsARefusalAsRefused) {
    qorva_testkit::FakeClock clock;
    provider_tests::RecordedWaits waits;
    // Counts the roads that pass the filter, so that a loop matching nothing cannot count as
    // success.
    std::size_t roads = 0;
    for (const auto& road : every_road(clock, waits)) {
        if (road.family != "openai" && road.family != "azure") continue;
        SCOPED_TRACE(road.family);
        ++roads;
        LoopbackServer api;
        // The refusal comes in two pieces, with 9 and 7 as its token counts; both numbers return
        // in the expected Done.
        api.enqueue(qorva_testkit::openai_refusal_answer({"I'm sorry, ", "I can't help with that."}, 9, 7));
        const auto events = road.send(api, request_for(road.model));
        ASSERT_TRUE(events.has_value()) << events.error();
        // A refusal keeps the ordinary EndTurn stop reason but finishes as Error, and the word in
        // `stopped` says why. Code that looked at the stop reason alone would take it for a normal
        // answer.
        Done refused{{9, 7, 0, 0}, StopReason::EndTurn, FinishReason::Error};
        refused.stopped = "refusal";
        // The whole list is compared: both pieces as visible text, in order and unmerged, then a
        // single Done.
        EXPECT_EQ(*events, (std::vector<StreamEvent>{TextDelta{"I'm sorry, "}, TextDelta{"I can't help with that."}, refused}));
    }
    // If openai or azure were renamed in every_road, the filter would skip it silently; this count
    // fails instead.
    EXPECT_EQ(roads, 2u);
}

/// A conversation other vendors and models began: DeepSeek's reasoning and an id past 40
/// characters, a Claude model's signed thinking, Kimi's "functions.Bash:0", an id of the
/// program's Gemini calls as they used to be made, each call with its result.
std::vector<qorva_types::Message> conversation_from_elsewhere() {
    using qorva_types::Role;
    using qorva_types::ThinkingBlock;
    using qorva_types::ToolResultBlock;
    using qorva_types::ToolUseBlock;
    // Builds a message from several content blocks, where Message::text, used for the opening
    // message, takes a plain string.
    const auto msg = [](Role role, std::vector<qorva_types::ContentBlock> content) {
        qorva_types::Message m;
        m.role = role;
        m.content = std::move(content);
        return m;
    };
    // 44 characters: 8 for the prefix, 26 letters and 10 digits, so 4 over the limit of 40.
    const std::string long_id = "call_00_abcdefghijklmnopqrstuvwxyz0123456789";
    // Nine messages, with the calls at 1, 3, 5 and 7 and each result right after its call. Other
    // tests rely on this order: one expects four pairs, another picks messages 0, 3 and 4 by
    // index. New turns are best added at the end, and the expected number of pairs changes with
    // them.
    return {
        qorva_types::Message::text(Role::User, "look around"),
        msg(Role::Assistant, {ThinkingBlock{"deep thought", std::nullopt, "deepseek-reasoner"}, qorva_types::TextBlock{"reading"},
                              ToolUseBlock{long_id, "Read", json::object(), std::nullopt}}),
        msg(Role::User, {ToolResultBlock{long_id, "file text", false}}),
        msg(Role::Assistant, {ThinkingBlock{"signed thought", "c2lnbmVk", "claude-sonnet-4-5"},
                              ToolUseBlock{"toolu_01A09q90qw90lq917835lq9", "Bash", json::object(), std::nullopt}}),
        msg(Role::User, {ToolResultBlock{"toolu_01A09q90qw90lq917835lq9", "ok", false}}),
        msg(Role::Assistant, {ToolUseBlock{"functions.Bash:0", "Bash", json::object(), std::nullopt}}),
        msg(Role::User, {ToolResultBlock{"functions.Bash:0", "ok", false}}),
        msg(Role::Assistant, {ToolUseBlock{"gemini_call_quorvel_status_1767152400123456789_12", "quorvel_status",
                                           json::object(), std::nullopt}}),
        msg(Role::User, {ToolResultBlock{"gemini_call_quorvel_status_1767152400123456789_12", "fine", false}}),
    };
}

/// The call ids and the result ids of a body in the OpenAI format, or of the Anthropic one.
std::pair<std::vector<std::string>, std::vector<std::string>> ids_of(const json& body) {
    // Both lists are filled in the order of the body. Since each result in the conversation
    // directly follows its call, equal lists mean that every result still names its own call, even
    // when the ids were rewritten.
    std::vector<std::string> calls, results;
    for (const auto& message : body.at("messages")) {
        // In the OpenAI format calls hang on the assistant message and each result is a message of
        // its own with a tool_call_id. These fields are read before the content check, because
        // such messages may have content that is a string, null or absent.
        if (message.contains("tool_calls"))
            for (const auto& call : message.at("tool_calls")) calls.push_back(call.at("id"));
        if (message.contains("tool_call_id")) results.push_back(message.at("tool_call_id"));
        if (!message.contains("content") || !message.at("content").is_array()) continue;
        // In the Anthropic format both kinds are blocks inside the content array. Text parts match
        // neither type and are passed over, so one walk serves both formats.
        for (const auto& block : message.at("content")) {
            if (block.at("type") == "tool_use") calls.push_back(block.at("id"));
            if (block.at("type") == "tool_result") results.push_back(block.at("tool_use_id"));
        }
    }
    return {calls, results};
}

// A session continued on another vendor or model was refused on every request: ids of another
// form, reasoning the target did not produce, thinking without its signature or with another
// model's.
TEST(StrictVendors, AConversationBegunElsewhereIsWrittenForTheVendorAndModelItGoesTo) {
    qorva_testkit::FakeClock clock;
    provider_tests::RecordedWaits waits;
    const auto client_env = [&] { return chat_exchange::ClientEnvironment{provider_tests::test_client(), &clock, waits.wait()}; };
    // Returns a closure for one vendor type. provider_type is captured by value because the
    // parameter is gone once this lambda returns; everything else belongs to the test and may be
    // held by reference.
    const auto openai_like = [&](std::string provider_type) {
        return [&, provider_type](LoopbackServer& api, const ChatRequest& request) {
            // All four OpenAI-shaped roads use the same provider class; the vendor type set here
            // is the only difference in how it is built.
            qorva_config::ProviderCompat compat;
            compat.provider_type = provider_type;
            openai::OpenAIProvider provider("k", api.url(), compat, {}, client_env());
            return stream_through(provider, request);
        };
    };
    const auto anthropic_road = [&](LoopbackServer& api, const ChatRequest& request) {
        anthropic::AnthropicProvider provider("k", api.url(), {}, {},
                                              anthropic::AnthropicEnvironment{provider_tests::test_client(), &clock, waits.wait()});
        return stream_through(provider, request);
    };
    // The models are chosen against the conversation: deepseek-reasoner is the one that produced
    // the unsigned reasoning, while claude-opus-4-5 shares a vendor, but not a model, with the
    // signed thinking of claude-sonnet-4-5. This shows that matching the vendor is not enough.
    const std::vector<Road> roads = {
        {"mistral", "mistral-large-latest", openai_answer, openai_like("mistral")},
        {"cerebras", "llama-3.3-70b", openai_answer, openai_like("cerebras")},
        {"openai", "gpt-4o", openai_answer, openai_like("openai")},
        {"deepseek", "deepseek-reasoner", openai_answer, openai_like("deepseek")},
        {"anthropic", "claude-opus-4-5", Response::sse({{anthropic_events()}}), anthropic_road},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.family);
        LoopbackServer api;
        api.enqueue(road.answer);
        ChatRequest request;
        request.model = road.model;
        request.max_tokens = 8192;
        // Thinking is asked for on every road, so its absence from a body below comes from the
        // shaping and not from the request.
        request.thinking = ThinkingConfig::enabled(10000);
        request.messages = conversation_from_elsewhere();
        const auto events = road.send(api, request);
        EXPECT_EQ(api.violations(), std::vector<std::string>{});
        ASSERT_TRUE(events.has_value()) << events.error();
        ASSERT_EQ(api.request_count(), 1u);
        const json body = api.requests()[0].json_body();
        // Every result still answers its call.
        const auto [calls, results] = ids_of(body);
        // Equality alone does not show that the vendor accepts the ids; the violations checked
        // above cover their form.
        EXPECT_EQ(calls, results);
        // Two empty lists would also be equal. Four is the number of calls in the conversation, so
        // a dropped pair is caught here.
        EXPECT_EQ(calls.size(), 4u);
        // Searching the serialised body finds leftover reasoning wherever it was put, be it a
        // field of its own, a block or plain text.
        const std::string sent = body.dump();
        // Reasoning goes back only to the model that produced it.
        EXPECT_EQ(sent.find("signed thought") != std::string::npos, false);
        EXPECT_EQ(sent.find("deep thought") != std::string::npos, road.family == "deepseek");
        EXPECT_EQ(sent.find("reasoning_content") != std::string::npos, road.family == "deepseek");
        // Thinking of its own cannot open this tool loop's last assistant message.
        if (road.family == "anthropic") {
            // The request enabled thinking, but the last assistant message holds only a tool call,
            // so the parameter has to be left out altogether.
            EXPECT_FALSE(body.contains("thinking"));
        }
    }
}

// The ids a model's signed thinking and calls carry go back to that model unchanged, with its
// thinking on.
TEST(StrictVendors, AClaudeModelGetsItsOwnSignedThinkingBackUnchanged) {
    qorva_testkit::FakeClock clock;
    provider_tests::RecordedWaits waits;
    LoopbackServer api;
    api.enqueue(Response::sse({{anthropic_events()}}));
    anthropic::AnthropicProvider provider("k", api.url(), {}, {},
                                          anthropic::AnthropicEnvironment{provider_tests::test_client(), &clock, waits.wait()});
    ChatRequest request;
    // The same model name that the signed thinking block carries, which is what lets the block go
    // back.
    request.model = "claude-sonnet-4-5";
    request.max_tokens = 8192;
    request.thinking = ThinkingConfig::enabled(10000);
    auto conversation = conversation_from_elsewhere();
    // The opening question, Claude's own turn and its tool result. Unlike in the full
    // conversation, the last assistant message now starts with signed thinking from the target
    // model, so thinking may stay on.
    request.messages = {conversation[0], conversation[3], conversation[4]};
    ASSERT_TRUE(stream_through(provider, request).has_value());
    EXPECT_EQ(api.violations(), std::vector<std::string>{});
    ASSERT_EQ(api.request_count(), 1u);
    const json body = api.requests()[0].json_body();
    // Message 1 is the assistant's turn and block 0 its thinking. The complete object is compared,
    // so an extra field, such as the model name stored with the block, would fail as much as a
    // changed signature.
    EXPECT_EQ(body.at("messages").at(1).at("content").at(0),
              (json{{"signature", "c2lnbmVk"}, {"thinking", "signed thought"}, {"type", "thinking"}}));
    EXPECT_EQ(body.at("messages").at(1).at("content").at(1).at("id"), "toolu_01A09q90qw90lq917835lq9");
    EXPECT_EQ(body.at("thinking"), (json{{"budget_tokens", 10000}, {"type", "enabled"}}));
    // The thinking budget is added to the room asked for the answer: 8192 + 10000 = 18192. Sent
    // unchanged, 8192 would be smaller than the budget itself.
    EXPECT_EQ(body.at("max_tokens"), 18192);
}

} // namespace strict_vendors_test
} // namespace qorva_providers
