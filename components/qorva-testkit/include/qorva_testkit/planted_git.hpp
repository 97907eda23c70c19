#pragma once
// A git repository whose configuration names programs that write a marker file when git runs
// them (an fsmonitor, a clean and smudge filter for every file, hooks), for tests that check a
// git run starts none of them.
//
//     qorva_testkit::PlantedGitRepo repo(dir.path() / "repo", PlantedGitRepo::Where::OwnConfig);
//     ... run the code under test in repo.root ...
//     EXPECT_FALSE(repo.marker_written()) << repo.marker_text();

#include <filesystem>
#include <string>

namespace qorva_testkit {

class PlantedGitRepo {
public:
    enum class Where {
        /// In the repository's own `.git/config`.
        OwnConfig,
        /// In the configuration of another git folder that a `.git/commondir` names.
        CommonDir,
    };

    /// Makes `root` a repository with one commit on "main" (README, .gitignore naming
    /// ".swarm-worktrees/") and plants the programs; README is then left with its stat changed
    /// but its content as committed, so that a status looks into it. Throws on failure.
    PlantedGitRepo(std::filesystem::path root, Where where);

    std::filesystem::path root;
    /// Written (appended to) by every planted program.
    std::filesystem::path marker;

    [[nodiscard]] bool marker_written() const;
    [[nodiscard]] std::string marker_text() const;
};

} // namespace qorva_testkit
