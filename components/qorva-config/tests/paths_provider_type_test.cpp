/*
 * Checks how settings taken from environment variables and provider names turn into paths, kinds,
 * messages and URLs. Each environment is built as a MapEnvironment and passed to the function
 * under test, so the tests set no variables of the process. Most checks are tables walked by a
 * loop, with the row's name or input added to a failure's output. Expected values are spelled out
 * in full, so a change to a path, an alias or a message's wording has to be made here too.
 */
#include <qorva_config/paths.hpp>
#include <qorva_config/provider_type.hpp>

#include <qorva_base/env.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qorva_config {
namespace {

// The first variable that counts as set decides, and the rows drop them one by one to show the
// next taking over. Set but empty still counts as set here: an empty QUORVEL_HOME beats
// XDG_DATA_HOME and gives an empty path.
TEST(DataHome, FollowsTheVariablesInOrder) {
    struct Case {
        const char* name;
        qorva_base::MapEnvironment env;
        std::string home;
    };
    // The byte 0xff never occurs in valid UTF-8, so this one value makes both variables that use
    // it unreadable, and the lookup has to fall through to HOME.
    const std::string bad_utf8 = "/bad\xff";
    const Case cases[] = {
        {"QUORVEL_HOME as it is", {{"QUORVEL_HOME", "/srv/q"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/srv/q"},
        {"an empty QUORVEL_HOME is the working directory", {{"QUORVEL_HOME", ""}, {"XDG_DATA_HOME", "/x"}}, ""},
        {"XDG_DATA_HOME next", {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/quorvel-core"},
        {"an empty XDG_DATA_HOME is relative", {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "quorvel-core"},
        {"then the user's data directory", {{"HOME", "/h"}}, "/h/.local/share/quorvel-core"},
        {"a variable that is not UTF-8 counts as unset", {{"QUORVEL_HOME", bad_utf8}, {"XDG_DATA_HOME", bad_utf8}, {"HOME", "/h"}},
         "/h/.local/share/quorvel-core"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared as text, since path equality goes by elements and would let a doubled separator
        // pass.
        EXPECT_EQ(config_home_dir(c.env).string(), c.home);
    }
}

TEST(DataHome, WithoutAHomeVariableUsesTheAccountsHome) {
    // The account database always has a home for the running user in the test environment; the
    // result is that directory's data directory, never a path relative to the working directory
    // unless the account has none.
    const qorva_base::MapEnvironment env;
    const auto home = config_home_dir(env);
    EXPECT_EQ(home.filename(), "quorvel-core");
    // One relative result is accepted, exactly this one; any other relative path fails and is
    // printed.
    EXPECT_TRUE(home.is_absolute() || home == std::filesystem::path("quorvel-core/quorvel-core")) << home;
}

TEST(DataHome, DerivedPaths) {
    const qorva_base::MapEnvironment env{{"QUORVEL_HOME", "/srv/q"}};
    EXPECT_EQ(user_config_path(env), std::filesystem::path("/srv/q/config.toml"));
    EXPECT_EQ(sessions_dir(env), "/srv/q/sessions");
    EXPECT_EQ(credentials_path(env), std::filesystem::path("/srv/q/credentials.toml"));

    // Joining onto an empty data home must add no leading separator: the result is "config.toml"
    // in the working directory, not "/config.toml" at the root.
    const qorva_base::MapEnvironment empty{{"QUORVEL_HOME", ""}};
    EXPECT_EQ(user_config_path(empty), std::filesystem::path("config.toml"));
    EXPECT_EQ(sessions_dir(empty), "sessions");

    // QUORVEL_HOME is used as it stands, but a home found through XDG_DATA_HOME gets the program's
    // folder first: /d becomes /d/quorvel-core, then /d/quorvel-core/sessions.
    const qorva_base::MapEnvironment xdg{{"XDG_DATA_HOME", "/d"}};
    EXPECT_EQ(sessions_dir(xdg), "/d/quorvel-core/sessions");
}

TEST(ProviderType, ParsesEveryAcceptedNameExactly) {
    using K = ProviderType::Kind;
    struct Case {
        const char* name;
        // Empty means that parse must refuse the name.
        std::optional<K> kind;
    };
    // Aliases share the kind of their main name. The refused rows cover a change of case, a space
    // on either side, the empty name and near misses such as "fireworks-ai", so parse may neither
    // trim nor fold case.
    const Case cases[] = {
        {"anthropic", K::Anthropic}, {"openai", K::OpenAi},          {"bedrock", K::Bedrock},
        {"vertex", K::Vertex},       {"gemini", K::Gemini},          {"google", K::Gemini},
        {"azure-openai", K::AzureOpenAi}, {"azure", K::AzureOpenAi}, {"together", K::Together},
        {"fireworks", K::Fireworks}, {"nvidia", K::Nvidia},          {"perplexity", K::Perplexity},
        {"cerebras", K::Cerebras},   {"openrouter", K::OpenRouter},  {"flux-router", K::FluxRouter},
        {"flux", K::FluxRouter},     {"deepseek", K::DeepSeek},      {"xai", K::Xai},
        {"grok", K::Xai},            {"groq", K::Groq},              {"moonshot", K::Moonshot},
        {"kimi", K::Moonshot},       {"qwen", K::Qwen},              {"alibaba", K::Qwen},
        {"dashscope", K::Qwen},      {"mistral", K::Mistral},        {"cohere", K::Cohere},
        {"OpenAI", std::nullopt},    {" openai", std::nullopt},      {"openai ", std::nullopt},
        {"", std::nullopt},          {"ollama", std::nullopt},       {"fireworks-ai", std::nullopt},
        {"moonshotai", std::nullopt}, {"fluxrouter", std::nullopt},  {"Anthropic", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto type = ProviderType::parse(c.name);
        // This must stop the test, not just record a failure: below it, *c.kind is read whenever
        // parse succeeded, which is valid only if the row expects a kind.
        ASSERT_EQ(type.has_value(), c.kind.has_value());
        if (type) {
            EXPECT_EQ(type->kind(), *c.kind);
        }
    }
    // These results are used without a check because the same names had to parse in the table
    // above. Both codes match the zero-based place among the kinds in the table's order, aliases
    // not counted: gemini is 4 and cohere 19.
    EXPECT_EQ(ProviderType::parse("google")->family_code(), 4);
    EXPECT_EQ(ProviderType::parse("cohere")->family_code(), 19);
    // id() gives the main name, whichever alias was parsed.
    EXPECT_EQ(ProviderType::parse("dashscope")->id(), "qwen");
    EXPECT_EQ(ProviderType::parse("azure")->id(), "azure-openai");
}

TEST(ProviderType, MessagesQuoteTheProviderList) {
    const std::string list =
        "anthropic, openai, bedrock, vertex, gemini (alias: google), azure-openai (alias: azure), together, "
        "fireworks, nvidia, perplexity, cerebras, openrouter, flux-router (alias: flux), deepseek, xai (alias: "
        "grok), groq, moonshot (alias: kimi), qwen (aliases: alibaba, dashscope), mistral, cohere";
    EXPECT_EQ(provider_list_text(), list);
    EXPECT_EQ(provider_list_text().size(), 289u);
    // The alias appears twice, quoted and as the name of its config table, so both places must be
    // filled from the argument.
    EXPECT_EQ(ProviderNameError::alias_without_type("work").display(),
              "Provider alias 'work' requires a 'provider' field in [providers.work] that maps to a built-in type (" +
                  list + ").");
    EXPECT_EQ(ProviderNameError::not_found("nope").display(),
              "Unknown provider: 'nope'. Expected a built-in provider (" + list +
                  ") or a custom alias defined in [providers.nope].");
    EXPECT_EQ(ProviderNameError::alias_to_non_native("work", "other-alias").display(),
              "Provider alias 'work' maps to 'other-alias', which is not a built-in provider. Use one of: " + list +
                  ".");
    EXPECT_EQ(ProviderNameError::not_found("x").kind(), ProviderNameError::Kind::NotFound);
}

} // namespace
} // namespace qorva_config

namespace {

// OLLAMA_BASE_URL is the server's address, as the README and the set-up's probe take it; a
// value with a path of its own is the chat URL.
TEST(OllamaAddress, TheServersAddressGetsTheChatPathAndAnyOtherPathIsKept) {
    struct Case {
        std::optional<std::string> variable;
        std::string chat;
        std::string tags;
    };
    // Unset and empty both give the local default, and a lone trailing slash counts as no path.
    // For the tags URL, a closing /api/chat is replaced, keeping a prefix such as /ollama; a path
    // without that ending, like /x, is kept and /api/tags is added after it.
    const Case cases[] = {
        {std::nullopt, "http://localhost:11434/api/chat", "http://localhost:11434/api/tags"},
        {"", "http://localhost:11434/api/chat", "http://localhost:11434/api/tags"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api/chat", "http://127.0.0.1:8080/api/tags"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/api/chat", "http://127.0.0.1:8080/api/tags"},
        {"http://127.0.0.1:8080/api/chat", "http://127.0.0.1:8080/api/chat", "http://127.0.0.1:8080/api/tags"},
        {"https://gpu.example/ollama/api/chat", "https://gpu.example/ollama/api/chat",
         "https://gpu.example/ollama/api/tags"},
        {"http://127.0.0.1:9/x", "http://127.0.0.1:9/x", "http://127.0.0.1:9/x/api/tags"},
    };
    for (const auto& c : cases) {
        qorva_base::MapEnvironment env;
        if (c.variable) env.set("OLLAMA_BASE_URL", *c.variable);
        const std::string chat = qorva_config::ollama_chat_url(env);
        EXPECT_EQ(chat, c.chat) << c.variable.value_or("(unset)");
        // The tags URL is worked out from the chat URL just computed, not from the variable, so
        // the two calls are tested as a chain.
        EXPECT_EQ(qorva_config::ollama_tags_url(chat), c.tags) << c.variable.value_or("(unset)");
    }
}

} // namespace
