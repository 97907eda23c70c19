// A failed model request told as the user can act on it.
#include <qorva_providers/error_text.hpp>

#include <qorva_config/loader.hpp>

#include <gtest/gtest.h>

namespace qorva_providers {
namespace error_text_test {

// The party is derived by error_party from a config instead of being filled in by hand, so these
// cases also cover that step. The provider type keeps its default here, which is enough while the
// model is named.
ErrorParty run_of(std::string provider, std::string model, std::string key_source) {
    qorva_config::LoadedConfig config;
    config.provider_name = std::move(provider);
    config.model = std::move(model);
    config.api_key_source = std::move(key_source);
    return error_party(config);
}

// The type is set along with the name because a blank model has to be replaced by Cohere's
// default. An empty model gives a party that names command-r-plus-08-2024, the same default the
// factory hands to the Cohere constructor; the two must agree, or the advice would name a model
// the request never carried.
ErrorParty cohere_run(std::string model) {
    qorva_config::LoadedConfig config;
    config.provider_name = "cohere";
    config.provider_type = qorva_config::ProviderType::Kind::Cohere;
    config.model = std::move(model);
    config.api_key_source = "the variable COHERE_API_KEY";
    return error_party(config);
}

// The expected text has up to two lines. The first is the status with the vendor's words taken out
// of their JSON; the second is advice, which these cases expect for 401 and 404 and not for 400,
// 503 or a connection error.
TEST(ActionableProviderError, KeysAndModelsAreToldAsTheUserCanActOnThem) {
    struct Case {
        std::string name;
        ProviderError error;
        ErrorParty party;
        // Changes just the advice on a missing model: Command points to `quorvel-core models
        // list`, SlashCommand to /model.
        ModelListRoad road;
        std::string text;
    };
    // The advice is filled in from the party, not from the vendor's body. For a 401 it quotes the
    // key source, and an empty source, as with vertex here, switches to "the credentials of this
    // run" so that no blank is left in the sentence. For a 404 it quotes the party's model and
    // provider name, and says "may not be", since the status alone does not prove that the model
    // is missing. The texts are compared whole, so a change of wording has to be made here too.
    const Case cases[] = {
        {"a refused key names its source",
         ProviderError::api(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"),
         run_of("anthropic", "claude-sonnet-4-6", "the variable ANTHROPIC_API_KEY"), ModelListRoad::Command,
         "API error 401: invalid x-api-key\nThe provider refused the API key from the variable ANTHROPIC_API_KEY: "
         "check that key, or give another with --api-key."},
        {"a key given on the command line",
         ProviderError::api(401, R"({"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}})"),
         run_of("openai", "gpt-4o", "--api-key"), ModelListRoad::Command,
         "API error 401: Incorrect API key provided\nThe provider refused the API key from --api-key: check that key, "
         "or give another with --api-key."},
        {"credentials without a key", ProviderError::api(401, "denied"), run_of("vertex", "gemini-2.5-pro", ""), ModelListRoad::Command,
         "API error 401: denied\nThe provider refused the credentials of this run: check them."},
        {"a missing model points to the list",
         ProviderError::api(404, R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-sonet-4-6"}})"),
         run_of("anthropic", "claude-sonet-4-6", "the variable ANTHROPIC_API_KEY"), ModelListRoad::Command,
         "API error 404: model: claude-sonet-4-6\nThe model \"claude-sonet-4-6\" may not be one that anthropic serves: "
         "run `quorvel-core models list` to see the models you can use."},
        {"the full-screen UI lists models with its own command",
         ProviderError::api(404, R"({"error":{"message":"The model `gpt-5o` does not exist","code":"model_not_found"}})"),
         run_of("openai", "gpt-5o", "the variable OPENAI_API_KEY"), ModelListRoad::SlashCommand,
         "API error 404: The model `gpt-5o` does not exist\nThe model \"gpt-5o\" may not be one that openai serves: "
         "type /model to see the models you can use."},
        {"a blank Cohere model is named as the request carried it, Cohere's default",
         ProviderError::api(404, R"({"message":"model 'command-r-plus-08-2024' not found"})"),
         cohere_run(""), ModelListRoad::Command,
         "API error 404: model 'command-r-plus-08-2024' not found\nThe model \"command-r-plus-08-2024\" may not be one "
         "that cohere serves: run `quorvel-core models list` to see the models you can use."},
        {"a named Cohere model stays as named", ProviderError::api(404, R"({"message":"no"})"), cohere_run("command-a"),
         ModelListRoad::Command,
         "API error 404: no\nThe model \"command-a\" may not be one that cohere serves: run `quorvel-core models list` "
         "to see the models you can use."},
        {"other refusals show the vendor's words, not its JSON", ProviderError::api(400, R"({"error":{"message":"bad"}})"),
         run_of("openai", "gpt-4o", "--api-key"), ModelListRoad::Command, "API error 400: bad"},
        {"a body that is no JSON stands as sent", ProviderError::api(503, "  upstream down\n"),
         run_of("openai", "gpt-4o", "--api-key"), ModelListRoad::Command, "API error 503: upstream down"},
        {"other kinds keep their text", ProviderError::connection("timed out"), run_of("openai", "gpt-4o", "--api-key"), ModelListRoad::Command,
         "Connection error: timed out"},
    };
    for (const auto& c : cases) EXPECT_EQ(actionable_provider_error(c.error, c.party, c.road), c.text) << c.name;
}

} // namespace error_text_test
} // namespace qorva_providers
