/*
 * Checks the way from a skill's body to the output of its shell commands: finding the markers,
 * running a command in a bubblewrap sandbox, and laying out the two output streams. The first and
 * last are plain functions tested with tables. The ShellRun tests start real processes in a
 * temporary directory and are skipped where bubblewrap cannot make a sandbox. They also cover the
 * output limit, variables passed as data, and cancellation.
 */
#include <qorva_skills/shell/shell.hpp>

#include <qorva_runtime/cancel.hpp>
#include <qorva_sandbox/backends.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>

#include <qorva_base/text.hpp>

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <thread>

namespace qs = qorva_skills;

namespace qorva_skills {
// GoogleTest finds this function through the namespace of its argument, so it has to stay in
// qorva_skills for failed comparisons to print readable values.
void PrintTo(const ShellCommand& c, std::ostream* os) {
    *os << "{" << testing::PrintToString(c.pattern) << ", " << testing::PrintToString(c.command)
        << ", " << c.start << ", " << c.end << "}";
}
} // namespace qorva_skills

TEST(ExtractShellCommands, FindsFencedAndInlineMarkers) {
    struct Case {
        std::string body;
        std::vector<qs::ShellCommand> expected;
    };
    // Offsets are half-open: in "run !`date` now" the marker starts at 4 and is 7 long, so it ends
    // at 11. An inline marker counts only at the start or after whitespace and must not be empty,
    // while a fenced block may be. Commands are trimmed, and a marker inside a fenced block
    // belongs to the block's command and is not reported again.
    const std::vector<Case> cases{
        {"no markers here", {}},
        {"!`date`", {{"!`date`", "date", 0, 7}}},
        {"run !`date` now", {{"!`date`", "date", 4, 11}}},
        {"tab\t!`x`", {{"!`x`", "x", 4, 8}}},
        {"word!`date`", {}},
        {"(!`date`)", {}},
        {"!``", {}},
        {"```!\n  ls -l  \n```", {{"```!\n  ls -l  \n```", "ls -l", 0, 18}}},
        {"```!   \n\n```", {{"```!   \n\n```", "", 0, 12}}},
        {"```!\necho !`inner`\n```", {{"```!\necho !`inner`\n```", "echo !`inner`", 0, 22}}},
        {"a\n!`one` and !`two\nlines`",
         {{"!`one`", "one", 2, 8}, {"!`two\nlines`", "two\nlines", 13, 25}}},
    };
    for (const auto& c : cases) EXPECT_EQ(qs::extract_shell_commands(c.body), c.expected) << c.body;
}

TEST(FormatShellOutput, Table) {
    // The heading appears only when there is error output, and the newline before it only when
    // normal output precedes it.
    EXPECT_EQ(qs::format_shell_output("o", "e"), "o\n[stderr]\ne");
    EXPECT_EQ(qs::format_shell_output("o", ""), "o");
    EXPECT_EQ(qs::format_shell_output("", "e"), "[stderr]\ne");
    EXPECT_EQ(qs::format_shell_output("", ""), "");
}

class ShellRun : public testing::Test {
protected:
    void SetUp() override {
        if (!bwrap->is_available()) GTEST_SKIP() << "bubblewrap cannot make a sandbox here";
    }
    std::expected<std::string, qs::ShellError> run(std::string_view command,
                                                   const qorva_runtime::CancelToken& cancel =
                                                       qorva_runtime::CancelToken::never()) {
        return qs::run_shell_command(command, dir.path(), cancel, {}, bwrap);
    }
    std::shared_ptr<const qorva_sandbox::BubblewrapBackend> bwrap =
        std::make_shared<qorva_sandbox::BubblewrapBackend>();
    // GoogleTest builds a new fixture for each test, so files do not carry over between tests, but
    // the rows of one table share the directory.
    qorva_testkit::TempDir dir;
};

TEST_F(ShellRun, OutputLayoutsAndFailures) {
    struct Case {
        std::string command;
        std::string expected; ///< output, or the error's display
    };
    // Trailing whitespace is removed and leading spaces are kept. Exit code 1 is an error only
    // when the command printed nothing; with output on stderr the same code returns that text. A
    // byte that is not UTF-8 becomes U+FFFD.
    const std::vector<Case> cases{
        {"printf '  out \\n\\n'", "  out"},
        {"echo out; echo err >&2", "out\n[stderr]\nerr"},
        {"echo err >&2; exit 1", "[stderr]\nerr"},
        {"true", ""},
        {"exit 1", "Shell command failed for pattern \"exit 1\": exit code 1"},
        {"printf 'bad \\377 byte'", "bad \uFFFD byte"},
        {"pwd", dir.path().string()},
        {"echo hi > made.txt && cat made.txt", "hi"},
    };
    for (const auto& c : cases) {
        auto out = run(c.command);
        EXPECT_EQ(out ? *out : out.error().display(), c.expected) << c.command;
    }
}

TEST_F(ShellRun, EachStreamKeepsItsFirstMebibyte) {
    // Writes almost three times the limit, so the command has to run to its end although most of
    // its output is dropped. The zero bytes become letters to make the cut easy to see.
    auto out = run("head -c 3000000 /dev/zero | tr '\\0' x");
    ASSERT_TRUE(out) << out.error().display();
    // The notice comes on top of the limit and is not counted within it.
    EXPECT_EQ(out->size(), qs::max_shell_output_bytes + qs::shell_output_truncated.size());
    EXPECT_TRUE(out->ends_with("x\n[output truncated]"));
}

TEST_F(ShellRun, ExtraVariablesReachTheShellAsData) {
    // The shell does not evaluate the result of an expansion again, so the substitutions in the
    // value are printed, not run. The missing file T confirms it.
    auto out = qs::run_shell_command("echo \"${QORVA_SKILL_ARG_0}\"", dir.path(),
                                     qorva_runtime::CancelToken::never(),
                                     {{"QORVA_SKILL_ARG_0", "$(touch T); `touch T`"}}, bwrap);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, "$(touch T); `touch T`");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "T"));
}

namespace {

// Whether any process on the host runs with `needle` as one of its arguments.
bool process_with_argument_exists(std::string_view needle) {
    // The arguments in a command line are separated by NUL bytes. The separator needs its explicit
    // length, because a string_view made from "\0" alone would be empty.
    for (const auto& process : qorva_testkit::running_processes())
        for (std::string_view arg : qorva_base::split(process.cmdline, std::string_view("\0", 1)))
            if (arg == needle) return true;
    return false;
}

} // namespace

TEST_F(ShellRun, CancellationKillsTheWholeGroup) {
    qorva_runtime::CancelToken cancel;
    const auto pid_file = dir.path() / "pid";
    std::thread canceller([&] {
        // Waits up to ten seconds for the command to report that it is running, then cancels in
        // any case, so run() is not left waiting for the full sleep.
        for (int i = 0; i < 2000 && !std::filesystem::exists(pid_file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel.cancel();
    });
    // The unusual duration doubles as a mark to find the process by. Renaming the finished file
    // makes "pid" appear only once the sleep has been started, and `wait` keeps the shell alive,
    // so the cancellation meets both parent and child.
    auto out = run("sleep 31.734 & echo $! > pid.tmp && mv pid.tmp pid; wait", cancel);
    canceller.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().reason, "cancelled");
    bool gone = false;
    // A killed process may take a moment to leave the process list, so the check is repeated for
    // up to two seconds.
    for (int i = 0; i < 400 && !gone; ++i) {
        gone = !process_with_argument_exists("31.734");
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone);
}
