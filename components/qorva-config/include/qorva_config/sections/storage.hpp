#pragma once
// The `[storage]` section: where stored secrets are kept.

#include <qorva_config/toml/record.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace qorva_config {

/// The plain credentials file in the data home (spelled "plaintext").
struct PlaintextBackend {
    friend bool operator==(const PlaintextBackend&, const PlaintextBackend&) = default;
};
/// The operating system's keyring (spelled "keyring").
struct KeyringBackend {
    friend bool operator==(const KeyringBackend&, const KeyringBackend&) = default;
};
/// An encrypted file (spelled "encrypted_file"); both paths are required and kept as written.
struct EncryptedFileBackend {
    std::filesystem::path cipher_path;
    std::filesystem::path key_params_path;

    friend bool operator==(const EncryptedFileBackend&, const EncryptedFileBackend&) = default;
    static const qorva_json::Record<EncryptedFileBackend>& record();
};

/// From TOML: "plaintext" or "keyring" as a string or a one-entry table with an empty value;
/// `encrypted_file` only as a one-entry table holding the two paths (a table of exactly those
/// keys, or an array of the two).
using CredentialsBackend = std::variant<PlaintextBackend, KeyringBackend, EncryptedFileBackend>;

struct CredentialsStorageConfig {
    CredentialsBackend backend = PlaintextBackend{};
    std::optional<std::string> service_name;

    friend bool operator==(const CredentialsStorageConfig&, const CredentialsStorageConfig&) = default;
    static const qorva_json::Record<CredentialsStorageConfig>& record();
};

struct StorageConfig {
    CredentialsStorageConfig credentials;

    friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
    static const qorva_json::Record<StorageConfig>& record();
};

} // namespace qorva_config

QORVA_CONFIG_RECORD_CODEC(qorva_config::EncryptedFileBackend);
QORVA_CONFIG_RECORD_CODEC(qorva_config::CredentialsBackend);
QORVA_CONFIG_RECORD_CODEC(qorva_config::CredentialsStorageConfig);
QORVA_CONFIG_RECORD_CODEC(qorva_config::StorageConfig);
