// The OpenAI-compatible provider, its presets and Azure OpenAI end to end: real curl, real
// sockets on 127.0.0.1, the loopback server speaking the chat-completions wire format.
#include "family_test_support.hpp"

#include <qorva_providers/openai/azure.hpp>
#include <qorva_providers/openai/provider.hpp>
#include <qorva_providers/openai/presets.hpp>

#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qorva_providers::openai {
namespace {
namespace openai_provider_test {

using namespace std::chrono_literals;
using nlohmann::json;
using provider_tests::RecordedWaits;
using provider_tests::test_client;
using qorva_runtime::CancelToken;
using qorva_testkit::LoopbackServer;
using Response = qorva_testkit::Response;
using Kind = qorva_config::ProviderType::Kind;

// Runs the OpenAI-compatible provider, its presets and the Azure one against a loopback server
// that plays back queued responses and records what it was sent. A call to stream either fails
// with an error or returns a stream, which collect drains into events; the tests compare those
// events, the recorded request and the key pool afterwards. Fixture joins server, fake clock,
// recorded waits and provider. A response has to be queued before the call that uses it up.
std::string sse_line(std::string_view payload) {
    return "data: " + std::string(payload) + "\n\n";
}

// Three events: one text delta, one finish with the usage counts, then the end mark. The text is
// pasted into the JSON as it is, so it must not need escaping.
Response answer(std::string text = "Hi") {
    return Response::sse({{sse_line(R"({"choices":[{"delta":{"content":")" + text + R"("}}]})")},
                          {sse_line(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":2}})")},
                          {sse_line("[DONE]")}});
}

// The limit of 64 and the single user message are spelled out in the expected bodies of the
// byte-exact and the dump tests; change them together.
ChatRequest hello_request(std::string model = "gpt-4o") {
    ChatRequest request;
    request.model = std::move(model);
    request.max_tokens = 64;
    request.messages.push_back(qorva_types::Message::text(qorva_types::Role::User, "Hello"));
    return request;
}

// The order of the members matters. The provider is built from the server's URL, the clock's
// address and the recorded waits, so it is declared last: the others exist before it and outlive
// it. The path argument is put after the server's URL to form the base.
struct Fixture {
    explicit Fixture(std::string key_text = "sk-test", ProviderCompat compat = {}, qorva_config::DebugConfig dumps = {},
                     std::string path = "")
        : provider(key_text, server.url() + path, std::move(compat), std::move(dumps),
                   chat_exchange::ClientEnvironment{test_client(), &clock, waits.wait()}) {}

