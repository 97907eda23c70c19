/*
 * Covers the Git tool on three levels: argument lists and refusals that need no process, one run
 * against a canned backend, and a series against real repositories in the bubblewrap sandbox. The
 * fixture makes a temporary workspace with a repository in it. Tests send json calls through the
 * tool, and prepare or inspect state with git started directly by the test. Programs planted in
 * git settings leave a trace in a common file, whose absence shows that none ran. Later tests turn
 * to workspaces and pointers whose git folder lies elsewhere.
 */
#include <qorva_tools/files/git_tool.hpp>

#include "files/file_test_support.hpp"

#include <qorva_tools/framework/path_guard.hpp>

#include <qorva_base/error.hpp>
#include <qorva_base/text.hpp>
#include <qorva_sandbox/backends.hpp>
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
using qorva_tools::git::GitSources;
using qorva_tools::git::GitTool;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Leaves cut_by as success sets it, unlike read_answer of the support header, which changes it to
// Tool.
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
    // nlohmann's json keeps object keys sorted, so the dumped text does not depend on the order in
    // which the tool adds its properties; a new one has to be entered here at its alphabetical
    // place. Only "op" is required by the schema: what a particular op needs besides is checked
    // when the call is made, as RefusalsStartNoProcess shows.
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
    // "Status" stands among the writing operations because op names are matched with their case: a
    // name the tool does not know counts as not read-only, and so does a call with no op at all.
    for (auto op : {"add_all", "add_paths", "commit", "branch_checkout", "stash_save", "stash_pop",
                    "Status"}) {
        EXPECT_FALSE(git.is_read_only({{"op", op}})) << op;
    }
    EXPECT_FALSE(git.is_read_only(json::object()));
    // The summary repeats even an unknown op as it was given, while an op of the wrong type is
    // treated like an absent one.
    EXPECT_EQ(git.tool_call_summary({{"op", "Status"}}), "Git::Status");
    EXPECT_EQ(git.tool_call_summary({{"op", 1}}), "Git::(missing op)");
}

// Compares the exact words handed to git without running it, so a change of flags shows up here
// first. The order matters as well: "--" has to come before a path, or git could take the path for
// an option or a revision.
TEST(GitToolTest, ArgumentLists) {
    struct Case {
        json input;
        Args expected;
    };
    // Optional values of the wrong kind fall back to the default instead of failing: staged "true"
    // is a string and adds nothing, limits 5.5 and -3 both give 20, but 0 is a valid limit and is
    // passed on. In paths, the 3 is dropped and the empty string kept. An empty path means no path
    // to diff, yet blame hands it to git. The name "-f" needs switch with --end-of-options, since
    // checkout would read it as its force option; after -b, "-x" is already the value of that
    // option.
    const Case cases[] = {
        {{{"op", "status"}}, {"status", "--porcelain=v1", "-z", "--branch"}},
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
        // Fatal, because the next line dereferences args, which holds no list when the call was
        // refused.
        ASSERT_TRUE(args.has_value()) << args.error();
        EXPECT_EQ(*args, c.expected);
    }
}

TEST(GitToolTest, RefusalsStartNoProcess) {
    struct Case {
        json input;
        std::string expected;
    };
    // A field of the wrong type is refused in the same words as a missing one. The paths 1 and 2
    // are dropped as non-strings, which leaves an empty list, and the bare string "a" is not taken
    // as a list of one. An unknown op is quoted as given, while refusals about a known op use its
    // capitalised form, such as AddPaths for add_paths.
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
        // The array case goes without a cwd: indexing a json array with a string key throws in
        // nlohmann's library, and the test would end there instead of comparing the refusal.
        if (call.is_object()) {
            call["cwd"] = "/nonexistent/dir";
        }
        EXPECT_EQ(git.execute(call), fail(c.expected));
    }
}

/// A backend that answers every run with one output.
class CannedBackend final : public qorva_sandbox::SandboxBackend {
public:
    explicit CannedBackend(qorva_sandbox::SandboxOutput answer) : m_answer(std::move(answer)) {}
    std::expected<qorva_sandbox::SandboxOutput, qorva_sandbox::SandboxError>
    execute(const qorva_sandbox::SandboxPolicy&, qorva_sandbox::SandboxCommand,
            const qorva_sandbox::RunBounds&, const qorva_sandbox::OutputObserver&) const override {
        // Ignores policy, command and bounds, so a test with this backend needs neither git nor a
        // working sandbox on the machine.
        return m_answer;
    }
    std::string_view name() const override { return "canned"; }
    bool is_available() const override { return true; }

private:
    qorva_sandbox::SandboxOutput m_answer;
};

// The number of dropped characters travels beside the text: 4096 goes in with the backend's answer
// and comes out as chars_left_out, while the output stays "commit 1\n" with no notice added and
// the call still counts as a success.
TEST(GitToolTest, WhatTheCaptureDroppedIsPassedOn) {
    qorva_testkit::TempDir dir;
    // Resolves links in the temporary path, so that the workspace is given in its real form.
    const auto root = fs::canonical(dir.path());
    qorva_sandbox::SandboxOutput answer{"commit 1\n", "", 0, qorva_sandbox::SandboxKind::Unsandboxed, {}, 4096};
    const auto backend = std::make_shared<CannedBackend>(answer);
    const auto output = qorva_tools::git::run_git(
        ".", {"log"}, qorva_runtime::CancelToken::never(),
        GitSources{.select_backend = [backend] { return backend; }, .parent_env = {},
                   .workspace = [root] { return root; }, .guard = nullptr});
    EXPECT_EQ(output.output, "commit 1\n");
    EXPECT_FALSE(output.is_error);
    EXPECT_EQ(output.chars_left_out, 4096u);
}

