/*
 * Runs the encrypted credential store against real files in a temporary directory, from obtaining
 * the passphrase to the bytes left on disk. A store takes the passphrase from the environment or
 * else from a prompt, reads the key parameters, derives a key from both and decrypts the cipher
 * file into a TOML document; a save goes the other way and writes the parameters before the
 * cipher. Vault bundles the directory, environment and prompt that a test shares between its
 * stores, so separate stores see the same files but start without a remembered passphrase. The
 * last test calls the cipher functions directly, with no file in between.
 */
#include <qorva_config/credentials/encrypted.hpp>

#include <qorva_base/log.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace {

using qorva_config::CredentialsError;
using qorva_config::EncryptedFileStore;

/// Cheap parameters, so that tests derive keys in microseconds.
const std::string fast_params =
    R"({"salt_b64": "AAAAAAAAAAAAAAAAAAAAAA", "m_cost": 8, "t_cost": 1, "p_cost": 1, "version": 1})";

// Gives the same scripted answer or error to each question, since ask copies m_answer and does not
// consume it. A test can therefore count how often the store had to ask.
class FakePrompt final : public qorva_config::ConsolePrompt {
public:
    explicit FakePrompt(std::expected<std::string, std::string> answer) : m_answer(std::move(answer)) {}
    std::expected<qorva_config::SecretText, std::string> ask(std::string_view prompt) const override {
        ++calls;
        last_prompt = std::string(prompt);
        if (!m_answer) return std::unexpected(m_answer.error());
        return qorva_config::SecretText(*m_answer);
    }
    // Both recorders are mutable because ask is const in the interface, yet it has to leave a
    // trace for the test.
    mutable int calls = 0;
    mutable std::string last_prompt;

private:
    std::expected<std::string, std::string> m_answer;
};

// The prompt fails unless a test replaces it, so a store that finds no passphrase in the
// environment reports an error and does not wait for a terminal. Tests declare the Vault before
// their stores because the options carry a pointer to its env.
struct Vault {
    qorva_testkit::TempDir dir;
    qorva_base::MapEnvironment env;
    std::shared_ptr<FakePrompt> prompt = std::make_shared<FakePrompt>(std::unexpected("console prompt: no tty"));

    std::filesystem::path cipher() const { return dir.file("vault/secrets.bin"); }
    std::filesystem::path params() const { return dir.file("vault/kdf.json"); }

    // Each call builds a new store over the same two paths. It receives the prompt that is set at
    // that moment, so a test that swaps the prompt must do so before calling this.
    EncryptedFileStore store() const {
        qorva_config::CredentialsOptions options;
        options.env = &env;
        options.prompt = prompt;
        return EncryptedFileStore(cipher(), params(), options);
    }
};

// Lets a test see whether a file was replaced by another one. Equal contents alone cannot show
// that, because a replacement may hold the same bytes.
ino_t inode_of(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
}

