#pragma once
// The credentials store: secrets by name, kept apart from the configuration files.
//
//     auto store = qorva_config::open_credentials_store(config);      // touches nothing yet
//     auto key = (*store)->get("providers.openai.api_key");             // optional secret
//     if (!key) log(key.error().display());                              // "toml parse error: ..."
//     (*store)->set("channels.slack.token", token);
//
// Three backends, chosen by `[storage.credentials]` `backend`:
//   - "plaintext": the TOML file `credentials.toml` in the data home (see the document format
//     below); created 0600 in a 0700 directory, a replaced file keeps its mode;
//   - "keyring": the Secret Service (libsecret), one entry per secret: service `service_name`
//     (default "quorvel-core"), account the secret's name;
//   - `encrypted_file`: the document encrypted under a passphrase (encrypted.hpp).
//
// The secrets document: a TOML document whose table `secrets` maps each name to its secret (a
// string); a name that is not a bare key is a quoted key inside `[secrets]`, never nested
// tables. Other keys and tables are kept and written back (comments and layout are not); keys
// are written in byte order, plain values before sub-tables; an empty document is an empty
// file. A `secrets` that is not a table, and a value under it that is not a string, hold no
// secret.

#include <qorva_config/toml/source.hpp>

#include <qorva_base/env.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qorva_base {
class LibraryLoader;
}

namespace qorva_config {

struct Config;
struct CredentialsStorageConfig;
class ConsolePrompt;

class CredentialsError {
public:
    enum class Kind {
        Io,                  ///< a file could not be read or written; "io error: <os text>"
        TomlParse,           ///< the document is not TOML; "toml parse error: <reader's text>"
        TomlSerialize,       ///< "toml serialize error: <text>"
        Keyring,             ///< the keyring refused; "keyring error: <text>"
        BackendNotAvailable, ///< the encrypted store could not be opened or written;
                             ///< "backend not available: <text>"
    };

    [[nodiscard]] static CredentialsError io(std::error_code code);
    [[nodiscard]] static CredentialsError toml_parse(const TomlError& error);
    [[nodiscard]] static CredentialsError toml_serialize(std::string text);
    [[nodiscard]] static CredentialsError keyring(std::string text);
    [[nodiscard]] static CredentialsError backend_not_available(std::string text);

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// Io only: the operating system's error.
    [[nodiscard]] std::error_code code() const { return m_code; }
    /// The text after the kind's prefix.
    [[nodiscard]] const std::string& detail() const { return m_detail; }
    [[nodiscard]] std::string display() const;

private:
    CredentialsError(Kind kind, std::error_code code, std::string detail)
        : m_kind(kind), m_code(code), m_detail(std::move(detail)) {}

    Kind m_kind;
    std::error_code m_code;
    std::string m_detail;
};

/// Secrets by name. Each operation may be called from any thread.
class CredentialsStore {
public:
    virtual ~CredentialsStore() = default;
    /// The secret filed under `name`, or nothing.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, CredentialsError>
    get(std::string_view name) const = 0;
    /// Files `value` under `name`, replacing an earlier value.
    [[nodiscard]] virtual std::expected<void, CredentialsError> set(std::string_view name,
                                                                    std::string_view value) const = 0;
    /// Removes `name`; a name that is not filed is no error.
    [[nodiscard]] virtual std::expected<void, CredentialsError> remove(std::string_view name) const = 0;
};

/// The plain credentials file. Every operation reads the file afresh; `set` and `remove` write
/// the whole document back (creating the file and its directory when missing).
class PlainFileStore final : public CredentialsStore {
public:
    explicit PlainFileStore(std::filesystem::path path) : m_path(std::move(path)) {}

    [[nodiscard]] std::expected<std::optional<std::string>, CredentialsError>
    get(std::string_view name) const override;
    [[nodiscard]] std::expected<void, CredentialsError> set(std::string_view name,
                                                            std::string_view value) const override;
    [[nodiscard]] std::expected<void, CredentialsError> remove(std::string_view name) const override;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

/// Why a keyring request failed.
struct KeyringFailure {
    enum class Kind {
        NoBackend, ///< no secret service answers (no session bus, service not running)
        Other,     ///< the service answered with an error (locked, refused, ...)
    };
    Kind kind = Kind::Other;
    std::string message; ///< the platform's own text