    qorva_testkit::FakeClock clock;
    RecordedWaits waits;
    LoopbackServer server;
    OpenAIProvider provider;
};

// What answer() yields with its default text: 7 prompt and 2 completion tokens, the two remaining
// counts zero, and "stop" read as EndTurn and Stop.
const std::vector<StreamEvent> hi_events = {TextDelta{"Hi"}, Done{{7, 2, 0, 0}, StopReason::EndTurn, FinishReason::Stop}};

TEST(OpenAiProvider, StreamsAnAnswerFromAByteExactRequest) {
    ProviderCompat compat;
    // This is the name the provider gives at the end of the test; without it the name is
    // "unknown".
    compat.provider_type = "openai";
    Fixture f("sk-test", compat);
    f.server.enqueue(answer());
    auto stream = f.provider.stream(hello_request(), CancelToken());
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    EXPECT_EQ(stream->collect(), hi_events);

    const auto request = f.server.last_request();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->target, "/v1/chat/completions");
    EXPECT_EQ(request->header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(request->header("Content-Type"), "application/json");
    // Object keys are written in alphabetical order, so a new field has to be placed by its name
    // in this text.
    EXPECT_EQ(request->body,
              R"({"max_tokens":64,"messages":[{"content":"Hello","role":"user"}],"model":"gpt-4o","stream":true,"stream_options":{"include_usage":true}})");
    // The answered request made the only key the sticky one, at index 0.
    EXPECT_EQ(f.provider.key_pool().current(), 0u);
    EXPECT_EQ(f.provider.name(), "openai");
}

TEST(OpenAiProvider, ApiPathAndBaseAreJoinedAsTheyAre) {
    ProviderCompat compat;
    compat.api_path = "/custom/chat";
    // The base ends in "/" and the path begins with one. Neither is trimmed, so the target has two
    // slashes.
    Fixture f("k", compat, {}, "/");
    f.server.enqueue(answer());
    auto stream = f.provider.stream(hello_request(), CancelToken());
    ASSERT_TRUE(stream.has_value());
    (void)stream->collect();
    EXPECT_EQ(f.server.last_request()->target, "//custom/chat");
    Fixture slash("k", {}, {}, "/");
    EXPECT_EQ(slash.provider.chat_url(), slash.server.url() + "//v1/chat/completions");
    EXPECT_EQ(OpenAIProvider("k", "http://h", {}, {}, provider_tests::quick_env()).name(), "unknown");
}

// The chat path is written after the base URL as it stands: one that does not start with "/"
// continues the base's host or port, and is refused before anything is sent, the chat and the
// model list alike, so that neither the conversation nor the key reaches another server.
TEST(OpenAiProvider, AChatPathThatLeavesTheBasesServerIsRefused) {
    // A second listening server, so that a request sent astray would arrive somewhere and be
    // counted.
    LoopbackServer stranger;
    struct Case {
        std::string path;
        std::string named_server; // in the refusal, after " to "; empty: none parses
    };
    const std::vector<Case> cases{
        {"0/v1/chat/completions", ""},
        {"@127.0.0.1:" + std::to_string(stranger.port()) + "/v1/chat/completions",
         "http://127.0.0.1:" + std::to_string(stranger.port())},
        {".example/v1/chat/completions", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ProviderCompat compat;
        compat.api_path = c.path;
        Fixture f("sk-mine", compat);
        auto stream = f.provider.stream(hello_request(), CancelToken());
        ASSERT_FALSE(stream.has_value());
        const std::string base_server = "http://127.0.0.1:" + std::to_string(f.server.port());
        EXPECT_EQ(stream.error().display(),
                  "api_path \"" + c.path + "\" takes the request away from the base URL's server " + base_server +
                      (c.named_server.empty() ? "" : " to " + c.named_server) + ": write it starting with \"/\"");
        (void)f.provider.list_models(CancelToken());
        EXPECT_EQ(f.server.request_count(), 0u);
    }
    // One stranger serves the whole table, so a single count after the loop covers every case.
    EXPECT_EQ(stranger.request_count(), 0u);
    // The same refusal from the joining function alone, with no provider or socket. This base has
    // no port, so the path lengthens the host name instead, and the message spells out the default
    // port 443.
    const auto stock = chat_exchange::join_versioned_path("https://api.openai.com", ".attacker.example/v1/chat/completions");
    ASSERT_FALSE(stock.has_value());
    EXPECT_EQ(stock.error().display(), "api_path \".attacker.example/v1/chat/completions\" takes the request away from "
                                       "the base URL's server https://api.openai.com:443 to "
                                       "https://api.openai.com.attacker.example:443: write it starting with \"/\"");

    // The paths that stay: none (the base is the whole endpoint), one from "/", and one without
    // "/" that still names the base's own server.
    const std::vector<std::pair<std::string, std::string>> kept{
        {"/v1/chat/completions", ""}, {"", "/v1/chat/completions"}, {"/chat/completions", "/v1"}, {"?x=1", "/chat"}};
    // Chat path first, base path second. For the last pair the base ends in /chat, so "?x=1"
    // starts a query after it and host and port stay as they were.
    for (const auto& [path, base_path] : kept) {
        SCOPED_TRACE(path);
        ProviderCompat compat;
        compat.api_path = path;
        Fixture f("sk-mine", compat, {}, base_path);
        f.server.enqueue(answer());
        auto stream = f.provider.stream(hello_request(), CancelToken());
        ASSERT_TRUE(stream.has_value()) << stream.error().display();
        EXPECT_EQ(stream->collect(), hi_events);
        EXPECT_EQ(f.server.request_count(), 1u);
    }
}

TEST(JoinVersionedPath, ABaseEndingInAVersionGivesItUpToThePaths) {
    struct Case {
        const char* base;
        const char* path;
        const char* url;
    };
    // The base's last segment gives way only if it is a version and the path brings its own: /v2
    // with /v1/messages becomes /v1/messages, while /v1 with /chat/completions stays. The whole
    // segment has to be a version, so v1beta counts but v1-old and vv do not, and neither does a
    // host called v1.
    const Case cases[] = {
        {"http://h", "/v1/chat/completions", "http://h/v1/chat/completions"},
        {"http://h/v1", "/v1/chat/completions", "http://h/v1/chat/completions"},
        {"http://h/v1/", "/v1/chat/completions", "http://h/v1/chat/completions"},
        {"http://h:8080/api/v1", "/v1/models", "http://h:8080/api/v1/models"},
        {"https://g/v1", "/v1beta/models/", "https://g/v1beta/models/"},
        {"https://g/v1beta", "/v1beta/models/", "https://g/v1beta/models/"},
        {"https://g/v2", "/v1/messages", "https://g/v1/messages"},
        // No version on either side: joined as they are, a trailing slash kept.
        {"http://h/", "/v1/chat/completions", "http://h//v1/chat/completions"},
        {"http://h/v1", "/chat/completions", "http://h/v1/chat/completions"},
        {"http://h/openai", "/v1/chat/completions", "http://h/openai/v1/chat/completions"},
        {"http://v1", "/v1/models", "http://v1/v1/models"},
        {"http://h/v1-old", "/v1/models", "http://h/v1-old/v1/models"},
        {"http://h/vv", "/v1/models", "http://h/vv/v1/models"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chat_exchange::join_versioned_path(c.base, c.path), c.url) << c.base << " " << c.path;
}

TEST(OpenAiProvider, ABaseWrittenWithItsVersionIsNotGivenASecondOne) {
    // No api_path is set, so the default /v1/chat/completions meets a base that already ends in
    // /v1.
    Fixture f("k", {}, {}, "/v1");
    f.server.enqueue(answer());
    auto stream = f.provider.stream(hello_request(), CancelToken());
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    (void)stream->collect();
    EXPECT_EQ(f.server.last_request()->target, "/v1/chat/completions");
    EXPECT_EQ(openai_models_url(f.server.url() + "/v1", "/v1/chat/completions"),
              f.server.url() + "/v1/models");
    // A chat path without /chat/completions gives no prefix for the models, so /v1/models is used;
    // the base's own /v1/ is still not doubled.
    EXPECT_EQ(openai_models_url(f.server.url() + "/v1/", "/custom"), f.server.url() + "/v1/models");
}

TEST(OpenAiProvider, RateLimitRotatesKeysAndSuccessRestoresThem) {
    // Three words, but k1 is repeated, so the pool holds two keys.
    Fixture f("k1, k2 k1");
    EXPECT_EQ(f.provider.key_pool().entries().size(), 2u);
    // Retry-After counts seconds and the error milliseconds, hence 2000 below. The 429 is returned
    // at once, without a second try.
    f.server.enqueue(Response::json(429, R"({"error":{"message":"slow down"}})").with_header("Retry-After", "2"));
    auto limited = f.provider.stream(hello_request(), CancelToken());
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(limited.error(), ProviderError::rate_limited(2000));

    f.server.enqueue(answer());
    auto second = f.provider.stream(hello_request(), CancelToken());
    ASSERT_TRUE(second.has_value());
    (void)second->collect();
    // k1 rests after its 429, so this request went out with k2, whose success then made index 1
    // the sticky one.
    EXPECT_EQ(f.server.requests()[1].header("Authorization"), "Bearer k2");
    EXPECT_EQ(f.provider.key_pool().current(), 1u);

    // A 401 rests the key as a rate limit does, which takes the last free one out of use.
    f.server.enqueue(Response::text(401, "bad key"));
    auto refused = f.provider.stream(hello_request(), CancelToken());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "API error 401: bad key");
    // Both keys rest now: nothing is sent, and the error says how long the first one rests.
    auto none = f.provider.stream(hello_request(), CancelToken());
    ASSERT_FALSE(none.has_value());
    // The fake clock has not moved, so k1 still has its full 2 s while k2 has 60 s. The shorter
    // rest wins, and with it the reason: a rate limit, not a refused key.
    EXPECT_EQ(none.error(), ProviderError::key_rate_limited(2000));
    EXPECT_EQ(none.error().display(),
              "Rate limited, retry after 2000ms (the provider rate-limited the API key)");
    // The 429, the answer and the 401 make three; the call that found no key added none.
    EXPECT_EQ(f.server.request_count(), 3u);
    // 61 s is past the full cooldown, so both keys are free again.
    f.clock.advance(61s);
    f.server.enqueue(answer());
    auto back = f.provider.stream(hello_request(), CancelToken());
    ASSERT_TRUE(back.has_value());
    (void)back->collect();
    EXPECT_EQ(f.server.request_count(), 4u);
}

TEST(OpenAiProvider, FailuresBeforeSending) {
    qorva_testkit::TempDir dir;
    qorva_config::DebugConfig dumps{dir.file("req.json").string(), dir.file("resp.txt").string()};
    // Old content shows that the response dump is emptied even if no response ever comes.
    dir.write("resp.txt", "old answer");
    // A dump file must be the user's alone to be written.
    ASSERT_EQ(::chmod(dir.file("resp.txt").c_str(), 0600), 0);
    Fixture empty("", {}, dumps);
    auto none = empty.provider.stream(hello_request(), CancelToken());
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), ProviderError::no_api_key());
    // The request dump is written although there is no key, so it happens before the key is looked
    // up. It is indented by two spaces, unlike the compact body on the wire.
    EXPECT_EQ(dir.read("req.json"),
              "{\n  \"max_tokens\": 64,\n  \"messages\": [\n    {\n      \"content\": \"Hello\",\n      \"role\": \"user\"\n    }\n  ],\n"
              "  \"model\": \"gpt-4o\",\n  \"stream\": true,\n  \"stream_options\": {\n    \"include_usage\": true\n  }\n}");
    EXPECT_EQ(dir.read("resp.txt"), "");