// Follows one store from a vault with no files to its second save. Reading must create nothing;
// the first set creates the directory, the parameters and the cipher file.
TEST(EncryptedFileStore, PassphraseFromTheEnvironmentWithDefaultParameters) {
    Vault vault;
    vault.env.set("QUORVEL_VAULT_PASSPHRASE", "correct horse");
    qorva_base::LogCapture logs;
    auto store = vault.store();

    auto nothing = store.get("providers.openai.api_key");
    ASSERT_TRUE(nothing.has_value()) << nothing.error().display();
    EXPECT_EQ(*nothing, std::nullopt);
    // The second lookup on the same store is here for the warning count below: two reads must
    // still log the environment warning once.
    ASSERT_TRUE(store.get("again").has_value());
    EXPECT_FALSE(std::filesystem::exists(vault.cipher()));
    EXPECT_FALSE(std::filesystem::exists(vault.params()));
    auto warnings = logs.records_for("qorva_credentials");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, qorva_base::LogLevel::Warn);
    EXPECT_EQ(warnings[0].message,
              "QUORVEL_VAULT_PASSPHRASE provided via env var — visible via /proc/<pid>/environ on Linux. Set "
              "QUORVEL_VAULT_PASSPHRASE_FD to a file descriptor number to avoid this leak.");
    EXPECT_EQ(vault.prompt->calls, 0);

    ASSERT_TRUE(store.set("providers.openai.api_key", "sk-1").has_value());
    const std::string document = "[secrets]\n\"providers.openai.api_key\" = \"sk-1\"\n";
    const std::string first_cipher = vault.dir.read("vault/secrets.bin");
    // The cipher file is 40 bytes longer than its plaintext. This document has 46 bytes, 10 for
    // the header line and 36 for the entry, so the file has 86.
    EXPECT_EQ(first_cipher.size(), 40 + document.size());
    const std::string params = vault.dir.read("vault/kdf.json");
    auto parsed = qorva_json::read<qorva_config::KdfParams>(params);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->salt_b64.size(), 22u);
    // The salt is taken from the file itself, as the test cannot know it beforehand. Putting it
    // back into the expected text pins the rest exactly: key order, indentation, default costs and
    // no newline at the end.
    EXPECT_EQ(params, "{\n  \"salt_b64\": \"" + parsed->salt_b64 +
                          "\",\n  \"m_cost\": 65536,\n  \"t_cost\": 3,\n  \"p_cost\": 1,\n  \"version\": 1\n}");
    struct stat info {};
    ASSERT_EQ(::stat(vault.cipher().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(vault.params().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(vault.cipher().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The same document again: a new nonce, the parameter file left as it is.
    const ino_t params_inode = inode_of(vault.params());
    ASSERT_TRUE(store.set("providers.openai.api_key", "sk-1").has_value());
    EXPECT_NE(vault.dir.read("vault/secrets.bin"), first_cipher);
    EXPECT_EQ(vault.dir.read("vault/kdf.json"), params);
    // The inode proves that the second save did not put a new parameter file in place. A changed
    // salt would give another key for the same passphrase.
    EXPECT_EQ(inode_of(vault.params()), params_inode);
}

// A passphrase that failed to unlock the vault must not be remembered, or a user who mistyped
// could not try again with the same store.
TEST(EncryptedFileStore, WrongPassphraseAsksAgainOnTheNextCall) {
    Vault vault;
    vault.dir.write("vault/kdf.json", fast_params);
    vault.env.set("QUORVEL_VAULT_PASSPHRASE", "right");
    ASSERT_TRUE(vault.store().set("a", "1").has_value());

    vault.env.unset("QUORVEL_VAULT_PASSPHRASE");
    vault.prompt = std::make_shared<FakePrompt>(std::string("wrong"));
    // Built only after the variable is unset and the prompt swapped, so this store has nothing but
    // the wrong answer to work with.
    auto store = vault.store();
    auto got = store.get("a");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), CredentialsError::Kind::BackendNotAvailable);
    EXPECT_EQ(got.error().display(), "backend not available: vault unlock failed (wrong passphrase or corrupt "
                                     "file): aead error: authentication failed");
    EXPECT_EQ(vault.prompt->last_prompt, "vault passphrase: ");
    ASSERT_FALSE(store.get("a").has_value());
    // Two failed reads mean two questions. PromptAnswerUnlocksAndIsKept shows the opposite case,
    // where a passphrase that works is asked for once.
    EXPECT_EQ(vault.prompt->calls, 2);
}

TEST(EncryptedFileStore, PromptAnswerUnlocksAndIsKept) {
    Vault vault;
    vault.dir.write("vault/kdf.json", fast_params);
    vault.prompt = std::make_shared<FakePrompt>(std::string("typed"));
    auto store = vault.store();
    ASSERT_TRUE(store.set("a", "1").has_value());
    // This set has to decrypt what the first one wrote before it can add b, so it also shows that
    // the remembered passphrase opens the file.
    ASSERT_TRUE(store.set("b", "2").has_value());
    EXPECT_EQ(store.get("b").value(), std::optional<std::string>("2"));
    EXPECT_EQ(vault.prompt->calls, 1);
}

// Runs get and then set on each damaged or unusual vault. The two can differ: with no cipher file,
// get has nothing to decrypt and never derives a key, while set needs the key in order to save.
TEST(EncryptedFileStore, UnlockFailures) {
    struct Case {
        std::string name;
        std::string params;                       // "" leaves the file out
        std::optional<std::string> cipher;        // raw bytes of the cipher file
        std::string get_error;                    // "" when get succeeds
        std::string set_error;                    // "" when set succeeds
    };
    // Costs that are out of range therefore pass get and stop set under "derive_key"; once a
    // cipher file exists, both report a failed unlock. Parameters that do not parse fail both
    // calls even without a cipher file, because they are read first. Column 78 in the missing
    // field case is the closing brace of that text. The salt "AAAA" is valid base64 but holds just
    // 3 bytes. The value 4294967295 is the largest 32-bit number, about 4 TiB in KiB, and passes
    // the range check before the memory check refuses it.
    const std::vector<Case> cases = {
        {"cipher file of 39 bytes", fast_params, std::string(39, 'x'),
         "backend not available: vault unlock failed (wrong passphrase or corrupt file): file too short",
         "backend not available: vault unlock failed (wrong passphrase or corrupt file): file too short"},
        {"memory cost too small, no cipher yet",
         R"({"salt_b64": "AAAAAAAAAAAAAAAAAAAAAA", "m_cost": 4, "t_cost": 1, "p_cost": 1, "version": 1})",
         std::nullopt, "",
         "backend not available: derive_key: kdf params invalid: memory cost is too small"},
        {"memory cost too small with a cipher file",
         R"({"salt_b64": "AAAAAAAAAAAAAAAAAAAAAA", "m_cost": 4, "t_cost": 1, "p_cost": 1, "version": 1})",
         std::string(60, 'x'),
         "backend not available: vault unlock failed (wrong passphrase or corrupt file): kdf params invalid: memory "
         "cost is too small",
         "backend not available: vault unlock failed (wrong passphrase or corrupt file): kdf params invalid: memory "
         "cost is too small"},
        {"no time cost", R"({"salt_b64": "AAAAAAAAAAAAAAAAAAAAAA", "m_cost": 8, "t_cost": 0, "p_cost": 1, "version": 1})",
         std::nullopt, "", "backend not available: derive_key: kdf params invalid: time cost is too small"},
        {"no lanes", R"({"salt_b64": "AAAAAAAAAAAAAAAAAAAAAA", "m_cost": 8, "t_cost": 1, "p_cost": 0, "version": 1})",
         std::nullopt, "", "backend not available: derive_key: kdf params invalid: not enough threads"},
        {"bad salt", R"({"salt_b64": "!!", "m_cost": 8, "t_cost": 1, "p_cost": 1, "version": 1})", std::nullopt, "",
         "backend not available: derive_key: base64 error: invalid URL-safe base64 text"},
        {"short salt", R"({"salt_b64": "AAAA", "m_cost": 8, "t_cost": 1, "p_cost": 1, "version": 1})", std::nullopt,
         "", "backend not available: derive_key: argon2 error: salt is too short"},
        {"missing p_cost", R"({"salt_b64": "AAAAAAAAAAAAAAAAAAAAAA", "m_cost": 8, "t_cost": 1, "version": 1})",
         std::nullopt, "backend not available: kdf params: json error: missing field `p_cost` at line 1 column 78",
         "backend not available: kdf params: json error: missing field `p_cost` at line 1 column 78"},
        {"extra key and another version",
         R"({"salt_b64": "AAAAAAAAAAAAAAAAAAAAAA", "m_cost": 8, "t_cost": 1, "p_cost": 1, "version": 2, "x": []})",
         std::nullopt, "", ""},
        {"array form", R"(["AAAAAAAAAAAAAAAAAAAAAA", 8, 1, 1, 1])", std::nullopt, "", ""},
        {"more memory than the machine has",
         R"({"salt_b64": "AAAAAAAAAAAAAAAAAAAAAA", "m_cost": 4294967295, "t_cost": 1, "p_cost": 1, "version": 1})",
         std::nullopt, "",
         "backend not available: derive_key: argon2 error: memory cost of 4294967295 KiB is more than this machine "
         "has"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Vault vault;
        vault.env.set("QUORVEL_VAULT_PASSPHRASE", "pw");
        if (!c.params.empty()) vault.dir.write("vault/kdf.json", c.params);
        if (c.cipher) vault.dir.write("vault/secrets.bin", *c.cipher);
        // get and set each use their own store, so nothing the first one learned can hide an error
        // from the second. get comes first because a successful set creates the cipher file.
        auto got = vault.store().get("a");
        if (c.get_error.empty()) {
            EXPECT_TRUE(got.has_value()) << got.error().display();
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().display(), c.get_error);
        }
        auto set = vault.store().set("a", "1");
        if (c.set_error.empty()) {
            EXPECT_TRUE(set.has_value()) << set.error().display();
        } else {
            ASSERT_FALSE(set.has_value());
            EXPECT_EQ(set.error().display(), c.set_error);
            // Cases that began with a cipher file are left out, since that file is there whether
            // or not the save failed.
            if (!c.cipher) {
                EXPECT_FALSE(std::filesystem::exists(vault.cipher())); // a failed save leaves no trace
            }
        }
    }
}

TEST(EncryptedFileStore, TruncatedCipherFileFailsToUnlock) {
    Vault vault;
    vault.dir.write("vault/kdf.json", fast_params);
    vault.env.set("QUORVEL_VAULT_PASSPHRASE", "pw");
    ASSERT_TRUE(vault.store().set("a", "secret value").has_value());
    std::string bytes = vault.dir.read("vault/secrets.bin");
    // The document has 29 bytes, so the file shrinks from 69 to 64. That is still above the 40
    // byte minimum, so the failure comes from authentication and not from the length check.
    vault.dir.write("vault/secrets.bin", bytes.substr(0, bytes.size() - 5));
    auto got = vault.store().get("a");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), "backend not available: vault unlock failed (wrong passphrase or corrupt file): "
                                     "aead error: authentication failed");
}