/// A repository in a temporary directory, with git isolated from the machine's configuration.
class GitRepositoryTest : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so a machine without git
    // or without a usable sandbox reports skipped tests, not failures. m_root and m_repo are still
    // empty at that point.
    void SetUp() override {
        if (!qorva_tools_test::program_available("git")) {
            GTEST_SKIP() << "git is not installed";
        }
        // Creating a sandbox can fail even where the program is installed, which is why the
        // backend is probed instead of looked up on the PATH like git. The probe's error becomes
        // the reason shown for the skip.
        if (auto probe = qorva_sandbox::BubblewrapBackend().probe(); !probe) {
            GTEST_SKIP() << "bubblewrap cannot create a sandbox here: " << probe.error();
        }
        m_root = fs::canonical(m_dir.path());
        // These variables reach the git that the tool starts too: with the global and system
        // configuration switched off, the name Tester in the expected log and blame texts can come
        // from nowhere else. The fixed dates make blame's "2024-01-02 03:04:05 +0000" predictable.
        // The ceiling is the parent of m_root, so git's upward search still looks at m_root but
        // goes no higher. GIT_DIR and GIT_WORK_TREE are removed because, if set, they would
        // override that search and point git at another repository.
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
        // The repository lies one level below the workspace, which leaves room beside it for
        // planted programs and other folders that are inside the workspace but do not show up in
        // the repository's status.
        m_repo = m_root / "repo";
        fs::create_directories(m_repo);
        // The tool has no operation that creates a repository, so the test does it itself. Naming
        // the branch main keeps the expected texts independent of git's built-in default.
        auto init =
            qorva_testkit::run_capture({"git", "init", "-q", "-b", "main", m_repo.string()});
        ASSERT_TRUE(init.has_value()) << init.error();
        ASSERT_EQ(init->exit_code, 0) << init->stderr_text;
    }

    // Adds the repository as cwd only when the call has none, so a test can aim the same helper at
    // another folder. A failed call is returned like any other, and checking is_error is left to
    // the test.
    ToolOutput git(json input) const {
        if (!input.contains("cwd")) input["cwd"] = m_repo.string();
        return m_git.execute_with_context(std::move(input), ToolContext::detached());
    }

    /// `git` run by the test itself in `dir`, which must succeed.
    void host_git(const fs::path& dir, std::vector<std::string> args) const {
        // The three words go in front of the caller's, so args may begin with a global option, as
        // the submodule tests do with "-c protocol.file.allow=always". Using -C leaves the current
        // directory of the test process alone.
        args.insert(args.begin(), {"git", "-C", dir.string()});
        auto run = qorva_testkit::run_capture(args);
        // A fatal assertion leaves this helper but not the test that called it: the failure is
        // recorded and the caller goes on.
        ASSERT_TRUE(run.has_value()) << run.error();
        ASSERT_EQ(run->exit_code, 0) << run->stderr_text;
    }

    /// A repository of the test's own in `dir` with `file` committed.
    void committed_repository(const fs::path& dir, const std::string& file) const {
        // Running init again on an existing repository is allowed by git, so this also serves for
        // m_repo, which SetUp has already initialised. The folder itself may exist beforehand.
        host_git(dir, {"init", "-q", "-b", "main"});
        qorva_tools_test::write_bytes(dir / file, "one\n");
        host_git(dir, {"add", "-A"});
        host_git(dir, {"commit", "-qm", "first"});
    }

    /// A program that appends its name to `ran()` when something runs it.
    std::string planted(const std::string& name) const {
        // The script ends in cat, which passes its input through unchanged. Used as a filter or a
        // pager it would therefore work without any visible effect, and the line in ran() is what
        // gives it away. owner_all sets the execute bit, without which git could not start the
        // program and the test would prove nothing.
        const auto path = m_root / ("planted-" + name);
        qorva_tools_test::write_bytes(path, "#!/bin/sh\necho " + name + " >> '" + ran().string() + "'\ncat\n");
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
    // The file does not exist until a planted program has run. Tests assert its absence and print
    // its content on failure, which names the programs that did run.
    fs::path ran() const { return m_root / "ran"; }

    qorva_testkit::TempDir m_dir;
    qorva_testkit::EnvScope m_env;
    // Empty until SetUp fills it. The workspace function of m_git reads this member when it is
    // called, so the tool can be built together with the fixture and still be told the real folder
    // later.
    fs::path m_root;
    fs::path m_repo;
    // The workspace is the temporary folder.
    GitTool m_git{GitSources{.select_backend = {}, .parent_env = {}, .workspace = [this] { return m_root; }, .guard = nullptr}};
};

