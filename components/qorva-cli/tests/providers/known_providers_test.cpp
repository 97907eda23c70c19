// Key shapes, live key checks against loopback model-list endpoints, the Ollama probe, and
// which provider the built-in tables list a model under (the guard that keeps one provider's
// model from being sent to another that the command line or the environment chose).

#include <qorva_cli/providers/known_providers.hpp>
#include <qorva_cli/providers/model_family.hpp>

#include <qorva_providers/openai/provider.hpp>

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <map>

namespace qorva_cli::providers {
namespace {

TEST(DetectProviderFromKey, Table) {
    using P = ProviderId;
    constexpr auto issued = [](P p) { return KeyDetection{KeyDetection::Kind::Provider, p}; };
    const KeyDetection ambiguous{KeyDetection::Kind::Ambiguous, P::Anthropic};
    const KeyDetection unknown{};
    struct Case {
        std::string key;
        KeyDetection expected;
    };
    const Case cases[] = {
        {"sk-ant-api03-abc", issued(P::Anthropic)}, {"  sk-ant-x \n", issued(P::Anthropic)},
        {"sk-proj-abc", issued(P::OpenAi)},         {"sk-or-v1-abc", issued(P::OpenRouter)},
        {"AIzaSyB", issued(P::Gemini)},             {"gsk_abc", issued(P::Groq)},
        {"xai-abc", issued(P::Xai)},                {"fw_abc", issued(P::Fireworks)},
        {"tgp_v1_abc", issued(P::Together)},        {"csk-abc", issued(P::Cerebras)},
        {"pplx-abc", issued(P::Perplexity)},        {"sk-abc123", ambiguous},
        {"abcdef0123", unknown},                    {"", unknown},
        {"SK-ANT-x", unknown},
    };
    for (const auto& c : cases) EXPECT_TRUE(detect_provider_from_key(c.key) == c.expected) << c.key;
}

TEST(ProviderBySlug, SlugsAreExact) {
    EXPECT_EQ(provider_by_slug("groq"), std::optional<ProviderId>(ProviderId::Groq));
    EXPECT_EQ(provider_by_slug("moonshot"), std::optional<ProviderId>(ProviderId::Moonshot));
    EXPECT_EQ(provider_by_slug("Groq"), std::nullopt);
    EXPECT_EQ(known_provider(ProviderId::Gemini).display_name, "Google Gemini");
    for (std::size_t i = 0; i < KNOWN_PROVIDERS.size(); ++i)
        EXPECT_EQ(provider_by_slug(KNOWN_PROVIDERS[i].slug), provider_at(i)) << "the enum follows the table's order";
    EXPECT_EQ(provider_at(KNOWN_PROVIDERS.size()), std::nullopt);
}

/// The reason a check at the endpoint `env` and `config_file` name gives, as the screens show it.
std::optional<std::string> check(ProviderId provider, std::string_view key, const qorva_base::Environment& env,
                                 const std::filesystem::path& config_file = "/nonexistent/config.toml") {
    auto failure = validate_provider_key(provider, key, key_check_url(provider, std::nullopt, config_file, env));
    if (!failure) return std::nullopt;
    return failure->text;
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
        EXPECT_EQ(check(ProviderId::Groq, "  gsk_key ", env), c.reason) << c.status;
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
    EXPECT_EQ(check(ProviderId::Anthropic, "sk-ant-1", env), std::nullopt);
    EXPECT_EQ(check(ProviderId::Gemini, "AIza1", env), std::nullopt);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path(), "/v1/models");
    EXPECT_EQ(requests[0].header("x-api-key"), std::optional<std::string>("sk-ant-1"));
    EXPECT_EQ(requests[0].header("anthropic-version"), std::optional<std::string>("2023-06-01"));
    EXPECT_EQ(requests[1].path(), "/v1beta/models");
    EXPECT_EQ(requests[1].header("x-goog-api-key"), std::optional<std::string>("AIza1"));
    EXPECT_EQ(requests[1].header("authorization"), std::nullopt);
}

TEST(ValidateProviderKey, ARefusedConnectionCouldNotReachTheEndpoint) {
    std::string url;
    {
        qorva_testkit::LoopbackServer server;
        url = server.url();
    } // closed: nothing listens there now
    const qorva_base::MapEnvironment env{{"OPENAI_API_BASE", url}};
    const auto failure =
        validate_provider_key(ProviderId::OpenAi, "sk-proj-x", key_check_url(ProviderId::OpenAi, std::nullopt, "", env));
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, (KeyCheckFailure{KeyCheckFailure::Kind::Unreachable, "could not reach " + url + "/v1/models"}));
}

