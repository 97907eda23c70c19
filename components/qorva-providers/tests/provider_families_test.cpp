// The factory with the constructors of the OpenAI-compatible, Azure, Gemini, Vertex AI and
// Cohere families: each provider type gets the provider and the settings it should.
#include <qorva_providers/openai/azure.hpp>
#include <qorva_providers/cohere/provider.hpp>
#include <qorva_providers/gemini/provider.hpp>
#include <qorva_providers/openai/presets.hpp>
#include <qorva_providers/provider_families.hpp>
#include <qorva_providers/vertex/provider.hpp>

#include <qorva_base/env.hpp>
#include <qorva_config/loader.hpp>

#include <gtest/gtest.h>

namespace qorva_providers {
namespace provider_families_test {

using Kind = qorva_config::ProviderType::Kind;

// The table is filled by add_provider_families on the first call and then reused, so the tests
// share one set of constructors. It is a function-local static, which keeps the returned reference
// valid for the whole run. The tests only read it; a change made through one caller would show up
// in the others.
const ProviderConstructors& families() {
    static const ProviderConstructors table = [] {
        ProviderConstructors t;
        add_provider_families(t);
        return t;
    }();
    return table;
}

// Goes through build_provider, so the lookup by provider type is tested along with the
// constructor. A failed build is recorded as a non-fatal failure and gives null. The callers'
// dynamic_cast then also gives null, and their ASSERT_NE ends the test before anything is
// dereferenced.
SharedProvider build(qorva_config::LoadedConfig inputs) {
    qorva_base::MapEnvironment env;
    auto provider = build_provider(inputs, families(), env);
    // error() may be read only when the result holds no value, hence the condition in the message.
    EXPECT_TRUE(provider.has_value()) << (provider ? "" : provider.error().display());
    return provider ? *provider : nullptr;
}

// An empty base_url or model stands for a setting the user left out, which is how the tests reach
// the defaults of each provider.
qorva_config::LoadedConfig inputs(Kind kind, std::string base_url = "", std::string model = "") {
    qorva_config::LoadedConfig in;
    in.provider_type = kind;
    in.api_key = "key";
    in.base_url = std::move(base_url);
    in.model = std::move(model);
    return in;
}

TEST(ProviderFamilies, PresetsUseTheirDefaultBaseAndChatPath) {
    struct Case {
        Kind kind;
        std::string configured;
        std::string expected_url;
    };
    const std::vector<Case> cases = {
        {Kind::Xai, "", "https://api.x.ai/v1/chat/completions"},
        {Kind::Groq, "", "https://api.groq.com/openai/v1/chat/completions"},
        {Kind::DeepSeek, " ", "https://api.deepseek.com/v1/chat/completions"},
        {Kind::OpenRouter, "", "https://openrouter.ai/api/v1/chat/completions"},
        {Kind::Together, " http://127.0.0.1:9 ", "http://127.0.0.1:9/v1/chat/completions"},
        {Kind::Fireworks, "", "https://api.fireworks.ai/inference/v1/chat/completions"},
    };
    for (const auto& c : cases) {
        auto provider = build(inputs(c.kind, c.configured));
        // A preset wraps an OpenAI provider: the URL is read from inner(), while name() must be
        // the id of the preset's own type.
        const auto* preset = dynamic_cast<const openai::OpenAiPresetProvider*>(provider.get());
        ASSERT_NE(preset, nullptr) << qorva_config::ProviderType(c.kind).id();
        EXPECT_EQ(preset->inner().chat_url(), c.expected_url);
        EXPECT_EQ(preset->name(), qorva_config::ProviderType(c.kind).id());
    }
    // The plain OpenAi kind gives an OpenAIProvider directly, without the preset wrapper.
    auto plain = build(inputs(Kind::OpenAi, "https://api.openai.com"));
    const auto* openai_provider = dynamic_cast<const openai::OpenAIProvider*>(plain.get());
    ASSERT_NE(openai_provider, nullptr);
    EXPECT_EQ(openai_provider->chat_url(), "https://api.openai.com/v1/chat/completions");
}

TEST(ProviderFamilies, AzureGeminiVertexCohere) {
    // The path "/whatever" is dropped from the configured base, and the model name becomes the
    // deployment part of the URL.
    auto azure = build(inputs(Kind::AzureOpenAi, "https://my-res.openai.azure.com/whatever", "gpt-4o-deploy"));
    const auto* az = dynamic_cast<const azure_openai::AzureOpenAIProvider*>(azure.get());
    ASSERT_NE(az, nullptr);
    EXPECT_EQ(az->chat_url(), "https://my-res.openai.azure.com/openai/deployments/gpt-4o-deploy/chat/completions?api-version=2024-10-21");

    auto gemini = build(inputs(Kind::Gemini));
    ASSERT_NE(dynamic_cast<const gemini::GeminiProvider*>(gemini.get()), nullptr);
    EXPECT_EQ(dynamic_cast<const gemini::GeminiProvider&>(*gemini).base_url(), "https://generativelanguage.googleapis.com");

    qorva_config::LoadedConfig vertex_in = inputs(Kind::Vertex);
    // The region is left out, so us-central1 is expected below. Both a key file path and inline
    // key text are given; the path wins.
    vertex_in.vertex = qorva_config::VertexConfig{"proj", std::nullopt, "/keys/sa.json", "{ignored}"};
    vertex_in.prompt_caching = true;
    auto vertex = build(vertex_in);
    const auto* vx = dynamic_cast<const vertex::VertexProvider*>(vertex.get());
    ASSERT_NE(vx, nullptr);
    EXPECT_EQ(vx->project_id(), "proj");
    EXPECT_EQ(vx->region(), "us-central1");
    EXPECT_EQ(vx->auth(), vertex::VertexAuth::service_account("/keys/sa.json"));
    EXPECT_TRUE(vx->prompt_caching());

    // Neither base nor model is set, so both values checked below are the provider's defaults.
    auto cohere = build(inputs(Kind::Cohere));
    const auto* co = dynamic_cast<const cohere::CohereProvider*>(cohere.get());
    ASSERT_NE(co, nullptr);
    EXPECT_EQ(co->base_url(), "https://api.cohere.com/v1");
    EXPECT_EQ(co->default_model(), "command-r-plus-08-2024");
}

} // namespace provider_families_test
} // namespace qorva_providers