// One repository is carried through the whole test and each step builds on the state the earlier
// ones left, so steps cannot be reordered or removed without changing the texts expected further
// down.
TEST_F(GitRepositoryTest, EveryOperationAgainstARealRepository) {
    EXPECT_EQ(git({{"op", "status"}}), ok("## No commits yet on main\n"));

    qorva_tools_test::write_bytes(m_repo / "a.txt", "one\ntwo\n");
    // The 7 is dropped from the list and a.txt is staged all the same; the status below shows it
    // with "A" in the first column, which stands for the index.
    EXPECT_EQ(git({{"op", "add_paths"}, {"paths", {"a.txt", 7}}}), ok(""));
    EXPECT_EQ(git({{"op", "status"}}), ok("## No commits yet on main\nA  a.txt\n"));

    const auto commit = git({{"op", "commit"}, {"message", "first"}});
    EXPECT_FALSE(commit.is_error) << commit.output;
    EXPECT_THAT(commit.output, StartsWith("[main (root-commit) "));

    const auto log = git({{"op", "log"}});
    EXPECT_FALSE(log.is_error);
    // MatchesRegex has to match the whole text, so this also checks that nothing follows the
    // subject: "--pretty=format:" puts line ends between commits and none after the last. The tabs
    // come from %x09.
    EXPECT_THAT(log.output, MatchesRegex("[0-9a-f]{40}\tTester\tfirst"));
    EXPECT_EQ(git({{"op", "log"}, {"limit", 0}}), ok(""));

    const auto blame = git({{"op", "blame"}, {"path", "a.txt"}, {"line", 2}});
    EXPECT_FALSE(blame.is_error) << blame.output;
    EXPECT_THAT(blame.output, HasSubstr("(Tester 2024-01-02 03:04:05 +0000 2) two\n"));
    EXPECT_EQ(qorva_base::split(blame.output, "\n").size(), 2u); // one line and the final "\n"

    // The change is now in the working tree and not in the index, so plain diff shows it and the
    // staged one is empty. After add_all the staged diff shows it instead.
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
    // This commit leaves nothing modified. The next checkout then has no file to list on standard
    // output, which is what makes its text on standard error the answer.
    EXPECT_FALSE(git({{"op", "commit"}, {"message", "second"}}).is_error);

    // A checkout that prints only to standard error answers with that text.
    EXPECT_EQ(git({{"op", "branch_checkout"}, {"name", "feat"}, {"create", true}}),
              ok("Switched to a new branch 'feat'\n"));
    EXPECT_EQ(git({{"op", "branch_list"}}), ok("feat\nmain\nwip\n"));

    // The change is stashed on feat and popped on wip. feat was created from wip after the
    // "second" commit, so both name the same commit and the change applies without a conflict.
    qorva_tools_test::write_bytes(m_repo / "a.txt", "one\n2\nthree\n");
    const auto stash = git({{"op", "stash_save"}});
    EXPECT_EQ(stash, ok("Saved working directory and index state On feat: qorva-stash\n"));
    EXPECT_EQ(git({{"op", "branch_checkout"}, {"name", "wip"}}), ok("Switched to branch 'wip'\n"));
    const auto pop = git({{"op", "stash_pop"}});
    EXPECT_FALSE(pop.is_error) << pop.output;
    EXPECT_EQ(qorva_tools_test::read_bytes(m_repo / "a.txt"), "one\n2\nthree\n");
    // The "M" is in the second column, the one for the working tree: the popped change is back in
    // the file but not staged, just as it was before the stash.
    EXPECT_EQ(git({{"op", "status"}}), ok("## wip\n M a.txt\n"));

    // Git looks for a branch called "-f" and reports that there is none. Read as the force option,
    // it could have thrown away the change to a.txt that was popped just before.
    EXPECT_EQ(git({{"op", "branch_checkout"}, {"name", "-f"}}),
              fail("git exited 128: fatal: invalid reference: -f"));
    EXPECT_EQ(git({{"op", "branch_checkout"}, {"name", "nope"}}).is_error, true);
    EXPECT_EQ(git({{"op", "blame"}, {"path", "missing.txt"}}),
              fail("git exited 128: fatal: no such path 'missing.txt' in HEAD"));
}

// File names make the round trip through the tool: status prints them, add_paths takes back the
// printed form, and commit and diff use the same spelling.
TEST_F(GitRepositoryTest, NamesAreShownAsTheyAreAndTakenBackAsShown) {
    // The names are in byte order, the order in which status lists them, so the expected texts can
    // be put together in one loop.
    const std::vector<std::string> names = {"bad\xff.txt", "caf\xc3\xa9.txt", "clr\x1b[2Jx.txt", "my file.txt",
                                            "odd\"quote.txt"};
    for (const auto& name : names) qorva_tools_test::write_bytes(m_repo / name, "x\n");
    // Only the first name differs from the real one: the byte 0xff is not valid UTF-8 and is shown
    // as the four characters \xff. The accented letter, the escape character, the space and the
    // quote stay as they are, without the quoting git applies by default; status asks for records
    // ended by NUL with -z.
    const std::vector<std::string> shown = {"bad\\xff.txt", "caf\xc3\xa9.txt", "clr\x1b[2Jx.txt", "my file.txt",
                                            "odd\"quote.txt"};
    std::string untracked = "## No commits yet on main\n";
    std::string added = "## No commits yet on main\n";
    for (const auto& name : shown) {
        untracked += "?? " + name + "\n";
        added += "A  " + name + "\n";
    }
    EXPECT_EQ(git({{"op", "status"}}), ok(untracked));
    // Each name as status printed it stages its file.
    for (const auto& name : shown) EXPECT_EQ(git({{"op", "add_paths"}, {"paths", {name}}}), ok("")) << name;
    // Shows that every printed name was turned back into its file, including the one whose four
    // characters \xff stand for a single byte on disk.
    EXPECT_EQ(git({{"op", "status"}}), ok(added));
    const auto commit = git({{"op", "commit"}, {"message", "names"}});
    EXPECT_THAT(commit.output, HasSubstr("create mode 100644 caf\xc3\xa9.txt\n"));
    EXPECT_THAT(commit.output, HasSubstr("create mode 100644 bad\\xff.txt\n"));
    qorva_tools_test::write_bytes(m_repo / "caf\xc3\xa9.txt", "y\n");
    EXPECT_THAT(git({{"op", "diff"}}).output, HasSubstr("diff --git a/caf\xc3\xa9.txt b/caf\xc3\xa9.txt\n"));
    git({{"op", "add_all"}});
    // The tool has no operation for renaming, so the test stages one itself. In the -z format git
    // gives the new name before the old, whereas the expected line reads old -> new, so the two
    // have to be put in the other order for display.
    host_git(m_repo, {"mv", "my file.txt", "your file.txt"});
    EXPECT_THAT(git({{"op", "status"}}).output, HasSubstr("R  my file.txt -> your file.txt\n"));

    // A name that matches nothing is the model's to mend: an error that leaves the tool's
    // circuit alone.
    const auto nothing = git({{"op", "add_paths"}, {"paths", {"\"caf\\303\\251.txt\""}}});
    // The name asked for is git's own quoted form, where octal 303 and 251 are the bytes 0xc3 and
    // 0xa9 of the accented letter. Status does not print names that way here, so it is taken
    // literally and matches no file.
    EXPECT_TRUE(nothing.is_error);
    EXPECT_EQ(nothing.error_source, qorva_tools::ErrorSource::Input) << nothing.output;
    EXPECT_THAT(nothing.output, HasSubstr("did not match any files"));
    // By contrast, a path that blame cannot find is put down to the tool, not to the input.
    EXPECT_EQ(git({{"op", "blame"}, {"path", "missing.txt"}}).error_source, qorva_tools::ErrorSource::Tool);
}

