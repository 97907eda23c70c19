// A failed model request told as the user can act on it.
#include <qorva_cli/providers/error_text.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::providers {
namespace error_text_test {

using qorva_providers::ProviderError;

qorva_config::LoadedConfig run_of(std::string provider, std::string model, std::string key_source) {
    qorva_config::LoadedConfig config;
    config.provider_name = std::move(provider);
    config.model = std::move(model);
    config.api_key_source = std::move(key_source);
    return config;
}

TEST(ActionableProviderError, KeysAndModelsAreToldAsTheUserCanActOnThem) {
    struct Case {
        std::string name;
        ProviderError error;
        qorva_config::LoadedConfig config;
        std::string text;
    };
    const Case cases[] = {
        {"a refused key names its source",
         ProviderError::api(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"),
         run_of("anthropic", "claude-sonnet-4-6", "the variable ANTHROPIC_API_KEY"),
         "API error 401: invalid x-api-key\nThe provider refused the API key from the variable ANTHROPIC_API_KEY: "
         "check that key, or give another with --api-key."},
        {"a key given on the command line",
         ProviderError::api(401, R"({"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}})"),
         run_of("openai", "gpt-4o", "--api-key"),
         "API error 401: Incorrect API key provided\nThe provider refused the API key from --api-key: check that key, "
         "or give another with --api-key."},
        {"credentials without a key", ProviderError::api(401, "denied"), run_of("vertex", "gemini-2.5-pro", ""),
         "API error 401: denied\nThe provider refused the credentials of this run: check them."},
        {"a missing model points to the list",
         ProviderError::api(404, R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-sonet-4-6"}})"),
         run_of("anthropic", "claude-sonet-4-6", "the variable ANTHROPIC_API_KEY"),
         "API error 404: model: claude-sonet-4-6\nThe model \"claude-sonet-4-6\" may not be one that anthropic serves: "
         "run `quorvel-core models list` to see the models you can use."},
        {"other statuses keep their text", ProviderError::api(400, R"({"error":{"message":"bad"}})"),
         run_of("openai", "gpt-4o", "--api-key"), R"(API error 400: {"error":{"message":"bad"}})"},
        {"other kinds keep their text", ProviderError::connection("timed out"), run_of("openai", "gpt-4o", "--api-key"),
         "Connection error: timed out"},
    };
    for (const auto& c : cases) EXPECT_EQ(actionable_provider_error(c.error, c.config), c.text) << c.name;
}

} // namespace error_text_test
} // namespace qorva_cli::providers
