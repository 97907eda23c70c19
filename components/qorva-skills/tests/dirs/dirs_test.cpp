/*
 * Checks how skill and command folders are found: by walking up from a working directory, by
 * reading home variables, and by looking below extra roots. The walk collects existing folders
 * nearest first and ends at the repository root, at HOME or at the file system root, whichever it
 * meets first. Real directories are built under a temporary directory, while the variables come
 * from maps so that the user's own settings play no part. The listing test at the end combines
 * these lookups into the text shown to a user.
 */
#include <qorva_skills/dirs/dirs.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

namespace qs = qorva_skills;
namespace fs = std::filesystem;

TEST(SkillDirs, ProjectDataSubdirStopsAtTheRepositoryRoot) {
    qorva_testkit::TempDir dir;
    const fs::path repo = dir.make_dir("outer/repo");
    dir.make_dir("outer/repo/.git");
    dir.make_dir("outer/.quorvel-core/skills");           // above the root: never seen
    dir.make_dir("outer/repo/.quorvel-core/skills");
    dir.make_dir("outer/repo/sub/.quorvel-core/skills");
    // The walk starts in this directory, but an entry that is not a directory is skipped, so the
    // first hit is the one in sub.
    dir.write("outer/repo/sub/deeper/.quorvel-core/skills", "a file, not a directory");
    const qorva_base::MapEnvironment env{{"HOME", dir.path().string()}};
    EXPECT_EQ(qs::project_data_subdir(repo / "sub" / "deeper", "skills", env),
              (std::vector<fs::path>{repo / "sub/.quorvel-core/skills", repo / ".quorvel-core/skills"}));
    EXPECT_EQ(qs::find_project_root(repo / "sub" / "deeper"), repo);
    // A trailing slash must neither hide the root nor show up in the returned path.
    EXPECT_EQ(qs::find_project_root(repo / "sub/"), repo);
}

TEST(SkillDirs, GitFileMarksTheRootAndLinksToDirectoriesCount) {
    qorva_testkit::TempDir dir;
    // A plain .git file, as Git writes for a linked worktree, marks the root just as a directory
    // does.
    dir.write("wt/.git", "gitdir: /elsewhere\n");
    dir.make_dir("target");
    dir.make_dir("wt/.quorvel-core");
    fs::create_directory_symlink(dir.path() / "target", dir.path() / "wt/.quorvel-core/skills");
    const qorva_base::MapEnvironment env{{"HOME", "/nonexistent-home"}};
    EXPECT_EQ(qs::find_project_root(dir.path() / "wt"), dir.path() / "wt");
    EXPECT_EQ(qs::project_data_subdir(dir.path() / "wt", "skills", env).size(), 1U);
}

TEST(SkillDirs, WalkWithoutRootEndsAtHomeOrTheFileSystemRoot) {
    qorva_testkit::TempDir dir;
    dir.make_dir("home/a/b");
    dir.make_dir("home/.quorvel-core/commands");
    dir.make_dir(".quorvel-core/commands"); // above home
    // No .git exists here, so HOME ends the walk. Home itself is still examined, its parent is
    // not.
    const qorva_base::MapEnvironment env{{"HOME", (dir.path() / "home").string()}};
    EXPECT_EQ(qs::project_data_subdir(dir.path() / "home/a/b", "commands", env),
              (std::vector<fs::path>{dir.path() / "home/.quorvel-core/commands"}));
    // This home is not above the start, so the walk goes on to "/". A matching folder in a parent
    // of the temporary directory would therefore show up in the result too.
    const qorva_base::MapEnvironment elsewhere{{"HOME", "/nonexistent-home"}};
    EXPECT_EQ(qs::project_data_subdir(dir.path() / "home/a/b", "commands", elsewhere),
              (std::vector<fs::path>{dir.path() / "home/.quorvel-core/commands",
                                     dir.path() / ".quorvel-core/commands"}));
}

TEST(SkillDirs, RootWalkExaminesAtMost32Directories) {
    qorva_testkit::TempDir dir;
    dir.make_dir(".git");
    fs::path deep = dir.path();
    // The start counts as the first directory, so .git lies in the 41st, beyond the limit.
    for (int i = 0; i < 40; ++i) deep /= "d";
    fs::create_directories(deep);
    EXPECT_FALSE(qs::find_project_root(deep));
    fs::path shallow = dir.path();
    // The start plus 31 parents makes 32, so .git is found in the last directory examined.
    for (int i = 0; i < 31; ++i) shallow /= "d";
    EXPECT_EQ(qs::find_project_root(shallow), dir.path());
}