    friend bool operator==(const KeyringFailure&, const KeyringFailure&) = default;
};

/// Entries of the operating system's keyring, by service name and account.
class SecretBackend {
public:
    virtual ~SecretBackend() = default;
    /// The entry's secret, or nothing when there is no such entry.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, KeyringFailure>
    read(std::string_view service, std::string_view account) const = 0;
    /// Creates or replaces the entry.
    [[nodiscard]] virtual std::expected<void, KeyringFailure>
    write(std::string_view service, std::string_view account, std::string_view secret) const = 0;
    /// Deletes the entry; false when there was none.
    [[nodiscard]] virtual std::expected<bool, KeyringFailure> erase(std::string_view service,
                                                                    std::string_view account) const = 0;
};

/// The Secret Service over D-Bus (libsecret); entries carry the attributes `service` and
/// `username`. A missing or unreachable session bus or service is KeyringFailure::NoBackend, and
/// so is a missing libsecret: the library is opened at the first operation, and the failure's
/// text names the Debian package to install.
[[nodiscard]] std::shared_ptr<SecretBackend> secret_service_backend();
/// The same, opening libsecret through `loader` (which must outlive the backend).
[[nodiscard]] std::shared_ptr<SecretBackend> secret_service_backend(qorva_base::LibraryLoader& loader);

/// Secrets as keyring entries: service `service_name`, account the secret's name. Every
/// failure is CredentialsError::Keyring with the keyring's text.
class KeyringStore final : public CredentialsStore {
public:
    KeyringStore(std::string service_name, std::shared_ptr<SecretBackend> backend)
        : m_service(std::move(service_name)), m_backend(std::move(backend)) {}

    [[nodiscard]] std::expected<std::optional<std::string>, CredentialsError>
    get(std::string_view name) const override;
    [[nodiscard]] std::expected<void, CredentialsError> set(std::string_view name,
                                                            std::string_view value) const override;
    [[nodiscard]] std::expected<void, CredentialsError> remove(std::string_view name) const override;

    [[nodiscard]] const std::string& service_name() const { return m_service; }

private:
    std::string m_service;
    std::shared_ptr<SecretBackend> m_backend;
};

/// What the store's backends use from outside; every member may be left empty.
struct CredentialsOptions {
    /// Places the plain file (the data home) and gives QUORVEL_VAULT_PASSPHRASE; null: the
    /// process environment.
    const qorva_base::Environment* env = nullptr;
    /// The keyring; null: the Secret Service.
    std::shared_ptr<SecretBackend> keyring;
    /// Asks for the vault passphrase; null: the terminal (/dev/tty, echo off).
    std::shared_ptr<ConsolePrompt> prompt;
};

/// The store chosen by `[storage.credentials]`. Opening touches no file and no keyring, so it
/// does not fail today; the result type leaves room for backends that must.
[[nodiscard]] std::expected<std::shared_ptr<CredentialsStore>, CredentialsError>
open_credentials_store(const Config& config, const CredentialsOptions& options = {});
[[nodiscard]] std::expected<std::shared_ptr<CredentialsStore>, CredentialsError>
open_credentials_store(const CredentialsStorageConfig& storage, const CredentialsOptions& options = {});

/// Replaces the file at `path` with `bytes` through a temporary file in the same directory, a
/// flush and a rename; the old file stays as it was on any failure. A new file gets mode 0600,
/// a replaced one keeps its mode. The directory must exist.
[[nodiscard]] std::expected<void, std::error_code>
write_credentials_file(const std::filesystem::path& path, std::string_view bytes);

/// The error of the keyring secret functions.
class KeychainError {
public:
    enum class Kind {
        NotFound,  ///< "secret not found for service=<service> account=<account>"
        NoBackend, ///< "no keychain backend available: <platform text>"
        Backend,   ///< "keychain backend error: <text>"
    };

    [[nodiscard]] static KeychainError not_found(std::string service, std::string account);
    [[nodiscard]] static KeychainError no_backend(std::string text);
    [[nodiscard]] static KeychainError backend(std::string text);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;

private:
    KeychainError(Kind kind, std::string a, std::string b)
        : m_kind(kind), m_first(std::move(a)), m_second(std::move(b)) {}
    Kind m_kind;
    std::string m_first;
    std::string m_second;
};

/// The secret of the keyring entry with service "quorvel-core." + `service` and account
/// `account`. `backend` null: the Secret Service.
[[nodiscard]] std::expected<std::string, KeychainError>
keyring_get_secret(std::string_view service, std::string_view account,
                   const std::shared_ptr<SecretBackend>& backend = nullptr);
/// Creates or replaces that entry.
[[nodiscard]] std::expected<void, KeychainError>
keyring_set_secret(std::string_view service, std::string_view account, std::string_view secret,
                   const std::shared_ptr<SecretBackend>& backend = nullptr);

} // namespace qorva_config