TEST(KeyCheckUrl, AsksWhereTheRunWouldGo) {
    qorva_testkit::TempDir dir;
    dir.write("config.toml", "[providers.openai]\nbase_url = \"http://configured:1/\"\n"
                             "[providers.gemini]\nbase_url = \"http://gem:2\"\n");
    const auto file = dir.file("config.toml");
    struct Case {
        ProviderId provider;
        std::optional<std::string> given;
        std::map<std::string, std::string> env;
        std::string url;
    };
    const Case cases[] = {
        {ProviderId::OpenAi, "http://given:3", {{"BASE_URL", "http://env:4"}}, "http://given:3/v1/models"},
        {ProviderId::OpenAi, std::nullopt, {{"BASE_URL", "http://env:4/"}}, "http://env:4/v1/models"},
        {ProviderId::OpenAi, std::nullopt, {{"OPENAI_API_BASE", "http://slug:5"}}, "http://configured:1/v1/models"},
        {ProviderId::Gemini, std::nullopt, {}, "http://gem:2/v1beta/models"},
        {ProviderId::Anthropic, "http://given:3", {}, "http://given:3/v1/models"},
        {ProviderId::Anthropic, std::nullopt, {{"ANTHROPIC_API_BASE", "http://slug:5"}}, "http://slug:5/v1/models"},
        {ProviderId::Anthropic, std::nullopt, {}, "https://api.anthropic.com/v1/models"},
        {ProviderId::Groq, "  ", {}, "https://api.groq.com/openai/v1/models"},
        // A root given with its version keeps that one version.
        {ProviderId::OpenAi, "http://given:3/v1", {}, "http://given:3/v1/models"},
        {ProviderId::OpenAi, std::nullopt, {{"BASE_URL", "http://env:4/api/v1//"}}, "http://env:4/api/v1/models"},
        {ProviderId::Anthropic, "http://given:3/v1/", {}, "http://given:3/v1/models"},
        {ProviderId::Groq, "http://g:6/openai/v1", {}, "http://g:6/openai/v1/models"},
        {ProviderId::Gemini, "http://gem:7/v1beta", {}, "http://gem:7/v1beta/models"},
        {ProviderId::Gemini, "http://gem:7/v1", {}, "http://gem:7/v1beta/models"},
    };
    for (const auto& c : cases) {
        qorva_base::MapEnvironment env;
        for (const auto& [name, value] : c.env) env.set(name, value);
        EXPECT_EQ(key_check_url(c.provider, c.given, file, env), c.url) << c.url;
    }
}

TEST(KeyCheckUrl, ANamedRootIsAskedWhereTheRunListsModels) {
    for (const std::string base : {"http://h:1", "http://h:1/", "http://h:1/v1", "http://h:1/api/v1/", "http://v1"}) {
        const qorva_base::MapEnvironment env;
        EXPECT_EQ(key_check_url(ProviderId::OpenAi, base, "", env),
                  qorva_providers::openai::openai_models_url(base, qorva_providers::openai::default_chat_path))
            << base;
    }
}

TEST(ValidateProviderKey, ARootWithItsVersionPassesTheCheck) {
    qorva_testkit::LoopbackServer server;
    server.enqueue(qorva_testkit::Response::json(200, R"({"data":[]})"));
    const qorva_base::MapEnvironment env{{"BASE_URL", server.url() + "/v1"}};
    EXPECT_EQ(check(ProviderId::OpenAi, "sk-proj-1", env), std::nullopt);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path(), "/v1/models");
}

TEST(OllamaProbe, AsksTheModelListBesideTheChatUrl) {
    EXPECT_EQ(ollama_probe_url(qorva_base::MapEnvironment{}), "http://localhost:11434/api/tags");
    EXPECT_EQ(ollama_probe_url(qorva_base::MapEnvironment{{"OLLAMA_BASE_URL", "http://box:9000/api/chat"}}),
              "http://box:9000/api/tags");
    EXPECT_EQ(ollama_probe_url(qorva_base::MapEnvironment{{"OLLAMA_BASE_URL", "http://box:9000/"}}),
              "http://box:9000/api/tags");

    qorva_testkit::LoopbackServer server;
    server.enqueue(qorva_testkit::Response::json(404, "{}"));
    server.enqueue(qorva_testkit::Response::json(200, R"({"models":[{"name":"qwen2"},{"size":3},{"name":"phi3"}]})"));
    const qorva_base::MapEnvironment env{{"OLLAMA_BASE_URL", server.url() + "/api/chat"}};
    EXPECT_EQ(probe_ollama_server(env), (OllamaProbe{OllamaProbe::Kind::Answered, 404, {}}));
    EXPECT_EQ(probe_ollama_server(env), (OllamaProbe{OllamaProbe::Kind::Answered, 200, {"qwen2", "phi3"}}));
    EXPECT_EQ(server.requests().at(0).path(), "/api/tags");

    std::string closed;
    {
        qorva_testkit::LoopbackServer gone;
        closed = gone.url();
    }
    EXPECT_EQ(probe_ollama_server(qorva_base::MapEnvironment{{"OLLAMA_BASE_URL", closed}}).kind, OllamaProbe::Kind::Failed);
}

