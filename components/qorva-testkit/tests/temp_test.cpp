/*
 * Exercises temporary directories and temporary homes against the real file system and the process
 * environment. Checks of cleanup put the object in a nested block, so its destructor has run by
 * the time the lines after the block look at what is left. The paths and variable values they
 * compare are therefore copied out beforehand. Misuse is reported as a non-fatal test failure,
 * which EXPECT_NONFATAL_FAILURE from gtest-spi.h catches and turns into the expected result.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <qorva_testkit/temp.hpp>
#include <sys/stat.h>

namespace qorva_testkit {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, WritesReadsAndRemovesEverythingWhenDestroyed) {
    fs::path kept;
    {
        TempDir dir;
        kept = dir.path();
        EXPECT_TRUE(fs::is_directory(kept));
        EXPECT_EQ(kept.parent_path(), fs::temp_directory_path());
        EXPECT_TRUE(kept.filename().string().starts_with("qorva-test-"));
        EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_all);

        // The explicit length of 12 is 5 bytes for "line\n", one NUL and 6 for "binary"; without
        // it the view would end at the NUL.
        auto written = dir.write("a/b/c.txt", std::string_view("line\n\0binary", 12));
        EXPECT_EQ(written, kept / "a/b/c.txt");
        EXPECT_EQ(dir.read("a/b/c.txt"), std::string("line\n\0binary", 12));
        dir.write("a/b/c.txt", "short");
        EXPECT_EQ(dir.read("a/b/c.txt"), "short");
        EXPECT_EQ(dir.file("x"), kept / "x");
        EXPECT_TRUE(fs::is_directory(dir.make_dir("empty/nested")));
        // A directory a test locked up is still removed.
        dir.write("locked/inner/f", "x");
        // Without the execute bit an ordinary user cannot reach "inner", so the removal has to
        // restore permissions before it descends.
        fs::permissions(kept / "locked", fs::perms::owner_read);
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, TwoDirectoriesAreDistinct) {
    TempDir first;
    TempDir second("other");
    EXPECT_NE(first.path(), second.path());
    EXPECT_TRUE(second.path().filename().string().starts_with("other-"));
}

TEST(TempDir, RefusesPathsOutsideAndReportsMissingFiles) {
    TempDir dir;
    EXPECT_NONFATAL_FAILURE((void)dir.write("../escape.txt", "x"), "is not inside the directory");
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.txt"));
    EXPECT_NONFATAL_FAILURE((void)dir.write("/tmp/abs.txt", "x"), "is not inside the directory");
    // The macro accepts exactly one failure, so the inner comparison must pass: read() reports the
    // missing file and still returns an empty string.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(dir.read("missing.txt"), ""), "cannot open");
}

TEST(TempHome, PointsTheHomesInsideAndRestoresThem) {
    const char* names[] = {"HOME", "QUORVEL_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                           "XDG_CACHE_HOME"};
    // Optionals keep an unset variable apart from an empty one.
    std::vector<std::optional<std::string>> before;
    for (const char* name : names) {
        before.push_back(EnvScope::get(name));
    }
    fs::path root;
    {
        TempHome home;
        root = home.root();
        std::vector<std::optional<std::string>> inside;
        for (const char* name : names) {
            inside.push_back(EnvScope::get(name));
        }
        EXPECT_EQ(inside, (std::vector<std::optional<std::string>>{
                              (root / "home").string(), (root / "quorvel").string(),
                              (root / "xdg/data").string(), (root / "xdg/config").string(),
                              (root / "xdg/cache").string()}));
        for (const auto& folder : {home.home(), home.quorvel_home(), home.data_home(),
                                   home.config_home(), home.cache_home()}) {
            EXPECT_TRUE(fs::is_directory(folder)) << folder;
        }
    }
    EXPECT_FALSE(fs::exists(root));
    std::vector<std::optional<std::string>> after;
    for (const char* name : names) {
        after.push_back(EnvScope::get(name));
    }
    EXPECT_EQ(after, before);
}

TEST(TempHome, CanLeaveQuorvelHomeUnset) {
    // Setting the variable first proves that Unset really removes an inherited value.
    EnvScope outer{{"QUORVEL_HOME", "/somewhere"}};
    {
        TempHome home(QuorvelHome::Unset);
        EXPECT_EQ(EnvScope::get("QUORVEL_HOME"), std::nullopt);
        EXPECT_FALSE(fs::exists(home.quorvel_home()));
        EXPECT_EQ(EnvScope::get("HOME"), home.home().string());
    }
    EXPECT_EQ(EnvScope::get("QUORVEL_HOME"), "/somewhere");
}

} // namespace
} // namespace qorva_testkit
