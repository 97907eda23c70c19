/*
 * Keeps a set of named secrets in one encrypted file, with the key derived from a passphrase by
 * Argon2id and the contents sealed with XChaCha20-Poly1305. Each store operation takes the mutex,
 * unlocks, decrypts the whole file to TOML text and parses it; a change then serializes, encrypts
 * and writes the whole document again. The first successful unlock caches the passphrase and the
 * derivation parameters, not the key, so every decryption and every save derives the key anew. The
 * salt and costs live in a second file, which must match the cipher file or nothing decrypts.
 * Passphrase, key and plaintext buffers are zeroed at many points along the way.
 */
#include <qorva_config/credentials/encrypted.hpp>

#include "credentials/secrets_document.hpp"

#include <qorva_base/base64.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>

#include <qorva_json/record.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace qorva_config {

namespace {

// A vault file is the nonce, then the ciphertext, then the tag. The two sizes add 40 bytes to the
// plaintext, so 100 bytes of TOML make a 140-byte file.
constexpr std::size_t nonce_bytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES; // 24
constexpr std::size_t tag_bytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;      // 16
// Both limits bound how much is read into memory before the content has been checked in any way.
constexpr std::size_t max_vault_bytes = 64 * 1024 * 1024;
constexpr std::size_t max_params_bytes = 1024 * 1024;
constexpr std::uint64_t max_plaintext_bytes = 274877906879ull; // 2^38 - 65

constexpr std::string_view passphrase_variable = "QUORVEL_VAULT_PASSPHRASE";
constexpr std::string_view unlock_prefix = "vault unlock failed (wrong passphrase or corrupt file): ";

// libsodium must be initialised before its other calls are used. Each function that may be the
// first to reach it calls this; later calls cost only the once-flag check.
void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort(); // no usable random source: nothing here can work
    });
}

// clear() alone would leave the old bytes in the buffer, and a plain memset before it may be
// optimised away. sodium_memzero is not, so it has to run while size() still covers the text.
void wipe(std::string& text) {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
}

// stat follows symbolic links, so a link counts as present only when its target does.
bool file_exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Folds the reader's error into a plain error code: an I/O failure keeps its own code, and any
// other kind is reported as file_too_large.
std::error_code read_error_code(const qorva_base::FileReadError& error) {
    return error.kind() == qorva_base::FileReadError::Kind::Io ? error.code()
                                                               : std::make_error_code(std::errc::file_too_large);
}

// Returns 0 when the system gives no usable answer, which derive_vault_key takes as unknown and
// not as no memory.
std::uint64_t physical_memory_bytes() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// Describes the first bad position without quoting the bytes around it, which may be secret. A
// text that breaks off inside a character starting at byte 5 gives "incomplete utf-8 byte sequence
// from index 5".
std::string utf8_error_text(std::string_view bytes) {
    std::size_t valid = qorva_base::valid_utf8_prefix_length(bytes);
    auto decoded = qorva_base::decode_utf8_char(bytes, valid);
    if (decoded.status == qorva_base::Utf8Status::Incomplete) {
        return fmt::format("incomplete utf-8 byte sequence from index {}", valid);
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", decoded.length, valid);
}

// Asks on the controlling terminal through /dev/tty, so the prompt works and stays out of the
// output even when stdin and stdout are redirected.
class TerminalPrompt final : public ConsolePrompt {
public:
    std::expected<SecretText, std::string> ask(std::string_view prompt) const override {
        // Takes errno by value. The error text is built before the closer's destructor runs, so
        // close() cannot replace the error being reported.
        auto fail = [](int error) {
            return std::unexpected("console prompt: " +
                                   qorva_base::io_error_display(std::error_code(error, std::system_category())));
        };
        int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return fail(errno);
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};

        if (!write_all(fd, prompt)) return fail(errno);
        termios saved {};
        if (::tcgetattr(fd, &saved) != 0) return fail(errno);
        termios quiet = saved;
        // ECHO off hides the typing, while ECHONL still echoes the final newline, so later output
        // starts on a fresh line.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        // TCSAFLUSH throws away input typed before echo went off, so keys pressed early do not
        // become part of the passphrase.
        if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return fail(errno);

        std::string line;
        // A read error is kept here instead of returned from the loop, because the saved terminal
        // settings have to be restored on that path too. Returning early would leave the user's
        // shell without echo.
        int error = 0;
        for (;;) {
            char c = 0;
            ssize_t n = ::read(fd, &c, 1);
            // A signal may interrupt the read without any input being lost, so the loop just asks
            // again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = errno;
                break;
            }
            // End of input finishes the line just as a newline does, so Ctrl-D on an empty line
            // gives an empty passphrase and not an error.
            if (n == 0 || c == '\n') break;
            line.push_back(c);
        }
        ::tcsetattr(fd, TCSAFLUSH, &saved);
        if (error != 0) {
            wipe(line);
            return fail(error);
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return SecretText(std::move(line));
    }

private:
    // write may accept only part of the bytes, so the view shrinks by what was taken until none is
    // left. Ten bytes with four accepted leave six for the next round.
    static bool write_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
};

} // namespace

