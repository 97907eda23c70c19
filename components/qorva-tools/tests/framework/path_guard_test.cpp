/*
 * Checks the guard that decides whether a tool may touch a path. `check` answers the normalised
 * path or an error carrying a kind, a path and sometimes a label, and the tests compare these
 * exactly. They go from purely lexical rules on strings, through the cron directory derived from
 * the environment, to real links in a temporary directory, where a denied target is reported by
 * its resolved path. The last test covers the list of credential files derived from the storage
 * configuration.
 */
#include <qorva_tools/framework/path_guard.hpp>

#include "files/file_test_support.hpp"

#include <qorva_config/sections/storage.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using qorva_tools::PathGuard;
using qorva_tools::PathGuardError;
using qorva_tools::PathGuardOptions;
using Kind = qorva_tools::PathGuardError::Kind;
namespace fs = std::filesystem;
using namespace std::string_literals;

/// A guard whose cron rule reads a fixed environment.
PathGuard guard_with(const qorva_base::Environment& env, std::vector<fs::path> denied_files = {}) {
    // The options carry only the address of `env`, so the environment has to outlive the guard.
    return PathGuard(
        PathGuardOptions{.denied_files = std::move(denied_files), .environment = &env});
}

TEST(PathGuardTest, InputRulesAndNormalisation) {
    struct Case {
        std::string input;
        std::string expected; // the normalised path, or the error's display text
        bool accepted;
    };
    // The samples also fix the order of the rules: a relative path holding a null byte is reported
    // for the null byte, and one leading to /etc/shadow through ".." is reported as traversal.
    // Only a whole component of two dots counts as traversal, so "a..b" and "..." pass. The `s`
    // suffix keeps the text after an embedded null byte, which a plain literal would lose.
    const Case cases[] = {
        {"notes.txt", R"(path must be absolute: "notes.txt")", false},
        {"", R"(path must be absolute: "")", false},
        {"rel\0ative"s, R"(path contains null byte: "rel\0ative")", false},
        {"/srv/a\0"s, R"(path contains null byte: "/srv/a\0")", false},
        {"/srv/x/../etc/shadow", R"(path contains traversal (..): "/srv/x/../etc/shadow")", false},
        {"/srv/..", R"(path contains traversal (..): "/srv/..")", false},
        {"/srv/x/./y//z/", "/srv/x/y/z", true},
        {"/srv/a..b/...", "/srv/a..b/...", true},
        {"/", "/", true},
        {"/etc/passwd", "/etc/passwd", true},
        {"/etc/shadow", R"(path targets a denied system location: "/etc/shadow")", false},
        {"/etc/shadow.bak", R"(path targets a denied system location: "/etc/shadow.bak")", false},
        {"/etc//./sudoers.d/x", R"(path targets a denied system location: "/etc/sudoers.d/x")",
         false},
        {"/etc/ssh/ssh_host_rsa_key",
         R"(path targets a denied system location: "/etc/ssh/ssh_host_rsa_key")", false},
        {"/home/u/.ssh/id_rsa.pub",
         R"(path targets a denied system location: "/home/u/.ssh/id_rsa.pub")", false},
        {"/home/u/.ssh/config", "/home/u/.ssh/config", true},
        {"/home/u/.quorvel/cron/jobs.json",
         R"(path targets a protected control file of quorvel-core (cron store); change it through quorvel-core's own commands: "/home/u/.quorvel/cron/jobs.json")",
         false},
        {"/home/u/.config/quorvel-core/credentials.toml",
         R"(path targets a protected control file of quorvel-core (credentials); change it through quorvel-core's own commands: "/home/u/.config/quorvel-core/credentials.toml")",
         false},
        {"/x/.azure/token", R"(path targets a denied system location: "/x/.azure/token")", false},
        {"/srv/with\ttab\"quote", "/srv/with\ttab\"quote", true},
    };
    // Neither QUORVEL_HOME nor HOME is set, so the refusals under /home/u must follow from the
    // shape of the path and not from a configured data home.
    const qorva_base::MapEnvironment env;
    const auto guard = guard_with(env);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto result = guard.check(c.input);
        if (c.accepted) {
            // The streamed part is evaluated only when the assertion fails, so `error()` is not
            // touched on a result that holds a value.
            ASSERT_TRUE(result.has_value()) << result.error().display();
            // Compares the raw text, because path equality works by component and would overlook a
            // doubled slash.
            EXPECT_EQ(result->native(), c.expected);
        } else {
            ASSERT_FALSE(result.has_value()) << *result;
            EXPECT_EQ(result.error().display(), c.expected);
        }
    }
}