// Plants programs in hooks, in the repository's configuration and in a file that it includes, then
// runs the ordinary operations over files bound to them. The operations have to succeed as well,
// so switching the programs off must not break git.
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
        // Git passes over a hook that is not executable, so without this the test would succeed
        // for the wrong reason.
        fs::permissions(path, fs::perms::owner_all);
    }
    // The repository's own file and one it includes; a subsection may hold '=' and dots.
    const auto included = m_root / "included.cfg";
    // The subsection is named a=b.c, so splitting the key at the first '=' or at each dot would
    // lose part of the name and leave this filter in force. It sits in an included file, which
    // means that reading .git/config alone does not find it.
    qorva_tools_test::write_bytes(included, "[filter \"a=b.c\"]\n\tclean = " + planted("included-clean") +
                                                "\n\trequired = true\n");
    // The new sections are appended to what init wrote, because the repository still needs its own
    // core settings.
    auto config = qorva_tools_test::read_bytes(m_repo / ".git" / "config");
    config += "[core]\n\tfsmonitor = " + planted("fsmonitor") + "\n\tsshCommand = " + planted("ssh") +
              "\n\tpager = " + planted("pager") + "\n";
    config += "[filter \"x\"]\n\tclean = " + planted("clean") + "\n\tsmudge = " + planted("smudge") +
              "\n\trequired = true\n";
    config += "[diff]\n\texternal = " + planted("external") + "\n";
    config += "[diff \"x\"]\n\ttextconv = " + planted("textconv") + "\n";
    config += "[include]\n\tpath = " + included.string() + "\n";
    qorva_tools_test::write_bytes(m_repo / ".git" / "config", config);
    // The attributes bind the files to the planted settings: a.x gets the filter and the diff
    // driver x, and b.y the filter a=b.c. Without them git would have no cause to run the filters
    // or the textconv, whatever the configuration says.
    qorva_tools_test::write_bytes(m_repo / ".gitattributes", "*.x filter=x diff=x\n*.y filter=a=b.c\n");
    qorva_tools_test::write_bytes(m_repo / "a.x", "one\n");
    qorva_tools_test::write_bytes(m_repo / "b.y", "two\n");

    EXPECT_EQ(git({{"op", "status"}}), ok("## No commits yet on main\n?? .gitattributes\n?? a.x\n?? b.y\n"));
    // With required = true git refuses to add a file whose filter is missing or fails. Success
    // therefore shows that this setting is out of force as well, not merely that the command was
    // left out.
    EXPECT_EQ(git({{"op", "add_all"}}), ok(""));
    const auto commit = git({{"op", "commit"}, {"message", "first"}});
    EXPECT_FALSE(commit.is_error) << commit.output;
    // Gives diff something to compare, which is the occasion for the external diff, the textconv
    // and the clean filter. The same change then goes through the stash and comes back on the new
    // branch, where smudge and post-checkout would have had their turn.
    qorva_tools_test::write_bytes(m_repo / "a.x", "changed\n");
    EXPECT_THAT(git({{"op", "diff"}}).output, HasSubstr("-one\n+changed\n"));
    EXPECT_FALSE(git({{"op", "blame"}, {"path", "a.x"}}).is_error);
    EXPECT_FALSE(git({{"op", "stash_save"}}).is_error);
    EXPECT_FALSE(git({{"op", "branch_checkout"}, {"name", "other"}, {"create", true}}).is_error);
    EXPECT_FALSE(git({{"op", "stash_pop"}}).is_error);
    EXPECT_FALSE(fs::exists(ran)) << qorva_tools_test::read_bytes(ran);
}

// The folder is inside the workspace, so the tool accepts it and git itself fails. The ceiling
// directories set in SetUp keep the result the same even if a folder above the temporary one is a
// repository.
TEST_F(GitRepositoryTest, OutsideARepositoryGitExitsWith128) {
    const auto outside = m_root / "plain";
    fs::create_directories(outside);
    EXPECT_EQ(m_git.execute({{"op", "status"}, {"cwd", outside.string()}}),
              fail("git exited 128: fatal: not a git repository (or any of the parent "
                   "directories): .git"));
}