// ---- secret holders ----

SecretText::SecretText(SecretText&& other) noexcept : m_text(other.m_text) { other.wipe(); }

// The text is copied and the source then zeroed. A real string move may copy a short text out of
// the object's inline buffer and leave the old bytes there. The old value is wiped before it is
// replaced, and the self check keeps that wipe from destroying the only copy.
SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        wipe();
        m_text = other.m_text;
        other.wipe();
    }
    return *this;
}

SecretText::~SecretText() { wipe(); }

void SecretText::wipe() noexcept {
    if (!m_text.empty()) sodium_memzero(m_text.data(), m_text.size());
    m_text.clear();
}

// An array has nothing to hand over, so moving means copying the bytes and zeroing the source. A
// moved-from key is all zeros and must not be used to encrypt.
VaultKey::VaultKey(VaultKey&& other) noexcept {
    std::copy(std::begin(other.m_bytes), std::end(other.m_bytes), m_bytes);
    sodium_memzero(other.m_bytes, size);
}

// No wipe is needed first, since the copy overwrites every byte of the old key.
VaultKey& VaultKey::operator=(VaultKey&& other) noexcept {
    if (this != &other) {
        std::copy(std::begin(other.m_bytes), std::end(other.m_bytes), m_bytes);
        sodium_memzero(other.m_bytes, size);
    }
    return *this;
}

VaultKey::~VaultKey() { sodium_memzero(m_bytes, size); }

// ---- parameters ----

const qorva_json::Record<KdfParams>& KdfParams::record() {
    // These names are the format of the parameters file. save() compares the text byte for byte,
    // so a change here or in the writing style makes the next save rewrite that file.
    static const auto r = qorva_json::Record<KdfParams>("KdfParams")
                              .required("salt_b64", &KdfParams::salt_b64)
                              .required("m_cost", &KdfParams::m_cost)
                              .required("t_cost", &KdfParams::t_cost)
                              .required("p_cost", &KdfParams::p_cost)
                              .required("version", &KdfParams::version);
    return r;
}

// Only the salt is set here; the costs and version stay at the defaults of KdfParams. The 16
// random bytes become 22 characters of unpadded URL-safe base64, the same alphabet that
// derive_vault_key decodes.
KdfParams new_kdf_params() {
    ensure_sodium();
    unsigned char salt[16];
    randombytes_buf(salt, sizeof salt);
    KdfParams params;
    params.salt_b64 = qorva_base::base64_encode(std::string_view(reinterpret_cast<const char*>(salt), sizeof salt),
                                                qorva_base::Base64::UrlSafeUnpadded);
    return params;
}

std::string kdf_params_text(const KdfParams& params) { return qorva_json::write(params, qorva_json::Style::Pretty); }

// ---- errors ----

VaultError VaultError::io(std::error_code code) { return VaultError(Kind::Io, code, {}); }

VaultError VaultError::make(Kind kind, std::string detail) { return VaultError(kind, {}, std::move(detail)); }

// The result ends up inside longer messages, such as "kdf params: " followed by "json error: ...",
// so it carries its own category but no final punctuation.
std::string VaultError::display() const {
    switch (m_kind) {
    case Kind::Io: return "io error: " + qorva_base::io_error_display(m_code);
    case Kind::KdfParamsInvalid: return "kdf params invalid: " + m_detail;
    case Kind::Aead: return "aead error: " + m_detail;
    case Kind::Argon2: return "argon2 error: " + m_detail;
    case Kind::Json: return "json error: " + m_detail;
    case Kind::Base64: return "base64 error: " + m_detail;
    case Kind::FileTooShort: return "file too short";
    }
    return m_detail;
}

// ---- the cipher ----

