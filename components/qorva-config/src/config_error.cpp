/*
 * Carries a configuration failure until it is shown to the user. The named constructors fix the
 * kind and its data; display() then composes the parse message on demand, or returns the
 * missing-key text that was built in advance.
 */
#include <qorva_config/config_error.hpp>

#include <utility>

namespace qorva_config {

ConfigError::ConfigError(Kind kind, std::string path, std::optional<TomlError> source)
    : m_kind(kind), m_path(std::move(path)), m_source(std::move(source)) {}

ConfigError ConfigError::parse_failed(std::string path, TomlError source) {
    return ConfigError(Kind::ParseFailed, std::move(path), std::move(source));
}

ConfigError ConfigError::missing_api_key(std::string provider, std::vector<std::string> variables,
                                         std::optional<OtherKey> other) {
    std::string message = "No API key found for provider '" + provider + "'.";
    if (!variables.empty()) {
        message += " Set ";
        for (std::size_t i = 0; i < variables.size(); ++i) {
            // The last separator differs: three names read "A, B or C", two read "A or B", and one
            // gets none.
            if (i > 0) message += i + 1 == variables.size() ? " or " : ", ";
            message += variables[i];
        }
        message += ", or provide one via --api-key or the config file.";
    } else {
        message += " Provide one via --api-key or the config file.";
    }
    if (other) {
        // Points to a key that is present but belongs to another provider, with the two ways to
        // select that one.
        message += " " + other->variable + " is set: it is the key of provider '" + other->provider +
                   "', selected with --provider " + other->provider + " or PROVIDER=" + other->provider + ".";
    }
    // Path and source stay empty for this kind; the finished message is its whole content.
    ConfigError error(Kind::MissingApiKey, std::string(), std::nullopt);
    error.m_message = std::move(message);
    return error;
}

std::string ConfigError::display() const {
    switch (m_kind) {
    case Kind::ParseFailed: {
        std::string out = "failed to parse ";
        out += m_path;
        out += ": ";
        if (m_source) out += m_source->display();
        return out;
    }
    case Kind::MissingApiKey: return m_message;
    }
    return {};
}

} // namespace qorva_config