using qorva_config::ProviderType;

TEST(ModelFamily, ListedOnlyUnderOtherProviders) {
    struct Case {
        std::string provider;
        std::string model;
        bool foreign;
    };
    const Case cases[] = {
        {"openai", "claude-sonnet-4-6", true},
        {"anthropic", "claude-sonnet-4-6", false},
        {"anthropic", "gpt-4o", true},
        {"openai", "gpt-4o", false},
        {"openai", "gemini-2.5-pro", true},      // the price catalog writes gemini-2-5-pro
        {"vertex", "gemini-2.5-pro", false},     // Vertex serves Gemini under its short name
        {"bedrock", "claude-sonnet-4-6", true},
        {"bedrock", "anthropic.claude-sonnet-4-6-20251015-v1:0", false},
        {"openai", "my-own-model", false},       // listed nowhere: left to the provider
    };
    for (const auto& c : cases)
        EXPECT_EQ(listed_only_under_other_providers(c.provider, c.model), c.foreign) << c.provider << " " << c.model;
}

qorva_config::LoadedConfig resolved_config(std::string provider, ProviderType type, std::string base_url, std::string model) {
    qorva_config::LoadedConfig config;
    config.provider_name = std::move(provider);
    config.provider_type = type;
    config.base_url = std::move(base_url);
    config.model = std::move(model);
    return config;
}

TEST(SettleForeignModel, TheNamedProvidersDefaultReplacesAnotherProvidersModel) {
    qorva_config::ConfigOverrides named;
    named.provider = "openai";
    auto config = resolved_config("openai", ProviderType::Kind::OpenAi, "https://api.openai.com/", "claude-sonnet-4-6");
    EXPECT_EQ(settle_foreign_model(config, named),
              std::optional<std::string>(
                  "Note: the configured model claude-sonnet-4-6 is another provider's; openai (chosen by --provider or "
                  "PROVIDER) uses its default model gpt-4o instead. Give --model (or MODEL) to choose another."));
    EXPECT_EQ(config.model, "gpt-4o");

    struct Case {
        std::string name;
        qorva_config::ConfigOverrides overrides;
        qorva_config::LoadedConfig config;
    };
    qorva_config::ConfigOverrides with_model = named;
    with_model.model = "claude-sonnet-4-6";
    std::vector<Case> kept = {
        {"a gateway keeps the configured model", named,
         resolved_config("openai", ProviderType::Kind::OpenAi, "http://127.0.0.1:9/v1", "claude-sonnet-4-6")},
        {"the provider came from the file", {},
         resolved_config("openai", ProviderType::Kind::OpenAi, "https://api.openai.com", "claude-sonnet-4-6")},
        {"the model came from the command line", with_model,
         resolved_config("openai", ProviderType::Kind::OpenAi, "https://api.openai.com", "claude-sonnet-4-6")},
        {"the provider's own model", named, resolved_config("openai", ProviderType::Kind::OpenAi, "", "gpt-4o-mini")},
        {"no default to fall back to", named,
         resolved_config("openrouter", ProviderType::Kind::OpenRouter, "", "claude-sonnet-4-6")},
    };
    for (auto& c : kept) {
        const std::string before = c.config.model;
        EXPECT_EQ(settle_foreign_model(c.config, c.overrides), std::nullopt) << c.name;
        EXPECT_EQ(c.config.model, before) << c.name;
    }
    qorva_config::ConfigOverrides bedrock;
    bedrock.provider = "bedrock";
    auto on_bedrock = resolved_config("bedrock", ProviderType::Kind::Bedrock, "", "claude-sonnet-4-6");
    EXPECT_TRUE(settle_foreign_model(on_bedrock, bedrock));
    EXPECT_EQ(on_bedrock.model, "anthropic.claude-sonnet-4-6-20251015-v1:0");
}

} // namespace
} // namespace qorva_cli::providers