// The prompt is consulted even though no cipher file exists, so a missing passphrase fails a plain
// lookup too.
TEST(EncryptedFileStore, PromptFailureAndEmptyPassphrase) {
    Vault vault;
    vault.dir.write("vault/kdf.json", fast_params);
    auto failed = vault.store().get("a");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "backend not available: console prompt: no tty");

    // A variable that is set but empty counts as a passphrase of zero length. It must not fall
    // through to the prompt, which would fail here.
    vault.env.set("QUORVEL_VAULT_PASSPHRASE", "");
    auto store = vault.store();
    ASSERT_TRUE(store.set("a", "1").has_value());
    EXPECT_EQ(store.get("a").value(), std::optional<std::string>("1"));
    EXPECT_EQ(vault.prompt->calls, 1); // only the first store asked
}

TEST(EncryptedFileStore, DocumentRules) {
    Vault vault;
    vault.dir.write("vault/kdf.json", fast_params);
    vault.env.set("QUORVEL_VAULT_PASSPHRASE", "pw");
    auto store = vault.store();
    ASSERT_TRUE(store.set("keep", "1").has_value());
    ASSERT_TRUE(store.remove("keep").has_value());
    // Removing the last secret leaves the table header behind, so the plaintext is the 10 bytes of
    // "[secrets]\n" and the file has 50.
    EXPECT_EQ(vault.dir.read("vault/secrets.bin").size(), 40u + std::string("[secrets]\n").size());

    // A removal of a name that is not filed still writes the cipher file anew.
    const std::string before = vault.dir.read("vault/secrets.bin");
    ASSERT_TRUE(store.remove("never").has_value());
    EXPECT_NE(vault.dir.read("vault/secrets.bin"), before);
}