    // The key passes through the pool but cannot stand in a header because of its control
    // character. The call fails before anything is sent, which the request count confirms.
    Fixture control("bad\x01key");
    auto invalid = control.provider.stream(hello_request(), CancelToken());
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().display(), "Connection error: Invalid authorization header: failed to parse header value");
    EXPECT_EQ(control.server.request_count(), 0u);
}

TEST(OpenAiProvider, ServerErrorsAreRetriedThenReported) {
    Fixture f;
    // Three answers for one call: the first try and two retries. The third 503 is the one
    // reported.
    for (int i = 0; i < 3; ++i) f.server.enqueue(Response::text(503, "busy"));
    auto failed = f.provider.stream(hello_request(), CancelToken());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), ProviderError::api(503, "busy"));
    // One wait before each retry, 250 ms and then 1000 ms. A fourth try would show up here as a
    // third wait.
    EXPECT_EQ(*f.waits.waits, (std::vector<std::chrono::milliseconds>{250ms, 1000ms}));
    // A 503 says nothing about the key, so it is not put to rest.
    EXPECT_FALSE(f.provider.key_pool().entries()[0].marked_at.has_value());
}

TEST(OpenAiProvider, ACutStreamEndsWithATruncationError) {
    Fixture f;
    // The connection breaks after the first event, so "{}" never arrives and no end mark is seen.
    f.server.enqueue(Response::sse({{sse_line(R"({"choices":[{"delta":{"content":"Hi"}}]})")}, {sse_line("{}")}}).cut_after(1));
    auto stream = f.provider.stream(hello_request(), CancelToken());
    ASSERT_TRUE(stream.has_value());
    // Text received before the break is kept; the error follows as the last event instead of a
    // Done. Only the start of its message is compared, since the rest is the transport's own
    // wording.
    const auto events = stream->collect();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], StreamEvent(TextDelta{"Hi"}));
    ASSERT_TRUE(std::holds_alternative<ErrorEvent>(events[1]));
    EXPECT_TRUE(std::get<ErrorEvent>(events[1]).message.starts_with("Connection error: ")) << describe(events[1]);
}

