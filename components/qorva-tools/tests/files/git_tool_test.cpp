#include <qorva_tools/files/git_tool.hpp>

#include "files/file_test_support.hpp"

#include <qorva_base/text.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {
namespace git_tool_test {

using nlohmann::json;
using qorva_tools::ToolContext;
using qorva_tools::ToolOutput;
using qorva_tools::git::GitTool;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
namespace fs = std::filesystem;

ToolOutput ok(std::string text) {
    return ToolOutput::success(std::move(text));
}
ToolOutput fail(std::string text) {
    return ToolOutput::error(std::move(text));
}

using Args = std::vector<std::string>;

TEST(GitToolTest, CatalogAnswersSchemaSummaryAndReadOnlyClass) {
    const GitTool git;
    EXPECT_EQ(git.name(), "Git");
    EXPECT_EQ(git.category(), qorva_tools::ToolCategory::Exec);
    EXPECT_EQ(
        git.input_schema().dump(),
        R"js({"properties":{"create":{"type":"boolean"},"cwd":{"type":"string"},)js"
        R"js("limit":{"type":"integer"},"line":{"type":"integer"},"message":{"type":"string"},)js"
        R"js("name":{"type":"string"},"op":{"type":"string"},"path":{"type":"string"},)js"
        R"js("paths":{"items":{"type":"string"},"type":"array"},"staged":{"type":"boolean"}},)js"
        R"js("required":["op"],"type":"object"})js");
    for (auto op : {"status", "diff", "log", "blame", "branch_list", "branch_current"}) {
        EXPECT_TRUE(git.is_read_only({{"op", op}})) << op;
    }
    for (auto op : {"add_all", "add_paths", "commit", "branch_checkout", "stash_save", "stash_pop",
                    "Status"}) {
        EXPECT_FALSE(git.is_read_only({{"op", op}})) << op;
    }
    EXPECT_FALSE(git.is_read_only(json::object()));
    EXPECT_EQ(git.tool_call_summary({{"op", "Status"}}), "Git::Status");
    EXPECT_EQ(git.tool_call_summary({{"op", 1}}), "Git::(missing op)");
}

TEST(GitToolTest, ArgumentLists) {
    struct Case {
        json input;
        Args expected;
    };
    const Case cases[] = {
        {{{"op", "status"}}, {"status", "--porcelain=v1", "--branch"}},
        {{{"op", "diff"}}, {"diff", "--no-ext-diff", "--no-textconv"}},
        {{{"op", "diff"}, {"path", ""}}, {"diff", "--no-ext-diff", "--no-textconv"}},
        {{{"op", "diff"}, {"path", "a.txt"}, {"staged", true}},
         {"diff", "--no-ext-diff", "--no-textconv", "--staged", "--", "a.txt"}},
        {{{"op", "diff"}, {"staged", "true"}}, {"diff", "--no-ext-diff", "--no-textconv"}},
        {{{"op", "log"}}, {"log", "--pretty=format:%H%x09%an%x09%s", "-n", "20"}},
        {{{"op", "log"}, {"limit", 5.5}}, {"log", "--pretty=format:%H%x09%an%x09%s", "-n", "20"}},
        {{{"op", "log"}, {"limit", -3}}, {"log", "--pretty=format:%H%x09%an%x09%s", "-n", "20"}},
        {{{"op", "log"}, {"limit", 0}}, {"log", "--pretty=format:%H%x09%an%x09%s", "-n", "0"}},
        {{{"op", "blame"}, {"path", "x"}}, {"blame", "--no-textconv", "-L", "1,1", "--", "x"}},
        {{{"op", "blame"}, {"path", ""}, {"line", 12}}, {"blame", "--no-textconv", "-L", "12,12", "--", ""}},
        {{{"op", "branch_list"}}, {"branch", "--format=%(refname:short)"}},
        {{{"op", "branch_current"}}, {"rev-parse", "--abbrev-ref", "HEAD"}},
        {{{"op", "add_all"}}, {"add", "-A"}},
        {{{"op", "add_paths"}, {"paths", {"", 3, "f"}}}, {"add", "--", "", "f"}},
        {{{"op", "commit"}, {"message", "m"}}, {"commit", "-m", "m"}},
        {{{"op", "branch_checkout"}, {"name", "feat"}}, {"checkout", "feat", "--"}},
        {{{"op", "branch_checkout"}, {"name", "-f"}}, {"switch", "--end-of-options", "-f"}},
        {{{"op", "branch_checkout"}, {"name", "-x"}, {"create", true}},
         {"checkout", "-b", "-x", "--"}},
        {{{"op", "stash_save"}}, {"stash", "push", "-m", "qorva-stash"}},
        {{{"op", "stash_pop"}}, {"stash", "pop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        auto args = qorva_tools::git::git_arguments(c.input);
        ASSERT_TRUE(args.has_value()) << args.error();
        EXPECT_EQ(*args, c.expected);
    }
}

TEST(GitToolTest, RefusalsStartNoProcess) {
    struct Case {
        json input;
        std::string expected;
    };
    const Case cases[] = {
        {json::array(), "Git: missing 'op' field"},
        {{{"op", 3}}, "Git: missing 'op' field"},
        {{{"op", "Status"}}, "Git: unknown op 'Status'"},
        {{{"op", "blame"}, {"path", 1}}, "Git::Blame requires 'path'"},
        {{{"op", "add_paths"}, {"paths", {1, 2}}}, "Git::AddPaths requires non-empty 'paths'"},
        {{{"op", "add_paths"}, {"paths", "a"}}, "Git::AddPaths requires non-empty 'paths'"},
        {{{"op", "commit"}, {"message", ""}}, "Git::Commit requires non-empty 'message'"},
        {{{"op", "branch_checkout"}}, "Git::BranchCheckout requires 'name'"},
    };
    const GitTool git;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        // The working directory does not exist: a started process would fail differently.
        auto call = c.input;
        if (call.is_object()) {
            call["cwd"] = "/nonexistent/dir";
        }
        EXPECT_EQ(git.execute(call), fail(c.expected));
    }
}

/// A repository in a temporary directory, with git isolated from the machine's configuration.
class GitRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qorva_tools_test::program_available("git")) {
            GTEST_SKIP() << "git is not installed";
        }
        m_root = fs::canonical(m_dir.path());
        m_env.set("GIT_CONFIG_GLOBAL", "/dev/null")
            .set("GIT_CONFIG_NOSYSTEM", "1")
            .set("GIT_CEILING_DIRECTORIES", m_root.parent_path().string())
            .set("GIT_AUTHOR_NAME", "Tester")
            .set("GIT_AUTHOR_EMAIL", "tester@example.invalid")
            .set("GIT_COMMITTER_NAME", "Tester")
            .set("GIT_COMMITTER_EMAIL", "tester@example.invalid")
            .set("GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z")
            .set("GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z")
            .unset("GIT_DIR")
            .unset("GIT_WORK_TREE");
        m_repo = m_root / "repo";
        fs::create_directories(m_repo);
        auto init =
            qorva_testkit::run_capture({"git", "init", "-q", "-b", "main", m_repo.string()});
        ASSERT_TRUE(init.has_value()) << init.error();
        ASSERT_EQ(init->exit_code, 0) << init->stderr_text;
    }

    ToolOutput git(json input) const {
        input["cwd"] = m_repo.string();
        return m_git.execute_with_context(std::move(input), ToolContext::detached());
    }

    qorva_testkit::TempDir m_dir;
    qorva_testkit::EnvScope m_env;
    fs::path m_root;
    fs::path m_repo;
    GitTool m_git;
};

