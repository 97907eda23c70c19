#pragma once
// The `.env` file that the terminal UI's configuration screen keeps credentials in: a fixed
// two-line header, then one KEY=value line per entry in key order.
//
//     auto saved = qorva_config::write_env_key(home / ".quorvel" / ".env", "OPENAI_API_KEY", key);
//     if (!saved) show("Save failed: " + saved.error().display());
//
// Nothing at start-up reads this file; the screen applies what it saved by its own means.
// Every save rewrites the whole file (comments, blank lines and invalid lines written by hand
// are gone afterwards) through a temporary file and a rename; a new file is created 0600 in a
// directory created 0700, a replaced one keeps its mode.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

namespace qorva_config {

class EnvFileError {
public:
    enum class Kind {
        InvalidKey,   ///< "invalid env var key: <key> (must match ^[A-Z][A-Z0-9_]*$)"
        InvalidValue, ///< "invalid env var value: contains newline, carriage-return, or NUL byte"
        Io,           ///< "env file I/O error: <os text>"
        Persist,      ///< "env file persist error: failed to persist temporary file: <os text>"
    };

    [[nodiscard]] static EnvFileError invalid_key(std::string key);
    [[nodiscard]] static EnvFileError invalid_value();
    [[nodiscard]] static EnvFileError io(std::error_code code);
    [[nodiscard]] static EnvFileError persist(std::error_code code);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;

private:
    EnvFileError(Kind kind, std::string key, std::error_code code)
        : m_kind(kind), m_key(std::move(key)), m_code(code) {}
    Kind m_kind;
    std::string m_key;
    std::error_code m_code;
};

/// Keys match ^[A-Z][A-Z0-9_]*$.
[[nodiscard]] std::expected<void, EnvFileError> validate_env_key(std::string_view key);

/// Sets `key` to `value` in the file at `path` (created with its directory when missing). The
/// checks of key and value run before any file work.
[[nodiscard]] std::expected<void, EnvFileError> write_env_key(const std::filesystem::path& path,
                                                              std::string_view key, std::string_view value);

/// The valid entries of a file's text: lines trimmed, comments and blank lines skipped, split at
/// the first "=", invalid keys dropped, a value in double quotes unquoted (\" back to ");
/// a later line of the same key wins.
[[nodiscard]] std::map<std::string, std::string> read_env_entries(std::string_view text);

/// The header and one line per entry; a value holding a blank, a tab, "=" or a double quote is
/// written in double quotes with its double quotes escaped.
[[nodiscard]] std::string render_env_file(const std::map<std::string, std::string>& entries);

} // namespace qorva_config