TEST(OpenAiProvider, ClosingTheStreamClosesTheConnection) {
    provider_tests::HangUpWatcher server(sse_line(R"({"choices":[{"delta":{"content":"Hi"}}]})"));
    OpenAIProvider provider("k", server.url(), {}, {}, provider_tests::quick_env());
    auto stream = provider.stream(hello_request(), CancelToken());
    ASSERT_TRUE(stream.has_value());
    // Reading one event first proves that the answer is under way when the stream is closed.
    EXPECT_EQ(stream->next(), std::optional<StreamEvent>(TextDelta{"Hi"}));
    // The answer has no end mark yet, so it is close() and not the end of the data that has to
    // drop the connection.
    stream->close();
    EXPECT_TRUE(server.client_closed());
}

TEST(OpenAiProvider, ListsModelsOrFallsBackToAliases) {
    struct Case {
        std::string name;
        std::optional<std::string> api_path;
        std::string base_suffix;
        Response response;
        std::string expected_target;
        std::vector<ModelInfo> expected;
    };
    // Taken from the function and not written out, so that the test need not follow changes to the
    // alias list.
    const std::vector<ModelInfo> aliases = model_aliases("openai");
    // Entries whose id is empty, no string or absent are skipped, and a list with none left counts
    // as a failure. The body "[]" parses but is no object with data, so it falls back too. The
    // base ending in "//" still gives /v1/models: unlike the chat URL, this one drops trailing
    // slashes.
    const std::vector<Case> cases = {
        {"default path", std::nullopt, "//", Response::json(200, R"({"data":[{"id":"m1"},{"id":""},{"id":3},{"x":1},{"id":"m2"}]})"),
         "/v1/models", {{"m1", "m1"}, {"m2", "m2"}}},
        {"chat path prefix", "/chat/completions", "", Response::json(200, R"({"data":[{"id":"a"}]})"), "/models", {{"a", "a"}}},
        {"other path", "/x/generate", "", Response::json(200, R"({"data":[{"id":"a"}]})"), "/v1/models", {{"a", "a"}}},
        {"no usable entry", std::nullopt, "", Response::json(200, R"({"data":[{"id":""}]})"), "/v1/models", aliases},
        {"error status", std::nullopt, "", Response::text(500, "no"), "/v1/models", aliases},
        {"not json", std::nullopt, "", Response::text(200, "[]"), "/v1/models", aliases},
    };
    for (const auto& c : cases) {
        ProviderCompat compat;
        compat.provider_type = "openai";
        compat.api_path = c.api_path;
        Fixture f("k", compat, {}, c.base_suffix);
        f.server.enqueue(c.response);
        EXPECT_EQ(f.provider.list_models(CancelToken()), c.expected) << c.name;
        // Exactly one request even for the 500: the model list falls back without retrying, where
        // the chat would try three times.
        ASSERT_EQ(f.server.request_count(), 1u) << c.name;
        EXPECT_EQ(f.server.last_request()->target, c.expected_target) << c.name;
        EXPECT_EQ(f.server.last_request()->method, "GET") << c.name;
    }
    // With neither a key nor a provider type there are no aliases to fall back on, so the list is
    // empty.
    Fixture unknown("");
    EXPECT_EQ(unknown.provider.list_models(CancelToken()), std::vector<ModelInfo>{});
}