TEST(PathGuardTest, CarriedPathIsShownInDebugForm) {
    const PathGuardError error(Kind::Denied, "/a\tb\"c\\d\ne\x01");
    EXPECT_EQ(error.display(), R"(path targets a denied system location: "/a\tb\"c\\d\ne\u{1}")");
}

TEST(PathGuardTest, NormalizeLexically) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Unlike `check`, which refuses "..", this function resolves it, and drops one that has
    // nothing left to remove. In "a/../../b" the first ".." removes "a", the second finds nothing,
    // and "b" remains.
    const Case cases[] = {
        {"/a/./b//c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/../a", "/a"},
        {"a/../../b", "b"},       {"./a", "a"},          {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qorva_tools::normalize_lexically(c.input).native(), c.expected) << c.input;
    }
}

TEST(PathGuardTest, CronDirectoryOfTheDataHomeIsDeniedComponentByComponent) {
    const qorva_base::MapEnvironment env{{"QUORVEL_HOME", "/data/q"}};
    const auto guard = guard_with(env);
    EXPECT_EQ(guard.check("/data/q/cron").error(), PathGuardError(Kind::ControlFile, "/data/q/cron", "cron store"));
    EXPECT_EQ(guard.check("/data/q/cron/a/b.json").error(),
              PathGuardError(Kind::ControlFile, "/data/q/cron/a/b.json", "cron store"));
    // Begins with the same characters as "/data/q/cron" but is a different component, so a plain
    // string prefix test would wrongly refuse it.
    EXPECT_EQ(guard.check("/data/q/cronjobs").value(), fs::path("/data/q/cronjobs"));
    EXPECT_EQ(guard.check("/data/q/other").value(), fs::path("/data/q/other"));

    // Without QUORVEL_HOME the data home is HOME joined with ".quorvel".
    const qorva_base::MapEnvironment home{{"HOME", "/h/u"}};
    EXPECT_FALSE(guard_with(home).check("/h/u/.quorvel/cron").has_value());
    EXPECT_TRUE(guard_with(home).check("/h/u/.quorvel/crontab").has_value());
}

TEST(PathGuardTest, TemporaryQuorvelHomeThroughALinkIsDeniedAtItsResolvedForm) {
    qorva_testkit::TempHome home;
    // Resolved up front, since the temporary directory may itself lie behind a link and the
    // expected error holds the resolved path.
    const auto real = fs::canonical(home.quorvel_home());
    fs::create_directories(real / "cron");
    qorva_tools_test::make_link(real, home.root() / "alias");
    // QUORVEL_HOME names the link; the resolved data home's cron directory is denied as well.
    qorva_testkit::EnvScope scope{{"QUORVEL_HOME", (home.root() / "alias").string()}};
    // Built without options, so it depends on the process environment and has to come after the
    // scope that sets QUORVEL_HOME.
    const PathGuard guard;
    EXPECT_EQ(guard.check((real / "cron/jobs.json").string()).error(),
              PathGuardError(Kind::ControlFile, (real / "cron/jobs.json").string(), "cron store"));
    // The same directory asked for through the link; just the kind is checked, not which of the
    // two spellings the error carries.
    EXPECT_EQ(guard.check((home.root() / "alias/cron").string()).error().kind(), Kind::ControlFile);
    // The denial covers the cron directory and not the whole data home.
    EXPECT_TRUE(guard.check((real / "notes.txt").string()).has_value());
}