std::expected<VaultKey, VaultError> derive_vault_key(std::string_view passphrase, const KdfParams& params) {
    ensure_sodium();
    auto decoded = qorva_base::base64_decode(params.salt_b64, qorva_base::Base64::UrlSafeUnpadded);
    if (!decoded) return std::unexpected(VaultError::make(VaultError::Kind::Base64, "invalid URL-safe base64 text"));
    const std::string salt = std::move(*decoded);

    // Widened to 64 bits before the products below are formed.
    const std::uint64_t m = params.m_cost;
    const std::uint64_t p = params.p_cost;
    auto invalid = [](std::string text) {
        return std::unexpected(VaultError::make(VaultError::Kind::KdfParamsInvalid, std::move(text)));
    };
    // Argon2 needs at least 8 KiB for each lane. With m_cost 16 and p_cost 4 the limit is 32, so
    // this fails. A p_cost of 0 makes the product 0 and falls through to its own check.
    if (m < 8 || m < 8 * p) return invalid("memory cost is too small");
    if (params.t_cost == 0) return invalid("time cost is too small");
    if (p == 0) return invalid("not enough threads");
    if (p > 0xFFFFFF) return invalid("too many threads");

    auto argon2 = [](std::string text) {
        return std::unexpected(VaultError::make(VaultError::Kind::Argon2, std::move(text)));
    };
    if (salt.size() < 8) return argon2("salt is too short");
    // crypto_pwhash has no lane parameter and computes with one lane, so other values would yield
    // a key that does not belong to these parameters.
    if (p != 1) return argon2(fmt::format("only one lane is supported (p_cost 1), found p_cost {}", p));
    // crypto_pwhash takes the salt without a length and reads exactly crypto_pwhash_SALTBYTES, so
    // a shorter one would be read past its end.
    if (salt.size() != crypto_pwhash_SALTBYTES) {
        return argon2(fmt::format("the salt must be {} bytes, found {}", crypto_pwhash_SALTBYTES, salt.size()));
    }
    // m_cost counts KiB and libsodium wants bytes: 65536 becomes 67108864, which is 64 MiB.
    const std::uint64_t memory = m * 1024;
    const std::uint64_t physical = physical_memory_bytes();
    // The parameters come from a file, so an absurd cost is refused before the allocation is
    // tried. The comparison is with total memory, not with what is free.
    if (physical != 0 && memory > physical) {
        return argon2(fmt::format("memory cost of {} KiB is more than this machine has", m));
    }

    VaultKey key;
    if (crypto_pwhash(key.data(), VaultKey::size, passphrase.data(), passphrase.size(),
                      reinterpret_cast<const unsigned char*>(salt.data()), params.t_cost,
                      static_cast<std::size_t>(memory), crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return argon2("the key derivation failed (out of memory)");
    }
    return key;
}

std::expected<std::string, VaultError> decrypt_vault(std::string_view bytes, std::string_view passphrase,
                                                     const KdfParams& params) {
    // Guards the subtractions below, which would wrap around on a shorter input. Exactly 40 bytes
    // passes: that is an encrypted empty text.
    if (bytes.size() < nonce_bytes + tag_bytes) {
        return std::unexpected(VaultError::make(VaultError::Kind::FileTooShort, {}));
    }
    auto key = derive_vault_key(passphrase, params);
    if (!key) return std::unexpected(std::move(key.error()));
    const auto* nonce = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* cipher = nonce + nonce_bytes;
    // The length given to libsodium includes the tag. For a 140-byte file it is 116, which leaves
    // 100 bytes of plaintext.
    const std::size_t cipher_len = bytes.size() - nonce_bytes;
    std::string plain(cipher_len - tag_bytes, '\0');
    unsigned long long plain_len = 0;
    // The tag is checked under the derived key, so a wrong passphrase, a changed salt or cost, and
    // a damaged file all end in the same failure and cannot be told apart.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_len,
                                                   nullptr, cipher, cipher_len, nullptr, 0, nonce,
                                                   key->data()) != 0) {
        wipe(plain);
        return std::unexpected(VaultError::make(VaultError::Kind::Aead, "authentication failed"));
    }
    plain.resize(static_cast<std::size_t>(plain_len));
    return plain;
}

