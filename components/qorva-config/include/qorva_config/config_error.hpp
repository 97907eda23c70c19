#pragma once
// Errors of loading the configuration.

#include <qorva_config/toml/source.hpp>

#include <optional>
#include <string>
#include <vector>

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
    /// Another provider's key found in the environment while the chosen one has none.
    struct OtherKey {
        std::string variable; ///< "OPENAI_API_KEY"
        std::string provider; ///< "openai"
    };
    /// `provider` is the name the load resolved, `variables` the environment variables it read
    /// for the key, in lookup order.
    [[nodiscard]] static ConfigError missing_api_key(std::string provider, std::vector<std::string> variables,
                                                     std::optional<OtherKey> other = std::nullopt);

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// ParseFailed only: the path and the reading error.
    [[nodiscard]] const std::string& path() const { return m_path; }
    [[nodiscard]] const std::optional<TomlError>& source() const { return m_source; }

    /// "failed to parse <path>: <the reading error's display>", or the missing-key text
    /// "No API key found for provider 'openai'. Set API_KEY or OPENAI_API_KEY, or provide one
    /// via --api-key or the config file.", followed, when another provider's key is set, by
    /// " GROQ_API_KEY is set: it is the key of provider 'groq', selected with --provider groq
    /// or PROVIDER=groq."
    [[nodiscard]] std::string display() const;

private:
    ConfigError(Kind kind, std::string path, std::optional<TomlError> source);

    Kind m_kind;
    std::string m_path;
    std::optional<TomlError> m_source;
    std::string m_message; ///< MissingApiKey: the whole text
};

} // namespace qorva_config
