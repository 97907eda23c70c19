/*
 * Turns a provider failure into text the user can act on. error_party() gathers from the
 * configuration who was asked, for which model and with whose key; actionable_provider_error()
 * puts that into the advice for 401 and 404 answers.
 */
#include <qorva_providers/error_text.hpp>

#include <qorva_providers/factory.hpp>

#include <qorva_base/text.hpp>
#include <qorva_config/loader.hpp>

#include <fmt/format.h>

namespace qorva_providers {

ErrorParty error_party(const qorva_config::LoadedConfig& config) {
    // A blank Cohere model goes out as Cohere's default (the factory hands it to the client):
    // the error names the model the request carried.
    const bool cohere = config.model_host == qorva_config::ModelHost::ProviderFamily &&
                        config.provider_type.kind() == qorva_config::ProviderType::Kind::Cohere;
    // Only a blank Cohere model is replaced; other providers keep the configured text, blank or
    // not.
    std::string model = cohere && qorva_base::trim(config.model).empty() ? std::string(cohere_default_model) : config.model;
    return ErrorParty{config.provider_name, std::move(model), config.api_key_source};
}

std::string actionable_provider_error(const ProviderError& error, const ErrorParty& party, ModelListRoad road) {
    // Only API errors carry a vendor's body and a status to advise on; the other kinds already
    // word themselves.
    if (error.kind() != ProviderError::Kind::Api) return error.display();
    const std::uint16_t status = error.status().value_or(0);
    // Unpacks the vendor's JSON, so a body of {"error":{"message":"bad key"}} shows as "API error
    // 401: bad key" with the advice on the next line.
    const std::string said = vendor_error_message(error.message());
    if (status == 401) {
        const std::string advice =
            party.api_key_source.empty()
                ? std::string("The provider refused the credentials of this run: check them.")
                : fmt::format("The provider refused the API key from {}: check that key, or give another "
                              "with --api-key.",
                              party.api_key_source);
        return fmt::format("API error 401: {}\n{}", said, advice);
    }
    if (status == 404) {
        // The hint must fit where the user is: a slash command in a session, or a shell command
        // outside it.
        const std::string_view list = road == ModelListRoad::SlashCommand
                                          ? std::string_view("type /model")
                                          : std::string_view("run `quorvel-core models list`");
        return fmt::format("API error 404: {}\nThe model \"{}\" may not be one that {} serves: {} to see "
                           "the models you can use.",
                           said, party.model, party.provider_name, list);
    }
    return fmt::format("API error {}: {}", status, said);
}

} // namespace qorva_providers
