#include <qorva_config/credentials/store.hpp>

#include "credentials/secrets_document.hpp"

#include <qorva_config/config.hpp>
#include <qorva_config/credentials/encrypted.hpp>
#include <qorva_config/paths.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/utf8.hpp>

#include <nlohmann/json.hpp>

namespace qorva_config {

namespace {

/// A credentials file larger than this is refused rather than read.
constexpr std::size_t max_credentials_bytes = 16 * 1024 * 1024;

/// The plain file's document: empty when the file does not exist.
std::expected<qorva_json::Value, CredentialsError> load_plain(const std::filesystem::path& path) {
    auto text = qorva_base::read_file_capped(path, max_credentials_bytes);
    if (!text) {
        if (text.error().kind() == qorva_base::FileReadError::Kind::Io &&
            text.error().code() == std::errc::no_such_file_or_directory) {
            return qorva_json::Value::object();
        }
        auto code = text.error().kind() == qorva_base::FileReadError::Kind::Io
                        ? text.error().code()
                        : std::make_error_code(std::errc::file_too_large);
        return std::unexpected(CredentialsError::io(code));
    }
    if (!qorva_base::is_valid_utf8(*text)) {
        return std::unexpected(CredentialsError::io(std::make_error_code(std::errc::illegal_byte_sequence)));
    }
    return detail::parse_secrets_document(*text);
}

std::expected<void, CredentialsError> save_plain(const std::filesystem::path& path,
                                                 const qorva_json::Value& document) {
    if (auto made = detail::ensure_private_dir(path.parent_path()); !made) {
        return std::unexpected(CredentialsError::io(made.error()));
    }
    std::string text = detail::serialize_secrets_document(document);
    if (auto written = write_credentials_file(path, text); !written) {
        return std::unexpected(CredentialsError::io(written.error()));
    }
    return {};
}

CredentialsError keyring_error(const KeyringFailure& failure) {
    return CredentialsError::keyring(failure.message);
}

KeychainError keychain_error(const KeyringFailure& failure) {
    return failure.kind == KeyringFailure::Kind::NoBackend ? KeychainError::no_backend(failure.message)
                                                           : KeychainError::backend(failure.message);
}

std::shared_ptr<SecretBackend> backend_or_default(const std::shared_ptr<SecretBackend>& backend) {
    return backend ? backend : secret_service_backend();
}

} // namespace

CredentialsError CredentialsError::io(std::error_code code) { return CredentialsError(Kind::Io, code, {}); }

CredentialsError CredentialsError::toml_parse(const TomlError& error) {
    return CredentialsError(Kind::TomlParse, {}, error.display());
}

CredentialsError CredentialsError::toml_serialize(std::string text) {
    return CredentialsError(Kind::TomlSerialize, {}, std::move(text));
}

CredentialsError CredentialsError::keyring(std::string text) {
    return CredentialsError(Kind::Keyring, {}, std::move(text));
}

CredentialsError CredentialsError::backend_not_available(std::string text) {
    return CredentialsError(Kind::BackendNotAvailable, {}, std::move(text));
}

std::string CredentialsError::display() const {
    switch (m_kind) {
    case Kind::Io: return "io error: " + qorva_base::io_error_display(m_code);
    case Kind::TomlParse: return "toml parse error: " + m_detail;
    case Kind::TomlSerialize: return "toml serialize error: " + m_detail;
    case Kind::Keyring: return "keyring error: " + m_detail;
    case Kind::BackendNotAvailable: return "backend not available: " + m_detail;
    }
    return m_detail;
}

std::expected<std::optional<std::string>, CredentialsError> PlainFileStore::get(std::string_view name) const {
    auto document = load_plain(m_path);
    if (!document) return std::unexpected(std::move(document.error()));
    return detail::secret_of(*document, name);
}

std::expected<void, CredentialsError> PlainFileStore::set(std::string_view name, std::string_view value) const {
    auto document = load_plain(m_path);
    if (!document) return std::unexpected(std::move(document.error()));
    detail::put_secret(*document, name, value);
    return save_plain(m_path, *document);
}

std::expected<void, CredentialsError> PlainFileStore::remove(std::string_view name) const {
    auto document = load_plain(m_path);
    if (!document) return std::unexpected(std::move(document.error()));
    detail::erase_secret(*document, name);
    return save_plain(m_path, *document);
}

std::expected<std::optional<std::string>, CredentialsError> KeyringStore::get(std::string_view name) const {
    auto secret = m_backend->read(m_service, name);
    if (!secret) return std::unexpected(keyring_error(secret.error()));
    return std::move(*secret);
}

std::expected<void, CredentialsError> KeyringStore::set(std::string_view name, std::string_view value) const {
    auto written = m_backend->write(m_service, name, value);
    if (!written) return std::unexpected(keyring_error(written.error()));
    return {};
}

std::expected<void, CredentialsError> KeyringStore::remove(std::string_view name) const {
    auto erased = m_backend->erase(m_service, name);
    if (!erased) return std::unexpected(keyring_error(erased.error()));
    return {};
}

std::expected<std::shared_ptr<CredentialsStore>, CredentialsError>
open_credentials_store(const CredentialsStorageConfig& storage, const CredentialsOptions& options) {
    const qorva_base::Environment& env = options.env ? *options.env : qorva_base::process_environment();
    std::shared_ptr<CredentialsStore> store;
    if (std::holds_alternative<PlaintextBackend>(storage.backend)) {
        store = std::make_shared<PlainFileStore>(credentials_path(env));
    } else if (std::holds_alternative<KeyringBackend>(storage.backend)) {
        store = std::make_shared<KeyringStore>(storage.service_name.value_or("quorvel-core"),
                                               backend_or_default(options.keyring));
    } else {
        const auto& file = std::get<EncryptedFileBackend>(storage.backend);
        store = std::make_shared<EncryptedFileStore>(file.cipher_path, file.key_params_path, options);
    }
    return store;
}

std::expected<std::shared_ptr<CredentialsStore>, CredentialsError>
open_credentials_store(const Config& config, const CredentialsOptions& options) {
    return open_credentials_store(config.storage.credentials, options);
}

std::expected<void, std::error_code> write_credentials_file(const std::filesystem::path& path,
                                                            std::string_view bytes) {
    return detail::replace_private_file(path, bytes);
}

KeychainError KeychainError::not_found(std::string service, std::string account) {
    return KeychainError(Kind::NotFound, std::move(service), std::move(account));
}

KeychainError KeychainError::no_backend(std::string text) { return KeychainError(Kind::NoBackend, std::move(text), {}); }

KeychainError KeychainError::backend(std::string text) { return KeychainError(Kind::Backend, std::move(text), {}); }

std::string KeychainError::display() const {
    switch (m_kind) {
    case Kind::NotFound: return "secret not found for service=" + m_first + " account=" + m_second;
    case Kind::NoBackend: return "no keychain backend available: " + m_first;
    case Kind::Backend: return "keychain backend error: " + m_first;
    }
    return m_first;
}

std::expected<std::string, KeychainError> keyring_get_secret(std::string_view service, std::string_view account,
                                                             const std::shared_ptr<SecretBackend>& backend) {
    std::string service_name = "quorvel-core." + std::string(service);
    auto secret = backend_or_default(backend)->read(service_name, account);
    if (!secret) return std::unexpected(keychain_error(secret.error()));
    if (!*secret) return std::unexpected(KeychainError::not_found(std::string(service), std::string(account)));
    return std::move(**secret);
}

std::expected<void, KeychainError> keyring_set_secret(std::string_view service, std::string_view account,
                                                      std::string_view secret,
                                                      const std::shared_ptr<SecretBackend>& backend) {
    std::string service_name = "quorvel-core." + std::string(service);
    auto written = backend_or_default(backend)->write(service_name, account, secret);
    if (!written) return std::unexpected(keychain_error(written.error()));
    return {};
}

} // namespace qorva_config