TEST(SkillDirs, HomeFoldersFollowQuorvelHome) {
    const qorva_base::MapEnvironment set{{"QUORVEL_HOME", "/q"}, {"HOME", "/h"}};
    EXPECT_EQ(qs::auto_skills_dir(set), (std::vector<fs::path>{"/q/skills/auto", "/q/skills"}));
    EXPECT_EQ(qs::user_skills_dir(set), fs::path("/q/skills"));
    EXPECT_EQ(qs::user_commands_dir(set), fs::path("/q/commands"));
    // Set but empty is not the same as unset: the empty value is used as the base and yields
    // relative paths, with no fallback to HOME.
    const qorva_base::MapEnvironment empty{{"QUORVEL_HOME", ""}, {"HOME", "/h"}};
    EXPECT_EQ(qs::auto_skills_dir(empty), (std::vector<fs::path>{"skills/auto", "skills"}));
    // Without QUORVEL_HOME the two lookups part ways: automatic skills go below HOME, user skills
    // below XDG_DATA_HOME.
    const qorva_base::MapEnvironment unset{{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}};
    EXPECT_EQ(qs::auto_skills_dir(unset),
              (std::vector<fs::path>{"/h/.quorvel/skills/auto", "/h/.quorvel/skills"}));
    EXPECT_EQ(qs::user_skills_dir(unset), fs::path("/x/quorvel-core/skills"));
}

TEST(SkillDirs, ProjectSkillsDirOfExtraRoots) {
    qorva_testkit::TempDir dir;
    dir.make_dir("a/.quorvel-core/skills");
    dir.make_dir("b");
    dir.make_dir("c/.quorvel-core/skills");
    // Results follow the order of the roots given, not the alphabet, and "b" drops out because it
    // has no skills folder.
    EXPECT_EQ(qs::project_skills_dir({dir.path() / "c", dir.path() / "b", dir.path() / "a"}),
              (std::vector<fs::path>{dir.path() / "c/.quorvel-core/skills",
                                     dir.path() / "a/.quorvel-core/skills"}));
    // Repeated slashes and "." parts make no difference, but letter case does.
    EXPECT_TRUE(qs::same_path("/a//b/./c", "/a/b/c"));
    EXPECT_FALSE(qs::same_path("/a/B", "/a/b"));
}

TEST(SkillDirs, SkillsPathListing) {
    qorva_testkit::TempDir dir;
    const fs::path repo = dir.make_dir("repo");
    dir.make_dir("repo/.git");
    dir.make_dir("repo/.quorvel-core/skills");
    dir.make_dir("repo/sub/.quorvel-core/commands");
    dir.make_dir("q/commands");
    const qorva_base::MapEnvironment env{{"QUORVEL_HOME", (dir.path() / "q").string()},
                                         {"HOME", dir.path().string()}};
    const std::string q = (dir.path() / "q").string();
    // User and Program lines appear even for missing folders, with their state. The skills folder
    // is already the User line, so Program lists only its auto subfolder.
    EXPECT_EQ(qs::skills_path_listing(repo / "sub", env),
              "User:    " + q + "/skills  (not found)\n"
              "Program: " + q + "/skills/auto  (not found)\n"
              "Project: " + repo.string() + "/.quorvel-core/skills  (exists)\n"
              "Legacy:  " + q + "/commands  (exists)\n"
              "Legacy:  " + repo.string() + "/sub/.quorvel-core/commands  (exists)\n");
    fs::remove(dir.path() / "q/commands");
    fs::create_directory_symlink(repo, dir.path() / "q/commands"); // a link does not count
    EXPECT_EQ(qs::skills_path_listing(dir.path(), env),
              "User:    " + q + "/skills  (not found)\nProgram: " + q +
                  "/skills/auto  (not found)\nProject: <none found>\nLegacy:  <none found>\n");
    EXPECT_EQ(qs::skills_path_listing(std::nullopt, env),
              "User:    " + q + "/skills  (not found)\nProgram: " + q +
                  "/skills/auto  (not found)\nLegacy:  <none found>\n");
    // Without QUORVEL_HOME the program's folder is ~/.quorvel, apart from the data home: both of
    // its folders are listed.
    const qorva_base::MapEnvironment home_only{{"HOME", dir.path().string()}};
    // Creating auto creates its parent as well, which is why both Program lines say "exists".
    dir.make_dir(".quorvel/skills/auto");
    const std::string p = (dir.path() / ".quorvel").string();
    EXPECT_EQ(qs::skills_path_listing(std::nullopt, home_only),
              "User:    " + dir.path().string() + "/.local/share/quorvel-core/skills  (not found)\n"
              "Program: " + p + "/skills/auto  (exists)\n"
              "Program: " + p + "/skills  (exists)\nLegacy:  <none found>\n");
}
