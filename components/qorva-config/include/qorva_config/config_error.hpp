#pragma once
// Errors of loading the configuration.

#include <qorva_config/toml/source.hpp>

#include <optional>
#include <string>

namespace qorva_config {

class ConfigError {
public:
    enum class Kind {
        /// A configuration file that was read but did not parse or did not fit the record; the
        /// loader reports it with the file's path.
        ParseFailed,
        /// No API key from the command line, the configuration or the environment.
        MissingApiKey,
    };

    /// `path` is the file's path as display text, `source` the reading error.
    [[nodiscard]] static ConfigError parse_failed(std::string path, TomlError source);
    [[nodiscard]] static ConfigError missing_api_key();

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// ParseFailed only: the path and the reading error.
    [[nodiscard]] const std::string& path() const { return m_path; }
    [[nodiscard]] const std::optional<TomlError>& source() const { return m_source; }

    /// "failed to parse <path>: <the reading error's display>", or the missing-key text
    /// "No API key found. Provide via --api-key, config file, or environment variable (API_KEY,
    /// ANTHROPIC_API_KEY, or OPENAI_API_KEY)."
    [[nodiscard]] std::string display() const;

private:
    ConfigError(Kind kind, std::string path, std::optional<TomlError> source);

    Kind m_kind;
    std::string m_path;
    std::optional<TomlError> m_source;
};

} // namespace qorva_config