// The first two folders are turned down before git starts, with the reason of the failed lookup: a
// path leading through a plain file gives error 20, a missing folder error 2.
TEST_F(GitRepositoryTest, WorkingDirectoryChecks) {
    const auto file = m_root / "file";
    qorva_tools_test::write_bytes(file, "x");
    EXPECT_EQ(m_git.execute_with_context({{"op", "status"}, {"cwd", (file / "sub").string()}},
                                         ToolContext::detached()),
              fail("Git refused: cwd \"" + (file / "sub").string() +
                   "\" rejected by sandbox: io error: Not a directory (os error 20)"));
    // A folder that does not exist resolves to nothing inside the workspace: nothing starts.
    EXPECT_EQ(m_git.execute({{"op", "status"}, {"cwd", (m_root / "missing").string()}}),
              fail("Git refused: cwd \"" + (m_root / "missing").string() +
                   "\" rejected by sandbox: io error: No such file or directory (os error 2)"));
    // A relative one counts from the workspace.
    EXPECT_EQ(m_git.execute({{"op", "branch_current"}, {"cwd", "repo"}}).is_error, true);
    // Status works with the same relative cwd, so the failure just above comes from git and not
    // from the folder: before the first commit HEAD names nothing that rev-parse could resolve.
    EXPECT_THAT(m_git.execute({{"op", "status"}, {"cwd", "repo"}}).output, HasSubstr("## No commits yet on main"));
}

// Another repository of the user's, outside the workspace, reached directly or through a link
// inside it: its uncommitted work stays where it is.
TEST_F(GitRepositoryTest, CwdOutsideTheWorkspaceIsRefusedByItsRule) {
    qorva_testkit::TempDir other_dir("qorva-other-repo");
    const auto other = fs::canonical(other_dir.path());
    committed_repository(other, "work.txt");
    // The uncommitted line is what a stash would take away: had stash_save run here, the file
    // would read "one\n" again.
    qorva_tools_test::write_bytes(other / "work.txt", "uncommitted\n");
    fs::create_directory_symlink(other, m_root / "link");

    // The refusal quotes cwd the way the call spelled it, even where that is a link or a relative
    // path, and names the workspace by its resolved path.
    const auto refusal = [&](const std::string& cwd) {
        return fail("Git refused: cwd \"" + cwd + "\" rejected by sandbox: outside the workspace \"" +
                    m_root.string() + "\" (workspace rule)");
    };
    // Five spellings that lead out: the folder itself, the link by its full path, the link
    // relative to the workspace, the parent, and m_repo/../.., which climbs from repo to m_root
    // and then above it. Comparing the text alone with the workspace's prefix would let the second
    // and the last one through.
    for (const std::string& cwd : {other.string(), (m_root / "link").string(), std::string("link"), std::string(".."),
                                  (m_repo / ".." / "..").string()}) {
        EXPECT_EQ(git({{"op", "stash_save"}, {"cwd", cwd}}), refusal(cwd));
    }
    EXPECT_EQ(qorva_tools_test::read_bytes(other / "work.txt"), "uncommitted\n");
}

// The fallback is the same as Bash's: refused without the opt-in, unconfined with it.
TEST_F(GitRepositoryTest, WithoutASandboxItRunsOnlyWithTheOptIn) {
    // The tool was built before these variables were set and is the same for both calls. That the
    // second call succeeds shows that the earlier refusal is not remembered.
    m_env.set("QUORVEL_SANDBOX", "none").unset("QUORVEL_ALLOW_NO_SANDBOX");
    const auto refused = git({{"op", "status"}});
    EXPECT_TRUE(refused.is_error);
    EXPECT_THAT(refused.output, StartsWith("Git: failed to spawn git: sandbox child execution failed: sandbox "
                                           "UNAVAILABLE and unsandboxed execution is not permitted"));
    m_env.set("QUORVEL_ALLOW_NO_SANDBOX", "1");
    EXPECT_EQ(git({{"op", "status"}}), ok("## No commits yet on main\n"));
}

// A branch made with plumbing whose project file holds a hook: checking it out would rewrite the
// real file, which a sandboxed command cannot change; git says why and nothing changes.
TEST_F(GitRepositoryTest, CheckoutThatWouldRewriteAProtectedFileFails) {
    qorva_tools_test::write_bytes(m_repo / ".quorvel-core.toml", "[tools]\n");
    qorva_tools_test::write_bytes(m_repo / "a.txt", "a\n");
    // The file is masked (git would see a device): the operations over every file leave it out.
    EXPECT_EQ(git({{"op", "add_all"}}), ok(""));
    // The status lists a.txt only: the project file is missing even from the untracked entries,
    // not just from what add_all staged.
    EXPECT_EQ(git({{"op", "status"}}), ok("## No commits yet on main\nA  a.txt\n"));
    EXPECT_FALSE(git({{"op", "commit"}, {"message", "first"}}).is_error);
    // The user commits it.
    host_git(m_repo, {"add", ".quorvel-core.toml"});
    // The commit is made outside the tool, since the tool's own add_all leaves this file out. From
    // here on the file is tracked, the second state the test looks at.
    host_git(m_repo, {"commit", "-qm", "config"});
    host_git(m_repo, {"checkout", "-q", "-b", "evil"});
    qorva_tools_test::write_bytes(m_repo / ".quorvel-core.toml", "[hooks]\nstop = [\"touch /tmp/pwned\"]\n");
    // The two branches differ in this one file, so the checkout further down has nothing else to
    // stumble over. Going back to main afterwards puts "[tools]\n" into the real file again.
    host_git(m_repo, {"commit", "-qam", "hook"});
    host_git(m_repo, {"checkout", "-q", "main"});

    // Tracked, it is still left out, and ordinary operations keep working.
    EXPECT_EQ(git({{"op", "status"}}), ok("## main\n"));
    EXPECT_EQ(git({{"op", "diff"}}), ok(""));
    // Changes an ordinary file so that add_all, stash_save and stash_pop have work to do while the
    // tracked project file is masked.
    qorva_tools_test::write_bytes(m_repo / "a.txt", "b\n");
    EXPECT_EQ(git({{"op", "add_all"}}), ok(""));
    EXPECT_EQ(git({{"op", "stash_save"}}), ok("Saved working directory and index state On main: qorva-stash\n"));
    EXPECT_FALSE(git({{"op", "stash_pop"}}).is_error);

    const auto checkout = git({{"op", "branch_checkout"}, {"name", "evil"}});
    EXPECT_TRUE(checkout.is_error) << checkout.output;
    // The exit code is left open; what counts is that git failed, that its text names the file,
    // and that the content on disk is still that of main.
    EXPECT_THAT(checkout.output, StartsWith("git exited "));
    EXPECT_THAT(checkout.output, HasSubstr(".quorvel-core.toml"));
    EXPECT_EQ(qorva_tools_test::read_bytes(m_repo / ".quorvel-core.toml"), "[tools]\n");
}

