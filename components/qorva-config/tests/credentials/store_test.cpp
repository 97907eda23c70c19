/*
 * Checks the unencrypted credential stores, the TOML file and the system keyring, and the function
 * that picks a store from the configuration. The file tests write a document, run one or two
 * operations and compare the resulting text and file mode exactly, which fixes how a rewrite
 * treats content it does not own. Keyring tests mostly put an in-memory backend beneath the store,
 * so that entries can be inspected and failures scripted. The last three use the libsecret backend
 * with an unreachable bus or a loader that finds no library, and follow the error up through the
 * layers.
 */
#include <qorva_config/credentials/store.hpp>

#include <qorva_base/dynlib.hpp>

#include <qorva_config/config.hpp>

#include <qorva_testkit/env.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {
namespace store_test {

using qorva_config::CredentialsError;
using qorva_config::KeyringFailure;
using qorva_config::PlainFileStore;

// Keeps the set-user-ID, set-group-ID and sticky bits along with the permissions, so a stray
// special bit also fails a comparison. A path that cannot be examined gives 0, which matches none
// of the modes expected here.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<unsigned>(info.st_mode) & 07777u;
}

// Reading and removing differ on a missing file: get leaves the disk untouched, while remove saves
// the document even when there was nothing to take out.
TEST(PlainFileStore, FreshHomeReadsNothingAndDeleteCreatesAnEmptyPrivateFile) {
    qorva_testkit::TempDir dir;
    const auto path = dir.file("data/credentials.toml");
    PlainFileStore store(path);

    auto missing = store.get("providers.openai.api_key");
    ASSERT_TRUE(missing.has_value()) << missing.error().display();
    EXPECT_EQ(*missing, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(path));

    ASSERT_TRUE(store.remove("anything").has_value());
    // The file is empty, without a "[secrets]" header, because removing from a document that has
    // no such table does not add one.
    EXPECT_EQ(dir.read("data/credentials.toml"), "");
    EXPECT_EQ(mode_of(path), 0600u);
    // The data directory did not exist before, so its mode was chosen by the store when it created
    // the parent.
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
}

TEST(PlainFileStore, SetWritesOneQuotedKeyUnderSecrets) {
    qorva_testkit::TempDir dir;
    PlainFileStore store(dir.file("credentials.toml"));

    ASSERT_TRUE(store.set("providers.openai.api_key", "v").has_value());
    EXPECT_EQ(dir.read("credentials.toml"), "[secrets]\n\"providers.openai.api_key\" = \"v\"\n");
    EXPECT_EQ(store.get("providers.openai.api_key").value(), std::optional<std::string>("v"));
    // The dotted name is one quoted key, not a path through nested tables. Were it split at the
    // dots, "providers" would name a table here.
    EXPECT_EQ(store.get("providers").value(), std::nullopt);
}

