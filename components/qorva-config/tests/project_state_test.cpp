// The project's state folder keeps what the program writes there out of git.

#include <qorva_config/project_state.hpp>

#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qorva_config {
namespace {
namespace project_state_test {

namespace fs = std::filesystem;

/// The files `git add -A` takes in `repo` (a fresh repository made there).
std::string added_files(const fs::path& repo) {
    const auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", repo.string()});
        auto ran = qorva_testkit::run_capture(args);
        EXPECT_TRUE(ran.has_value() && ran->exit_code == 0) << (ran ? ran->stderr_text : ran.error());
        return ran ? ran->stdout_text : std::string();
    };
    git({"init", "-q"});
    git({"add", "-A"});
    return git({"ls-files"});
}

TEST(ProjectState, AFolderTheProgramMakesIsIgnoredByGitWhole) {
    struct Case {
        std::string name;
        std::vector<std::string> before; ///< files that exist first, relative to the project
        std::string ignored_by;          ///< where the .gitignore of "*" is written
        std::string committed;           ///< what `git add -A` then takes
    };
    const std::vector<Case> cases = {
        {"a fresh project", {"src/main.c"}, ".quorvel-core", "src/main.c\n"},
        {"the user's own folder is left as it is, the memory folder is ignored",
         {".quorvel-core/config.toml"}, ".quorvel-core/memory",
         ".quorvel-core/config.toml\n.quorvel-core/skills-audit.json\n"},
    };
    for (const auto& c : cases) {
        qorva_testkit::TempDir project;
        for (const auto& file : c.before) project.write(file, "x\n");
        ASSERT_TRUE(ensure_project_state_dir(project.path(), "memory")) << c.name;
        ASSERT_TRUE(fs::is_directory(project.file(".quorvel-core/memory"))) << c.name;
        EXPECT_EQ(project.read(c.ignored_by + "/.gitignore"), "*\n") << c.name;
        EXPECT_EQ(fs::exists(project.file(".quorvel-core/.gitignore")), c.ignored_by == ".quorvel-core") << c.name;
        for (const char* db : {"memory.db", "memory.db-wal", "memory.db-shm"}) {
            project.write(std::string(".quorvel-core/memory/") + db, "data");
        }
        project.write(".quorvel-core/skills-audit.json", "{}");
        EXPECT_EQ(added_files(project.path()), c.committed) << c.name;
        // A second call changes nothing.
        project.write(c.ignored_by + "/.gitignore", "*\n!keep\n");
        ASSERT_TRUE(ensure_project_state_dir(project.path(), "memory")) << c.name;
        EXPECT_EQ(project.read(c.ignored_by + "/.gitignore"), "*\n!keep\n") << c.name;
    }
}

TEST(ProjectState, AFileInThePlaceOfTheFolderIsAnErrorAndStaysAsItWas) {
    qorva_testkit::TempDir project;
    project.write(".quorvel-core", "mine\n");
    EXPECT_FALSE(ensure_project_state_dir(project.path(), "memory"));
    EXPECT_EQ(project.read(".quorvel-core"), "mine\n");
}

} // namespace project_state_test
} // namespace
} // namespace qorva_config