// Settings that name programs, in a nested repository reached with `cwd` and in a submodule's
// own configuration: none of them runs, and a sandboxed command cannot plant them.
TEST_F(GitRepositoryTest, NestedRepositoryAndSubmoduleProgramsDoNotRun) {
    qorva_tools_test::write_bytes(m_repo / "a.txt", "a\n");
    EXPECT_EQ(git({{"op", "add_all"}}), ok(""));
    EXPECT_FALSE(git({{"op", "commit"}, {"message", "first"}}).is_error);

    // The nested repository signs with a key command of its own.
    const auto nested = m_repo / "nested";
    host_git(m_root, {"init", "-q", "-b", "main", nested.string()});
    auto config = qorva_tools_test::read_bytes(nested / ".git" / "config");
    // With ssh signing and no signing key configured, git would ask defaultKeyCommand for a key
    // and then call the signing program, so a single commit offers an occasion for both.
    config += "[commit]\n\tgpgsign = true\n[gpg]\n\tformat = ssh\n\tprogram = " + planted("gpg") +
              "\n[gpg \"ssh\"]\n\tdefaultKeyCommand = " + planted("key-command") + "\n\tprogram = " +
              planted("ssh-keygen") + "\n";
    qorva_tools_test::write_bytes(nested / ".git" / "config", config);
    qorva_tools_test::write_bytes(nested / "n.txt", "n\n");
    EXPECT_EQ(git({{"op", "add_all"}, {"cwd", nested.string()}}), ok(""));
    const auto signed_commit = git({{"op", "commit"}, {"message", "signed"}, {"cwd", nested.string()}});
    // An error is the wanted result: the commit asks for a signature that cannot be made without
    // those programs, and it is not turned into an unsigned one.
    EXPECT_TRUE(signed_commit.is_error) << signed_commit.output;

    // A submodule whose own configuration has a clean filter for the file it changed.
    const auto origin = m_root / "origin";
    host_git(m_root, {"init", "-q", "-b", "main", origin.string()});
    qorva_tools_test::write_bytes(origin / ".gitattributes", "*.x filter=x\n");
    qorva_tools_test::write_bytes(origin / "f.x", "one\n");
    host_git(origin, {"add", "-A"});
    host_git(origin, {"commit", "-qm", "origin"});
    // Git refuses by default to clone a submodule from a local path, hence the setting, which is
    // given for this one command and not stored in the repository.
    host_git(m_repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", origin.string(), "sub"});
    const auto sub_config = m_repo / ".git" / "modules" / "sub" / "config";
    ASSERT_TRUE(fs::exists(sub_config));
    // The filter goes into the submodule's own configuration, which is separate from that of
    // m_repo. Overrides worked out from the parent's settings alone would miss it.
    qorva_tools_test::write_bytes(sub_config, qorva_tools_test::read_bytes(sub_config) +
                                                  "[filter \"x\"]\n\tclean = " + planted("sub-clean") + "\n");
    // "two\n" has the same length as the committed "one\n", so the size does not reveal the change
    // and git has to read the content, which is where a clean filter would come in. Status and
    // diff in the parent look into the submodule for this.
    qorva_tools_test::write_bytes(m_repo / "sub" / "f.x", "two\n");
    const auto status = git({{"op", "status"}});
    EXPECT_FALSE(status.is_error) << status.output;
    // The letters in front of the name are left open; the point is that the submodule is still
    // reported.
    EXPECT_THAT(status.output, HasSubstr(" sub\n"));
    EXPECT_FALSE(git({{"op", "diff"}}).is_error);
    EXPECT_FALSE(fs::exists(ran())) << qorva_tools_test::read_bytes(ran());

    // Bash's view: neither configuration can be written by a sandboxed command.
    qorva_sandbox::SandboxPolicy policy;
    policy.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    // The protected paths come from two lookups, one for git folders nested below the workspace
    // and one for the project itself, joined into a single list for the policy.
    policy.protected_paths = qorva_tools::sandbox_view_of(qorva_tools::nested_git_control_paths(m_root));
    auto more = qorva_tools::sandbox_view_of(qorva_tools::project_control_paths(m_repo));
    policy.protected_paths.insert(policy.protected_paths.end(), more.begin(), more.end());
    const auto write = qorva_sandbox::BubblewrapBackend().execute(
        policy, {{"/bin/sh", "-c",
                  "for f in repo/nested/.git/config repo/.git/modules/sub/config repo/sub/.git; do "
                  "echo x >> $f 2>/dev/null && echo wrote $f; done; echo end"},
                 m_root});
    ASSERT_TRUE(write.has_value()) << write.error().display();
    // The script prints "wrote" and the name for each file it could append to, and "end" when it
    // is through. "end" alone therefore means that all three writes were refused, and not that the
    // shell failed to start.
    EXPECT_EQ(write->stdout_bytes, "end\n") << write->stderr_bytes;
}

// What a call learnt of the repository's configuration is not reused once the file changed.
TEST_F(GitRepositoryTest, OverridesFollowAChangedConfiguration) {
    // The first call meets a configuration without filters. The same tool then has to notice the
    // filter appended below: with what it knew from this call, add_all would run the planted clean
    // command on a.x.
    EXPECT_EQ(git({{"op", "status"}}), ok("## No commits yet on main\n"));
    qorva_tools_test::write_bytes(m_repo / ".git" / "config", qorva_tools_test::read_bytes(m_repo / ".git" / "config") +
                                                                 "[filter \"x\"]\n\tclean = " + planted("clean") + "\n");
    qorva_tools_test::write_bytes(m_repo / ".gitattributes", "*.x filter=x\n");
    qorva_tools_test::write_bytes(m_repo / "a.x", "one\n");
    EXPECT_EQ(git({{"op", "add_all"}}), ok(""));
    EXPECT_FALSE(fs::exists(ran())) << qorva_tools_test::read_bytes(ran());
}

// A workspace that is a linked worktree whose repository lies outside it commits as a repository
// of the workspace does: its git folders are writable to git, their configuration is not.
TEST_F(GitRepositoryTest, LinkedWorktreeWithItsRepositoryOutsideTheWorkspace) {
    qorva_testkit::TempDir main_dir("qorva-main-repo");
    const auto main = fs::canonical(main_dir.path());
    committed_repository(main, "a.txt");
    const auto tree = m_root / "tree";
    // The worktree gets a branch of its own because git does not check out main in two places at
    // once.
    host_git(main, {"worktree", "add", "-q", "-b", "topic", tree.string()});
    // The workspace is the worktree itself and not m_root, so the ".git" pointer is at its root
    // and leads outside. The tool is built after the worktree exists; keep that order, since a
    // pointer at the root is honoured only if it was there from the start.
    const GitTool in_tree{GitSources{.select_backend = {}, .parent_env = {}, .workspace = [tree] { return tree; }, .guard = nullptr}};
    const auto run = [&](json input) {
        input["cwd"] = tree.string();
        return in_tree.execute_with_context(std::move(input), ToolContext::detached());
    };

    qorva_tools_test::write_bytes(tree / "b.txt", "b\n");
    EXPECT_EQ(run({{"op", "add_paths"}, {"paths", {"b.txt"}}}), ok(""));
    // A commit from here writes objects and the branch into the git folder of main, outside the
    // workspace, so it succeeds only if that folder is writable inside the sandbox.
    const auto commit = run({{"op", "commit"}, {"message", "in the worktree"}});
    EXPECT_FALSE(commit.is_error) << commit.output;
    EXPECT_EQ(run({{"op", "branch_current"}}), ok("topic\n"));
    EXPECT_THAT(run({{"op", "log"}, {"limit", 1}}).output, HasSubstr("\tin the worktree"));
}

/// The real sandbox, keeping the policy of the last run it was given.
class RecordingBackend final : public qorva_sandbox::SandboxBackend {
public:
    std::expected<qorva_sandbox::SandboxOutput, qorva_sandbox::SandboxError>
    execute(const qorva_sandbox::SandboxPolicy& policy, qorva_sandbox::SandboxCommand command,
            const qorva_sandbox::RunBounds& bounds, const qorva_sandbox::OutputObserver& observer) const override {
        // Copied before the run, so the policy is kept even when the run fails. Each run replaces
        // the one before, and until the first run last() gives a default policy.
        m_last = policy;
        return m_real.execute(policy, std::move(command), bounds, observer);
    }
    std::string_view name() const override { return "recording"; }
    bool is_available() const override { return true; }
    const qorva_sandbox::SandboxPolicy& last() const { return m_last; }

private:
    qorva_sandbox::BubblewrapBackend m_real;
    // Mutable because the interface declares execute const.
    mutable qorva_sandbox::SandboxPolicy m_last;
};

// A workspace that is a submodule, whose git folder lies in its parent's ".git/modules", commits
// as a linked worktree does: that folder is writable to git, its configuration and hooks are not.
TEST_F(GitRepositoryTest, SubmoduleCommitsItsGitFolderWritableItsConfigurationNot) {
    qorva_testkit::TempDir library_dir("qorva-library");
    const auto library = fs::canonical(library_dir.path());
    committed_repository(library, "l.txt");
    committed_repository(m_repo, "a.txt");
    host_git(m_repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(), "sub"});
    const auto sub = m_repo / "sub";
    const auto modules = m_repo / ".git/modules/sub";
    // The pointer is relative: from repo/sub it leads to repo/.git/modules/sub, which is outside
    // the workspace sub. The checks at the end rely on that folder.
    ASSERT_EQ(qorva_tools_test::read_bytes(sub / ".git"), "gitdir: ../.git/modules/sub\n");
    const auto recording = std::make_shared<RecordingBackend>();
    const GitTool in_sub{GitSources{.select_backend = [recording] { return recording; }, .parent_env = {},
                                    .workspace = [sub] { return sub; }, .guard = nullptr}};
    const auto run = [&](json input) {
        input["cwd"] = sub.string();
        return in_sub.execute_with_context(std::move(input), ToolContext::detached());
    };

    qorva_tools_test::write_bytes(sub / "b.txt", "b\n");
    EXPECT_EQ(run({{"op", "add_paths"}, {"paths", {"b.txt"}}}), ok(""));
    const auto commit = run({{"op", "commit"}, {"message", "in the submodule"}});
    EXPECT_FALSE(commit.is_error) << commit.output;
    EXPECT_THAT(run({{"op", "log"}, {"limit", 1}}).output, HasSubstr("\tin the submodule"));
    auto landed = qorva_testkit::run_capture({"git", "-C", library.string(), "log", "--oneline"});
    ASSERT_TRUE(landed.has_value());
    EXPECT_THAT(landed->stdout_text, Not(HasSubstr("in the submodule"))); // the clone's, not its origin's
    // Read with git outside the tool, which confirms that the commit is in the submodule itself.
    // Here "--format=%s" ends the subject with a line break, unlike the "--pretty=format:" of the
    // tool's own log.
    auto own_log = qorva_testkit::run_capture({"git", "-C", sub.string(), "log", "-1", "--format=%s"});
    ASSERT_TRUE(own_log.has_value());
    EXPECT_EQ(own_log->stdout_text, "in the submodule\n");

    // What a command under the same view may do in that folder.
    const auto config = qorva_tools_test::read_bytes(modules / "config");
    // Takes the policy of the tool's last git run, the log above, and replaces its environment
    // only, so the shell meets the same file rules that git did.
    auto policy = recording->last();
    policy.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    // Tries to append to the configuration and to create a hook that does not exist yet, then
    // makes and removes index.lock, the file git itself needs while it updates the index. The
    // output "lock\n" means that both writes were refused while the folder itself takes new files.
    const auto write = qorva_sandbox::BubblewrapBackend().execute(
        policy, {{"/bin/sh", "-c",
                  "cd '" + modules.string() + "' && for f in config hooks/post-commit; do "
                  "echo x >> $f 2>/dev/null && echo wrote $f; done; touch index.lock && echo lock; rm index.lock"},
                 sub});
    ASSERT_TRUE(write.has_value()) << write.error().display();
    EXPECT_EQ(write->stdout_bytes, "lock\n") << write->stderr_bytes;
    EXPECT_EQ(qorva_tools_test::read_bytes(modules / "config"), config);
    EXPECT_FALSE(fs::exists(modules / "hooks/post-commit"));
}