// Produces the layout that decrypt_vault reads. The key must come from the same passphrase and
// parameters that will be used for reading.
std::expected<std::string, VaultError> encrypt_vault(std::string_view plaintext, const VaultKey& key) {
    ensure_sodium();
    if (plaintext.size() > max_plaintext_bytes) {
        return std::unexpected(VaultError::make(VaultError::Kind::Aead, "plaintext too long"));
    }
    std::string out(nonce_bytes + plaintext.size() + tag_bytes, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    // The salt stays the same between saves, so the key does too, and a nonce used twice under one
    // key would break the encryption. At 24 bytes, random nonces are long enough that repeats are
    // not a practical concern.
    randombytes_buf(nonce, nonce_bytes);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + nonce_bytes, &written,
                                               reinterpret_cast<const unsigned char*>(plaintext.data()),
                                               plaintext.size(), nullptr, 0, nullptr, nonce, key.data());
    out.resize(nonce_bytes + static_cast<std::size_t>(written));
    return out;
}

// One shared prompt serves all callers; it holds no state, since each question opens the terminal
// afresh.
std::shared_ptr<ConsolePrompt> terminal_prompt() {
    static const auto prompt = std::make_shared<TerminalPrompt>();
    return prompt;
}

// ---- the store ----

EncryptedFileStore::EncryptedFileStore(std::filesystem::path cipher_path, std::filesystem::path key_params_path,
                                       const CredentialsOptions& options)
    : m_cipher_path(std::move(cipher_path)), m_key_params_path(std::move(key_params_path)),
      m_env(options.env != nullptr ? options.env : &qorva_base::process_environment()),
      m_prompt(options.prompt ? options.prompt : terminal_prompt()) {}

// Gets the passphrase and parameters once and proves them against the vault if there is one.
// Callers hold m_mutex, because this fills m_unlock, and the returned pointer refers into it. A
// failure caches nothing, so the next operation starts over and may ask again. Without a cipher
// file nothing can be checked: whatever passphrase is given becomes the vault's at the first save.
std::expected<const EncryptedFileStore::Unlock*, CredentialsError> EncryptedFileStore::unlock() const {
    if (m_unlock) return &*m_unlock;

    SecretText passphrase;
    auto from_env = m_env->get(passphrase_variable);
    if (from_env && qorva_base::is_valid_utf8(*from_env)) {
        QLOG_WARN("qorva_credentials",
                  "QUORVEL_VAULT_PASSPHRASE provided via env var — visible via /proc/<pid>/environ on Linux. Set "
                  "QUORVEL_VAULT_PASSPHRASE_FD to a file descriptor number to avoid this leak.");
        passphrase = SecretText(std::move(*from_env));
    } else {
        // A value that is not valid UTF-8 counts as not set, and the user is asked instead.
        if (from_env) wipe(*from_env);
        auto asked = m_prompt->ask("vault passphrase: ");
        if (!asked) return std::unexpected(CredentialsError::backend_not_available(asked.error()));
        passphrase = std::move(*asked);
    }

    KdfParams params;
    if (file_exists(m_key_params_path)) {
        auto text = qorva_base::read_file_capped(m_key_params_path, max_params_bytes);
        if (!text) {
            return std::unexpected(CredentialsError::backend_not_available(
                "kdf params: " + VaultError::io(read_error_code(text.error())).display()));
        }
        auto read = qorva_json::read<KdfParams>(*text);
        if (!read) {
            return std::unexpected(CredentialsError::backend_not_available(
                "kdf params: " + VaultError::make(VaultError::Kind::Json, read.error().display()).display()));
        }
        params = std::move(*read);
    } else {
        params = new_kdf_params(); // written by the first save
    }

    if (file_exists(m_cipher_path)) {
        auto bytes = qorva_base::read_file_capped(m_cipher_path, max_vault_bytes);
        if (!bytes) return std::unexpected(CredentialsError::io(read_error_code(bytes.error())));
        auto plain = decrypt_vault(*bytes, passphrase.view(), params);
        if (!plain) {
            return std::unexpected(
                CredentialsError::backend_not_available(std::string(unlock_prefix) + plain.error().display()));
        }
        wipe(*plain); // this only proves the passphrase
    }

    // Reached only when the vault was decrypted or does not exist yet, so a wrong passphrase for
    // an existing vault is never remembered.
    m_unlock.emplace(Unlock{std::move(passphrase), std::move(params)});
    return &*m_unlock;
}

