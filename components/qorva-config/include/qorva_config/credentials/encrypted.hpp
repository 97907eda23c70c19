#pragma once
// The encrypted credentials file: the secrets document (store.hpp) encrypted with
// XChaCha20-Poly1305 under a key derived by Argon2id from a passphrase.
//
//     qorva_config::EncryptedFileStore store("vault.bin", "vault.kdf.json", options);
//     auto secret = store.get("providers.openai.api_key");   // asks for the passphrase once
//
// Two files:
//   - the cipher file: a 24-byte random nonce, the ciphertext of the document's TOML text, the
//     16-byte tag (no header; an empty document gives 40 bytes);
//   - the key-parameter file: the KdfParams record as pretty JSON (two-space indent, no final
//     line feed).
// The passphrase comes from QUORVEL_VAULT_PASSPHRASE (with a warning: the environment of a
// process can be read by others) or from the console prompt "vault passphrase: ". It and every
// derived key are wiped when released; the key is derived afresh for each decryption and
// encryption and never kept.
//
// A save writes the key-parameter file first, atomically and only when it is missing or
// differs from the parameters in use, and then the cipher file: a failure of either leaves the
// files that were there still able to open each other. Both files are created 0600, in
// directories created 0700.
//
// Key derivation runs through libsodium, which supports one Argon2 lane and 16-byte salts:
// parameter files with another `p_cost` or salt length fail with an `Argon2` error.

#include <qorva_config/credentials/store.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qorva_json {
template <class T>
class Record;
}

namespace qorva_config {

/// Text that is overwritten with zeros when it is released.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string text) : m_text(std::move(text)) {}
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText();

    [[nodiscard]] std::string_view view() const { return m_text; }

private:
    void wipe() noexcept;
    std::string m_text;
};

/// A 32-byte key, wiped when released.
class VaultKey {
public:
    static constexpr std::size_t size = 32;
    VaultKey() = default;
    VaultKey(const VaultKey&) = delete;
    VaultKey& operator=(const VaultKey&) = delete;
    VaultKey(VaultKey&& other) noexcept;
    VaultKey& operator=(VaultKey&& other) noexcept;
    ~VaultKey();

    [[nodiscard]] unsigned char* data() { return m_bytes; }
    [[nodiscard]] const unsigned char* data() const { return m_bytes; }

private:
    unsigned char m_bytes[size] = {};
};

/// The key-parameter file's record.
struct KdfParams {
    std::string salt_b64;        ///< URL-safe base64 without padding
    std::uint32_t m_cost = 65536; ///< KiB
    std::uint32_t t_cost = 3;
    std::uint32_t p_cost = 1;
    std::uint8_t version = 1;    ///< not checked when read

    friend bool operator==(const KdfParams&, const KdfParams&) = default;
    /// All five keys required, any order, unknown keys ignored; the array form is accepted.
    static const qorva_json::Record<KdfParams>& record();
};

/// 16 fresh random bytes as the salt, 65536 KiB, 3 passes, 1 lane, version 1.
[[nodiscard]] KdfParams new_kdf_params();

/// The file's text: pretty JSON, fields in declaration order, no final line feed.
[[nodiscard]] std::string kdf_params_text(const KdfParams& params);

class VaultError {
public:
    enum class Kind { Io, KdfParamsInvalid, Aead, Argon2, Json, Base64, FileTooShort };

    [[nodiscard]] static VaultError io(std::error_code code);
    [[nodiscard]] static VaultError make(Kind kind, std::string detail);

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// "io error: …", "kdf params invalid: …", "aead error: …", "argon2 error: …",
    /// "json error: …", "base64 error: …", "file too short".
    [[nodiscard]] std::string display() const;

private:
    VaultError(Kind kind, std::error_code code, std::string detail)
        : m_kind(kind), m_code(code), m_detail(std::move(detail)) {}
    Kind m_kind;
    std::error_code m_code;
    std::string m_detail;
};

/// The 32-byte key for `passphrase` under `params`. Checks, in order: the salt decodes (Base64);
/// the costs ("memory cost is too small", "time cost is too small", "not enough threads", "too
/// many threads"); the salt is at least 8 bytes ("salt is too short"), then what libsodium and
/// this machine can do (Argon2).
[[nodiscard]] std::expected<VaultKey, VaultError> derive_vault_key(std::string_view passphrase,
                                                                   const KdfParams& params);

/// The plaintext of a cipher file; fewer than 40 bytes fail with FileTooShort before any key is
/// derived; a wrong key or altered bytes fail with Aead.
[[nodiscard]] std::expected<std::string, VaultError>
decrypt_vault(std::string_view bytes, std::string_view passphrase, const KdfParams& params);

/// A cipher file for `plaintext` under `key`, with a fresh random nonce.
[[nodiscard]] std::expected<std::string, VaultError> encrypt_vault(std::string_view plaintext,
                                                                   const VaultKey& key);

/// Asks the person at the console for a passphrase.
class ConsolePrompt {
public:
    virtual ~ConsolePrompt() = default;
    /// Shows `prompt` and reads one line without echo (the line ending is not part of it);
    /// the error is the text of what failed.
    [[nodiscard]] virtual std::expected<SecretText, std::string> ask(std::string_view prompt) const = 0;
};

/// The controlling terminal: writes to and reads from /dev/tty with echo turned off. Errors
/// read "console prompt: <os text>".
[[nodiscard]] std::shared_ptr<ConsolePrompt> terminal_prompt();

class EncryptedFileStore final : public CredentialsStore {
public:
    EncryptedFileStore(std::filesystem::path cipher_path, std::filesystem::path key_params_path,
                       const CredentialsOptions& options = {});

    [[nodiscard]] std::expected<std::optional<std::string>, CredentialsError>
    get(std::string_view name) const override;
    [[nodiscard]] std::expected<void, CredentialsError> set(std::string_view name,
                                                            std::string_view value) const override;
    [[nodiscard]] std::expected<void, CredentialsError> remove(std::string_view name) const override;

    [[nodiscard]] const std::filesystem::path& cipher_path() const { return m_cipher_path; }
    [[nodiscard]] const std::filesystem::path& key_params_path() const { return m_key_params_path; }

private:
    struct Unlock {
        SecretText passphrase;
        KdfParams params;
    };
    [[nodiscard]] std::expected<const Unlock*, CredentialsError> unlock() const;
    [[nodiscard]] std::expected<std::string, CredentialsError> load(const Unlock& unlock) const;
    [[nodiscard]] std::expected<void, CredentialsError> save(const Unlock& unlock,
                                                             std::string_view text) const;

    std::filesystem::path m_cipher_path;
    std::filesystem::path m_key_params_path;
    const qorva_base::Environment* m_env;
    std::shared_ptr<ConsolePrompt> m_prompt;
    mutable std::mutex m_mutex; // held from the unlock through the last write
    mutable std::optional<Unlock> m_unlock;
};

} // namespace qorva_config