// Gives each test a fresh directory tree with one denied key file and one ordinary file, and a
// guard with an empty environment, so any refusal comes from the built-in rules and the links the
// test makes.
class PathGuardLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The guard reports resolved paths, so the root must be resolved as well or the expected
        // paths would differ wherever the temporary directory is reached through a link.
        m_root = fs::canonical(m_dir.path());
        fs::create_directories(m_root / "home/.ssh");
        qorva_tools_test::write_bytes(m_root / "home/.ssh/id_ed25519", "key");
        qorva_tools_test::write_bytes(m_root / "plain.txt", "text");
    }

    qorva_testkit::TempDir m_dir;
    fs::path m_root;
    // Must stay declared before `m_guard`: members are initialised in declaration order and the
    // guard's options take this one's address.
    const qorva_base::MapEnvironment m_env;
    PathGuard m_guard{PathGuardOptions{.denied_files = {}, .environment = &m_env}};
};

TEST_F(PathGuardLinkTest, LinkToAnExistingDeniedFileIsRefusedWithTheResolvedPath) {
    qorva_tools_test::make_link(m_root / "home/.ssh/id_ed25519", m_root / "k");
    EXPECT_EQ(m_guard.check((m_root / "k").string()).error(),
              PathGuardError(Kind::Denied, (m_root / "home/.ssh/id_ed25519").string()));
}

TEST_F(PathGuardLinkTest, DirectoryLinkIntoADeniedPlaceIsRefusedForAFileNotYetThere) {
    // Only the directory exists, "id_rsa" does not. The guard has to resolve the part that is
    // there and append the missing name, giving home/.ssh/id_rsa.
    qorva_tools_test::make_link(m_root / "home/.ssh", m_root / "keys");
    EXPECT_EQ(m_guard.check((m_root / "keys/id_rsa").string()).error(),
              PathGuardError(Kind::Denied, (m_root / "home/.ssh/id_rsa").string()));
}

TEST_F(PathGuardLinkTest, DanglingLinkIsRefusedWithItsTarget) {
    // The target was not created by the fixture, so the link must be read itself; resolving that
    // requires an existing file would not find where it leads.
    qorva_tools_test::make_link(m_root / "home/.ssh/authorized_keys", m_root / "k");
    EXPECT_EQ(m_guard.check((m_root / "k").string()).error(),
              PathGuardError(Kind::Denied, (m_root / "home/.ssh/authorized_keys").string()));
}

TEST_F(PathGuardLinkTest, RelativeLinkChainIsFollowed) {
    fs::create_directories(m_root / "a/b");
    // A relative target counts from the directory holding the link: from a/b, two steps up reach
    // the root and then home/.ssh/known_hosts. Resolving it against the root or the working
    // directory would miss the denied file.
    qorva_tools_test::make_link("../../home/.ssh/known_hosts", m_root / "a/b/hop2");
    qorva_tools_test::make_link("a/b/hop2", m_root / "hop1");
    EXPECT_EQ(m_guard.check((m_root / "hop1").string()).error(),
              PathGuardError(Kind::Denied, (m_root / "home/.ssh/known_hosts").string()));
}

TEST_F(PathGuardLinkTest, LinkWalkStopsAfterEightHops) {
    // link1 -> link2 -> ... -> linkN -> a missing denied file.
    auto chain = [&](const std::string& prefix, int links) {
        // With three links, link 1 points to 2, 2 to 3, and 3 to the missing id_dsa. Each link is
        // made before its target exists, which a symbolic link allows.
        for (int i = 1; i <= links; ++i) {
            const auto target = i == links ? m_root / "home/.ssh/id_dsa"
                                           : m_root / (prefix + std::to_string(i + 1));
            qorva_tools_test::make_link(target, m_root / (prefix + std::to_string(i)));
        }
        return (m_root / (prefix + "1")).string();
    };
    // Following e1 to e8 takes seven hops and the eighth arrives at id_dsa, so this is the longest
    // chain still seen through to its end.
    const auto eight = chain("e", 8);
    EXPECT_EQ(m_guard.check(eight).error(),
              PathGuardError(Kind::Denied, (m_root / "home/.ssh/id_dsa").string()));
    // With nine links the walk ends on the ninth link itself, which is not denied.
    const auto nine = chain("n", 9);
    EXPECT_EQ(m_guard.check(nine).value(), fs::path(nine));
}