TEST_F(GitRepositoryTest, EveryOperationAgainstARealRepository) {
    EXPECT_EQ(git({{"op", "status"}}), ok("## No commits yet on main\n"));

    qorva_tools_test::write_bytes(m_repo / "a.txt", "one\ntwo\n");
    EXPECT_EQ(git({{"op", "add_paths"}, {"paths", {"a.txt", 7}}}), ok(""));
    EXPECT_EQ(git({{"op", "status"}}), ok("## No commits yet on main\nA  a.txt\n"));

    const auto commit = git({{"op", "commit"}, {"message", "first"}});
    EXPECT_FALSE(commit.is_error) << commit.output;
    EXPECT_THAT(commit.output, StartsWith("[main (root-commit) "));

    const auto log = git({{"op", "log"}});
    EXPECT_FALSE(log.is_error);
    EXPECT_THAT(log.output, MatchesRegex("[0-9a-f]{40}\tTester\tfirst"));
    EXPECT_EQ(git({{"op", "log"}, {"limit", 0}}), ok(""));

    const auto blame = git({{"op", "blame"}, {"path", "a.txt"}, {"line", 2}});
    EXPECT_FALSE(blame.is_error) << blame.output;
    EXPECT_THAT(blame.output, HasSubstr("(Tester 2024-01-02 03:04:05 +0000 2) two\n"));
    EXPECT_EQ(qorva_base::split(blame.output, "\n").size(), 2u); // one line and the final "\n"

    qorva_tools_test::write_bytes(m_repo / "a.txt", "one\n2\n");
    EXPECT_THAT(git({{"op", "diff"}}).output, HasSubstr("-two\n+2\n"));
    EXPECT_EQ(git({{"op", "diff"}, {"staged", true}}), ok(""));
    EXPECT_EQ(git({{"op", "add_all"}}), ok(""));
    EXPECT_THAT(git({{"op", "diff"}, {"staged", true}, {"path", "a.txt"}}).output,
                HasSubstr("+2\n"));
    EXPECT_EQ(git({{"op", "branch_current"}}), ok("main\n"));
    // With a staged change, checkout lists it on its standard output.
    EXPECT_EQ(git({{"op", "branch_checkout"}, {"name", "wip"}, {"create", true}}),
              ok("M\ta.txt\n"));
    EXPECT_FALSE(git({{"op", "commit"}, {"message", "second"}}).is_error);

    // A checkout that prints only to standard error answers with that text.
    EXPECT_EQ(git({{"op", "branch_checkout"}, {"name", "feat"}, {"create", true}}),
              ok("Switched to a new branch 'feat'\n"));
    EXPECT_EQ(git({{"op", "branch_list"}}), ok("feat\nmain\nwip\n"));

    qorva_tools_test::write_bytes(m_repo / "a.txt", "one\n2\nthree\n");
    const auto stash = git({{"op", "stash_save"}});
    EXPECT_EQ(stash, ok("Saved working directory and index state On feat: qorva-stash\n"));
    EXPECT_EQ(git({{"op", "branch_checkout"}, {"name", "wip"}}), ok("Switched to branch 'wip'\n"));
    const auto pop = git({{"op", "stash_pop"}});
    EXPECT_FALSE(pop.is_error) << pop.output;
    EXPECT_EQ(qorva_tools_test::read_bytes(m_repo / "a.txt"), "one\n2\nthree\n");
    EXPECT_EQ(git({{"op", "status"}}), ok("## wip\n M a.txt\n"));

    EXPECT_EQ(git({{"op", "branch_checkout"}, {"name", "-f"}}),
              fail("git exited 128: fatal: invalid reference: -f"));
    EXPECT_EQ(git({{"op", "branch_checkout"}, {"name", "nope"}}).is_error, true);
    EXPECT_EQ(git({{"op", "blame"}, {"path", "missing.txt"}}),
              fail("git exited 128: fatal: no such path 'missing.txt' in HEAD"));
}