// A cipher file without its parameters could never be opened again, because the salt would be
// lost. The parameters must therefore be on disk before the cipher is written.
TEST(EncryptedFileStore, ParametersThatCannotBeWrittenKeepTheCipherFileFromBeingWritten) {
    Vault vault;
    vault.env.set("QUORVEL_VAULT_PASSPHRASE", "pw");
    qorva_config::CredentialsOptions options;
    options.env = &vault.env;
    // A file name longer than the file system allows: the parameters cannot be written there.
    EncryptedFileStore store(vault.cipher(), vault.dir.file("vault/" + std::string(300, 'k')), options);
    auto set = store.set("a", "1");
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().display(),
              "backend not available: save_key_params: io error: File name too long (os error 36)");
    EXPECT_FALSE(std::filesystem::exists(vault.cipher()));

    // A directory where the parameter file should be cannot be read as one.
    vault.dir.make_dir("vault/kdf.json");
    // This store uses the usual parameter path again. There is still no cipher file, so the error
    // shows that get reads the parameters before it finds the vault empty.
    auto got = vault.store().get("a");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), "backend not available: kdf params: io error: Is a directory (os error 21)");
}

TEST(VaultCipher, RoundTripAndTamperDetection) {
    auto params = qorva_json::read<qorva_config::KdfParams>(fast_params).value();
    auto key = qorva_config::derive_vault_key("pw", params);
    ASSERT_TRUE(key.has_value()) << key.error().display();
    auto cipher = qorva_config::encrypt_vault("hello", *key);
    ASSERT_TRUE(cipher.has_value());
    EXPECT_EQ(cipher->size(), 45u);
    // Encryption takes a finished key, but decryption takes the passphrase and parameters and
    // derives the key anew. The round trip thus also checks that equal input gives an equal key.
    EXPECT_EQ(qorva_config::decrypt_vault(*cipher, "pw", params).value(), "hello");
    std::string flipped = *cipher;
    // One changed bit among the 45 bytes is enough for authentication to reject the whole text.
    flipped[30] = static_cast<char>(flipped[30] ^ 1);
    EXPECT_EQ(qorva_config::decrypt_vault(flipped, "pw", params).error().kind(), qorva_config::VaultError::Kind::Aead);
    // 39 bytes is one less than the fixed overhead of 40, so the length check answers before any
    // decryption.
    EXPECT_EQ(qorva_config::decrypt_vault(cipher->substr(0, 39), "pw", params).error().display(), "file too short");
}

} // namespace