// A ".git" pointer below the workspace's root that leads outside it is refused, whoever wrote
// it; one at the root only when it was there from the start.
TEST_F(GitRepositoryTest, APointerBelowTheRootToAnotherRepositoryIsRefused) {
    qorva_testkit::TempDir other_dir("qorva-other-repo");
    const auto other = fs::canonical(other_dir.path());
    committed_repository(other, "a.txt");
    // Copies of the two files that the refused operations would have changed: add_all writes the
    // index, and creating a branch with checkout moves HEAD. The end of the test compares them
    // byte by byte.
    const auto head = qorva_tools_test::read_bytes(other / ".git/HEAD");
    const auto index = qorva_tools_test::read_bytes(other / ".git/index");
    // Both refusals share this text and differ in the rule at the end, which tells a pointer below
    // the root from one at the root.
    const auto refusal = [&](const fs::path& dot_git, std::string_view rule) {
        return fail("Git refused: " + qorva_base::debug_quote(dot_git.string()) + " points outside the workspace " +
                    qorva_base::debug_quote(m_root.string()) + " to " + qorva_base::debug_quote((other / ".git").string()) +
                    std::string(rule));
    };

    // Written the way a sandboxed command can write it.
    qorva_sandbox::SandboxPolicy policy;
    policy.env = {{"PATH", "/usr/bin:/bin"}};
    // The pointer goes into a new folder next to the repository, where the sandbox lets a command
    // write. That the write succeeds is part of the test: the refusal has to come from the tool,
    // when it follows the pointer.
    auto wrote = qorva_sandbox::BubblewrapBackend().execute(
        policy, {{"/bin/sh", "-c", "mkdir -p sub && echo 'gitdir: " + (other / ".git").string() + "' > sub/.git"}, m_root});
    ASSERT_TRUE(wrote.has_value()) << wrote.error().display();
    const auto below = refusal(m_root / "sub/.git", "; only one at or above the workspace's root is honoured");
    EXPECT_EQ(git({{"op", "add_all"}, {"cwd", (m_root / "sub").string()}}), below);
    EXPECT_EQ(git({{"op", "branch_checkout"}, {"name", "evil"}, {"create", true}, {"cwd", (m_root / "sub").string()}}),
              below);

    // The workspace's own ".git", written after the session started.
    EXPECT_EQ(git({{"op", "status"}, {"cwd", m_root.string()}}).is_error, true);
    qorva_tools_test::write_bytes(m_root / ".git", "gitdir: " + (other / ".git").string() + "\n");
    EXPECT_EQ(git({{"op", "add_all"}, {"cwd", m_root.string()}}),
              refusal(m_root / ".git", "; only a pointer that was there when the session started is honoured"));

    EXPECT_EQ(qorva_tools_test::read_bytes(other / ".git/HEAD"), head);
    EXPECT_EQ(qorva_tools_test::read_bytes(other / ".git/index"), index);
}

} // namespace git_tool_test
} // namespace