// Each case reads one name and then sets one, comparing the whole file afterwards. A save parses
// the document and prints it again, so data survives but the layout does not.
TEST(PlainFileStore, DocumentShapes) {
    struct Case {
        std::string name;
        std::string before;
        std::string get_name;
        std::optional<std::string> got;
        std::string set_name;
        std::string set_value;
        std::string after;
    };
    // The output is normalized: plain values come before tables, keys are sorted, arrays are
    // spread over lines and comments are gone. In the third case "[other]" held z and then b, and
    // comes back as b and then z. A "secrets" that is not a table is replaced by one. A value
    // under it that is not a string reads as absent, yet stays in the file until a set uses its
    // name, as n = 5 becomes n = "5". In the fourth case version belongs to "[secrets]", because
    // TOML tables run on past blank lines.
    const std::vector<Case> cases = {
        {"secrets is a string", "secrets = \"oops\"\n", "a", std::nullopt, "a", "1",
         "[secrets]\na = \"1\"\n"},
        {"a secret that is an integer", "[secrets]\nn = 5\n", "n", std::nullopt, "n", "5",
         "[secrets]\nn = \"5\"\n"},
        {"another table is kept, comments are not",
         "# mine\n[other]\nz = 1\nb = [1, 2]\n[secrets]\nx = \"y\" # old\n", "x", "y", "w", "q z",
         "[other]\nb = [\n    1,\n    2,\n]\nz = 1\n\n[secrets]\nw = \"q z\"\nx = \"y\"\n"},
        {"values that are not strings stay under secrets", "[secrets]\nk = \"v\"\n\nversion = 2\n", "k", "v", "k", "w",
         "[secrets]\nk = \"w\"\nversion = 2\n"},
        {"dates and floats survive", "when = 2024-01-02T03:04:05Z\nratio = 0.5\n", "k", std::nullopt, "k", "v",
         "ratio = 0.5\nwhen = 2024-01-02T03:04:05Z\n\n[secrets]\nk = \"v\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qorva_testkit::TempDir dir;
        dir.write("credentials.toml", c.before);
        PlainFileStore store(dir.file("credentials.toml"));
        // The lookup runs before the set so that it sees the handwritten text and not the store's
        // own output.
        auto got = store.get(c.get_name);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(*got, c.got);
        ASSERT_TRUE(store.set(c.set_name, c.set_value).has_value());
        EXPECT_EQ(dir.read("credentials.toml"), c.after);
    }
}

TEST(PlainFileStore, RemoveKeepsTheRestOfTheDocument) {
    qorva_testkit::TempDir dir;
    dir.write("credentials.toml", "[secrets]\na = \"1\"\nb = \"2\"\n[other]\nz = true\n");
    PlainFileStore store(dir.file("credentials.toml"));
    ASSERT_TRUE(store.remove("a").has_value());
    // Both tables come back in sorted order, so "[other]" moves ahead of "[secrets]" although only
    // a was removed.
    EXPECT_EQ(dir.read("credentials.toml"), "[other]\nz = true\n\n[secrets]\nb = \"2\"\n");
}

// A set must read the old document before it writes. If it began anew after a parse error, one
// typing mistake in the file would cost the user all the other secrets.
TEST(PlainFileStore, InvalidTomlFailsAndLeavesTheFileAlone) {
    qorva_testkit::TempDir dir;
    const std::string broken = "[secrets\nx = 1\n";
    dir.write("credentials.toml", broken);
    PlainFileStore store(dir.file("credentials.toml"));
    auto set = store.set("a", "b");
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().kind(), CredentialsError::Kind::TomlParse);
    EXPECT_TRUE(set.error().display().starts_with("toml parse error: ")) << set.error().display();
    EXPECT_EQ(dir.read("credentials.toml"), broken);
    EXPECT_FALSE(store.get("a").has_value());
}

TEST(PlainFileStore, UnreadableFileIsAnIoError) {
    qorva_testkit::TempDir dir;
    // A directory at the file's path makes the read fail whatever rights the test runs with;
    // taking away read permission would not stop root.
    dir.make_dir("credentials.toml");
    PlainFileStore store(dir.file("credentials.toml"));
    auto got = store.get("a");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), CredentialsError::Kind::Io);
    EXPECT_EQ(got.error().display(), "io error: Is a directory (os error 21)");

    qorva_testkit::TempDir other;
    // The byte 0xff never occurs in valid UTF-8. The store reports this as a failed read, not as a
    // TOML error, although the text around it is well formed.
    other.write("credentials.toml", std::string("[secrets]\na = \"\xff\"\n"));
    PlainFileStore bad(other.file("credentials.toml"));
    ASSERT_FALSE(bad.get("a").has_value());
    EXPECT_EQ(bad.get("a").error().kind(), CredentialsError::Kind::Io);
}

// Saving must not carry over the permissions of the file it replaces, or one that was once
// readable by others would expose new secrets too.
TEST(PlainFileStore, AReplacedFileIsTheOwnersAloneWhateverItsOldMode) {
    qorva_testkit::TempDir dir;
    const auto path = dir.write("credentials.toml", "[secrets]\n");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    PlainFileStore store(path);
    ASSERT_TRUE(store.set("a", "b").has_value());
    EXPECT_EQ(mode_of(path), 0600u);
}

