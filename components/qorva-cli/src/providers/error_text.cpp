#include <qorva_cli/providers/error_text.hpp>

#include <fmt/format.h>

namespace qorva_cli::providers {

std::string actionable_provider_error(const qorva_providers::ProviderError& error,
                                      const qorva_config::LoadedConfig& config) {
    if (error.kind() != qorva_providers::ProviderError::Kind::Api) return error.display();
    const std::uint16_t status = error.status().value_or(0);
    if (status != 401 && status != 404) return error.display();
    const std::string said = qorva_providers::vendor_error_message(error.message());
    if (status == 401) {
        const std::string advice =
            config.api_key_source.empty()
                ? std::string("The provider refused the credentials of this run: check them.")
                : fmt::format("The provider refused the API key from {}: check that key, or give another "
                              "with --api-key.",
                              config.api_key_source);
        return fmt::format("API error 401: {}\n{}", said, advice);
    }
    return fmt::format("API error 404: {}\nThe model \"{}\" may not be one that {} serves: run "
                       "`quorvel-core models list` to see the models you can use.",
                       said, config.model, config.provider_name);
}

} // namespace qorva_cli::providers