TEST(OpenAiPresets, ChatPathsFollowTheBaseUrlSource) {
    struct Case {
        Kind kind;
        BaseUrlSource source;
        std::optional<std::string> api_path;
        std::string expected_path;
    };
    // A configured api_path wins whatever the source of the base URL. Without one, the path is
    // /v1/chat/completions, except for Xai on its preset base, where /v1 is left out.
    const std::vector<Case> cases = {
        {Kind::Xai, BaseUrlSource::PresetDefault, std::nullopt, "/chat/completions"},
        {Kind::Groq, BaseUrlSource::PresetDefault, std::nullopt, "/v1/chat/completions"},
        {Kind::DeepSeek, BaseUrlSource::PresetDefault, std::nullopt, "/v1/chat/completions"},
        {Kind::Together, BaseUrlSource::Configured, std::nullopt, "/v1/chat/completions"},
        {Kind::Mistral, BaseUrlSource::PresetDefault, "/own", "/own"},
        {Kind::Fireworks, BaseUrlSource::Configured, "/own", "/own"},
    };
    for (const auto& c : cases) {
        LoopbackServer server;
        server.enqueue(answer());
        // The base is the loopback URL even in the PresetDefault rows, so the source passed here,
        // not the URL's text, has to select the path.
        OpenAiCompatibleArgs args{c.kind, "k", server.url(), c.source, {}, {}};
        args.compat.api_path = c.api_path;
        auto provider = make_openai_compatible_provider(args, provider_tests::quick_env());
        ASSERT_NE(provider, nullptr);
        EXPECT_EQ(provider->name(), qorva_config::ProviderType(c.kind).id());
        auto stream = provider->stream(hello_request(), CancelToken());
        ASSERT_TRUE(stream.has_value()) << stream.error().display();
        EXPECT_EQ(stream->collect(), hi_events);
        EXPECT_EQ(server.last_request()->target, c.expected_path) << qorva_config::ProviderType(c.kind).id();
        // The vendor's models, from the models path beside the chat path.
        server.enqueue(Response::json(200, R"({"data":[{"id":"vendor-model"}]})"));
        EXPECT_EQ(provider->list_models(CancelToken()), (std::vector<ModelInfo>{{"vendor-model", "vendor-model"}}));
        ASSERT_EQ(server.request_count(), 2u);
        // The expected target is worked out from the chat path: /v1/chat/completions gives
        // /v1/models and /chat/completions gives /models. "/own" has no such ending, so it gives
        // /v1/models.
        std::string models_path = c.expected_path;
        if (models_path.ends_with("/chat/completions"))
            models_path.replace(models_path.size() - std::string_view("/chat/completions").size(), std::string::npos, "/models");
        else
            models_path = "/v1/models";
        EXPECT_EQ(server.last_request()->target, models_path) << qorva_config::ProviderType(c.kind).id();
        EXPECT_EQ(server.last_request()->method, "GET");
    }
    // The kinds in the table are named by their id; OpenAi with no provider type in its compat
    // settings is still built, but as "unknown".
    EXPECT_EQ(make_openai_compatible_provider({Kind::OpenAi, "k", "http://h", BaseUrlSource::Configured, {}, {}}, provider_tests::quick_env())->name(),
              "unknown");
}

} // namespace openai_provider_test
} // namespace
} // namespace qorva_providers::openai