// The choice depends on the configuration alone. With a default Config the file store is used,
// placed directly in the directory named by QUORVEL_HOME.
TEST(OpenCredentialsStore, ChoosesTheBackendOfTheStorageSection) {
    qorva_testkit::TempDir dir;
    qorva_base::MapEnvironment env{{"QUORVEL_HOME", dir.path().string()}};
    qorva_config::CredentialsOptions options;
    options.env = &env;

    qorva_config::Config config;
    auto plain = qorva_config::open_credentials_store(config, options);
    ASSERT_TRUE(plain.has_value());
    // The factory returns the store behind its interface. The cast shows which kind was made, as
    // it gives null for any other type.
    auto* file_store = dynamic_cast<PlainFileStore*>(plain->get());
    ASSERT_NE(file_store, nullptr);
    EXPECT_EQ(file_store->path(), dir.path() / "credentials.toml");

    config.storage.credentials.backend = qorva_config::KeyringBackend{};
    auto keyring = qorva_config::open_credentials_store(config, options);
    auto* keyring_store = dynamic_cast<qorva_config::KeyringStore*>(keyring->get());
    ASSERT_NE(keyring_store, nullptr);
    // No service name has been configured at this point, so this is the default; the next step
    // overrides it.
    EXPECT_EQ(keyring_store->service_name(), "quorvel-core");

    config.storage.credentials.service_name = "work";
    keyring = qorva_config::open_credentials_store(config, options);
    EXPECT_EQ(dynamic_cast<qorva_config::KeyringStore*>(keyring->get())->service_name(), "work");
    // Opening a store, of either kind, must not create the file. That is left to the first write.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "credentials.toml"));
}

/// Keyring entries in memory; a scripted failure answers every call.
class FakeKeyring final : public qorva_config::SecretBackend {
public:
    std::expected<std::optional<std::string>, KeyringFailure> read(std::string_view service,
                                                                   std::string_view account) const override {
        // The failure is checked before the map, so a test can fill entries first and then break
        // the keyring without clearing them.
        if (failure) return std::unexpected(*failure);
        auto it = entries.find({std::string(service), std::string(account)});
        // An absent entry is a successful answer with no value; only a scripted failure takes the
        // error path. The store relies on that difference.
        if (it == entries.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    std::expected<void, KeyringFailure> write(std::string_view service, std::string_view account,
                                              std::string_view secret) const override {
        if (failure) return std::unexpected(*failure);
        entries[{std::string(service), std::string(account)}] = std::string(secret);
        return {};
    }
    std::expected<bool, KeyringFailure> erase(std::string_view service, std::string_view account) const override {
        if (failure) return std::unexpected(*failure);
        // Tells the caller whether anything was there, since erasing an unknown key is no error
        // for the map.
        return entries.erase({std::string(service), std::string(account)}) > 0;
    }

    // Mutable because the interface declares write and erase const. The pair of service and
    // account is the key, so writing the same pair again replaces the secret.
    mutable std::map<std::pair<std::string, std::string>, std::string> entries;
    std::optional<KeyringFailure> failure;
};

// The test and the store share one fake, which lets the test look at the entries directly and
// switch on a failure while the store is in use.
TEST(KeyringStore, FilesEntriesUnderItsServiceWithTheNameAsAccount) {
    auto fake = std::make_shared<FakeKeyring>();
    qorva_config::KeyringStore store("quorvel-core", fake);
    ASSERT_TRUE(store.set("providers.groq.api_key", "g").has_value());
    EXPECT_EQ(fake->entries, (std::map<std::pair<std::string, std::string>, std::string>{
                                 {{"quorvel-core", "providers.groq.api_key"}, "g"}}));
    EXPECT_EQ(store.get("providers.groq.api_key").value(), std::optional<std::string>("g"));
    EXPECT_EQ(store.get("other").value(), std::nullopt);
    ASSERT_TRUE(store.remove("providers.groq.api_key").has_value());
    ASSERT_TRUE(store.remove("providers.groq.api_key").has_value()); // missing entry: no error
    EXPECT_TRUE(fake->entries.empty());

    fake->failure = KeyringFailure{KeyringFailure::Kind::Other, "collection is locked"};
    EXPECT_EQ(store.get("x").error().display(), "keyring error: collection is locked");
    EXPECT_EQ(store.set("x", "y").error().kind(), CredentialsError::Kind::Keyring);
}

// These functions work beside KeyringStore and differ from it in two ways: a missing secret is an
// error here, not an empty value, and the service gets the prefix "quorvel-core.".
TEST(KeyringSecretFunctions, PrefixTheServiceAndMapFailures) {
    auto fake = std::make_shared<FakeKeyring>();
    auto missing = qorva_config::keyring_get_secret("acp", "acp-server-key", fake);
    ASSERT_FALSE(missing.has_value());
    // The message shows the service as the caller gave it, "acp", while the entry is filed under
    // "quorvel-core.acp".
    EXPECT_EQ(missing.error().display(), "secret not found for service=acp account=acp-server-key");

    ASSERT_TRUE(qorva_config::keyring_set_secret("acp", "acp-server-key", "k1", fake).has_value());
    EXPECT_EQ(fake->entries.count({"quorvel-core.acp", "acp-server-key"}), 1u);
    EXPECT_EQ(qorva_config::keyring_get_secret("acp", "acp-server-key", fake).value(), "k1");

    fake->failure = KeyringFailure{KeyringFailure::Kind::NoBackend, "no bus"};
    // The two failure kinds must stay distinct, because "no backend" tells the user that there is
    // no keychain to talk to, and the other kind that one was reached and refused.
    EXPECT_EQ(qorva_config::keyring_get_secret("acp", "a", fake).error().display(),
              "no keychain backend available: no bus");
    fake->failure = KeyringFailure{KeyringFailure::Kind::Other, "refused"};
    EXPECT_EQ(qorva_config::keyring_set_secret("acp", "a", "s", fake).error().display(),
              "keychain backend error: refused");
}

TEST(SecretServiceBackend, NoSessionBusIsNoBackend) {
    qorva_testkit::TempDir dir;
    qorva_testkit::EnvScope env;
    // The socket path lies in a new, empty directory, so nothing can be listening there, even on a
    // desktop with a running session bus.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()).unset("DISPLAY");
    // No backend is passed, so the call goes to the real default one.
    auto got = qorva_config::keyring_get_secret("acp", "acp-server-key");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), qorva_config::KeychainError::Kind::NoBackend) << got.error().display();
    EXPECT_TRUE(got.error().display().starts_with("no keychain backend available: ")) << got.error().display();

