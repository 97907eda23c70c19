// The provider factory: what each constructor receives, and the chain around it.
#include "provider_test_support.hpp"

#include <qorva_providers/anthropic/provider.hpp>
#include <qorva_providers/factory.hpp>
#include <qorva_providers/resilient.hpp>

#include <gtest/gtest.h>
#include <qorva_base/env.hpp>
#include <qorva_testkit/temp.hpp>

namespace qorva_providers {
namespace {

using Kind = qorva_config::ProviderType::Kind;
using qorva_runtime::CancelToken;

// Stands in for a real provider so that a constructor has something to return. Its stream succeeds
// with no events, and nothing reaches the network.
class Stub final : public LlmProvider {
public:
    std::expected<EventStream, ProviderError> stream(const ChatRequest&,
                                                     const CancelToken&) const override {
        return EventStream::from_events({});
    }
};

/// Constructors that remember their arguments.
struct Recording {
    // Lists are kept instead of single values so that a test can check that the constructor ran
    // exactly once before it looks at the arguments.
    std::vector<OpenAiCompatibleArgs> openai;
    std::vector<GeminiArgs> gemini;
    std::vector<CohereArgs> cohere;
    std::vector<BedrockArgs> bedrock;
    std::vector<VertexArgs> vertex;
    std::vector<AzureArgs> azure;