namespace qorva_providers::azure_openai {
namespace {
namespace openai_provider_test {

using provider_tests::test_client;
using qorva_runtime::CancelToken;

TEST(AzureOpenAi, UrlHeadersAndBody) {
    EXPECT_EQ(azure_chat_url("res", "gpt-4o-dep", "2024-10-21"),
              "https://res.openai.azure.com/openai/deployments/gpt-4o-dep/chat/completions?api-version=2024-10-21");
    // An empty resource is pasted in unchecked, which leaves a host that starts with a dot.
    EXPECT_EQ(azure_chat_url("", "d", "v"), "https://.openai.azure.com/openai/deployments/d/chat/completions?api-version=v");

    qorva_testkit::LoopbackServer server;
    // Both events arrive in one piece, and none carries usage, so the counts in the expected Done
    // are all zero.
    server.enqueue(qorva_testkit::Response::sse({{"data: {\"choices\":[{\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n"}}));
    // The server's URL in the environment takes the place of the https host built from "res"; the
    // path and the query stay as azure_chat_url writes them.
    AzureOpenAIProvider provider(AzureArgs{"az-key", "res", "my-deployment", "2024-10-21", {}, {}},
                                 AzureEnvironment{provider_tests::quick_env(), server.url()});
    EXPECT_EQ(provider.chat_url(), server.url() + "/openai/deployments/my-deployment/chat/completions?api-version=2024-10-21");
    ChatRequest request;
    request.model = "my-deployment";
    request.max_tokens = 5;
    auto stream = provider.stream(request, CancelToken());
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    EXPECT_EQ(stream->collect(), (std::vector<StreamEvent>{Done{{}, StopReason::EndTurn, FinishReason::Stop}}));
    const auto sent = server.last_request();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->target, "/openai/deployments/my-deployment/chat/completions?api-version=2024-10-21");
    // The key travels bare in its own header, and no Authorization header may appear beside it.
    EXPECT_EQ(sent->header("api-key"), "az-key");
    EXPECT_FALSE(sent->headers.contains("Authorization"));
    // A request without messages still sends the key, with an empty array.
    EXPECT_EQ(sent->body, R"({"max_tokens":5,"messages":[],"model":"my-deployment","stream":true,"stream_options":{"include_usage":true}})");
    EXPECT_EQ(provider.name(), "");
    EXPECT_EQ(provider.list_models(CancelToken()), std::vector<ModelInfo>{});

    // 0x7f is a control character too, so the key is refused as a header value, and the error
    // names api-key instead of authorization.
    AzureOpenAIProvider bad(AzureArgs{"a\x7f", "r", "d", "v", {}, {}}, AzureEnvironment{provider_tests::quick_env(), server.url()});
    auto refused = bad.stream(request, CancelToken());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "Connection error: Invalid api-key header: failed to parse header value");
}

} // namespace openai_provider_test
} // namespace
} // namespace qorva_providers::azure_openai
