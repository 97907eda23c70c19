// The folders and files of the user's state are checked before a run reads them.

#include <qorva_config/private_state.hpp>

#include <qorva_testkit/forked.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace qorva_config {
namespace {
namespace private_state_test {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

/// What the checks answer `env` for, as the user `uid` when this runs as root (in a child that
/// takes that user's ids), else as this user: "read: …" and "write: …", "ok" or the error.
std::string answers_as(uid_t uid, const qorva_base::MapEnvironment& env) {
    auto answer = [&env] {
        const auto read = check_private_state(env, StateUse::Read);
        const auto write = check_private_state(env, StateUse::Write);
        return "read: " + (read ? std::string("ok") : read.error()) + "\nwrite: " + (write ? std::string("ok") : write.error());
    };
    if (::geteuid() != 0) return answer();
    qorva_testkit::ForkedChild child([&](qorva_testkit::ForkedChild::Pipes pipes) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 1;
        const std::string text = answer() + "\n";
        return ::write(pipes.to_parent, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
    });
    std::string out = child.read_line();
    return out + "\n" + child.read_line();
}

} // namespace private_state_test

TEST(CheckPrivateState, TheUsersOwnLayoutsPassAndAnOpenDataHomeIsNarrowed) {
    using namespace private_state_test;
    qorva_testkit::TempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directories(home / ".local" / "share" / "quorvel-core");
    fs::permissions(home / ".local" / "share" / "quorvel-core", fs::perms(0755));
    qorva_base::MapEnvironment env{{"HOME", home.string()}};
    ASSERT_TRUE(check_private_state(env)) << check_private_state(env).error();
    EXPECT_EQ(mode_of(home / ".local" / "share" / "quorvel-core"), 0700u);
    // The program's folder, not there yet, is judged by the home it would be made in.
    EXPECT_FALSE(fs::exists(home / ".quorvel"));

    qorva_base::MapEnvironment missing{{"QUORVEL_HOME", (dir.path() / "not" / "yet").string()}};
    EXPECT_TRUE(check_private_state(missing));
    EXPECT_FALSE(fs::exists(dir.path() / "not"));
}

TEST(CheckPrivateState, AnEmptyQuorvelHomeIsNamed) {
    qorva_testkit::TempDir dir;
    const qorva_base::MapEnvironment env{{"HOME", dir.path().string()}, {"QUORVEL_HOME", ""}};
    for (const auto use : {StateUse::Read, StateUse::Write}) {
        const auto checked = check_private_state(env, use);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "QUORVEL_HOME is set but empty: unset it or name a folder");
    }
}

TEST(CheckPrivateState, TheProgramsFoldersAreNarrowedButNotTheHomeNorAGroupsFolder) {
    using namespace private_state_test;
    qorva_testkit::TempDir dir;
    const fs::path home = dir.path() / "home";
    // As `mkdir -p ~/.quorvel/trusted-keys` leaves it under a umask of 022.
    fs::create_directories(home / ".quorvel" / "trusted-keys");
    fs::permissions(home, fs::perms(0755));
    fs::permissions(home / ".quorvel", fs::perms(0755));
    qorva_base::MapEnvironment env{{"HOME", home.string()}};
    ASSERT_TRUE(check_private_state(env)) << check_private_state(env).error();
    EXPECT_EQ(mode_of(home / ".quorvel"), 0700u);

    // QUORVEL_HOME naming a folder of the program's is narrowed too; naming the home itself, or a
    // folder kept for a group, it is left as the user has it.
    const fs::path own = dir.path() / "q";
    const fs::path team = dir.path() / "team";
    fs::create_directory(own);
    fs::create_directory(team);
    ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(team.c_str(), 02755), 0);
    struct Case {
        fs::path folder;
        unsigned after;
    };
    for (const auto& c : {Case{own, 0700u}, Case{home, 0755u}, Case{team, 02755u}}) {
        qorva_base::MapEnvironment named{{"HOME", home.string()}, {"QUORVEL_HOME", c.folder.string()}};
        ASSERT_TRUE(check_private_state(named)) << check_private_state(named).error();
        EXPECT_EQ(mode_of(c.folder), c.after) << c.folder;
    }
}

TEST(CheckPrivateState, AHomeToBeMadeInASharedStickyFolderIsMadeFirst) {
    using namespace private_state_test;
    qorva_testkit::TempDir dir;
    const fs::path shared = dir.path() / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    qorva_base::MapEnvironment env{{"QUORVEL_HOME", (shared / "q").string()}};
    ASSERT_TRUE(check_private_state(env)) << check_private_state(env).error();
    EXPECT_EQ(mode_of(shared / "q"), 0700u);

    // A shared folder that is not sticky lets anyone swap what is made in it.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    qorva_base::MapEnvironment open{{"QUORVEL_HOME", (shared / "r").string()}};
    const auto refused = check_private_state(open);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), ::testing::StartsWith("the data home " + (shared / "r").string() +
                                                       " cannot be used: " + shared.string() + " is owned by "));
    EXPECT_THAT(refused.error(), ::testing::HasSubstr("with mode 0777, writable by group or others; use a folder "
                                                      "of your own (QUORVEL_HOME)"));
    EXPECT_FALSE(fs::exists(shared / "r"));
}

TEST(CheckPrivateState, CredentialsOthersMayWriteStopTheRun) {
    using namespace private_state_test;
    qorva_testkit::TempDir dir;
    const fs::path credentials = dir.path() / "credentials.toml";
    std::ofstream(credentials) << "[providers.openai]\napi_key = \"k\"\n";
    ASSERT_EQ(::chmod(credentials.c_str(), 0620), 0);
    qorva_base::MapEnvironment env{{"QUORVEL_HOME", dir.path().string()}};
    const auto refused = check_private_state(env);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), ::testing::StartsWith(credentials.string() + " cannot be used: " +
                                                       credentials.string() + " is owned by "));
    ASSERT_EQ(::chmod(credentials.c_str(), 0600), 0);
    EXPECT_TRUE(check_private_state(env));
}

// A data home the user may trust but not write (a root-owned 0700 folder that one `sudo -E` run
// leaves) stops a run that writes, with one line naming it; a run that only reads goes on, and so
// does its owner's.
TEST(CheckPrivateState, ADataHomeTheUserCannotWriteStopsARunThatWrites) {
    using namespace private_state_test;
    qorva_testkit::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path home = dir.path() / "q";
    fs::create_directories(home);
    const bool root = ::geteuid() == 0;
    fs::permissions(home, fs::perms(root ? 0700 : 0500));
    const qorva_base::MapEnvironment env{{"QUORVEL_HOME", home.string()}};
    EXPECT_EQ(answers_as(65534, env),
              "read: ok\nwrite: the data home " + home.string() +
                  " cannot be used: you cannot write into it or enter it; use a folder of your own (QUORVEL_HOME), or "
                  "give this one to yourself and make it writable by you alone");
    EXPECT_TRUE(fs::is_empty(home)); // nothing made to find out
    if (root) {
        EXPECT_TRUE(check_private_state(env, StateUse::Write)); // its owner writes there
    }
    fs::permissions(home, fs::perms(0700));
    // A data home not made yet is made where it can be, later, by the run itself.
    const qorva_base::MapEnvironment missing{{"QUORVEL_HOME", (home / "not-yet").string()}};
    EXPECT_TRUE(check_private_state(missing, StateUse::Write));
}

} // namespace
} // namespace qorva_config
