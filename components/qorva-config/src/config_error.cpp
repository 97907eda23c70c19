#include <qorva_config/config_error.hpp>

#include <utility>

namespace qorva_config {

ConfigError::ConfigError(Kind kind, std::string path, std::optional<TomlError> source)
    : m_kind(kind), m_path(std::move(path)), m_source(std::move(source)) {}

ConfigError ConfigError::parse_failed(std::string path, TomlError source) {
    return ConfigError(Kind::ParseFailed, std::move(path), std::move(source));
}

ConfigError ConfigError::missing_api_key() { return ConfigError(Kind::MissingApiKey, std::string(), std::nullopt); }

std::string ConfigError::display() const {
    switch (m_kind) {
    case Kind::ParseFailed: {
        std::string out = "failed to parse ";
        out += m_path;
        out += ": ";
        if (m_source) out += m_source->display();
        return out;
    }
    case Kind::MissingApiKey:
        return "No API key found. Provide via --api-key, config file, or environment variable "
               "(API_KEY, ANTHROPIC_API_KEY, or OPENAI_API_KEY).";
    }
    return {};
}

} // namespace qorva_config