// Reads the file anew each time instead of caching the plaintext. A missing vault gives an empty
// text, which is an empty TOML document, so the first set needs no special case.
std::expected<std::string, CredentialsError> EncryptedFileStore::load(const Unlock& unlock) const {
    if (!file_exists(m_cipher_path)) return std::string();
    auto bytes = qorva_base::read_file_capped(m_cipher_path, max_vault_bytes);
    if (!bytes) return std::unexpected(CredentialsError::io(read_error_code(bytes.error())));
    auto plain = decrypt_vault(*bytes, unlock.passphrase.view(), unlock.params);
    if (!plain) {
        return std::unexpected(CredentialsError::backend_not_available("vault decrypt failed: " + plain.error().display()));
    }
    // Checked before parsing so that the error names the position; the plaintext is wiped on this
    // path because no caller will receive it.
    if (!qorva_base::is_valid_utf8(*plain)) {
        std::string text = utf8_error_text(*plain);
        wipe(*plain);
        return std::unexpected(CredentialsError::backend_not_available("vault plaintext utf8: " + text));
    }
    return std::move(*plain);
}

// Deriving and encrypting come before any disk access, so a failure there leaves both files as
// they were.
std::expected<void, CredentialsError> EncryptedFileStore::save(const Unlock& unlock, std::string_view text) const {
    auto key = derive_vault_key(unlock.passphrase.view(), unlock.params);
    if (!key) return std::unexpected(CredentialsError::backend_not_available("derive_key: " + key.error().display()));
    auto cipher = encrypt_vault(text, *key);
    if (!cipher) {
        return std::unexpected(CredentialsError::backend_not_available("vault encrypt failed: " + cipher.error().display()));
    }
    if (auto made = detail::ensure_private_dir(m_cipher_path.parent_path()); !made) {
        return std::unexpected(CredentialsError::io(made.error()));
    }
    if (auto made = detail::ensure_private_dir(m_key_params_path.parent_path()); !made) {
        return std::unexpected(CredentialsError::io(made.error()));
    }

    // The parameters go first, and only when they are not already there as they are: the
    // cipher file is never written under parameters that the disk does not hold.
    std::string params_text = kdf_params_text(unlock.params);
    auto on_disk = qorva_base::read_file_capped(m_key_params_path, max_params_bytes);
    // A missing or unreadable parameters file counts as different and is written again from the
    // cached copy.
    if (!on_disk || *on_disk != params_text) {
        if (auto written = detail::replace_private_file(m_key_params_path, params_text); !written) {
            return std::unexpected(
                CredentialsError::backend_not_available("save_key_params: " + VaultError::io(written.error()).display()));
        }
    }

    if (auto written = write_credentials_file(m_cipher_path, *cipher); !written) {
        return std::unexpected(CredentialsError::io(written.error()));
    }
    return {};
}

std::expected<std::optional<std::string>, CredentialsError> EncryptedFileStore::get(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    auto state = unlock();
    if (!state) return std::unexpected(std::move(state.error()));
    auto text = load(**state);
    if (!text) return std::unexpected(std::move(text.error()));
    auto document = detail::parse_secrets_document(*text);
    // The wipe comes before the check so that the plaintext is cleared whether or not it parsed.
    wipe(*text);
    if (!document) return std::unexpected(std::move(document.error()));
    return detail::secret_of(*document, name);
}

// The lock covers the whole read, change and write. If it were released in between, two threads
// using this store could each load the same text, and the later save would drop the other's
// secret.
std::expected<void, CredentialsError> EncryptedFileStore::set(std::string_view name, std::string_view value) const {
    std::lock_guard lock(m_mutex);
    auto state = unlock();
    if (!state) return std::unexpected(std::move(state.error()));
    auto text = load(**state);
    if (!text) return std::unexpected(std::move(text.error()));
    auto document = detail::parse_secrets_document(*text);
    wipe(*text);
    if (!document) return std::unexpected(std::move(document.error()));
    detail::put_secret(*document, name, value);
    std::string out = detail::serialize_secrets_document(*document);
    auto saved = save(**state, out);
    wipe(out);
    return saved;
}

// Removing a name that is not there is no error and still encrypts and writes the document again.
std::expected<void, CredentialsError> EncryptedFileStore::remove(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    auto state = unlock();
    if (!state) return std::unexpected(std::move(state.error()));
    auto text = load(**state);
    if (!text) return std::unexpected(std::move(text.error()));
    auto document = detail::parse_secrets_document(*text);
    wipe(*text);
    if (!document) return std::unexpected(std::move(document.error()));
    detail::erase_secret(*document, name);
    std::string out = detail::serialize_secrets_document(*document);
    auto saved = save(**state, out);
    wipe(out);
    return saved;
}

} // namespace qorva_config
