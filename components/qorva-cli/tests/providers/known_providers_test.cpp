// Key shapes, live key checks against loopback model-list endpoints, and the Ollama probe.

#include <qorva_cli/providers/known_providers.hpp>

#include <qorva_testkit/http_server.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::providers {
namespace {

TEST(DetectProviderFromKey, Table) {
    struct Case {
        std::string key;
        std::size_t expected;
    };
    const Case cases[] = {
        {"sk-ant-api03-abc", 0},   {"  sk-ant-x \n", 0},    {"sk-proj-abc", 1},     {"sk-or-v1-abc", 2},
        {"AIzaSyB", 3},            {"gsk_abc", 4},          {"xai-abc", 5},         {"fw_abc", 8},
        {"tgp_v1_abc", 9},         {"csk-abc", 10},         {"pplx-abc", 11},       {"sk-abc123", kAmbiguousProvider},
        {"abcdef0123", kUnknownProvider}, {"", kUnknownProvider}, {"SK-ANT-x", kUnknownProvider},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_provider_from_key(c.key), c.expected) << c.key;
}

TEST(ProviderIndex, SlugsAreExact) {
    EXPECT_EQ(provider_index("groq"), std::optional<std::size_t>(4));
    EXPECT_EQ(provider_index("moonshot"), std::optional<std::size_t>(12));
    EXPECT_EQ(provider_index("Groq"), std::nullopt);
    EXPECT_EQ(KNOWN_PROVIDERS[3].display_name, "Google Gemini");
}

TEST(ValidateProviderKey, StatusesBecomeReasons) {
    struct Case {
        int status;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {200, std::nullopt},
        {204, std::nullopt},
        {401, "key rejected (401)"},
        {403, "key rejected (403)"},
        {404, "unexpected response (404)"},
        {500, "unexpected response (500)"},
    };
    for (const auto& c : cases) {
        qorva_testkit::LoopbackServer server;
        server.enqueue(qorva_testkit::Response::json(c.status, "{}"));
        const qorva_base::MapEnvironment env{{"GROQ_API_BASE", server.url() + "/"}};
        EXPECT_EQ(validate_provider_key(4, "  gsk_key ", env), c.reason) << c.status;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].path(), "/openai/v1/models");
        EXPECT_EQ(requests[0].header("authorization"), std::optional<std::string>("Bearer gsk_key"));
    }
}

TEST(ValidateProviderKey, AnthropicAndGeminiUseTheirOwnHeaders) {
    qorva_testkit::LoopbackServer server;
    server.enqueue(qorva_testkit::Response::json(200, "{}"));
    server.enqueue(qorva_testkit::Response::json(200, "{}"));
    const qorva_base::MapEnvironment env{{"ANTHROPIC_API_BASE", server.url()}, {"GEMINI_API_BASE", server.url()}};
    EXPECT_EQ(validate_provider_key(0, "sk-ant-1", env), std::nullopt);
    EXPECT_EQ(validate_provider_key(3, "AIza1", env), std::nullopt);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path(), "/v1/models");
    EXPECT_EQ(requests[0].header("x-api-key"), std::optional<std::string>("sk-ant-1"));
    EXPECT_EQ(requests[0].header("anthropic-version"), std::optional<std::string>("2023-06-01"));
    EXPECT_EQ(requests[1].path(), "/v1beta/models");
    EXPECT_EQ(requests[1].header("x-goog-api-key"), std::optional<std::string>("AIza1"));
    EXPECT_EQ(requests[1].header("authorization"), std::nullopt);
}

TEST(ValidateProviderKey, ARefusedConnectionIsANetworkError) {
    std::string url;
    {
        qorva_testkit::LoopbackServer server;
        url = server.url();
    } // closed: nothing listens there now
    const qorva_base::MapEnvironment env{{"OPENAI_API_BASE", url}};
    EXPECT_EQ(validate_provider_key(1, "sk-proj-x", env), std::optional<std::string>("network error"));
}

TEST(OllamaProbe, AsksTheConfiguredHostOrTheLocalDefault) {
    EXPECT_EQ(ollama_probe_url(qorva_base::MapEnvironment{}), "http://127.0.0.1:11434/v1/models");
    EXPECT_EQ(ollama_probe_url(qorva_base::MapEnvironment{{"OLLAMA_BASE_URL", "http://box:9000/v1/chat/completions"}}),
              "http://box:9000/v1/models");
    EXPECT_EQ(ollama_probe_url(qorva_base::MapEnvironment{{"OLLAMA_BASE_URL", "not a url"}}),
              "http://127.0.0.1:11434/v1/models");

    qorva_testkit::LoopbackServer server;
    server.enqueue(qorva_testkit::Response::json(404, "{}"));
    const qorva_base::MapEnvironment env{{"OLLAMA_BASE_URL", server.url() + "/v1/chat/completions"}};
    EXPECT_EQ(probe_ollama_server(env), (OllamaProbe{OllamaProbe::Kind::Answered, 404}));
    EXPECT_EQ(server.requests().at(0).path(), "/v1/models");

    std::string closed;
    {
        qorva_testkit::LoopbackServer gone;
        closed = gone.url();
    }
    EXPECT_EQ(probe_ollama_server(qorva_base::MapEnvironment{{"OLLAMA_BASE_URL", closed}}).kind, OllamaProbe::Kind::Failed);
}

} // namespace
} // namespace qorva_cli::providers
