// The folders and files of the user's state are checked before a run reads them.

#include <qorva_config/private_state.hpp>

#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

namespace qorva_config {
namespace {
namespace private_state_test {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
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

} // namespace
} // namespace qorva_config