    // The lambdas hold a pointer to this Recording, so it must outlive the returned constructors
    // and must not be moved while they are in use. There is no entry for Anthropic: the factory
    // builds that provider itself, which is why its tests pass an empty ProviderConstructors.
    ProviderConstructors constructors() {
        ProviderConstructors c;
        c.openai_compatible = [this](OpenAiCompatibleArgs a) { openai.push_back(a); return std::make_shared<Stub>(); };
        c.gemini = [this](GeminiArgs a) { gemini.push_back(a); return std::make_shared<Stub>(); };
        c.cohere = [this](CohereArgs a) { cohere.push_back(a); return std::make_shared<Stub>(); };
        c.bedrock = [this](BedrockArgs a) { bedrock.push_back(a); return std::make_shared<Stub>(); };
        c.vertex = [this](VertexArgs a) { vertex.push_back(a); return std::make_shared<Stub>(); };
        c.azure = [this](AzureArgs a) { azure.push_back(a); return std::make_shared<Stub>(); };
        return c;
    }
};

// The common config for these tests. The compat marker and the dump path are recognisable values,
// so a test can tell that the factory passed the settings on. The Bedrock and Vertex sections are
// left unset, and tests that need them add them.
qorva_config::LoadedConfig inputs(Kind kind, std::string base_url = "") {
    qorva_config::LoadedConfig in;
    in.provider_type = kind;
    in.provider_name = std::string(qorva_config::ProviderType(kind).id());
    // Two keys in one text. The factory passes the text on unsplit to the recorded constructors,
    // while the Anthropic provider ends up with a pool of two entries.
    in.api_key = "k1, k2";
    in.base_url = std::move(base_url);
    // Azure takes this as its deployment name; Cohere's default model must not be affected by it.
    in.model = "my-deployment";
    in.compat.provider_type = "marker";
    in.debug.dump_request_path = "/tmp/req.json";
    return in;
}

TEST(BuildProvider, AnthropicGetsItsSettingsAndThePromptCachingFlag) {
    auto in = inputs(Kind::Anthropic, "https://api.anthropic.com");
    in.prompt_caching = false;
    auto built = build_provider(in, ProviderConstructors{});
    ASSERT_TRUE(built.has_value());
    // The cast proves which class was built and gives access to its getters. The check after it
    // has to be an ASSERT, since the lines below dereference the pointer.
    auto anthropic = std::dynamic_pointer_cast<const anthropic::AnthropicProvider>(*built);
    ASSERT_NE(anthropic, nullptr);
    EXPECT_EQ(anthropic->base_url(), "https://api.anthropic.com");
    EXPECT_FALSE(anthropic->prompt_caching());
    EXPECT_EQ(anthropic->compat(), in.compat);
    EXPECT_EQ(anthropic->dumps(), in.debug);
    EXPECT_EQ(anthropic->key_pool().entries().size(), 2u);
    EXPECT_EQ(anthropic->name(), "anthropic");
}

// A family whose constructor is unset yields an error value naming the provider's id, and no
// provider. The list mixes families with arguments of their own, such as Gemini and Bedrock, with
// ones that share the OpenAI-compatible constructor, such as xAI, because both routes need the
// check.
TEST(BuildProvider, FamiliesWithoutAConstructorAreNotAvailable) {
    struct Case {
        Kind kind;
        std::string id;
    };
    for (const Case& c : {Case{Kind::OpenAi, "openai"}, Case{Kind::Gemini, "gemini"},
                          Case{Kind::Bedrock, "bedrock"}, Case{Kind::Vertex, "vertex"},
                          Case{Kind::AzureOpenAi, "azure-openai"}, Case{Kind::Cohere, "cohere"},
                          Case{Kind::Xai, "xai"}, Case{Kind::FluxRouter, "flux-router"}}) {
        const ProviderConstructors none{};
        auto built = build_provider(inputs(c.kind), none);
        ASSERT_FALSE(built.has_value()) << c.id;
        EXPECT_EQ(built.error().display(), "provider `" + c.id + "` is not available in this build");
    }
}

TEST(BuildProvider, PresetBaseUrls) {
    struct Case {
        Kind kind;
        std::string configured;
        std::string expected;
        BaseUrlSource source;
    };
    const std::vector<Case> cases{
        {Kind::Xai, "   ", "https://api.x.ai/v1", BaseUrlSource::PresetDefault},
        {Kind::Xai, "  https://proxy.local/x  ", "https://proxy.local/x", BaseUrlSource::Configured},
        {Kind::Groq, "", "https://api.groq.com/openai", BaseUrlSource::PresetDefault},
        {Kind::Fireworks, "", "https://api.fireworks.ai/inference/v1", BaseUrlSource::PresetDefault},
        {Kind::Qwen, "", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1", BaseUrlSource::PresetDefault},
        {Kind::OpenRouter, "", "https://openrouter.ai/api", BaseUrlSource::PresetDefault},
        {Kind::DeepSeek, "", "https://api.deepseek.com", BaseUrlSource::PresetDefault},
        {Kind::Perplexity, "", "https://api.perplexity.ai", BaseUrlSource::PresetDefault},
        {Kind::Together, "", "https://api.together.xyz/v1", BaseUrlSource::PresetDefault},
        {Kind::Nvidia, "", "https://integrate.api.nvidia.com/v1", BaseUrlSource::PresetDefault},
        {Kind::Cerebras, "", "https://api.cerebras.ai/v1", BaseUrlSource::PresetDefault},
        {Kind::FluxRouter, "", "https://api.fluxrouter.ai/v1", BaseUrlSource::PresetDefault},
        {Kind::Moonshot, "", "https://api.moonshot.ai/v1", BaseUrlSource::PresetDefault},
        {Kind::Mistral, "", "https://api.mistral.ai/v1", BaseUrlSource::PresetDefault},
        // "openai" passes its base URL untrimmed, even when empty.
        {Kind::OpenAi, "", "", BaseUrlSource::Configured},
        {Kind::OpenAi, " https://api.openai.com ", " https://api.openai.com ", BaseUrlSource::Configured},
    };
    for (const auto& c : cases) {
        // A fresh recording for each row keeps the count of one below true.
        Recording recording;
        auto in = inputs(c.kind, c.configured);
        ASSERT_TRUE(build_provider(in, recording.constructors()).has_value());
        // Must stop the test on failure, because front() on an empty vector is undefined
        // behaviour.
        ASSERT_EQ(recording.openai.size(), 1u);
        const auto& args = recording.openai.front();
        EXPECT_EQ(args.base_url, c.expected) << qorva_config::ProviderType(c.kind).id();
        EXPECT_EQ(args.base_url_source, c.source) << qorva_config::ProviderType(c.kind).id();
        EXPECT_EQ(args.provider_type, qorva_config::ProviderType(c.kind));
        EXPECT_EQ(args.key_text, "k1, k2");
        EXPECT_EQ(args.compat, in.compat);
        EXPECT_EQ(args.dumps, in.debug);
    }
}

// The blank URL falls back to Cohere's own address. The default model is the factory's constant
// even though the config names my-deployment, so it does not follow the configured model.
TEST(BuildProvider, CohereGetsItsDefaultModelAndNoCompat) {
    Recording recording;
    ASSERT_TRUE(build_provider(inputs(Kind::Cohere, " "), recording.constructors()).has_value());
    ASSERT_EQ(recording.cohere.size(), 1u);
    EXPECT_EQ(recording.cohere[0].base_url, "https://api.cohere.com/v1");
    EXPECT_EQ(recording.cohere[0].default_model, "command-r-plus-08-2024");
    EXPECT_EQ(recording.cohere[0].key_text, "k1, k2");
}

// Unlike the presets, an empty URL is not replaced at this point. The host list tested in
// ProviderEndpointHosts still names generativelanguage.googleapis.com for the same empty setting,
// so the two must be kept in step.
TEST(BuildProvider, GeminiPassesItsBaseUrlUnchanged) {
    Recording recording;
    ASSERT_TRUE(build_provider(inputs(Kind::Gemini, ""), recording.constructors()).has_value());
    ASSERT_EQ(recording.gemini.size(), 1u);
    EXPECT_EQ(recording.gemini[0].base_url, "");
}

TEST(AzureResourceName, Table) {
    struct Case {
        std::string base_url;
        std::string resource;
    };
    const std::vector<Case> cases{
        {"myres", "myres"},
        {"myres.openai.azure.com", "myres"},
        {"https://myres.openai.azure.com/", "myres"},
        {"  https://MyRes.openai.azure.com/openai/deployments?x=1 ", "myres"},
        {".openai.azure.com", ""},
        {"", ""},
        {"https://proxy.example.com/azure", "proxy.example.com"},
    };
    for (const auto& c : cases) EXPECT_EQ(azure_resource_name(c.base_url), c.resource) << c.base_url;

    // The same rule seen through the factory: the deployment is the configured model, and the API
    // version is a default, since the config sets none.
    Recording recording;
    ASSERT_TRUE(build_provider(inputs(Kind::AzureOpenAi, "https://myres.openai.azure.com/"),
                               recording.constructors())
                    .has_value());
    ASSERT_EQ(recording.azure.size(), 1u);
    EXPECT_EQ(recording.azure[0].resource_name, "myres");
    EXPECT_EQ(recording.azure[0].deployment, "my-deployment");
    EXPECT_EQ(recording.azure[0].api_version, "2024-10-21");
}

// The region is taken from the config section, then AWS_REGION, then AWS_DEFAULT_REGION, then
// us-east-1.
TEST(BedrockSettings, RegionAndCredentials) {
    using E = qorva_base::MapEnvironment;
    EXPECT_EQ(bedrock_region(std::nullopt, E{{"AWS_DEFAULT_REGION", "eu-west-1"}}), "eu-west-1");
    EXPECT_EQ(bedrock_region(std::nullopt, E{}), "us-east-1");
    // A variable that is set but empty still counts as set, so the search ends with an empty
    // region instead of going on to "x".
    EXPECT_EQ(bedrock_region(std::nullopt, E{{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", "x"}}), "");
    // The byte 0xff is not valid UTF-8; such a value is treated as absent, and the next variable
    // is used.
    EXPECT_EQ(bedrock_region(std::nullopt, E{{"AWS_REGION", "\xff"}, {"AWS_DEFAULT_REGION", "x"}}), "x");
    qorva_config::BedrockConfig section;
    section.region = "ap-south-1";
    EXPECT_EQ(bedrock_region(section, E{{"AWS_REGION", "y"}}), "ap-south-1");

    // An access key id without its secret is no usable pair, so the profile wins. The expected
    // value has no access key id, which shows that the half pair is dropped and not carried along.
    qorva_config::BedrockConfig half;
    half.access_key_id = "AKIA";
    half.profile = "dev";
    BedrockCredentials profile;
    profile.kind = BedrockCredentials::Kind::Profile;
    profile.profile = "dev";
    EXPECT_EQ(bedrock_credentials(half), profile);

    // With the secret added the pair is complete and beats the profile, although the profile is
    // still set in this copy. The expected value leaves the profile unset.
    qorva_config::BedrockConfig full = half;
    full.secret_access_key = "secret";
    full.session_token = "token";
    BedrockCredentials fixed;
    fixed.kind = BedrockCredentials::Kind::Static;
    fixed.access_key_id = "AKIA";
    fixed.secret_access_key = "secret";
    fixed.session_token = "token";
    EXPECT_EQ(bedrock_credentials(full), fixed);
    EXPECT_EQ(bedrock_credentials(std::nullopt), BedrockCredentials{});

    Recording recording;
    // No Bedrock section is set, so the region can come just from the environment passed as the
    // third argument.
    auto in = inputs(Kind::Bedrock);
    in.prompt_caching = true;
    ASSERT_TRUE(build_provider(in, recording.constructors(), E{{"AWS_REGION", "us-west-2"}}).has_value());
    ASSERT_EQ(recording.bedrock.size(), 1u);
    EXPECT_EQ(recording.bedrock[0].region, "us-west-2");
    EXPECT_TRUE(recording.bedrock[0].prompt_caching);
}

TEST(ProviderEndpointHosts, EachFamilysHosts) {
    qorva_testkit::TempDir dir;
    dir.write("sa.json", R"({"client_email":"a@b","private_key":"x","token_uri":"http://127.0.0.1:9/token"})");
    qorva_base::MapEnvironment env({{"AWS_REGION", "eu-west-3"}});
    struct Case {
        const char* name;
        qorva_config::LoadedConfig config;
        std::vector<std::string> hosts;
    };
    auto vertex = inputs(Kind::Vertex);
    vertex.vertex = qorva_config::VertexConfig{};
    vertex.vertex->region = "europe-west4";
    vertex.vertex->credentials_file = dir.file("sa.json").string();
    // With no Vertex section the default region us-central1 applies, and the token host is
    // Google's own, oauth2.googleapis.com.
    auto adc = inputs(Kind::Vertex);
    auto azure = inputs(Kind::AzureOpenAi, "https://my-res.openai.azure.com");
    const std::vector<Case> cases = {
        {"anthropic default", inputs(Kind::Anthropic), {"api.anthropic.com"}},
        {"configured base URL", inputs(Kind::OpenAi, " https://Gateway.Example.org/v1 "), {"gateway.example.org"}},
        {"gemini default", inputs(Kind::Gemini), {"generativelanguage.googleapis.com"}},
        {"preset", inputs(Kind::Groq), {"api.groq.com"}},
        {"cohere", inputs(Kind::Cohere), {"api.cohere.com"}},
        {"bedrock's regional runtime", inputs(Kind::Bedrock), {"bedrock-runtime.eu-west-3.amazonaws.com"}},
        {"vertex with a service account", vertex, {"europe-west4-aiplatform.googleapis.com", "127.0.0.1"}},
        {"vertex with application-default credentials", adc,
         {"us-central1-aiplatform.googleapis.com", "oauth2.googleapis.com"}},
        {"azure resource", azure, {"my-res.openai.azure.com"}},
    };
    for (const auto& c : cases) EXPECT_EQ(provider_endpoint_hosts(c.config, env), c.hosts) << c.name;
    // A key file that cannot be read adds no token host.
    vertex.vertex->credentials_file = dir.file("missing.json").string();
    // Nor does the list fall back to oauth2.googleapis.com, the host used without a key file:
    // naming a file that cannot be read leaves just the regional host.
    EXPECT_EQ(provider_endpoint_hosts(vertex, env),
              (std::vector<std::string>{"europe-west4-aiplatform.googleapis.com"}));
}

// A section that leaves the region out gets the same us-central1 as no section at all, so setting
// a project or a key file does not lose the default.
TEST(VertexSettings, DefaultsAndSection) {
    VertexArgs defaults;
    defaults.region = "us-central1";
    EXPECT_EQ(vertex_settings(std::nullopt), defaults);
    qorva_config::VertexConfig section;
    section.project_id = "proj";
    section.credentials_file = "/k.json";
    section.service_account_json = "{}";
    const auto args = vertex_settings(section);
    EXPECT_EQ(args.project_id, "proj");
    EXPECT_EQ(args.region, "us-central1");
    EXPECT_EQ(args.credentials_file, "/k.json");
}

// The wrapper is built even with enabled set to false, and it still takes its threshold and times
// from the section; the flag leaves just the list of fallbacks empty here.
TEST(BuildProviderChain, WrapsThePrimaryInABreakerFromTheChainSection) {
    auto in = inputs(Kind::Anthropic, "https://api.anthropic.com");
    in.provider_name = "work";
    in.provider_chain.enabled = false;
    in.provider_chain.failure_threshold = 5;
    in.provider_chain.recovery_timeout_secs = 45;
    auto built = build_provider_chain(in, ProviderConstructors{});
    ASSERT_TRUE(built.has_value());
    auto chain = std::dynamic_pointer_cast<const resilient::ResilientProvider>(*built);
    ASSERT_NE(chain, nullptr);
    // This is the configured name, "work", whereas name() further down gives the provider's own,
    // "anthropic".
    EXPECT_EQ(chain->primary_name(), "work");
    EXPECT_TRUE(chain->fallbacks().empty());
    EXPECT_EQ(chain->breaker().failure_threshold(), 5u);
    // One setting feeds two limits: the 45 seconds are both the window in which failures are
    // counted and the wait before recovery.
    EXPECT_EQ(chain->breaker().failure_window(), std::chrono::seconds(45));
    EXPECT_EQ(chain->breaker().recovery_timeout(), std::chrono::seconds(45));
    EXPECT_NE(std::dynamic_pointer_cast<const anthropic::AnthropicProvider>(chain->primary()), nullptr);
    // The chain answers for its primary.
    EXPECT_EQ(chain->name(), "anthropic");

    // When the primary cannot be built its error comes back unchanged, and no chain is wrapped
    // around a missing provider.
    auto unavailable = build_provider_chain(inputs(Kind::Gemini), ProviderConstructors{});
    ASSERT_FALSE(unavailable.has_value());
    EXPECT_EQ(unavailable.error().display(), "provider `gemini` is not available in this build");
}

// Shows two ways into the store. The access key id and the secret are left out of the config and
// found under their fixed names, bedrock.access_key_id and bedrock.secret_access_key. The session
// token is a reference instead: "credential:team.session" is looked up as team.session and gives
// token-from-store.
TEST(BuildProvider, BedrockSecretsComeFromTheCredentialsStore) {
    qorva_testkit::TempDir home;
    home.write("credentials.toml", "[secrets]\n\"bedrock.access_key_id\" = \"AKIDSTORE\"\n"
                                   "\"bedrock.secret_access_key\" = \"secret-from-store\"\n"
                                   "\"team.session\" = \"token-from-store\"\n");
    // QUORVEL_HOME points the lookup at the temporary directory, so the test reads the file
    // written above and not the user's own store.
    const qorva_base::MapEnvironment env{{"QUORVEL_HOME", home.path().string()}};
    auto in = inputs(Kind::Bedrock);
    in.bedrock = qorva_config::BedrockConfig{};
    in.bedrock->session_token = "credential:team.session";
    Recording recording;
    ASSERT_TRUE(build_provider(in, recording.constructors(), env).has_value());
    ASSERT_EQ(recording.bedrock.size(), 1u);
    const BedrockCredentials& credentials = recording.bedrock[0].credentials;
    // The kind is chosen after the lookup: the config itself holds no key pair, and Static is
    // right because both halves came from the store.
    EXPECT_EQ(credentials.kind, BedrockCredentials::Kind::Static);
    EXPECT_EQ(credentials.access_key_id, "AKIDSTORE");
    EXPECT_EQ(credentials.secret_access_key, "secret-from-store");
    EXPECT_EQ(credentials.session_token, std::optional<std::string>("token-from-store"));
}

} // namespace
} // namespace qorva_providers