TEST_F(PathGuardLinkTest, AcceptedLinkComesBackAsItsOwnPath) {
    qorva_tools_test::make_link(m_root / "plain.txt", m_root / "alias.txt");
    // Links are followed for the decision only; the caller gets back the path it asked for, not
    // plain.txt.
    EXPECT_EQ(m_guard.check((m_root / "alias.txt").string()).value(), m_root / "alias.txt");
}

TEST_F(PathGuardLinkTest, InstallationCredentialFilesAreDeniedWithTheirLinksAndBackups) {
    const auto credentials = m_root / "data/credentials.toml";
    qorva_tools_test::write_bytes(credentials, "[secrets]\n");
    // Neither this file nor kdf.json is created, so the refusal of kdf.json below rests on the
    // configured path alone.
    const auto cipher = m_root / "vault/secrets.bin";
    const PathGuard guard(PathGuardOptions{
        .denied_files = {credentials, cipher, m_root / "vault/kdf.json"}, .environment = &m_env});

    EXPECT_EQ(guard.check(credentials.string()).error(),
              PathGuardError(Kind::ControlFile, credentials.string(), "credentials"));
    // The backup name is not in `denied_files`; it is refused because it extends a listed name.
    EXPECT_EQ(guard.check(credentials.string() + ".bak").error().kind(), Kind::ControlFile);
    EXPECT_EQ(guard.check((m_root / "vault/kdf.json").string()).error().kind(), Kind::ControlFile);
    qorva_tools_test::make_link(credentials, m_root / "innocent.txt");
    // The error names the credential file the link leads to, not innocent.txt.
    EXPECT_EQ(guard.check((m_root / "innocent.txt").string()).error(),
              PathGuardError(Kind::ControlFile, credentials.string(), "credentials"));
    // The configured path is denied at its resolved form too.
    qorva_tools_test::make_link(m_root / "data", m_root / "data-link");
    const PathGuard through_link(PathGuardOptions{
        .denied_files = {m_root / "data-link/credentials.toml"}, .environment = &m_env});
    // Here the configured path goes through the link and the request uses the real one, the
    // reverse of the innocent.txt case.
    EXPECT_EQ(through_link.check(credentials.string()).error().kind(), Kind::ControlFile);
    // A neighbour in the same directory passes, so listing a file does not close its directory.
    EXPECT_TRUE(guard.check((m_root / "data/config.toml").string()).has_value());
}

TEST(PathGuardTest, CredentialFilesOfTheStorageConfiguration) {
    const qorva_base::MapEnvironment env{{"QUORVEL_HOME", "/srv/q"}};
    qorva_config::CredentialsStorageConfig plain;
    // With the default configuration the list holds just credentials.toml in the data home, taken
    // here from QUORVEL_HOME.
    EXPECT_EQ(qorva_tools::credential_files(plain, env),
              (std::vector<fs::path>{"/srv/q/credentials.toml"}));
    qorva_config::CredentialsStorageConfig encrypted;
    encrypted.backend = qorva_config::EncryptedFileBackend{.cipher_path = "/v/c.enc",
                                                           .key_params_path = "/v/k.json"};
    // The encrypted backend adds its two files to the plain one and does not replace it. The
    // vectors are compared element by element, so the order matters too.
    EXPECT_EQ(qorva_tools::credential_files(encrypted, env),
              (std::vector<fs::path>{"/srv/q/credentials.toml", "/v/c.enc", "/v/k.json"}));
}

} // namespace