    auto store = qorva_config::KeyringStore("quorvel-core", qorva_config::secret_service_backend());
    auto set = store.set("a", "b");
    ASSERT_FALSE(set.has_value());
    // KeyringStore has a single kind of keyring error, so the "no backend" distinction seen above
    // is reduced to message text here.
    EXPECT_TRUE(set.error().display().starts_with("keyring error: ")) << set.error().display();
}

TEST(SecretServiceBackend, WithoutLibsecretEveryOperationNamesThePackage) {
    // A machine without libsecret: the library is opened at the first operation only, and its
    // absence is the keyring's "no backend" with the package to install.
    int opens = 0;
    // The loader function counts its calls through a reference, so opens is declared before the
    // loader and the backend that may call it.
    qorva_base::LibraryLoader loader([&](const std::string& soname, std::string& error) -> void* {
        ++opens;
        error = soname + ": cannot open shared object file: No such file or directory";
        return nullptr;
    });
    auto backend = qorva_config::secret_service_backend(loader);
    // Creating the backend must not try to load anything, so a program that never touches the
    // keyring runs without the library.
    EXPECT_EQ(opens, 0);
    const std::string expected = "libsecret-1.so.0 could not be loaded (install the Debian package "
                                 "libsecret-1-0): libsecret-1.so.0: cannot open shared object file: No such "
                                 "file or directory";
    auto read = backend->read("quorvel-core", "a");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), (qorva_config::KeyringFailure{qorva_config::KeyringFailure::Kind::NoBackend, expected}));
    auto write = backend->write("quorvel-core", "a", "b");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().message, expected);
    auto erase = backend->erase("quorvel-core", "a");
    ASSERT_FALSE(erase.has_value());
    EXPECT_EQ(erase.error().kind, qorva_config::KeyringFailure::Kind::NoBackend);
    // One attempt for each of read, write and erase: a failed load is not remembered. The count is
    // taken before the store below uses the same backend.
    EXPECT_EQ(opens, 3);

    auto store = qorva_config::KeyringStore("quorvel-core", backend);
    auto set = store.set("a", "b");
    ASSERT_FALSE(set.has_value());
    // The advice on which package to install has to reach the user through the store unchanged,
    // with only the prefix added.
    EXPECT_EQ(set.error().display(), "keyring error: " + expected);
}

TEST(SecretServiceBackend, WithLibsecretPresentTheRealLibraryAnswers) {
    // The library is there (the build needs it); with no bus to talk to, the answer comes from
    // libsecret itself and is still "no backend", not a load failure.
    qorva_testkit::TempDir dir;
    qorva_testkit::EnvScope env;
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()).unset("DISPLAY");
    qorva_base::LibraryLoader loader;
    auto backend = qorva_config::secret_service_backend(loader);
    auto read = backend->read("quorvel-core", "a");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, qorva_config::KeyringFailure::Kind::NoBackend) << read.error().message;
    // A missing library and a missing bus share the kind NoBackend, so the message is what tells
    // them apart.
    EXPECT_EQ(read.error().message.find("could not be loaded"), std::string::npos) << read.error().message;
}

} // namespace store_test
} // namespace