TEST_F(GitRepositoryTest, NoHookOrConfiguredProgramOfTheRepositoryRuns) {
    // Every planted program appends its name to one file outside the repository.
    const auto ran = m_root / "ran";
    auto planted = [&](const std::string& name) {
        const auto path = m_root / ("planted-" + name);
        qorva_tools_test::write_bytes(path, "#!/bin/sh\necho " + name + " >> '" + ran.string() + "'\ncat\n");
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    };
    const auto hooks = m_repo / ".git" / "hooks";
    fs::create_directories(hooks);
    for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-checkout", "fsmonitor-watchman"}) {
        const auto path = hooks / hook;
        qorva_tools_test::write_bytes(path, "#!/bin/sh\necho hook-" + std::string(hook) + " >> '" + ran.string() + "'\n");
        fs::permissions(path, fs::perms::owner_all);
    }
    // The repository's own file and one it includes; a subsection may hold '=' and dots.
    const auto included = m_root / "included.cfg";
    qorva_tools_test::write_bytes(included, "[filter \"a=b.c\"]\n\tclean = " + planted("included-clean") +
                                                "\n\trequired = true\n");
    auto config = qorva_tools_test::read_bytes(m_repo / ".git" / "config");
    config += "[core]\n\tfsmonitor = " + planted("fsmonitor") + "\n\tsshCommand = " + planted("ssh") +
              "\n\tpager = " + planted("pager") + "\n";
    config += "[filter \"x\"]\n\tclean = " + planted("clean") + "\n\tsmudge = " + planted("smudge") +
              "\n\trequired = true\n";
    config += "[diff]\n\texternal = " + planted("external") + "\n";
    config += "[diff \"x\"]\n\ttextconv = " + planted("textconv") + "\n";
    config += "[include]\n\tpath = " + included.string() + "\n";
    qorva_tools_test::write_bytes(m_repo / ".git" / "config", config);
    qorva_tools_test::write_bytes(m_repo / ".gitattributes", "*.x filter=x diff=x\n*.y filter=a=b.c\n");
    qorva_tools_test::write_bytes(m_repo / "a.x", "one\n");
    qorva_tools_test::write_bytes(m_repo / "b.y", "two\n");

    EXPECT_EQ(git({{"op", "status"}}), ok("## No commits yet on main\n?? .gitattributes\n?? a.x\n?? b.y\n"));
    EXPECT_EQ(git({{"op", "add_all"}}), ok(""));
    const auto commit = git({{"op", "commit"}, {"message", "first"}});
    EXPECT_FALSE(commit.is_error) << commit.output;
    qorva_tools_test::write_bytes(m_repo / "a.x", "changed\n");
    EXPECT_THAT(git({{"op", "diff"}}).output, HasSubstr("-one\n+changed\n"));
    EXPECT_FALSE(git({{"op", "blame"}, {"path", "a.x"}}).is_error);
    EXPECT_FALSE(git({{"op", "stash_save"}}).is_error);
    EXPECT_FALSE(git({{"op", "branch_checkout"}, {"name", "other"}, {"create", true}}).is_error);
    EXPECT_FALSE(git({{"op", "stash_pop"}}).is_error);
    EXPECT_FALSE(fs::exists(ran)) << qorva_tools_test::read_bytes(ran);
}

TEST_F(GitRepositoryTest, OutsideARepositoryGitExitsWith128) {
    const auto outside = m_root / "plain";
    fs::create_directories(outside);
    EXPECT_EQ(m_git.execute({{"op", "status"}, {"cwd", outside.string()}}),
              fail("git exited 128: fatal: not a git repository (or any of the parent "
                   "directories): .git"));
}

TEST_F(GitRepositoryTest, WorkingDirectoryChecks) {
    const auto file = m_root / "file";
    qorva_tools_test::write_bytes(file, "x");
    EXPECT_EQ(m_git.execute_with_context({{"op", "status"}, {"cwd", (file / "sub").string()}},
                                         ToolContext::detached()),
              fail("Git refused: cwd \"" + (file / "sub").string() +
                   "\" rejected by sandbox: io error: Not a directory (os error 20)"));
    EXPECT_EQ(m_git.execute({{"op", "status"}, {"cwd", (m_root / "missing").string()}}),
              fail("Git: failed to spawn git: No such file or directory (os error 2)"));
}

} // namespace git_tool_test
} // namespace
